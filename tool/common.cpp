// What every subcommand shares: messages, opening, times and values as text.
#include <charconv>
#include <cmath>
#include <filesystem>
#include <iostream>

#include "tool/wqftool.h"

namespace tool {

int error(const std::string& message) {
    std::cout.flush();
    std::cerr << "wqftool: " << message << "\n";
    return 1;
}

int usage_error(const std::string& message) {
    std::cout.flush();
    std::cerr << "wqftool: " << message << "\nTry 'wqftool --help'.\n";
    return 2;
}

std::string status_text(int status) {
    switch (status) {
    case 3: return "the header file cannot be opened";
    case 4: return "the header file is shorter than its magic";
    case 5: return "the header type #wqfBZ20 is not supported";
    case 6: return "not a wqf header (unknown magic)";
    case 9: return "the sample file cannot be opened";
    case 11: return "the channel's code has no sample layout";
    case 18: return "syntax error in the header";
    case 19: return "the header's file name does not match the dataset's name";
    case 20: return "the header's sampling is zero";
    case 26: return "the sample file is shorter than the channel's data";
    default: return "status " + std::to_string(status);
    }
}

bool open_dataset(const std::string& name, iwqf& d) {
    if (d.open(name)) return true;
    error(d.file + iwqf::ext + ": " + status_text(d.status));
    return false;
}

std::string time_text(const iwqf& d, std::int64_t index) {
    DT::date t;
    t.micros = d.date.micros + index * d.sampling.micros;
    if (t.micros < 0 || t.micros > DT::date_max) return t.getstr(6);
    const bool whole = d.date.micros % 1000000 == 0 && d.sampling.micros % 1000000 == 0;
    // As DT::getDate writes it, without a string stream per line.
    int f[7];
    t.getnc(f);
    char buf[32];
    const auto two = [&buf](int at, int v) { buf[at] = static_cast<char>('0' + v / 10); buf[at + 1] = static_cast<char>('0' + v % 10); };
    two(0, f[0]);
    buf[2] = '.';
    two(3, f[1]);
    buf[5] = '.';
    two(6, f[2] / 100);
    two(8, f[2] % 100);
    buf[10] = ' ';
    two(11, f[3]);
    buf[13] = ':';
    two(14, f[4]);
    buf[16] = ':';
    two(17, f[5]);
    int n = 19;
    if (!whole) {
        buf[n++] = '.';
        for (int p = 100000; p > 0; p /= 10) buf[n++] = static_cast<char>('0' + f[6] / p % 10);
    }
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string value_text(double v) {
    char buf[64];
    const float f = static_cast<float>(v);
    const auto r = static_cast<double>(f) == v ? std::to_chars(buf, buf + sizeof buf, f)
                                               : std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

bool read_block(chan& c, int n, double* values, std::int64_t index) {
    const int s = c.read(n, values, static_cast<int>(index));
    if (s <= 0) return true;
    if (s == 26) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(c.file, ec);
        const std::int64_t end = c.offset + (ec ? 0 : static_cast<std::int64_t>(size) / chan::lSize[c.code]);
        error(c.file + ": the sample file ends at index " + std::to_string(end) + ", the channel's data at " +
              std::to_string(static_cast<std::int64_t>(c.offset) + c.length));
    } else {
        error(c.file + ": " + status_text(s));
    }
    return false;
}

}  // namespace tool
