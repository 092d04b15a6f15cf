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
    const bool whole = d.date.micros % 1000000 == 0 && d.sampling.micros % 1000000 == 0;
    return t.getstr(whole ? 0 : 6);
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
