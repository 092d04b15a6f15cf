// wqftool verify: a dataset against the text file it was converted from.
//
// The source is read as the converter reads it; every sample of the three
// channels must be the single-precision value of the data line at its index,
// or the invalid marker where no line reaches; the header must give the
// window of the file name at one sample per second.
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <iostream>

#include "converter/corvane.h"
#include "tool/wqftool.h"

namespace tool {

namespace {

constexpr int shown = 10;   // differences listed in full

std::string base_name(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int verify(const std::string& dataset, const std::string& source) {
    iwqf d;
    if (!open_dataset(dataset, d)) return 1;
    const std::string name = base_name(source);
    DT::date start, end;
    if (name.size() < 24 || !is_digits(name.substr(7, 8)) || !is_digits(name.substr(16, 8)) ||
        !start.set(filename_to_dt_wqf(name.substr(7, 8))) || !end.set(filename_to_dt_wqf(name.substr(16, 8))) ||
        end.micros <= start.micros)
        return error(source + ": the file name does not give a recording window");
    const std::int64_t count = (end.micros - start.micros) / 1000000 + 1;
    const int fd = open_input(source);
    if (fd < 0) return error(source + ": cannot be opened, or not a regular file");

    std::int64_t differences = 0;
    const auto differ = [&](const std::string& what) {
        if (++differences <= shown) std::cout << "difference: " << what << "\n";
    };
    if (d.length != count)
        differ("header length " + std::to_string(d.length) + ", the file name gives " + std::to_string(count));
    if (d.date.micros != start.micros)
        differ("header date " + d.date.getstr(6) + ", the file name gives " + start.getstr(6));
    if (d.sampling.micros != 1000000) differ("header sampling " + d.sampling.get() + ", expected 1s");
    const char* const names[3] = {"Hx", "Hy", "Hz"};
    chan* ch[3];
    for (int c = 0; c < 3; ++c) {
        ch[c] = d.find(c + 1);
        if (!ch[c]) {
            ::close(fd);
            differ("no channel " + std::to_string(c + 1));
            std::cout << "verify: " << source << " against " << d.file << ": " << differences << " difference"
                      << (differences == 1 ? "" : "s") << "\n";
            return 1;
        }
        if (ch[c]->name != names[c]) differ("channel " + std::to_string(c + 1) + " is named " + ch[c]->name);
        if (ch[c]->code != 3) differ(ch[c]->name + ": code " + code_name(ch[c]->code) + ", expected f4");
        if (ch[c]->offset != 0 || ch[c]->length != count)
            differ(ch[c]->name + ": offset " + std::to_string(ch[c]->offset) + " and length " +
                   std::to_string(ch[c]->length) + ", expected 0 and " + std::to_string(count));
    }

    // Source and dataset side by side, block by block.
    std::vector<double> want[3], got[3];
    for (int c = 0; c < 3; ++c) {
        want[c].resize(block);
        got[c].resize(block);
    }
    double* const x[3] = {want[0].data(), want[1].data(), want[2].data()};
    sample_reader reader(fd);
    const std::uint32_t marker = record_word(3, 2e38, 1, 0);
    bool source_ended = false;
    std::int64_t lines = 0;
    int status = 0;
    for (std::int64_t i = 0; i < count && status == 0; i += block) {
        const int n = static_cast<int>(std::min<std::int64_t>(block, count - i));
        const int m = source_ended ? 0 : reader.next(x, n);
        if (m < n) source_ended = true;
        lines += m;
        for (int c = 0; c < 3; ++c) {
            if (!read_block(*ch[c], n, got[c].data(), i)) { status = 1; break; }
            for (int k = 0; k < n; ++k) {
                const std::uint32_t expected = k < m ? record_word(3, want[c][k], 1, 0) : marker;
                const double v = got[c][k];
                const bool same = std::isnan(v) ? expected == marker
                                                : std::bit_cast<std::uint32_t>(static_cast<float>(v)) == expected;
                if (!same)
                    differ(ch[c]->name + " index " + std::to_string(i + k) + " (" + time_text(d, i + k) +
                           "): dataset " + (std::isnan(v) ? "missing" : value_text(v)) + ", source " +
                           (expected == marker ? "missing" : value_text(std::bit_cast<float>(expected))));
            }
        }
    }
    ::close(fd);
    if (status != 0) return 1;
    std::cout << "verify: " << source << " against " << d.file << ": " << count << " samples of 3 channels, "
              << lines << " from data lines: ";
    if (differences == 0) {
        std::cout << "identical\n";
        return 0;
    }
    std::cout << differences << " difference" << (differences == 1 ? "" : "s")
              << (differences > shown ? " (the first " + std::to_string(shown) + " shown)" : "") << "\n";
    return 1;
}

}  // namespace tool
