// wqftool verify: a dataset against the text file it was converted from.
//
// The source is read as the converter reads it; every sample of the three
// channels must be the single-precision value of the data line at its index,
// or the invalid marker where no line reaches; the header must give the
// window of the file name at one sample per second.
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <iostream>

#include "corvane/corvane.h"
#include "tool/wqftool.h"

namespace tool {

namespace {

// Compares a dataset with its source in two passes that report into one findings object, whose
// count decides the exit status. The window expected comes from the source's file name alone, not
// from its contents. The header pass also looks up the three channels and hands their pointers to
// the sample pass, which may run only if all three were found. The sample pass then walks both
// inputs together in blocks, so memory use does not grow with the recording.
constexpr int shown = 10;   // differences listed in full
const char* const channel_names[3] = {"Hx", "Hy", "Hz"};

// The differences found, the first of them printed.
struct findings {
    std::int64_t count = 0;
    // The count goes up before the test, so the tenth difference is still printed, while the
    // eleventh and later ones are only counted.
    void add(const std::string& what) {
        if (++count <= shown) std::cout << "difference: " << what << "\n";
    }
    // For example, 1 gives "1 difference" and 12 gives "12 differences (the first 10 shown)".
    std::string summary() const {
        return std::to_string(count) + " difference" + (count == 1 ? "" : "s") +
               (count > shown ? " (the first " + std::to_string(shown) + " shown)" : "");
    }
};

// The header against the window of the file name; the three channels, or
// false when one is missing.
bool check_header(const iwqf& d, const window& win, findings& diff, chan* ch[3]) {
    // A wrong length, date or sampling is recorded and the checks go on, so one run shows all the
    // header's differences.
    if (d.length != win.samples)
        diff.add("header length " + std::to_string(d.length) + ", the file name gives " + std::to_string(win.samples));
    if (d.date.micros != win.start.micros)
        diff.add("header date " + d.date.iso(6) + ", the file name gives " + win.start.iso(6));
    if (d.sampling.micros != DT::us_per_second) diff.add("header sampling " + d.sampling.get() + ", expected 1s");
    for (int c = 0; c < 3; ++c) {
        // Channels are looked up by numbers from 1, the array counts from 0. A missing one ends
        // the check at once and leaves the later entries of ch unset, so the caller must not use
        // them after false.
        ch[c] = d.find(c + 1);
        if (!ch[c]) {
            diff.add("no channel " + std::to_string(c + 1));
            return false;
        }
        if (ch[c]->name != channel_names[c]) diff.add("channel " + std::to_string(c + 1) + " is named " + ch[c]->name);
        if (ch[c]->code != code_f4) diff.add(ch[c]->name + ": code " + code_name(ch[c]->code) + ", expected f4");
        if (ch[c]->offset != 0 || ch[c]->length != win.samples)
            diff.add(ch[c]->name + ": offset " + std::to_string(ch[c]->offset) + " and length " +
                     std::to_string(ch[c]->length) + ", expected 0 and " + std::to_string(win.samples));
    }
    // True means only that the three pointers are usable; differences may have been recorded
    // already.
    return true;
}

// Source and dataset side by side, block by block; false after a read error.
bool check_samples(const iwqf& d, chan* const ch[3], sample_reader& reader, std::int64_t count, findings& diff,
                   std::int64_t& lines) {
    std::vector<double> want[3], got[3];
    for (int c = 0; c < 3; ++c) {
        want[c].resize(block);
        got[c].resize(block);
    }
    double* const x[3] = {want[0].data(), want[1].data(), want[2].data()};
    const std::uint32_t marker = marker_word(code_f4);
    bool source_ended = false;
    for (std::int64_t i = 0; i < count; i += block) {
        // The last block may be short: with blocks of 1000 and a count of 2500, the rounds take
        // 1000, 1000 and 500.
        const int n = static_cast<int>(std::min<std::int64_t>(block, count - i));
        // After one short read the source is not asked again. Its m lines still count, and every
        // later index up to count is expected to be missing.
        const int m = source_ended ? 0 : reader.next(x, n);
        if (m < n) source_ended = true;
        lines += m;
        for (int c = 0; c < 3; ++c) {
            if (!read_block(*ch[c], n, got[c].data(), i)) return false;
            for (int k = 0; k < n; ++k) {
                // The expected value is formed as the 32-bit word a record would hold, so the
                // text's double is narrowed before comparing. A source value of 0.1 and a stored
                // 0.1 differ as doubles, since the stored one reads back as about 0.1000000015,
                // but their single-precision words are equal.
                const std::uint32_t expected = k < m ? record_word(code_f4, want[c][k], 1, 0) : marker;
                const double v = got[c][k];
                // A missing sample reads back as NaN, whose bits say nothing useful here, so it
                // matches only where the marker is expected.
                const bool same =
                    std::isnan(v) ? expected == marker : std::bit_cast<std::uint32_t>(static_cast<float>(v)) == expected;
                if (!same)
                    diff.add(ch[c]->name + " index " + std::to_string(i + k) + " (" + iso_time_text(d, i + k) +
                             "): dataset " + (std::isnan(v) ? "missing" : value_text(v)) + ", source " +
                             (expected == marker ? "missing" : value_text(std::bit_cast<float>(expected))));
            }
        }
    }
    return true;
}

int verify(const std::string& dataset, const std::string& source) {
    iwqf d;
    if (!open_dataset(dataset, d)) return 1;
    const window win = window_of(name_part(source));
    if (!win.named || !win.start_ok || win.samples == 0)
        return error(source + ": the file name does not give a recording window");
    // Declared before the reader that uses its descriptor, and so destroyed after it.
    const fd_guard input(open_input(source));
    if (input.fd < 0) return error(source + ": cannot be opened, or not a regular file");

    findings diff;
    chan* ch[3];
    // Without all three channels there is nothing to compare sample by sample, so the summary is
    // printed here and the command ends with 1.
    if (!check_header(d, win, diff, ch)) {
        std::cout << "verify: " << source << " against " << d.file << ": " << diff.summary() << "\n";
        return 1;
    }
    sample_reader reader(input.fd);
    std::int64_t lines = 0;
    if (!check_samples(d, ch, reader, win.samples, diff, lines)) return 1;
    // The sample loop does not ask why the source ran short, so this must come before the verdict:
    // a read error would otherwise pass for the end of the file. Differences may already have been
    // printed by then.
    if (reader.failed()) return error(source + ": " + std::strerror(reader.failed()));
    // The second number shows how far the source reached: 86400 samples with 86390 from data lines
    // means the last 10 indices were expected to be missing.
    std::cout << "verify: " << source << " against " << d.file << ": " << win.samples << " samples of 3 channels, " << lines
              << " from data lines: " << (diff.count == 0 ? "identical" : diff.summary()) << "\n";
    return diff.count == 0 ? 0 : 1;
}

const char* const verify_help =
    "Usage: wqftool verify DATASET SOURCE.txt\n"
    "Check a dataset converted from a text file (corvane's input), sample by\n"
    "sample, against that file read as the converter reads it: every sample of\n"
    "the three channels, and the header's window and sampling. The first\n"
    "differences are listed with their indices and times.\n"
    "\n"
    "Exit status: 0 identical, 1 a difference or the dataset could not be\n"
    "read, 2 a usage error.\n";

int verify_main(int argc, char** argv) {
    std::vector<std::string> args;
    if (const int st = read_arguments(argc, argv, args); st >= 0) return st;
    if (args.size() != 2) return usage_error("verify: DATASET and SOURCE.txt expected");
    return verify(args[0], args[1]);
}

}   // namespace

const command verify_command = {"verify", "DATASET SOURCE.txt",
                                "check a converted dataset, sample by sample, against its source text file", verify_help,
                                verify_main};

}   // namespace tool
