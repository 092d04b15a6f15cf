// The streaming sample reader: the data lines of an input file, read in
// blocks of fixed size whatever the length of its lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "converter/corvane.h"
#include "datetime/dts.h"

namespace {

// The line [p, end): with three fields or more, their values at x[.][at].
bool take_line(const char* p, const char* end, double* const x[3], int at) {
    double v[3];
    for (int f = 0; f < 3; ++f) {
        while (p < end && DT::blank(*p)) ++p;
        if (p == end) return false;   // fewer than three fields: no sample position
        const char* t = p;
        while (p < end && !DT::blank(*p)) ++p;
        v[f] = parse_double(t, p);
    }
    for (int c = 0; c < 3; ++c) x[c][at] = v[c];
    return true;
}

}  // namespace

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
        ::close(fd);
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
                if (stream_line(x, got) && !first_) ++got;
                first_ = false;
            } else {
                fill();
            }
            continue;
        }
        if (failed_) { done_ = true; break; }   // the cut-off line is no data
        const char* line_end = nl ? nl : e;   // the last line needs no line feed
        if (!first_ && take_line(p, line_end, x, got)) ++got;   // the header line is never data
        first_ = false;
        if (nl) begin_ = static_cast<std::size_t>(nl + 1 - buf_.data());
        else done_ = true;
    }
    return got;
}

int sample_reader::peek_char() {
    if (begin_ == end_ && !fill()) return -1;
    return static_cast<unsigned char>(buf_[begin_]);
}

bool sample_reader::stream_line(double* const x[3], int at) {
    double v[3];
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
                if (!streamed) v[fields] = parse_double(p, f);
                else { if (scan.open()) scan.feed(p, f); v[fields] = scan.value(); }
                begin_ = static_cast<std::size_t>(f - buf_.data());
                break;
            }
            if (scan.open()) scan.feed(p, e);
            streamed = true;
            begin_ = end_;
            if (!fill()) { v[fields] = scan.value(); break; }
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
    if (fields < 3 || failed_) return false;
    for (int c = 0; c < 3; ++c) x[c][at] = v[c];
    return true;
}

