// The miniSEED row of the format table, with or without libmseed in the
// build (without it, an export says what is missing).
#include <set>

#include "converter/text.h"
#include "formats/miniseed.h"

namespace formats::miniseed {

namespace {

// The SEED band code of a sample rate in Hz.
char band_code(double rate) {
    // One step of the table: the lowest rate in Hz that still gets this code.
    struct row {
        double from;
        char code;
    };
    // Highest rate first, since the first row whose lower bound is reached wins. The bounds sit
    // between the usual rates rather than on them: 1 Hz is below 1.0001 and gives L, one a minute
    // (0.0167 Hz) gives U, one an hour (0.00028 Hz) R, one a day (0.0000116 Hz) P.
    static const row rows[] = {{80, 'H'},    {10, 'B'},     {1.0001, 'M'},  {0.5, 'L'},     {0.05, 'V'},
                               {0.001, 'U'}, {0.0001, 'R'}, {0.00001, 'P'}, {0.000001, 'T'}};
    for (const auto& r : rows)
        if (rate >= r.from) return r.code;
    // Slower than 0.000001 Hz, about one sample in 11.6 days.
    return 'Q';
}

// The option setters store the value as given and return an empty string. Lengths are checked
// later, in export_samples, which also puts XX for an empty network.
std::string set_network(export_settings& s, const std::string& value) {
    s.network = value;
    return {};
}
// Left empty, the station makes export_samples derive a code from the dataset.
std::string set_station(export_settings& s, const std::string& value) {
    s.station = value;
    return {};
}
std::string set_location(export_settings& s, const std::string& value) {
    s.location = value;
    return {};
}
// An empty list makes export_samples call channel_codes(); otherwise it wants one code per channel
// written, each of three characters.
std::string set_channel_codes(export_settings& s, const std::string& value) {
    s.channel_codes = comma_list(value);
    return {};
}

#ifndef CORVANE_HAVE_MSEED
// Takes the place of export_samples in the table, so it has the same parameters and ignores them.
export_result missing_export(series_channels&, const span&, const export_settings&) {
    return export_result().fail(
        "this wqftool was built without libmseed: no miniSEED export (apt-get install "
        "libmseed-dev, then build again)");
}
#endif

}   // namespace

// Codes come back in the order of chans, which export_samples relies on to pair them by index.
std::vector<std::string> channel_codes(const std::vector<const chan*>& chans, double rate) {
    const std::string lead = std::string(1, band_code(rate)) + "F";
    std::vector<std::string> codes;
    std::set<std::string> seen;
    bool clash = false;
    for (const chan* c : chans) {
        // An empty name has no last character to read, so it takes the unusable '?'.
        const char last = c->name.empty() ? '?' : DT::upper(c->name.back());
        const bool usable = (last >= 'A' && last <= 'Z') || (last >= '0' && last <= '9');
        codes.push_back(lead + (usable ? last : '?'));
        // A '?' never reaches the caller, because an unusable character counts as a clash and
        // every code is then replaced.
        clash = clash || !usable || !seen.insert(codes.back()).second;
    }
    // One clash renumbers all channels, not just the two that meet: at 1 Hz, channels 1 to 3 named
    // H, DH and Z would give LFH twice, so they become LF1, LF2 and LF3.
    if (clash)
        for (std::size_t k = 0; k < chans.size(); ++k) codes[k] = lead + std::to_string(chans[k]->channel % 10);
    return codes;
}

// The row is built on the first call and the same object is returned from then on. Without
// libmseed it has no detect, import or is_current.
const format& row() {
    // clang-format off
    static const format f{
        .name = "miniseed",
        .label = "miniSEED",
        .summary = "miniSEED, a trace per channel",
#ifdef CORVANE_HAVE_MSEED
        .detect = detect,
        .dataset_name = [](const std::string& file_name) { return dataset_path("", file_name); },
        .import = convert,
        .is_current = is_current,
        .export_samples = export_samples,
#else
        .export_samples = missing_export,
        .missing = "libmseed (apt-get install libmseed-dev, then build again)",
#endif
        .known_by = "a miniSEED file",
        .reads = "miniSEED files (known by their records) give OUTDIR/NAME: one channel per\n"
                 "SEED channel (named by its orientation letter when the channels are one\n"
                 "instrument's: LFH LFE LFZ LFF give H E Z F), every encoding libmseed\n"
                 "decodes, 10 Hz to one sample a day; a time no record reaches is missing,\n"
                 "overlapping records must agree; a second station, location or rate goes\n"
                 "into OUTDIR/NAME_NET.STA.LOC_SAMPLING.",
        .writes = "the file PATH, one trace per channel, float32\n"
                  "samples in 4096-byte records, split at gaps so that\n"
                  "no missing sample is written as a value.",
        .options = {
            {"network", "NN", "network code (default XX)", set_network},
            {"station-code", "CODE", "station code (default: the dataset's site, else\n"
             "the 3 to 5 capitals that begin the dataset's name)", set_station},
            {"location", "LL", "location code (default empty)", set_location},
            {"channel-codes", "C1,C2,...", "channel codes, one per channel written. Default:\n"
             "the SEED band code of the sample rate (B 10 to 80\n"
             "Hz, M above 1 Hz, L 1 Hz, V 0.1 Hz, U 0.01 Hz (one\n"
             "minute), R 0.001 to 0.0001 Hz (one hour), P below\n"
             "(one day)), instrument F (magnetometer), and as\n"
             "orientation the last character of the channel's\n"
             "name in capitals (H gives LFH at 1 Hz, Hx gives\n"
             "LFX), or the channel's number where two names\n"
             "would give one code", set_channel_codes},
        },
        .media_type = "application/vnd.fdsn.mseed",
        .stream_name = [](const iwqf&, std::int64_t) { return std::string("window.mseed"); }};
    // clang-format on
    return f;
}

}   // namespace formats::miniseed
