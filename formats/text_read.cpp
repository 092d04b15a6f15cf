// The streaming sample reader: the data lines of an input file, read in
// blocks of fixed size whatever the length of its lines.
#include <cstring>

#include "converter/text.h"
#include "dataset/wqf.h"
#include "datetime/dts.h"
#include "formats/text.h"

int sample_reader::next(double* const x[3], int max) {
    int got = 0;
    while (got < max && !done_) {
        const char* p = in_.data();
        const char* e = p + in_.size();
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)));
        if (!nl && !in_.at_end()) {
            if (in_.full()) {
                // A line longer than the block: its fields are streamed.
                count(stream_line(x, got), x, got);
            } else {
                in_.fill();
            }
            continue;
        }
        if (in_.failed()) {
            done_ = true;
            break;
        }                                                                    // the cut-off line is no data
        if (nl || p < e) count(take_line(p, nl ? nl : e, x, got), x, got);   // the last line needs no line feed
        if (nl) in_.take(static_cast<std::size_t>(nl + 1 - p));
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

void sample_reader::resume(bool header_read, std::int64_t lines) {
    first_ = !header_read;
    lines_ = lines;
}

int sample_reader::peek_char() {
    if (in_.size() == 0 && !in_.fill()) return -1;
    return static_cast<unsigned char>(*in_.data());
}

line_kind sample_reader::stream_line(double* const x[3], int at) {
    double v[3];
    bool all_numbers = true;
    int fields = 0;
    for (; fields < 3; ++fields) {
        int c;
        while ((c = peek_char()) >= 0 && c != '\n' && DT::blank(c)) in_.take(1);
        if (c < 0 || c == '\n') break;   // fewer than three fields
        // The field: parsed in place when it ends inside the block, else fed
        // to the scanner block by block.
        number_scanner scan;
        bool streamed = false;
        for (;;) {
            const char* p = in_.data();
            const char* e = p + in_.size();
            const char* f = p;
            while (f < e && !DT::blank(*f)) ++f;
            const bool ends = f < e || in_.at_end();   // a blank, or the end of the input, ends it
            if (ends || (!streamed && in_.size() < in_.capacity())) {
                if (!ends && in_.fill()) continue;   // room for more of it: read on
                bool number = true;
                if (!streamed) {
                    parse_field(p, f, v[fields], number);
                } else {
                    if (scan.open()) scan.feed(p, f);
                    v[fields] = scan.value();
                    number = scan.complete();
                }
                all_numbers = all_numbers && number;
                in_.take(static_cast<std::size_t>(f - p));
                break;
            }
            if (scan.open()) scan.feed(p, e);
            streamed = true;
            in_.take(in_.size());
            if (!in_.fill()) {
                v[fields] = scan.value();
                all_numbers = all_numbers && scan.complete();
                break;
            }
        }
    }
    // The rest of the line does not matter: skip to its line feed.
    for (;;) {
        const char* p = in_.data();
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', in_.size()));
        if (nl) {
            in_.take(static_cast<std::size_t>(nl + 1 - p));
            break;
        }
        in_.take(in_.size());
        if (!in_.fill()) {
            done_ = true;
            break;
        }
    }
    if (fields < 3 || in_.failed()) return line_none;
    for (int c = 0; c < 3; ++c) x[c][at] = v[c];
    return all_numbers ? line_data : line_odd;
}

// A line's first three fields: this is the converter's innermost loop.
line_kind take_line(const char* p, const char* end, double* const x[3], int at) {
    double v[3];
    bool all_numbers = true;
    for (int f = 0; f < 3; ++f) {
        while (p < end && DT::blank(*p)) ++p;
        if (p == end) return line_none;   // fewer than three fields: no sample position
        bool number;
        p = parse_field(p, end, v[f], number);
        all_numbers = all_numbers && number;
    }
    for (int c = 0; c < 3; ++c) x[c][at] = v[c];
    return all_numbers ? line_data : line_odd;
}
