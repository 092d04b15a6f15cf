// One text file into one dataset.
//
// The file is streamed in blocks: each data line (a line after the first with
// at least three fields) gives the samples of Hx, Hy and Hz at the next index,
// and the three channels are written block by block in index order, with the
// invalid marker for the indices no line reaches. Memory stays the same
// whatever the length of the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>

#include "converter/corvane.h"
#include "dataset/wqf.h"
#include "datetime/dts.h"

namespace {

constexpr int value_block = 16384;             // samples per channel written at a time
constexpr double marker = 2e38f;               // the invalid sample, as the converter fills it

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

void write_block(wqf& w, double* const x[3], int n) {
    for (int c = 0; c < 3; ++c)
        if (n > 0 && w.write(c + 1, n, x[c]) != 0) fail("Data writing error\n");
}

}  // namespace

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

std::string dataset_path(const std::string& out_dir, const std::string& name) {
    return out_dir + name.substr(0, name.size() >= 4 ? name.size() - 4 : 0);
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

void convert(const std::string& input_path, const std::string& out_dir, const std::string& name) {
    const std::string base = dataset_path(out_dir, name);
    const int fd = open_input(input_path);
    if (fd < 0) fail("\n  Error opening txt file \n");
    std::cout << "Done!\n" << "---------------------" << std::endl;

    DT::date start, end;
    const auto digits = [&name](std::size_t at) { return at < name.size() ? name.substr(at, 8) : ""; };
    const bool start_ok = start.set(filename_to_dt_wqf(digits(7)));
    end.set(filename_to_dt_wqf(digits(16)));
    say_error("Start time : " + start.getstr(2) + "\nEnd time: " + end.getstr(2) + "\n");
    if (start.micros >= end.micros) fail("End time <= start time!\n");
    if (!start_ok) fail("Error, not correct start date in name of txt file -> " + input_path + "\n");
    DT::time sampling;
    sampling.micros = 1000000;
    const std::int64_t count = (end.micros - start.micros) / sampling.micros + 1;
    if (count > std::numeric_limits<std::int32_t>::max())
        fail("Error, too long time window in name of txt file -> " + input_path + "\n");

    std::cout << "Sampling: " << sampling.get() << std::endl;
    std::cout << "Number of samples: " << count << std::endl;

    // A failure ends the run inside this function, so the dataset is never
    // destroyed and no header is written for it.
    wqf w;
    if (!w.create(base)) fail("Blad utworzenia zbioru wqf : " + base + "\n");
    std::cout << "Output WQF: " << base << std::endl;

    w.length = static_cast<int>(count);
    w.date = start;
    w.sampling = sampling;
    w.site.clear();
    w.latitude.clear();
    w.longitude.clear();
    w.height.clear();
    w.comment = "Raw data file -> " + input_path;
    const char* const names[3] = {"Hx", "Hy", "Hz"};
    for (int c = 0; c < 3; ++c) {
        chan* ch = w.add(c + 1, 3, 0);
        ch->name = names[c];
        ch->unit.clear();
    }

    // The data lines in blocks, then the marker for the indices no line reaches.
    std::vector<double> block[3];
    for (auto& b : block) b.resize(value_block);
    double* const x[3] = {block[0].data(), block[1].data(), block[2].data()};
    sample_reader source(fd);
    std::int64_t next = 0;
    while (next < count) {
        const int n = source.next(x, static_cast<int>(std::min<std::int64_t>(value_block, count - next)));
        if (n == 0) break;
        write_block(w, x, n);
        next += n;
    }
    const int read_error = source.failed();
    ::close(fd);
    // A file that cannot be read to its end is an unreadable file: no header.
    if (read_error) fail("\n  Error opening txt file \n");
    for (auto& b : block) std::fill(b.begin(), b.end(), marker);
    while (next < count) {
        const int n = static_cast<int>(std::min<std::int64_t>(value_block, count - next));
        write_block(w, x, n);
        next += n;
    }
    if (!w.close(0)) fail("Data writing error\n");
    std::cout << "Done!" << std::endl;
}
