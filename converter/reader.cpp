// The streaming sample reader: the data lines of an input file, read in
// blocks of fixed size whatever the length of its lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "converter/corvane.h"
#include "dataset/wqf.h"
#include "datetime/dts.h"

fd_guard::~fd_guard() {
    if (fd >= 0) ::close(fd);
}

int open_input(const std::string& path) {
    // Without blocking, so that a FIFO cannot hold the run; only a regular
    // file (or a link to one) is an input.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int e = S_ISREG(st.st_mode) ? errno : 0;   // 0: no error, only not a regular file
        ::close(fd);
        errno = e;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool sample_reader::fill() {
    if (eof_) return false;
    // Keep what is not taken yet, read on behind it.
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (end_ == buf_.size()) return true;   // full: the caller streams on
    ssize_t r;
    do r = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    while (r < 0 && errno == EINTR);
    if (r > 0) {
        end_ += static_cast<std::size_t>(r);
        if (counter_) *counter_ += r;
        return true;
    }
    if (r < 0) failed_ = errno;   // a read error is not the end of the file
    eof_ = true;
    return false;
}

int sample_reader::next(double* const x[3], int max) {
    int got = 0;
    while (got < max && !done_) {
        const char* p = buf_.data() + begin_;
        const char* e = buf_.data() + end_;
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)));
        if (!nl && !eof_) {
            if (begin_ == 0 && end_ == buf_.size()) {
                // A line longer than the block: its fields are streamed.
                count(stream_line(x, got), x, got);
            } else {
                fill();
            }
            continue;
        }
        if (failed_) { done_ = true; break; }   // the cut-off line is no data
        if (nl || p < e) count(take_line(p, nl ? nl : e, x, got), x, got);   // the last line needs no line feed
        if (nl) begin_ = static_cast<std::size_t>(nl + 1 - buf_.data());
        else done_ = true;
    }
    return got;
}

bool beyond_f4(double v) { return v > encodings[code_f4].highest || v < encodings[code_f4].lowest; }

void sample_reader::count(line_kind kind, double* const x[3], int& got) {
    ++lines_;
    if (first_) {   // the header line is never data
        first_ = false;
        return;
    }
    if (kind == line_none) return;
    if (kind == line_odd) odd_.add(lines_);
    if (beyond_f4(x[0][got]) || beyond_f4(x[1][got]) || beyond_f4(x[2][got])) beyond_.add(lines_);
    ++got;
}

void sample_reader::preload(const char* text, std::size_t n, bool header_read, std::int64_t lines) {
    if (n > buf_.size()) buf_.resize(n);
    if (n > 0) std::memcpy(buf_.data(), text, n);
    begin_ = 0;
    end_ = n;
    first_ = !header_read;
    lines_ = lines;
}

int sample_reader::peek_char() {
    if (begin_ == end_ && !fill()) return -1;
    return static_cast<unsigned char>(buf_[begin_]);
}

line_kind sample_reader::stream_line(double* const x[3], int at) {
    double v[3];
    bool all_numbers = true;
    int fields = 0;
    for (; fields < 3; ++fields) {
        int c;
        while ((c = peek_char()) >= 0 && c != '\n' && DT::blank(c)) ++begin_;
        if (c < 0 || c == '\n') break;   // fewer than three fields
        // The field: parsed in place when it ends inside the block, else fed
        // to the scanner block by block.
        number_scanner scan;
        bool streamed = false;
        for (;;) {
            const char* p = buf_.data() + begin_;
            const char* e = buf_.data() + end_;
            const char* f = p;
            while (f < e && !DT::blank(*f)) ++f;
            const bool ends = f < e || eof_;   // a blank, or the end of the input, ends it
            if (ends || (!streamed && end_ - begin_ < buf_.size())) {
                if (!ends && fill()) continue;   // room for more of it: read on
                bool number = true;
                if (!streamed) {
                    parse_field(p, f, v[fields], number);
                } else {
                    if (scan.open()) scan.feed(p, f);
                    v[fields] = scan.value();
                    number = scan.complete();
                }
                all_numbers = all_numbers && number;
                begin_ = static_cast<std::size_t>(f - buf_.data());
                break;
            }
            if (scan.open()) scan.feed(p, e);
            streamed = true;
            begin_ = end_;
            if (!fill()) {
                v[fields] = scan.value();
                all_numbers = all_numbers && scan.complete();
                break;
            }
        }
    }
    // The rest of the line does not matter: skip to its line feed.
    for (;;) {
        const char* p = buf_.data() + begin_;
        const char* e = buf_.data() + end_;
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)));
        if (nl) { begin_ = static_cast<std::size_t>(nl + 1 - buf_.data()); break; }
        begin_ = end_;
        if (!fill()) { done_ = true; break; }
    }
    if (fields < 3 || failed_) return line_none;
    for (int c = 0; c < 3; ++c) x[c][at] = v[c];
    return all_numbers ? line_data : line_odd;
}

