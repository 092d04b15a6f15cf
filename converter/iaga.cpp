// IAGA-2002 files into datasets.
//
//   header records   " Keyword................Value..........................|"
//                    (keyword in columns 1-23, value from column 25, 70 in all)
//   comment records  " # text ...|"
//   column header    "DATE       TIME         DOY     BOUH      BOUE      BOUZ      BOUF   |"
//   data lines       "2020-01-01 00:00:00.000 001     20826.85    -86.75  46874.62  51815.05"
//
// Lines may end in CR LF. A column whose name ends in "NUL" holds no element.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "converter/corvane.h"
#include "dataset/wqf.h"
#include "datetime/dts.h"

namespace {

constexpr std::size_t longest_line = 4096;   // a longer line is no IAGA-2002 line
// Rows gathered per channel before a write; at 8 bytes a value each channel's buffer takes 128
// KiB.
constexpr int value_block = 16384;

// The lines of a file, one at a time, without their LF and CR; a line longer
// than longest_line is cut there and flagged.
class line_source {
public:
    // The descriptor is borrowed and not closed here, and the counter may be null. Reads go
    // through a 1 MiB buffer, so the descriptor stands ahead of the line last returned.
    line_source(int fd, std::atomic<std::int64_t>* counter) : fd_(fd), buf_(1 << 20), counter_(counter) {}
    // False at the end of the file or at a read error (failed() then).
    bool next(std::string& line, bool& too_long) {
        too_long = false;
        line.clear();
        for (;;) {
            if (begin_ == end_ && !fill()) {
                // Nothing gathered means the file ended right after an LF, so no extra empty line
                // is reported.
                if (line.empty()) return false;
                ++number_;   // a last line without LF
                if (line.back() == '\r') line.pop_back();
                return true;
            }
            const char* p = buf_.data() + begin_;
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', end_ - begin_));
            const std::size_t n = nl ? static_cast<std::size_t>(nl - p) : end_ - begin_;
            // Bytes past the limit are still consumed up to the LF but not stored. Memory stays
            // bounded, and the next call starts at the next line.
            if (line.size() < longest_line) line.append(p, std::min(n, longest_line - line.size()));
            if (line.size() >= longest_line && n > 0) too_long = true;
            begin_ += n;
            if (nl) {
                ++begin_;
                // The CR is taken off the gathered line and not off the buffer, because a refill
                // may have come between the CR and its LF.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                ++number_;
                return true;
            }
        }
    }
    std::int64_t number() const { return number_; }
    int failed() const { return failed_; }

private:
    // Overwrites the whole buffer, so it may be called only once begin_ has reached end_. At the
    // end of the file or on an error it leaves the buffer empty; failed_ tells the two apart.
    bool fill() {
        ssize_t r;
        do r = ::read(fd_, buf_.data(), buf_.size());
        while (r < 0 && errno == EINTR);
        if (r < 0) failed_ = errno;
        if (r > 0 && counter_) *counter_ += r;
        begin_ = 0;
        end_ = r > 0 ? static_cast<std::size_t>(r) : 0;
        return r > 0;
    }
    int fd_;
    std::vector<char> buf_;
    std::size_t begin_ = 0, end_ = 0;
    std::int64_t number_ = 0;
    int failed_ = 0;
    std::atomic<std::int64_t>* counter_;
};

std::string trim(const std::string& s) {
    // For text of blanks alone the first loop takes a up to b, the second stops at once, and the
    // result is empty.
    std::size_t a = 0, b = s.size();
    while (a < b && DT::blank(s[a])) ++a;
    while (b > a && DT::blank(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// "YYYY-MM-DD" and "hh:mm:ss[.f]" (1 to 6 fraction digits) as a date: the
// ISO 8601 reader's rule, with the seconds required and no zone designator;
// false when either is malformed.
bool data_time(const std::string& date, const std::string& time, DT::date& out) {
    // The length test comes first so that time[5] exists. A colon there makes the seconds
    // mandatory; set_iso judges the rest.
    if (date.size() != 10 || time.size() < 8 || time[5] != ':' || time.find_first_of("Z+") != std::string::npos)
        return false;
    return out.set_iso(date + ' ' + time);
}

// The sampling a "Data Interval Type" names ("Average 1-Second",
// "filtered 1-minute (00:15-01:45)"), 0 when it names none.
std::int64_t named_interval(const std::string& text) {
    std::string t;
    for (char c : text) t += DT::lower(c);
    // The number must stand right before the first dash. "filtered 1-minute (00:15-01:45)" has it
    // at index 10, the digits give 1, the unit text starts with "minute", and the result is
    // 60000000 microseconds.
    const std::size_t dash = t.find('-');
    if (dash == std::string::npos || dash == 0) return 0;
    std::size_t a = dash;
    while (a > 0 && t[a - 1] >= '0' && t[a - 1] <= '9') --a;
    // At most six digits keep stoll in range and the product too: 999999 days are about 8.6e16
    // microseconds, well inside 64 bits.
    if (a == dash || dash - a > 6) return 0;
    const std::int64_t n = std::stoll(t.substr(a, dash - a));
    const std::string unit = t.substr(dash + 1);
    for (const auto& [word, us] : {std::pair<const char*, std::int64_t>{"second", 1000000}, {"minute", 60000000},
                                   {"hour", 3600000000}, {"day", 86400000000}})
        if (unit.rfind(word, 0) == 0) return n * us;
    return 0;
}

// The channels' samples, written block by block as the lines come.
struct writer {
    wqf& w;
    int channels;
    // A reference into the caller's options, which must outlive the writer.
    const std::vector<double>& missing;
    convert_result& r;
    std::vector<std::vector<double>> block;
    // Rows waiting in block, one count for all channels, since put adds a value to each of them.
    int filled = 0;

    writer(wqf& w_, int n, const convert_options& opt, convert_result& res)
        : w(w_), channels(n), missing(opt.missing), r(res), block(n, std::vector<double>(value_block)) {
        r.missing.assign(n, 0);
    }
    bool flush() {
        for (int c = 0; c < channels; ++c) {
            // The negated comparison counts a NaN as missing too, which a plain "greater than"
            // would not. Counting happens here, so r.missing is complete only after the last
            // flush.
            for (int i = 0; i < filled; ++i) r.missing[c] += !(block[c][i] <= static_cast<double>(1e38f));
            // Dataset channels are numbered from 1, the blocks from 0. With no rows waiting
            // nothing is written, so the closing flush is harmless when the count is an exact
            // multiple of value_block.
            if (filled > 0 && w.write(c + 1, filled, block[c].data()) != st_ok) {
                r.why = std::strerror(errno);
                return false;
            }
        }
        // Reached only when all channels were written. After a failure the rows stay counted and
        // some channels may already have them, so the caller must give up and not flush again.
        filled = 0;
        return true;
    }
    bool put(const std::vector<double>& v) {
        for (int c = 0; c < channels; ++c) {
            double x = v[c];
            // Exact comparison works because whole numbers of this size are exact in a double:
            // "99999.00" parses to precisely 99999.0. The values from the options are matched just
            // as strictly.
            if (x == 99999.0 || x == 88888.0 || std::find(missing.begin(), missing.end(), x) != missing.end())
                x = f4_marker;
            block[c][filled] = x;
        }
        // The 16384th row triggers the write, so the next put finds room again; false means that
        // this write failed.
        return ++filled < value_block || flush();
    }
    bool gap(std::int64_t n) {
        // Gap rows take the same path as real ones, so they are counted as missing and cross block
        // borders correctly.
        const std::vector<double> none(channels, static_cast<double>(f4_marker));
        for (std::int64_t i = 0; i < n; ++i)
            if (!put(none)) return false;
        return true;
    }
};

conversion_end fail(convert_result& r, const std::string& input, std::int64_t line, const std::string& why) {
    r.why = input + ", line " + std::to_string(line) + ": " + why;
    return conversion_end::malformed;
}

// The data lines after the column header, into w's channels (columns: the
// value columns that hold an element, of values in all); sets w's window.
conversion_end import_data(line_source& lines, wqf& w, const std::vector<int>& columns, int values,
                           const std::string& interval_type, const std::string& input_path,
                           const convert_options& opt, convert_result& r) {
    writer out(w, static_cast<int>(columns.size()), opt, r);
    std::vector<double> v(columns.size());
    std::string line;
    bool too_long;
    DT::date first, previous;
    // A step of 0 means that the sampling is not known yet; it is taken from the first two data
    // lines.
    std::int64_t step = 0, count = 0;
    for (;;) {
        // The end of the file and a read error both leave the loop; they are told apart after it.
        if (!lines.next(line, too_long)) break;
        const std::int64_t at = lines.number();
        if (too_long) return fail(r, input_path, at, "a line longer than " + std::to_string(longest_line));
        if (trim(line).empty()) continue;
        const std::vector<std::string> f = spliter(line);
        DT::date t;
        // NUL columns count here as well, since they still have a field on the line. The size test
        // must come first, as f[0] and f[1] exist only when it passes. The day of year has to be
        // present but is not compared with the date.
        if (f.size() != static_cast<std::size_t>(3 + values) || !data_time(f[0], f[1], t))
            return fail(r, input_path, at, "not a data line (date, time, day of year and " + std::to_string(values) +
                                               " values)");
        for (std::size_t k = 0; k < columns.size(); ++k) {
            const std::string& field = f[3 + columns[k]];
            bool number;
            // The number must fill the whole field: for "12x" parse_field reaches the end but
            // leaves number false.
            if (parse_field(field.data(), field.data() + field.size(), v[k], number) != field.data() + field.size() ||
                !number)
                return fail(r, input_path, at, "'" + field + "' is not a number");
        }
        if (count == 0) {
            first = t;
        } else {
            if (t.micros == previous.micros) return fail(r, input_path, at, "a time that the line before has already");
            if (t.micros < previous.micros) return fail(r, input_path, at, "a time before the line before's");
            if (step == 0) step = t.micros - previous.micros;
            // Measured from the first time, so that each accepted time is a whole number of steps
            // from it and the division below is exact. Times of 0, 2 and 3 s fail: the step is 2
            // s, and 3 is no multiple of it.
            if ((t.micros - first.micros) % step != 0)
                return fail(r, input_path, at, "a time off the sampling grid of " + DT::time{step}.get());
            // With a step of 1 s, a line at :09 after one at :05 gives 4 - 1 = 3 samples to fill
            // in.
            const std::int64_t skipped = (t.micros - previous.micros) / step - 1;
            // Checked before the filling, so that a time far in the future is refused without
            // first writing a huge run of missing samples.
            if (count + skipped + 1 > max_index) return fail(r, input_path, at, "more samples than a dataset holds");
            if (!out.gap(skipped)) return conversion_end::write_failed;
            count += skipped;
        }
        if (!out.put(v)) return conversion_end::write_failed;
        ++count;
        previous = t;
    }
    // Must precede the other checks: a file cut off by a read error would otherwise pass as a
    // shorter, complete one.
    if (lines.failed()) return r.why = std::strerror(lines.failed()), conversion_end::input_unreadable;
    if (count == 0) return fail(r, input_path, lines.number(), "no data line");
    // Still 0 only when there was a single data line, which has no neighbour to measure against.
    if (step == 0) step = named_interval(interval_type);
    if (step <= 0) return fail(r, input_path, lines.number(), "one data line, and no Data Interval Type that names its sampling");
    if (!out.flush()) return conversion_end::write_failed;

    // count includes the filled gaps, so the last sample falls at first + (count - 1) * step.
    w.length = static_cast<int>(count);
    w.date = first;
    w.sampling.micros = step;
    r.start = first;
    r.sampling = w.sampling;
    r.samples = count;
    r.lines = lines.number();
    return conversion_end::converted;
}

}  // namespace

void iaga_record(const std::string& line, std::string& key, std::string& value) {
    std::string body = line;
    // The bar is dropped only as the very last character, so the line must come without its CR.
    if (!body.empty() && body.back() == '|') body.pop_back();
    key = trim(body.substr(0, std::min<std::size_t>(body.size(), 24)));
    value = body.size() > 24 ? trim(body.substr(24)) : "";
}

bool is_iaga2002(const std::string& path) {
    const fd_guard in(open_input(path));
    if (in.fd < 0) return false;
    char head[80];
    const ssize_t n = ::read(in.fd, head, sizeof head);
    // Covers a failed read (-1) as well as a file too short to tell.
    if (n < 30) return false;
    const std::string first(head, static_cast<std::size_t>(n));
    // Both texts must be on the first line. When the bytes read hold no LF, find gives npos, the
    // largest value, and the comparison still holds.
    return first.rfind(" Format", 0) == 0 && first.find("IAGA-2002") != std::string::npos &&
           first.find("IAGA-2002") < first.find('\n');
}

std::string iaga_dataset_path(const std::string& out_dir, const std::string& name) {
    // Only the last extension goes: "a.b.min" becomes "a.b", while ".min" stays whole instead of
    // leaving an empty name. out_dir is put in front as it is, so it must bring its own separator.
    const std::size_t dot = name.rfind('.');
    return out_dir + (dot == std::string::npos || dot == 0 ? name : name.substr(0, dot));
}

conversion_end convert_iaga(const std::string& input_path, const std::string& base, const convert_options& opt,
                            convert_result& r) {
    r.dataset = base;
    const fd_guard input(open_input(input_path));
    if (input.fd < 0) {
        r.why = errno ? std::strerror(errno) : "not a regular file";
        return conversion_end::input_unreadable;
    }
    // The same source serves the header and the data lines. A second one on this descriptor would
    // miss what is already buffered here.
    line_source lines(input.fd, opt.read_bytes);
    std::string line, key, value, code, latitude, longitude, elevation, interval_type, comment;
    bool too_long;
    std::vector<int> columns;          // the value columns that hold an element
    std::vector<std::string> elements;
    int values = 0;                    // value columns on a data line
    // The header, up to the column header.
    for (;;) {
        if (!lines.next(line, too_long)) {
            if (lines.failed()) return r.why = std::strerror(lines.failed()), conversion_end::input_unreadable;
            return fail(r, input_path, lines.number(), "the file ends before the column header (DATE TIME DOY ...)");
        }
        if (too_long) return fail(r, input_path, lines.number(), "a line longer than " + std::to_string(longest_line));
        if (line.rfind("DATE", 0) == 0) break;
        if (line.rfind(" #", 0) != 0) {
            iaga_record(line, key, value);
            // The records that end in "continue" become fields of the dataset and stay out of the
            // comment. If a keyword comes twice, the later value holds.
            if (key == "IAGA CODE") { code = value; continue; }
            if (key == "Geodetic Latitude") { latitude = value; continue; }
            if (key == "Geodetic Longitude") { longitude = value; continue; }
            if (key == "Elevation") { elevation = value; continue; }
            // No "continue" here: the record is kept in the comment too.
            if (key == "Data Interval Type") interval_type = value;
            // An empty line has no key and is refused here, while blank lines among the data are
            // skipped.
            if (key.empty() || line[0] != ' ') return fail(r, input_path, lines.number(), "not a header record");
        }
        if (!comment.empty()) comment += '\n';
        comment += line;
    }
    {
        std::vector<std::string> names = spliter(line);
        // The closing bar may stand alone or be joined to the last name, as in "BOUF|"; both forms
        // are removed.
        if (!names.empty() && names.back() == "|") names.pop_back();
        if (!names.empty() && names.back().back() == '|') names.back().pop_back();
        if (names.size() < 4 || names[0] != "DATE" || names[1] != "TIME" || names[2] != "DOY")
            return fail(r, input_path, lines.number(), "the column header is not DATE TIME DOY and the elements");
        values = static_cast<int>(names.size()) - 3;
        for (int k = 0; k < values; ++k) {
            std::string n = names[3 + k];
            // The column is left out of columns but stays in values, so the later field positions
            // remain right: BOUX, BOUNUL, BOUZ give columns {0, 2} and values 3.
            if (n.size() >= 3 && n.compare(n.size() - 3, 3, "NUL") == 0) continue;   // no element
            // With the code "BOU", "BOUH" becomes "H"; a name equal to the code is kept, as
            // nothing would be left of it.
            if (!code.empty() && n.size() > code.size() && n.compare(0, code.size(), code) == 0) n = n.substr(code.size());
            columns.push_back(k);
            elements.push_back(n);
        }
        if (columns.empty()) return fail(r, input_path, lines.number(), "no element is reported");
    }

    // Begun only after the header is accepted, so a refused header leaves no folder behind.
    // Declared before w, it is destroyed after it, and its destructor then removes the staging
    // folder.
    staged_dataset staged;
    wqf w;
    if (!staged.begin(base) || !w.create(staged.path())) {
        r.why = std::strerror(errno);
        return conversion_end::create_failed;
    }
    // Channel k + 1 belongs to columns[k]; the writer relies on this order.
    for (std::size_t k = 0; k < elements.size(); ++k) {
        chan* c = w.add(static_cast<int>(k) + 1, code_f4, 0);
        c->name = elements[k];
        // A unit from the options applies to all channels. Otherwise the name without its station
        // code decides, so "BOUD" has to be "D" by now.
        c->unit = opt.unit.empty() ? (elements[k] == "D" || elements[k] == "I" ? "arcmin" : "nT") : opt.unit;
        r.channels.push_back(c->name);
    }
    const conversion_end end = import_data(lines, w, columns, values, interval_type, input_path, opt, r);
    if (end == conversion_end::converted) {
        w.site = opt.site.empty() ? code : opt.site;
        w.latitude = opt.latitude.empty() ? latitude : opt.latitude;
        w.longitude = opt.longitude.empty() ? longitude : opt.longitude;
        w.height = opt.height.empty() ? elevation : opt.height;
        w.comment = comment;
        // Cleared so that an old error is not reported; if it is still 0 after a failure, the
        // dataset's status supplies the text.
        errno = 0;
        // The close must come first, because commit moves the files to their final place as they
        // stand.
        if (w.close(0) && staged.commit()) return end;
        r.why = errno ? std::strerror(errno) : status_text(w.status);
    }
    w.clear_chans();   // no header for a dataset that is not complete
    // An end of "converted" here means that the data were read but the close or the commit failed.
    return end == conversion_end::converted ? conversion_end::write_failed : end;
}

