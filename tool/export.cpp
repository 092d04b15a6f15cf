// wqftool export: a dataset out to IAGA-2002, miniSEED or CSV, streamed
// block by block, each output written under a temporary name and moved into
// place when complete.
#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>

#include "formats/format.h"
#include "formats/iaga2002.h"
#include "tool/wqftool.h"

namespace tool {

namespace {

const std::string export_usage =
    std::string(
        "Usage: wqftool export DATASET... --format iaga2002|imagcdf|miniseed|csv -o PATH [OPTIONS]\n"
        "Write a dataset's samples in a format the field exchanges. Several datasets\n"
        "(paths, directories, patterns such as 'archive/BOU2020*') are one series:\n"
        "a window across them reads from each, a time none holds is missing.\n"
        "\n"
        "  -f, --format FORMAT   iaga2002: one file per UTC day in the directory PATH\n"
        "                        (made if missing), named as the format's users expect\n"
        "                        (bou20200101vsec.sec, bou20141101vmin.min); at most\n"
        "                        four channels; a missing sample is 99999.00, a fourth\n"
        "                        element the dataset lacks is NUL (values 88888.00)\n"
        "                        miniseed: the file PATH, one trace per channel,\n"
        "                        float32 samples in 4096-byte records, split at gaps\n"
        "                        so that no missing sample is written as a value\n"
        "                        csv: the file PATH (\"-\": standard output), a header\n"
        "                        row with channel names and units, ISO 8601 UTC times,\n"
        "                        empty fields for missing samples\n"
        "  -o, --output PATH     where to write (required)\n") +
    reading_help +
    "\n"
    "IAGA-2002 header records (default: what the dataset holds: site as the\n"
    "IAGA code, its coordinates, channel names as the reported elements, and the\n"
    "records that wqftool convert kept in its comment; without a site, the 3 or 4\n"
    "capitals that begin the dataset's name, as in KRVvsec20240301_20240302):\n"
    "      --source TEXT, --station NAME, --iaga-code CODE, --latitude DEG,\n"
    "      --longitude DEG, --elevation M, --reported TEXT, --sensor-orientation\n"
    "      TEXT, --digital-sampling TEXT, --interval-type TEXT, --data-type TEXT\n"
    "                        (at most 45 characters each)\n"
    "      --line-ending lf|crlf\n"
    "                        line ends (default: the imported file's, else lf)\n"
    "      --keep-empty      also write days that hold only missing samples\n"
    "\n"
    "ImagCDF (imagcdf: a file per UTC day in the directory PATH, named as\n"
    "INTERMAGNET names them, bou_20200101_000000_1.cdf; the IAGA-2002 options\n"
    "above set its IagaCode, ObservatoryName, coordinates and Institution):\n"
    "      --period day|month|year\n"
    "                        a file per UTC day (default), month or year\n"
    "      --name-version 1.2|1.3\n"
    "                        file names of ImagCDF 1.2 (default) or 1.3\n"
    "                        (bou_20200101_pt1s_1.cdf)\n"
    "      --publication-level 1|2|3|4, --standard-level None|Partial|Full,\n"
    "      --standard-name TEXT, --partial-standard CODES, --institution TEXT,\n"
    "      --data-source institute|INTERMAGNET|WDC, --terms-of-use TEXT,\n"
    "      --unique-identifier TEXT\n"
    "                        global attributes (default: what an import kept)\n"
    "\n"
    "miniSEED codes:\n"
    "      --network NN      network code (default XX)\n"
    "      --station-code CODE\n"
    "                        station code (default: the dataset's site, else the\n"
    "                        3 to 5 capitals that begin the dataset's name)\n"
    "      --location LL     location code (default empty)\n"
    "      --channel-codes C1,C2,...\n"
    "                        channel codes, one per channel written. Default: the\n"
    "                        SEED band code of the sample rate (B 10 to 80 Hz, M\n"
    "                        above 1 Hz, L 1 Hz, V 0.1 Hz, U 0.01 Hz (one minute),\n"
    "                        R 0.001 to 0.0001 Hz (one hour), P below (one day)),\n"
    "                        instrument F (magnetometer), and as orientation the\n"
    "                        last character of the channel's name in capitals\n"
    "                        (H gives LFH at 1 Hz, Hx gives LFX), or the channel's\n"
    "                        number where two names would give one code\n"
    "\n"
    "Exit status: 0 written, 1 the dataset could not be read or the output not\n"
    "written, 2 a usage error.\n";

}   // namespace

namespace {

int export_main(int argc, char** argv) {
    enum {
        o_network = 256,
        o_station_code,
        o_location,
        o_codes,
        o_line_ending,
        o_keep_empty,
        o_period,
        o_name_version,
        o_cdf_first,
        o_iaga_first = o_cdf_first + 16
    };
    // Options that set an ImagCDF global attribute.
    // clang-format off
    static const char* const attribute_options[][2] = {
        {"publication-level", "PublicationLevel"}, {"standard-level", "StandardLevel"},
        {"standard-name", "StandardName"},         {"institution", "Institution"},
        {"terms-of-use", "TermsOfUse"},            {"unique-identifier", "UniqueIdentifier"},
        {"partial-standard", "PartialStandDesc"},  {"data-source", "Source"},
    };
    // clang-format on
    constexpr int n_attributes = sizeof attribute_options / sizeof attribute_options[0];
    // Options that set an IAGA-2002 header record, in the format's order.
    // clang-format off
    static const char* const record_options[][2] = {
        {"source", "Source of Data"},        {"iaga-code", "IAGA CODE"},
        {"latitude", "Geodetic Latitude"},   {"longitude", "Geodetic Longitude"},
        {"elevation", "Elevation"},          {"reported", "Reported"},
        {"sensor-orientation", "Sensor Orientation"}, {"digital-sampling", "Digital Sampling"},
        {"interval-type", "Data Interval Type"}, {"data-type", "Data Type"},
    };
    // clang-format on
    constexpr int n_records = sizeof record_options / sizeof record_options[0];
    // clang-format off
    std::vector<option> long_options = {
        {"format", required_argument, nullptr, 'f'},   {"output", required_argument, nullptr, 'o'},
        {"network", required_argument, nullptr, o_network}, {"station", required_argument, nullptr, 'S'},
        {"station-code", required_argument, nullptr, o_station_code},
        {"location", required_argument, nullptr, o_location}, {"channel-codes", required_argument, nullptr, o_codes},
        {"line-ending", required_argument, nullptr, o_line_ending}, {"keep-empty", no_argument, nullptr, o_keep_empty},
    };
    // clang-format on
    for (int k = 0; k < n_records; ++k)
        long_options.push_back({record_options[k][0], required_argument, nullptr, o_iaga_first + k});
    for (int k = 0; k < n_attributes; ++k)
        long_options.push_back({attribute_options[k][0], required_argument, nullptr, o_cdf_first + k});
    long_options.push_back({"period", required_argument, nullptr, o_period});
    long_options.push_back({"name-version", required_argument, nullptr, o_name_version});
    add_reading_options(long_options);

    formats::export_settings s;
    std::string format;
    reading r;
    std::vector<std::string> args, given;   // the format's options given, by name
    const int st = read_options(
        argc, argv, "f:o:", long_options,
        [&](int c, const char* value) {
            if (take_reading_option(c, value, r)) return -1;
            for (const option& o : long_options)
                if (o.val == c && c != 'f' && c != 'o') given.push_back(o.name);
            switch (c) {
            case 'f': format = value; break;
            case 'o': s.output = value; break;
            case o_network: s.network = value; break;
            case 'S': s.records["Station Name"] = value; break;
            case o_station_code: s.station = value; break;
            case o_location: s.location = value; break;
            case o_codes: s.channel_codes = comma_list(value); break;
            case o_line_ending:
                s.line_ending = value;
                if (s.line_ending != "lf" && s.line_ending != "crlf")
                    return usage_error("export: --line-ending: lf or crlf, not '" + s.line_ending + "'");
                break;
            case o_keep_empty: s.keep_empty = true; break;
            case o_period:
                s.period = value;
                if (s.period != "day" && s.period != "month" && s.period != "year")
                    return usage_error("export: --period: day, month or year, not '" + s.period + "'");
                break;
            case o_name_version:
                s.name_version = value;
                if (s.name_version != "1.2" && s.name_version != "1.3")
                    return usage_error("export: --name-version: 1.2 or 1.3, not '" + s.name_version + "'");
                break;
            default:
                if (c >= o_iaga_first) s.records[record_options[c - o_iaga_first][1]] = value;
                else s.attributes[attribute_options[c - o_cdf_first][1]] = value;
                break;
            }
            return -1;
        },
        args);
    if (st >= 0) return st;
    if (args.empty()) return usage_error("export: a DATASET is needed");
    for (const auto& [keyword, value] : s.records)
        if (value.size() > iaga2002::value_width)
            return usage_error("export: the " + keyword + " '" + value + "' is longer than the " +
                               std::to_string(iaga2002::value_width) + " characters an IAGA-2002 record holds");
    const formats::format* writer = formats::format_named(format);
    if (!writer || !writer->export_samples) {
        std::string names;
        for (const auto& f : formats::all_formats())
            if (f.export_samples) names += (names.empty() ? "" : ", ") + std::string(f.name);
        return usage_error("export: --format " + names + " is needed" +
                           (format.empty() ? std::string() : ", not '" + format + "'"));
    }
    if (s.output.empty()) return usage_error("export: -o PATH is needed");
    // No option is ignored: one the format's writer does not take is refused.
    for (const std::string& name : given)
        if (!formats::takes_option(*writer, name)) {
            std::string owners;
            for (const auto& f : formats::all_formats())
                if (f.export_samples && formats::takes_option(f, name))
                    owners += (owners.empty() ? "" : ", ") + std::string(f.name);
            return usage_error("export: --" + name + " is an option of " + owners + ", not of " + writer->name);
        }

    selection sel;
    if (const int status = select(args, r, sel); status != 0) return status;
    formats::source src = sel.source();
    return tell(writer->export_samples(src, sel.s, s));
}

}   // namespace

const command export_command = {"export", "DATASET... --format iaga2002|miniseed|csv -o PATH [OPTIONS]",
                                "the samples in a format of the field", export_usage.c_str(), export_main};

}   // namespace tool
