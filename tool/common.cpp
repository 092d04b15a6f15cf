// What every subcommand shares: messages, opening, times and values as text.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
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

namespace {

// Why a file cannot be opened, as far as the file system tells.
std::string why_not_opened(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "it is a directory";
    if (S_ISFIFO(st.st_mode)) return "it is a FIFO, not a regular file";
    if (S_ISSOCK(st.st_mode)) return "it is a socket, not a regular file";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "it is a device, not a regular file";
    if (::access(path.c_str(), R_OK) != 0) return std::strerror(errno);
    return "unknown cause";
}

}  // namespace

bool open_dataset(const std::string& name, iwqf& d) {
    if (d.open(name)) {
        if (d.sampling.micros > 0) return true;
        error(d.file + iwqf::ext + ": the header's sampling is negative (" + d.sampling.get() +
              "): its samples have no times");
        return false;
    }
    const std::string header = d.file + iwqf::ext;
    if (d.status == 3) return error(header + ": the header file cannot be opened: " + why_not_opened(header)), false;
    if (d.status == 19 && !name_reads_back(d.file))
        return error(header + ": the dataset's name '" + name_part(d.file) +
                     "' has leading, trailing or repeated blanks, or tabs, which the header's file value "
                     "cannot keep (it reads back as '" + collapse_blanks(name_part(d.file)) +
                     "'): rename the dataset's files to a name without them"),
               false;
    error(header + ": " + status_text(d.status));
    return false;
}

std::string time_text(const iwqf& d, std::int64_t index) {
    std::int64_t offset, at;
    if (__builtin_mul_overflow(index, d.sampling.micros, &offset) ||
        __builtin_add_overflow(d.date.micros, offset, &at) || d.date.micros < 0 || at < 0 || at > DT::date_max)
        return "out of range";
    DT::date t;
    t.micros = at;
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

void release(chan& c) {
    if (c.status > 0 || c.status == -8) return;
    c.stream.close();
    c.stream.clear();
    c.status = -8;
}

bool read_block(chan& c, int n, double* values, std::int64_t index) {
    const int s = c.read(n, values, static_cast<int>(index));
    if (s <= 0) return true;
    if (s == 9) return error(c.file + ": the sample file cannot be opened: " + why_not_opened(c.file)), false;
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
