// IAGA-2002 files into datasets (the layout is in iaga2002.h).
//
// The header is read up to the column header; the data lines are streamed
// into the channels block by block. Without a Data Interval Type that names
// the sampling, a first pass over the data lines finds the smallest step
// between two of them, and the second pass converts.
#include "formats/iaga2002.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "converter/blocks.h"
#include "converter/text.h"
#include "dataset/lines.h"
#include "dataset/wqf.h"
#include "datetime/dts.h"

namespace iaga2002 {

namespace {

constexpr std::size_t longest_line = 4096;      // a longer line is no IAGA-2002 line
constexpr std::size_t kept_records = 1 << 20;   // the header records a dataset keeps, at most
constexpr int value_block = 16384;
// Every value of two decimals in a field of ten characters, exactly: the
// count of hundredths, held by u4 around 0 (+-21474836.47).
constexpr int channel_code = code_u4;
constexpr double channel_scale = 0.01;
const std::string note_prefix = "iaga2002.";

// The lines of a file, one at a time, without their LF and CR; a line longer
// than longest_line is cut there and flagged. The reading can go back to a
// line seen before.
class line_source {
public:
    line_source(const input_file& input, std::atomic<std::int64_t>* counter) : in_(input.fd, 1 << 20, input.gzip) {
        in_.count_bytes(counter);
    }
    // False at the end of the file or at a read error (failed() then).
    bool next(std::string& line, bool& too_long) {
        too_long = false;
        cr_ = false;
        line.clear();
        for (;;) {
            if (in_.size() == 0 && !in_.fill()) {
                if (line.empty() || in_.failed()) return false;   // a read error cuts the line short: it is no line
                ++number_;                                        // a last line without LF
                drop_cr(line);
                return true;
            }
            const char* p = in_.data();
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', in_.size()));
            const std::size_t n = nl ? static_cast<std::size_t>(nl - p) : in_.size();
            if (line.size() < longest_line) line.append(p, std::min(n, longest_line - line.size()));
            if (line.size() >= longest_line && n > 0) too_long = true;
            in_.take(n);
            if (nl) {
                in_.take(1);
                drop_cr(line);
                ++number_;
                return true;
            }
        }
    }
    std::int64_t number() const { return number_; }
    int failed() const { return in_.failed(); }
    std::string failure() const { return in_.failure(); }
    // Whether the last line ended in CR LF.
    bool ended_in_cr() const { return cr_; }
    // Where the next line begins, to come back to with seek.
    struct place {
        std::int64_t offset, number;
    };
    place tell() const { return {in_.offset(), number_}; }
    bool seek(const place& p) {
        if (!in_.seek(p.offset)) return false;
        number_ = p.number;
        in_.count_bytes(nullptr);   // the bytes were counted on the first pass
        return true;
    }

private:
    void drop_cr(std::string& line) {
        if (!line.empty() && line.back() == '\r') line.pop_back(), cr_ = true;
    }
    block_reader in_;
    std::int64_t number_ = 0;
    bool cr_ = false;
};

std::string trim(const std::string& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && DT::blank(s[a])) ++a;
    while (b > a && DT::blank(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// "YYYY-MM-DD" and "hh:mm:ss[.f]" (1 to 6 fraction digits) as a date: the
// ISO 8601 reader's rule, with the seconds required and no zone designator;
// false when either is malformed.
bool data_time(const std::string& date, const std::string& time, DT::date& out) {
    if (date.size() != 10 || time.size() < 8 || time[5] != ':' || time.find_first_of("Z+") != std::string::npos)
        return false;
    return out.set_iso(date + ' ' + time);
}

// Runs of consecutive indices, written "a-b,c-d".
class index_runs {
public:
    void add(std::int64_t i) {
        if (!runs_.empty() && runs_.back().second + 1 == i) runs_.back().second = i;
        else runs_.emplace_back(i, i);
    }
    bool empty() const { return runs_.empty(); }
    std::string text() const {
        std::string s;
        for (const auto& [a, b] : runs_) append_item(s, ",", std::to_string(a) + "-" + std::to_string(b));
        return s;
    }

private:
    std::vector<std::pair<std::int64_t, std::int64_t>> runs_;
};

// The element of a column name: the name without the IAGA code before it;
// empty for "NUL", a name that is the code alone, or a blank name.
std::string element_of(const std::string& name, const std::string& code) {
    const std::string n = trim(name);
    if (n.empty() || n == code || (n.size() >= 3 && n.compare(n.size() - 3, 3, "NUL") == 0)) return "";
    if (!code.empty() && n.size() > code.size() && n.compare(0, code.size(), code) == 0) return n.substr(code.size());
    return n;
}

}   // namespace

// Names are split at blanks; a header with fewer than four names is read at
// the format's fixed columns, where a blank name stands for no element.
bool plan_columns(const std::string& line, const std::string& code, column_plan& plan) {
    std::vector<std::string> names = spliter(line);
    if (!names.empty() && names.back() == "|") names.pop_back();
    if (!names.empty() && names.back().back() == '|') names.back().pop_back();
    if (names.size() < 4 || names[0] != "DATE" || names[1] != "TIME" || names[2] != "DOY") return false;
    names.erase(names.begin(), names.begin() + 3);
    if (names.size() < 4 && line.size() >= 62) {
        names.clear();
        for (std::size_t at = 32; at < 72; at += field_width)
            names.push_back(at < line.size() ? line.substr(at, std::min(field_width, line.size() - at)) : "");
        if (!names.empty() && !names.back().empty() && names.back().back() == '|') names.back().pop_back();
    }
    plan.values = static_cast<int>(names.size());
    for (int k = 0; k < plan.values; ++k) {
        const std::string e = element_of(names[k], code);
        if (e.empty()) {
            plan.nul_columns.push_back(k);
            continue;
        }
        plan.element_columns.push_back(k);
        plan.elements.push_back(e);
    }
    return true;
}

namespace {

// The channels' samples, written block by block as the lines come.
struct writer {
    wqf& w;
    int channels;
    convert_result& r;
    std::vector<std::vector<double>> block;
    std::vector<index_runs> not_recorded;
    int filled = 0;
    std::int64_t at = 0;   // the dataset index of the next sample

    writer(wqf& w_, int n, convert_result& res)
        : w(w_), channels(n), r(res), block(n, std::vector<double>(value_block)), not_recorded(n) {
        r.missing.assign(n, 0);
    }
    bool flush() {
        for (int c = 0; c < channels; ++c) {
            if (filled > 0 && w.write(c + 1, filled, block[c].data(), r.missing[c]) != st_ok) {
                r.why = std::strerror(errno);
                return false;
            }
        }
        filled = 0;
        return true;
    }
    // One sample of every channel; NaN is missing.
    bool put(const std::vector<double>& v) {
        for (int c = 0; c < channels; ++c) block[c][filled] = v[c];
        ++at;
        return ++filled < value_block || flush();
    }
    bool gap(std::int64_t n) {
        const std::vector<double> none(channels, std::nan(""));
        for (std::int64_t i = 0; i < n; ++i)
            if (!put(none)) return false;
        return true;
    }
};

conversion_end fail(convert_result& r, const std::string& input, std::int64_t line, const std::string& why) {
    r.why = input + ", line " + std::to_string(line) + ": " + why;
    return conversion_end::malformed;
}

// Whether a number's text has a digit other than 0 after its second decimal.
bool finer_than_hundredths(const std::string& field) {
    const std::size_t point = field.find('.');
    if (point == std::string::npos) return false;
    for (std::size_t i = point + 3; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i)
        if (field[i] != '0') return true;
    return false;
}

// What a first pass over the data lines tells of their times: how many
// there are, the first and the last, the smallest step between two that
// follow each other and the longest; the lines' faults are left to the pass
// that converts.
struct time_survey {
    std::int64_t lines = 0, smallest = 0, longest = 0, longest_line = 0;
    DT::date first, last, longest_from;
};

time_survey survey_times(line_source& lines) {
    std::string line;
    bool too_long;
    time_survey s;
    DT::date t;
    while (lines.next(line, too_long)) {
        const std::vector<std::string> f = spliter(line);
        if (f.size() < 2 || !data_time(f[0], f[1], t)) continue;
        if (s.lines++ == 0) s.first = t;
        const std::int64_t d = s.lines > 1 ? t.micros - s.last.micros : 0;
        if (d > 0 && (s.smallest == 0 || d < s.smallest)) s.smallest = d;
        if (d > s.longest) s.longest = d, s.longest_from = s.last, s.longest_line = lines.number();
        s.last = t;
    }
    return s;
}

// What the import learns from the lines besides the samples.
struct data_facts {
    DT::date first;
    std::int64_t count = 0;
    std::vector<std::string> nul_texts;   // the first line's values under the NUL columns
    std::int64_t finer = 0, first_finer = 0;
};

// The data lines after the column header, into w's channels.
conversion_end import_data(line_source& lines, wqf& w, const column_plan& plan, std::int64_t step,
                           const std::string& input_path, const convert_options& opt, convert_result& r, data_facts& facts,
                           std::vector<index_runs>& not_recorded) {
    writer out(w, static_cast<int>(plan.element_columns.size()), r);
    std::vector<double> v(plan.element_columns.size());
    std::string line;
    bool too_long;
    DT::date previous;
    std::int64_t previous_line = 0;
    const std::string grid = DT::time{step}.get();
    for (;;) {
        if (!lines.next(line, too_long)) break;
        const std::int64_t at = lines.number();
        if (too_long) return fail(r, input_path, at, "a line longer than " + std::to_string(longest_line));
        if (trim(line).empty()) continue;
        const std::vector<std::string> f = spliter(line);
        DT::date t;
        if (f.size() != static_cast<std::size_t>(3 + plan.values) || !data_time(f[0], f[1], t))
            return fail(r, input_path, at,
                        "not a data line (date, time, day of year and " + std::to_string(plan.values) + " values)");
        int fields[DT::fld::count];
        t.getnc(fields);
        const int doy = DT::relDay(fields[DT::fld::day], fields[DT::fld::month], fields[DT::fld::year]);
        if (f[2].size() != 3 || !is_digits(f[2]) || std::stoi(f[2]) != doy)
            return fail(r, input_path, at,
                        "the day of year '" + f[2] + "' is not that of " + f[0] + " (" + std::to_string(doy) + ")");
        if (facts.count == 0) {
            facts.first = t;
            for (int k : plan.nul_columns) facts.nul_texts.push_back(f[3 + k]);
        } else {
            if (t.micros == previous.micros)
                return fail(r, input_path, at, "the same time as line " + std::to_string(previous_line));
            if (t.micros < previous.micros)
                return fail(r, input_path, at, "a time before that of line " + std::to_string(previous_line));
            if ((t.micros - facts.first.micros) % step != 0)
                return fail(r, input_path, at, "a time off the sampling grid of " + grid);
            const std::int64_t skipped = (t.micros - previous.micros) / step - 1;
            if (facts.count + skipped + 1 > max_index) return fail(r, input_path, at, "more samples than a dataset holds");
            if (!out.gap(skipped)) return conversion_end::write_failed;
            facts.count += skipped;
        }
        for (std::size_t k = 0; k < plan.element_columns.size(); ++k) {
            const std::string& field = f[3 + plan.element_columns[k]];
            bool number;
            if (parse_field(field.data(), field.data() + field.size(), v[k], number) != field.data() + field.size() ||
                !number)
                return fail(r, input_path, at, "'" + field + "' is not a number");
            if (v[k] == not_recorded_value) {
                not_recorded[k].add(out.at);
                v[k] = std::nan("");
            } else if (v[k] == missing_value ||
                       std::find(opt.missing.begin(), opt.missing.end(), v[k]) != opt.missing.end()) {
                v[k] = std::nan("");
            } else if (w.chans[k]->unstorable(1, &v[k]) != 0) {
                double lo, hi;
                w.chans[k]->storable_range(lo, hi);
                return fail(r, input_path, at,
                            "the " + plan.elements[k] + " value '" + field + "' is outside what its channel holds (" +
                                number_text(lo) + " to " + number_text(hi) + ")");
            } else if (finer_than_hundredths(field) && facts.finer++ == 0) {
                facts.first_finer = at;
            }
        }
        if (!out.put(v)) return conversion_end::write_failed;
        ++facts.count;
        ++r.data_lines;
        previous = t;
        previous_line = at;
    }
    if (lines.failed()) return r.why = lines.failure(), conversion_end::input_unreadable;
    if (facts.count == 0) return fail(r, input_path, lines.number(), "no data line");
    if (!out.flush()) return conversion_end::write_failed;
    r.lines = lines.number();
    return conversion_end::converted;
}

// The date of the first eight digits in a file name that form one
// ("bou20141101vmin.min"), or -1.
DT::date date_in_name(const std::string& name) {
    DT::date d;
    for (std::size_t i = 0; i + 8 <= name.size(); ++i) {
        const std::string digits = name.substr(i, 8);
        if (!is_digits(digits)) continue;
        if (d.set_iso(digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2))) return d;
        d.micros = -1;
    }
    return d;
}

// What the header of a file says, up to and including its column header.
struct file_header {
    std::string code, latitude, longitude, elevation, interval_type;
    std::string records;            // every other header and comment record, verbatim, one per line
    std::int64_t records_cut = 0;   // records not kept: beyond kept_records bytes
    std::string column_header;
    column_plan plan;
    bool crlf = false;
};

conversion_end read_header(line_source& lines, const std::string& input_path, file_header& h, convert_result& r) {
    std::string line, key, value;
    bool too_long;
    for (;;) {
        if (!lines.next(line, too_long)) {
            if (lines.failed()) return r.why = lines.failure(), conversion_end::input_unreadable;
            return fail(r, input_path, lines.number(), "the file ends before the column header (DATE TIME DOY ...)");
        }
        if (lines.number() == 1) h.crlf = lines.ended_in_cr();
        if (too_long) return fail(r, input_path, lines.number(), "a line longer than " + std::to_string(longest_line));
        if (line.rfind("DATE", 0) == 0) break;
        if (line.rfind(" #", 0) != 0) {
            record(line, key, value);
            if (key == "IAGA CODE") {
                h.code = value;
                continue;
            }
            if (key == "Geodetic Latitude") {
                h.latitude = value;
                continue;
            }
            if (key == "Geodetic Longitude") {
                h.longitude = value;
                continue;
            }
            if (key == "Elevation") {
                h.elevation = value;
                continue;
            }
            if (key == "Data Interval Type") h.interval_type = value;
            if (key.empty() || line[0] != ' ') return fail(r, input_path, lines.number(), "not a header record");
        }
        if (h.records.size() + line.size() < kept_records) append_item(h.records, "\n", line);
        else ++h.records_cut;
    }
    h.column_header = line;
    if (!plan_columns(h.column_header, h.code, h.plan))
        return fail(r, input_path, lines.number(), "the column header is not DATE TIME DOY and the elements");
    if (h.plan.elements.empty()) return fail(r, input_path, lines.number(), "no element is reported");
    return conversion_end::converted;
}

// The unit of an element's channel.
std::string unit_of(const std::string& element, const convert_options& opt) {
    if (!opt.unit.empty()) return opt.unit;
    return element == "D" || element == "I" ? "arcmin" : "nT";
}

// The note of the values given as missing; empty for none.
std::string missing_note(const convert_options& opt) {
    if (opt.missing.empty()) return {};
    std::string values;
    for (double m : opt.missing) append_item(values, " ", number_text(m));
    return note("missing", values);
}

}   // namespace

bool is_current(input_file& input, const iwqf& d, const convert_options& opt) {
    if (!input.rewind()) return false;
    line_source lines(input, nullptr);
    file_header h;
    convert_result r;
    if (read_header(lines, input.path, h, r) != conversion_end::converted) return false;
    const auto given = [](const std::string& option, const std::string& file) { return option.empty() ? file : option; };
    if (d.site != given(opt.site, h.code) || d.latitude != given(opt.latitude, h.latitude) ||
        d.longitude != given(opt.longitude, h.longitude) || d.height != given(opt.height, h.elevation) ||
        d.chans.size() != h.plan.elements.size())
        return false;
    for (std::size_t k = 0; k < d.chans.size(); ++k) {
        const chan& c = *d.chans[k];
        if (c.name != h.plan.elements[k] || c.unit != unit_of(c.name, opt) || c.code != channel_code ||
            c.scale != channel_scale)
            return false;
    }
    // The records verbatim, then the notes; of these the values given as
    // missing depend on the run.
    std::string records, missing;
    for (std::size_t at = 0; at <= d.comment.size();) {
        std::size_t nl = d.comment.find('\n', at);
        if (nl == std::string::npos) nl = d.comment.size();
        const std::string line = d.comment.substr(at, nl - at);
        if (line.rfind(note_prefix + "missing: ", 0) == 0) missing = line;
        else if (!is_note(line)) append_item(records, "\n", line);
        at = nl + 1;
    }
    return records == h.records && missing == missing_note(opt);
}

std::int64_t named_interval(const std::string& text) {
    std::string t;
    for (char c : text) t += DT::lower(c);
    struct word {
        const char* text;
        std::int64_t micros;
    };
    static const word plain[] = {{"hourly", DT::us_per_hour}, {"daily", DT::us_per_day}};
    for (const auto& [w, us] : plain)
        if (t.find(w) != std::string::npos) return us;
    // "N-unit": "1-second", "1-minute", ...
    const std::size_t dash = t.find('-');
    if (dash == std::string::npos || dash == 0) return 0;
    std::size_t a = dash;
    while (a > 0 && t[a - 1] >= '0' && t[a - 1] <= '9') --a;
    if (a == dash || dash - a > 6) return 0;
    const std::int64_t n = std::stoll(t.substr(a, dash - a));
    const std::string unit = t.substr(dash + 1);
    static const word units[] = {
        {"second", DT::us_per_second}, {"minute", DT::us_per_minute}, {"hour", DT::us_per_hour}, {"day", DT::us_per_day}};
    for (const auto& [w, us] : units)
        if (unit.rfind(w, 0) == 0) return n * us;
    return 0;
}

bool interval_words(std::int64_t micros, std::string& short_name, std::string& type) {
    struct row {
        std::int64_t micros;
        const char* name;
        const char* type;
    };
    static const row rows[] = {{1000000, "sec", "1-second"},
                               {DT::us_per_minute, "min", "1-minute"},
                               {DT::us_per_hour, "hor", "1-hour"},
                               {DT::us_per_day, "day", "1-day"}};
    for (const auto& r : rows)
        if (r.micros == micros) {
            short_name = r.name;
            type = r.type;
            return true;
        }
    return false;
}

void record(const std::string& line, std::string& key, std::string& value) {
    std::string body = line;
    if (!body.empty() && body.back() == '|') body.pop_back();
    key = trim(body.substr(0, std::min<std::size_t>(body.size(), 24)));
    value = body.size() > 24 ? trim(body.substr(24)) : "";
}

std::string note(const std::string& key, const std::string& value) { return note_prefix + key + ": " + value; }

bool is_note(const std::string& line) { return line.rfind(note_prefix, 0) == 0; }

bool find_note(const std::string& comment, const std::string& key, std::string& value) {
    return line_value(comment, note_prefix + key + ": ", value);
}

bool detect(const input_file& input) {
    // The first record names the format, in any letter case ("IAGA-2002",
    // as files of some writers say "iaga-2002").
    std::string first = input.head.substr(0, input.head.find('\n'));
    for (char& c : first) c = DT::lower(c);
    return input.head.size() >= 30 && first.rfind(" format", 0) == 0 && first.find("iaga-2002") != std::string::npos;
}

std::string dataset_path(const std::string& out_dir, const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return out_dir + (dot == std::string::npos || dot == 0 ? name : name.substr(0, dot));
}

namespace {

// The sampling: what the header names, else the smallest step of the data;
// and whether the span the lines ask for is one to write (before anything
// is written). Leaves lines where the data begins.
conversion_end find_sampling(line_source& lines, const file_header& h, const std::string& input_path,
                             const convert_options& opt, convert_result& r, std::int64_t& step) {
    const line_source::place data = lines.tell();
    const time_survey times = survey_times(lines);
    if (lines.failed()) return r.why = lines.failure(), conversion_end::input_unreadable;
    if (!lines.seek(data)) return r.why = lines.failure(), conversion_end::input_unreadable;
    step = named_interval(h.interval_type);
    if (step <= 0) step = times.smallest;
    if (step <= 0)
        return fail(r, input_path, lines.number(),
                    "fewer than two data lines, and no Data Interval Type that names the sampling");
    if (times.lines <= 1 || times.last.micros <= times.first.micros || opt.allow_gaps) return conversion_end::converted;
    // Missing samples are bounded by the lines that hold values: at most
    // 100 for every data line, and a day of one-second samples at least.
    const std::int64_t span = (times.last.micros - times.first.micros) / step + 1;
    const std::int64_t bound = std::max<std::int64_t>(100 * times.lines, 86400);
    if (span <= bound) return conversion_end::converted;
    const DT::date to{times.longest_from.micros + times.longest};
    return fail(r, input_path, times.longest_line,
                "its " + std::to_string(times.lines) + " data lines span " + std::to_string(span) + " samples of " +
                    DT::time{step}.get() + ", more than " + std::to_string(bound) +
                    " (100 for every line, and at least a day of seconds): the longest gap, from " +
                    times.longest_from.iso(6) + " to " + to.iso(6) + ", holds " + std::to_string(times.longest / step - 1) +
                    " missing samples (--allow-gaps converts it)");
}

// The header of a converted file: its fields, its records and the notes
// after them; the warnings of what the data said.
void describe(wqf& w, file_header& h, const data_facts& facts, const std::vector<index_runs>& not_recorded,
              const input_file& input, const convert_options& opt, convert_result& r) {
    w.site = opt.site.empty() ? h.code : opt.site;
    w.latitude = opt.latitude.empty() ? h.latitude : opt.latitude;
    w.longitude = opt.longitude.empty() ? h.longitude : opt.longitude;
    w.height = opt.height.empty() ? h.elevation : opt.height;
    // What the export needs to give the file back, after the records.
    std::vector<std::string> notes;
    if (h.crlf) notes.push_back(note("line-ending", "crlf"));
    notes.push_back(note("columns", h.column_header));
    if (!facts.nul_texts.empty()) {
        std::string texts;
        for (const auto& t : facts.nul_texts) append_item(texts, " ", t);
        notes.push_back(note("nul-values", texts));
    }
    std::string runs;
    for (std::size_t k = 0; k < not_recorded.size(); ++k)
        if (!not_recorded[k].empty()) append_item(runs, " ", std::to_string(k + 1) + ":" + not_recorded[k].text());
    if (!runs.empty()) notes.push_back(note("not-recorded", runs));
    if (!opt.missing.empty()) notes.push_back(missing_note(opt));
    w.comment = std::move(h.records);
    for (const auto& n : notes) append_item(w.comment, "\n", n);
    const std::string& input_path = input.path;
    if (h.records_cut > 0)
        r.warnings.push_back(input_path + ": " + std::to_string(h.records_cut) +
                             " header records beyond the first MiB are not kept in the dataset's comment");
    if (facts.finer > 0)
        r.warnings.push_back(input_path + ": " + std::to_string(facts.finer) +
                             (facts.finer == 1 ? " line has" : " lines have") +
                             " values with more than two decimals, kept to two (the first at line " +
                             std::to_string(facts.first_finer) + ")");
    const DT::date named = date_in_name(input.name);
    if (named.micros >= 0 && named.micros / DT::units[0].micros != facts.first.micros / DT::units[0].micros)
        r.warnings.push_back(input_path + ": the date in the file name, " + named.iso(0).substr(0, 10) +
                             ", is not the first data line's, " + facts.first.iso(0).substr(0, 10));
}

}   // namespace

conversion_end convert(input_file& input, const std::string& base, const convert_options& opt, convert_result& r) {
    r.dataset = base;
    if (!input.opened()) {
        r.why = input.error ? std::strerror(input.error) : "not a regular file";
        return conversion_end::input_unreadable;
    }
    if (!input.rewind()) {
        r.why = std::strerror(errno);
        return conversion_end::input_unreadable;
    }
    line_source lines(input, opt.read_bytes);
    file_header h;
    if (const conversion_end e = read_header(lines, input.path, h, r); e != conversion_end::converted) return e;
    std::int64_t step = 0;
    if (const conversion_end e = find_sampling(lines, h, input.path, opt, r, step); e != conversion_end::converted) return e;
    const column_plan& plan = h.plan;
    return write_dataset(base, opt, r, [&](wqf& w) {
        for (std::size_t k = 0; k < plan.elements.size(); ++k) {
            chan* c = w.add(static_cast<int>(k) + 1, channel_code, 0);
            c->scale = channel_scale;
            c->name = plan.elements[k];
            c->unit = unit_of(plan.elements[k], opt);
            r.channels.push_back(c->name);
        }
        data_facts facts;
        std::vector<index_runs> not_recorded(plan.elements.size());
        const conversion_end end = import_data(lines, w, plan, step, input.path, opt, r, facts, not_recorded);
        if (end != conversion_end::converted) return end;
        w.length = static_cast<int>(facts.count);
        w.date = facts.first;
        w.sampling.micros = step;
        r.start = facts.first;
        r.sampling = w.sampling;
        r.samples = facts.count;
        describe(w, h, facts, not_recorded, input, opt, r);
        return end;
    });
}

void kept_header(const std::string& comment, std::vector<std::pair<std::string, std::string>>& records,
                 std::vector<std::string>& comments) {
    for_each_line(comment, [&](std::string_view view) {
        if (view.size() < 3 || view[0] != ' ' || view.back() != '|') return true;   // notes and free text
        const std::string line(view);
        std::string body = line.substr(0, line.size() - 1);
        while (!body.empty() && body.back() == ' ') body.pop_back();
        if (body.rfind(" #", 0) == 0) {
            std::size_t b = 2;
            while (b < body.size() && body[b] == ' ') ++b;
            comments.push_back(body.substr(b));
            return true;
        }
        std::string key, value;
        record(line, key, value);
        if (!key.empty()) records.emplace_back(key, value);
        return true;
    });
}

void kept_facts(const std::string& comment, formats::fact_map& facts) {
    formats::fact_map said;                               // the last record of a kind, as an export writes it
    for_each_line(comment, [&](std::string_view line) {   // only header records copied
        // " # DECBAS  5527 ...": the declination baseline, tenths of minutes of arc.
        if (line.substr(0, 2) == " #") {
            std::size_t p = 2;
            while (p < line.size() && line[p] == ' ') ++p;
            if (line.substr(p, 6) != "DECBAS" || said.count(formats::fact::declination_baseline)) return true;
            p += 6;
            while (p < line.size() && line[p] == ' ') ++p;
            std::size_t end = p + (p < line.size() && line[p] == '-');
            while (end < line.size() && line[end] >= '0' && line[end] <= '9' && end - p < 8) ++end;
            if (end > p && line[end - 1] >= '0' && line[end - 1] <= '9')
                said[formats::fact::declination_baseline] =
                    formats::value_text(std::strtol(std::string(line.substr(p, end - p)).c_str(), nullptr, 10) / 10.0);
            return true;
        }
        if (line.size() < 26 || line[0] != ' ' || line.back() != '|') return true;
        std::string key, value;
        record(std::string(line), key, value);
        for (const fact_record& f : fact_records)
            if (key == f.keyword) said[f.fact] = value;
        return true;
    });
    for (auto& [f, value] : said)
        if (!value.empty()) facts.emplace(f, value);
}

}   // namespace iaga2002
