// One text file into one dataset.
//
// The file is streamed in blocks: each data line (a line after the first with
// at least three fields) gives the samples of Hx, Hy and Hz at the next index,
// and the three channels are written block by block in index order, with the
// invalid marker for the indices no line reaches. Memory stays the same
// whatever the length of the file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>

#include "converter/corvane.h"
#include "dataset/wqf.h"
#include "datetime/dts.h"

namespace {

constexpr std::size_t read_block = 1 << 20;   // bytes of text read at a time
constexpr int value_block = 16384;             // samples per channel written at a time
constexpr double marker = 2e38f;               // the invalid sample, as the converter fills it

bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Gathers the samples of the three channels and writes them in blocks.
struct channels {
    wqf& w;
    std::int64_t count;            // samples of the window
    std::int64_t next = 0;         // index of the next sample
    int used = 0;                  // samples waiting in the block
    std::vector<double> v[3] = {std::vector<double>(value_block), std::vector<double>(value_block),
                                std::vector<double>(value_block)};

    bool full() const { return next == count; }

    void flush() {
        for (int c = 0; c < 3; ++c)
            if (used > 0 && w.write(c + 1, used, v[c].data()) != 0) fail("Data writing error\n");
        used = 0;
    }
    void put(const double* x) {
        for (int c = 0; c < 3; ++c) v[c][used] = x[c];
        ++next;
        if (++used == value_block) flush();
    }
    // The indices without a data line hold the marker.
    void finish() {
        while (!full()) {
            const double none[3] = {marker, marker, marker};
            put(none);
        }
        flush();
    }
};

// The data line [p, end): three fields or more give one sample per channel.
void take_line(const char* p, const char* end, channels& out) {
    double x[3];
    for (int f = 0; f < 3; ++f) {
        while (p < end && blank(*p)) ++p;
        if (p == end) return;   // fewer than three fields: no sample position
        const char* t = p;
        while (p < end && !blank(*p)) ++p;
        x[f] = parse_double(t, p);
    }
    out.put(x);
}

// Reads the open file fd line by line into out until its end or until the
// window is full; a read error ends the file like its end does.
void take_file(int fd, channels& out) {
    std::vector<char> buf(read_block);
    std::size_t have = 0;
    bool first = true;   // the header line is never data
    for (;;) {
        ssize_t r;
        do r = ::read(fd, buf.data() + have, buf.size() - have);
        while (r < 0 && errno == EINTR);
        const bool eof = r <= 0;
        if (!eof) have += static_cast<std::size_t>(r);
        const char* p = buf.data();
        const char* const end = p + have;
        while (const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p))) {
            if (!first) take_line(p, nl, out);
            first = false;
            if (out.full()) return;
            p = nl + 1;
        }
        if (eof) {
            if (!first) take_line(p, end, out);   // the last line, without its line feed
            return;
        }
        have = static_cast<std::size_t>(end - p);
        std::memmove(buf.data(), p, have);
        if (have == buf.size()) buf.resize(buf.size() * 2);   // a line longer than the block
    }
}

}  // namespace

void convert(const std::string& input_path, const std::string& out_dir, const std::string& name) {
    const std::string base = out_dir + name.substr(0, name.size() - 4);
    const int fd = ::open(input_path.c_str(), O_RDONLY | O_CLOEXEC);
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

    channels out{w, count};
    take_file(fd, out);
    ::close(fd);
    out.finish();
    if (!w.close(0)) fail("Data writing error\n");
    std::cout << "Done!" << std::endl;
}
