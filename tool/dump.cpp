// wqftool dump: one line per sample, its time and the values of every
// channel; with --csv the CSV of wqftool export.
#include <getopt.h>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "formats/csv.h"
#include "tool/wqftool.h"

namespace tool {

namespace {

int dump(const std::string& dataset, const std::string& from, const std::string& to, bool csv,
         const std::vector<std::string>& names) {
    selection sel;
    if (const int st = select(dataset, from, to, names, sel); st != 0) return st;
    iwqf& d = sel.d;
    const span& s = sel.s;
    const std::vector<chan*>& chans = sel.chans;
    text_sink out(1);
    bool read = true;
    if (csv) {
        std::string why;
        read = formats::csv::write(d, chans, s, out, why);
        if (!read && !why.empty()) error(why);
    } else {
        std::string head = "# time";
        for (const chan* c : chans) head += " " + c->name;
        out.put(head + "\n");
        std::string row;
        read = for_blocks(chans, s, [&](std::int64_t first, int n, const std::vector<std::vector<double>>& v) {
            for (int k = 0; k < n; ++k) {
                row = time_text(d, first + k);
                for (std::size_t c = 0; c < chans.size(); ++c) {
                    row += ' ';
                    row += std::isnan(v[c][k]) ? std::string("-") : value_text(v[c][k]);
                }
                row += '\n';
                out.put(row);
            }
            return out.error() == 0;
        });
    }
    if (!out.flush()) return error(std::string("standard output: ") + std::strerror(out.error()));
    return read ? 0 : 1;   // a read error was said
}

const char* const dump_help =
    "Usage: wqftool dump DATASET [--from TIME] [--to TIME] [--channels A,B] [--csv]\n"
    "One line per sample: its time (day-first, \"01.01.2020 00:10:00\") and the\n"
    "value of each channel, \"-\" for a missing sample.\n"
    "\n"
    "      --from TIME, --to TIME\n"
    "                        only the samples within the window; TIME is ISO 8601\n"
    "                        (2020-01-01T00:10:00, 2020-01-01) or day-first\n"
    "                        (\"01.01.2020 00:10:00\"), in UTC\n"
    "      --channels A,B    the channels to write, by name (default: all)\n"
    "      --csv             CSV as wqftool export writes it: a header row with\n"
    "                        names and units, ISO 8601 UTC times, empty fields\n"
    "                        for missing samples\n"
    "\n"
    "Exit status: 0 written, 1 the dataset could not be read, 2 a usage error.\n";

int dump_main(int argc, char** argv) {
    enum { o_from = 256, o_to, o_channels, o_csv };
    const std::vector<option> long_options = {{"from", required_argument, nullptr, o_from},
                                              {"to", required_argument, nullptr, o_to},
                                              {"channels", required_argument, nullptr, o_channels},
                                              {"csv", no_argument, nullptr, o_csv}};
    std::string from, to;
    std::vector<std::string> names, args;
    bool csv = false;
    const int st = read_options(
        argc, argv, "", long_options,
        [&](int c, const char* value) {
            if (c == o_from) from = value;
            if (c == o_to) to = value;
            if (c == o_channels) names = comma_list(value);
            if (c == o_csv) csv = true;
            return -1;
        },
        args);
    if (st >= 0) return st;
    if (args.size() != 1) return usage_error("dump: one DATASET expected");
    return dump(args[0], from, to, csv, names);
}

}   // namespace

const command dump_command = {"dump", "DATASET [--from TIME] [--to TIME] [--channels A,B] [--csv]",
                              "one line per sample: time and values", dump_help, dump_main};

}   // namespace tool
