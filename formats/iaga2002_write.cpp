// IAGA-2002 text out of a dataset: one file per UTC day.
//
//   header record   " " keyword (23 wide) value (45 wide) "|"    70 characters
//   comment record  " # " text (66 wide) "|"
//   column header   "DATE       TIME         DOY     " four names (10 wide, the last 7) "|"
//   data line       "YYYY-MM-DD hh:mm:ss.sss DDD   " four values "%10.2f"
//
// The header comes, record by record, from an option, else from the record
// of that keyword that wqftool convert kept in the comment (verbatim), else
// from the dataset (site as the IAGA code, latitude, longitude, height as the
// elevation, the channel names as the reported elements), else from a
// default. Records of other keywords and comment records of the comment
// follow, verbatim; other comment text becomes comment records. The notes an
// import left (iaga2002.h) give back the file's line ending, its column
// header, the values under its NUL columns and its 88888.00, so that an
// imported file comes back byte for byte.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string_view>

#include "converter/text.h"
#include "dataset/lines.h"
#include "dataset/stage.h"
#include "formats/iaga2002.h"
#include "products/filter.h"
#include "products/output.h"

namespace iaga2002 {

using namespace formats;

namespace {

std::string padded(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

std::string record_line(const std::string& key, const std::string& value) {
    std::string line(1, ' ');
    line += padded(key, 23);
    line += padded(value, value_width);
    return line + '|';
}

// Index runs "a-b,c-d" of a not-recorded note, asked in rising order.
class run_cursor {
public:
    explicit run_cursor(const std::string& text) {
        std::istringstream in(text);
        for (std::string run; std::getline(in, run, ',');) {
            const std::size_t dash = run.find('-');
            if (dash == std::string::npos) continue;
            runs_.emplace_back(std::stoll(run.substr(0, dash)), std::stoll(run.substr(dash + 1)));
        }
    }
    run_cursor() = default;
    bool holds(std::int64_t i) {
        while (next_ < runs_.size() && runs_[next_].second < i) ++next_;
        return next_ < runs_.size() && runs_[next_].first <= i;
    }

private:
    std::vector<std::pair<std::int64_t, std::int64_t>> runs_;
    std::size_t next_ = 0;
};

// Walks the lines of a comment that are no notes: a standard record goes to
// on_record(key, line), every other line to on_other(line) as the record it is
// written as (free text as comment records of 66 characters). Nothing is
// copied but one line at a time: a comment may be long.
template <class Record, class Other>
void walk_comment(const std::string& comment, Record&& on_record, Other&& on_other) {
    for_each_line(comment, [&](std::string_view line) {
        if (line.rfind("iaga2002.", 0) == 0 && is_note(std::string(line.substr(0, 64)))) return true;
        if (line.rfind(products::interval_note, 0) == 0) return true;
        const bool shaped = line.size() >= 26 && line[0] == ' ' && line.back() == '|';
        if (shaped && line.rfind(" #", 0) != 0) {
            std::string key, v;
            record(std::string(line.substr(0, 26)), key, v);
            bool standard = false;
            for (const char* s : keywords) standard = standard || key == s;
            if (standard) {
                on_record(key, std::string(line));
                return true;
            }
        }
        if (shaped) {
            on_other(std::string(line));
            return true;
        }
        for (std::size_t p = 0; p < line.size() || p == 0; p += 66) {
            on_other(" # " + padded(std::string(line.substr(p, 66)), 66) + "|");
            if (line.empty()) break;
        }
        return true;
    });
}

// What a dataset's comment says of the file it came from (its other lines
// are walked again for each day file).
struct kept_file {
    std::map<std::string, std::string> records;   // keyword -> verbatim record
    std::string columns;                          // the column header, when an import kept it
    std::vector<std::string> nul_texts;           // the values under its NUL columns
    std::map<int, std::string> not_recorded;      // channel number -> runs
    bool crlf = false;
    std::int64_t too_long = 0;   // records beyond 70 characters, which are cut
};

kept_file read_comment(const iwqf& d) {
    kept_file k;
    std::string value;
    k.crlf = find_note(d.comment, "line-ending", value) && value == "crlf";
    find_note(d.comment, "columns", k.columns);
    if (find_note(d.comment, "nul-values", value)) k.nul_texts = spliter(value);
    if (find_note(d.comment, "not-recorded", value))
        for (const std::string& part : spliter(value))
            if (const std::size_t colon = part.find(':');
                colon != std::string::npos && is_digits(part.substr(0, colon)) && colon > 0 && colon < 10)
                k.not_recorded[std::stoi(part.substr(0, colon))] = part.substr(colon + 1);
    walk_comment(
        d.comment, [&](const std::string& key, const std::string& line) { k.records[key] = line; },
        [&](const std::string& line) { k.too_long += line.size() > record_width; });
    // A product (wqftool filter) says the interval it is published with; the
    // places of 88888.00 in the file it came from are not its own.
    if (const std::string product = products::interval_type_of(d.comment); !product.empty()) {
        k.records["Data Interval Type"] = record_line("Data Interval Type", product);
        k.not_recorded.clear();
    }
    // Adjusted and definitive data say what they are.
    if (const std::string type = products::data_type_of(d.comment); !type.empty())
        k.records["Data Type"] = record_line("Data Type", type);
    // An import of another format may have kept it in words of its own.
    if (k.records.count("Data Interval Type") == 0) {
        const fact_map kept = formats::kept_facts(d.comment);
        if (const auto said = kept.find(fact::interval_type); said != kept.end())
            k.records["Data Interval Type"] = record_line("Data Interval Type", said->second);
    }
    for (const auto& [key, line] : k.records) k.too_long += line.size() > record_width;
    return k;
}

// A header line as written: cut to the format's 70 characters.
std::string fitted(const std::string& line) {
    return line.size() > record_width ? line.substr(0, record_width - 1) + "|" : line;
}

// An element is one letter: a longer channel name stands for its last
// letter, as the components Hx Hy Hz of a converted recording for X Y Z.
std::string element(const std::string& name) { return name.size() <= 1 ? name : std::string(1, DT::upper(name.back())); }

// The standard header records, in the format's order.
// Whether a kept record no longer says what the file holds: a Reported
// that is not the elements written (the dataset was transformed).
bool stale(const std::string& keyword, const std::string& line, const std::string& reported) {
    if (keyword != "Reported") return false;
    std::string key, value;
    record(line, key, value);
    return value != reported;
}

std::vector<std::string> standard_records(const iwqf& d, const std::vector<const chan*>& chans, const export_settings& set,
                                          const kept_file& kept, const std::string& code, const std::string& interval_type) {
    std::string reported;
    for (const chan* c : chans) reported += element(c->name);
    // clang-format off
    const std::map<std::string, std::string> from_dataset = {
        {"IAGA CODE", code}, {"Geodetic Latitude", d.latitude}, {"Geodetic Longitude", d.longitude},
        {"Elevation", d.height}, {"Reported", reported}};
    const std::map<std::string, std::string> defaults = {
        {"Format", "IAGA-2002"}, {"Source of Data", ""}, {"Station Name", ""},
        {"Sensor Orientation", reported}, {"Digital Sampling", ""}, {"Data Interval Type", interval_type},
        {"Data Type", "variation"}};
    // clang-format on
    std::vector<std::string> lines;
    for (const char* k : keywords) {
        if (auto o = set.records.find(k); o != set.records.end()) lines.push_back(record_line(k, o->second));
        else if (auto c = kept.records.find(k); c != kept.records.end() && !stale(k, c->second, reported))
            lines.push_back(fitted(c->second));
        else if (auto f = from_dataset.find(k); f != from_dataset.end()) lines.push_back(record_line(k, f->second));
        else lines.push_back(record_line(k, defaults.at(k)));
    }
    return lines;
}

// The value columns: the channel index under each (-1 for none), the text
// under each NUL column, and the column header; the kept ones when the
// dataset's own channels are written as imported.
struct column_layout {
    std::vector<int> source;
    std::vector<std::string> nul_text;
    std::string header;
};

column_layout layout_columns(const iwqf& d, const std::vector<const chan*>& chans, const kept_file& kept,
                             const std::string& code) {
    column_layout l;
    column_plan plan;
    bool as_imported = !kept.columns.empty() && chans.size() == d.chans.size() && plan_columns(kept.columns, code, plan) &&
                       plan.elements.size() == chans.size();
    for (std::size_t k = 0; as_imported && k < chans.size(); ++k)
        as_imported = chans[k] == d.chans[k].get() && plan.elements[k] == chans[k]->name;
    if (as_imported) {
        l.header = kept.columns;
        l.source.assign(static_cast<std::size_t>(plan.values), -1);
        for (std::size_t k = 0; k < plan.element_columns.size(); ++k)
            l.source[plan.element_columns[k]] = static_cast<int>(k);
        for (std::size_t j = 0; j < plan.nul_columns.size(); ++j)
            l.nul_text.push_back(j < kept.nul_texts.size() ? kept.nul_texts[j] : "88888.00");
        return l;
    }
    l.header = "DATE       TIME         DOY     ";
    for (std::size_t k = 0; k < 4; ++k) {
        const std::string name = code + (k < chans.size() ? element(chans[k]->name) : "NUL");
        l.header += k < 3 ? padded(name, 10) : padded(name, 7) + "|";
        l.source.push_back(k < chans.size() ? static_cast<int>(k) : -1);
        if (k >= chans.size()) l.nul_text.push_back("88888.00");
    }
    return l;
}

// "%10.2f" of v as printf writes it; false when it takes the whole field,
// which would join it to the column before.
bool put_value(std::string& line, double v) {
    char buf[fixed2_room];
    const std::size_t n = fixed2_text(v, buf);
    if (n >= field_width) return false;
    line.append(field_width - n, ' ');
    line.append(buf, n);
    return true;
}

void put_text(std::string& line, const std::string& text) {
    if (text.size() < field_width) line.append(field_width - text.size(), ' ');
    line += text;
}

// What every day file of an export shares: where and under which names
// they go, their header lines, columns and line ending.
struct export_plan {
    std::string dir, name_start, name_end;   // dir + name_start + YYYYMMDD + name_end
    bool stream = false;                     // one file into the output as it is
    std::string period = "day";              // a file per UTC "day", "month" or "year"
    std::string eol;
    std::vector<std::string> header;   // the standard records (then the comment's, then the columns)
    column_layout columns;
    std::vector<run_cursor> not_recorded;   // per channel: where 88888.00 stood
    std::string flagged;                    // a comment record when flagged samples are written as missing
};

// The IAGA code that names the files: --iaga-code, else the dataset's
// station code (with a note when it comes from the name).
std::string file_code(const iwqf& d, const export_settings& set, std::string& note) {
    const auto rec = set.records.find("IAGA CODE");
    return rec != set.records.end() ? rec->second : station_code(d, 4, "--iaga-code", note);
}

// A day file's name around its YYYYMMDD: the code in lower case, then the
// Data Type's first letter (v, p, q, d) and the interval's short name.
void file_name_parts(const iwqf&, const export_settings& set, const kept_file& kept, const std::string& code,
                     const std::string& short_name, std::string& start, std::string& end) {
    std::string data_type;
    if (const auto t = set.records.find("Data Type"); t != set.records.end()) data_type = t->second;
    else if (const auto k = kept.records.find("Data Type"); k != kept.records.end()) {
        std::string keyword;
        record(k->second, keyword, data_type);
    }
    start.clear();
    for (char c : code) start += DT::lower(c);
    end = (data_type.empty() ? "v" : std::string(1, DT::lower(data_type[0]))) + short_name + "." + short_name;
}

// The plan of an export, the notes it makes; false after result.fail.
bool plan_export(const iwqf& d, const std::vector<const chan*>& chans, const export_settings& set, export_plan& p,
                 export_result& result) {
    if (chans.size() > 4)
        return result.fail(d.file + ": IAGA-2002 holds four elements and the dataset has " + std::to_string(chans.size()) +
                           " channels: choose with --channels"),
               false;
    p.period = set.period.empty() ? "day" : set.period;
    if (p.period != "day" && p.period != "month" && p.period != "year")
        return result.fail("--period is day, month or year, not '" + p.period + "'", 2), false;
    std::string short_name, interval_type;
    if (!interval_words(d.sampling.micros, short_name, interval_type))
        return result.fail(d.file + ": IAGA-2002 files hold 1 second, 1 minute, 1 hour or 1 day samples, not " +
                           d.sampling.get()),
               false;
    // Whole steps of the day, or the centres hourly and daily means are
    // stamped at (hh:29:30, 11:59:30).
    const std::int64_t phase = d.date.micros % d.sampling.micros;
    const bool centred = d.sampling.micros >= DT::us_per_hour && phase == (d.sampling.micros - DT::us_per_minute) / 2;
    if (phase != 0 && !centred)
        return result.fail(d.file + ": the samples' times are not whole " + d.sampling.get() +
                           " steps of the day, which IAGA-2002 times are"),
               false;
    std::string named;
    const std::string code = file_code(d, set, named);
    if (!named.empty()) result.notes.push_back(named);
    if (code.empty() || code.find_first_of(" \t/") != std::string::npos)
        return result.fail(d.file + ": no IAGA code to name the files by (the dataset's site is '" + d.site +
                           "', its name starts with no 3 or 4 capitals): give --iaga-code"),
               false;
    const kept_file kept = read_comment(d);
    if (kept.too_long > 0)
        result.notes.push_back("warning: " + d.file + ": " + std::to_string(kept.too_long) +
                               (kept.too_long == 1 ? " header record" : " header records") + " longer than " +
                               std::to_string(record_width) + " characters cut to " + std::to_string(record_width));
    file_name_parts(d, set, kept, code, short_name, p.name_start, p.name_end);
    p.eol = set.line_ending == "crlf" || (set.line_ending.empty() && kept.crlf) ? "\r\n" : "\n";
    std::error_code ec;
    p.stream = stream_output(set.output);
    if (!p.stream) std::filesystem::create_directories(set.output, ec);
    if (!p.stream && (ec || !std::filesystem::is_directory(set.output)))
        return result.fail(set.output + ": the output directory cannot be made: " +
                           (ec ? ec.message() : std::string("it is not a directory"))),
               false;
    p.dir = slash(set.output.c_str());
    p.header = standard_records(d, chans, set, kept, code, interval_type);
    p.columns = layout_columns(d, chans, kept, code);
    for (const chan* c : chans) {
        const auto it = kept.not_recorded.find(c->channel);
        p.not_recorded.push_back(it == kept.not_recorded.end() ? run_cursor() : run_cursor(it->second));
    }
    return true;
}

// The files of an export (a file per UTC day, month or year), one after
// another: each staged, and moved into place when the next begins or the
// export ends.
class day_files {
public:
    day_files(const iwqf& d, const export_plan& p, const export_settings& set, export_result& result)
        : d_(d), p_(p), set_(set), result_(result) {}
    // Makes the file of the sample at t (its stamp the last put) current,
    // finishing the one before; false after result.fail.
    bool enter(const DT::date& t, const time_stamper& stamp, const std::string& line) {
        if (stamp.day_number() == day_) return true;
        day_ = stamp.day_number();
        std::int64_t start, next;
        period_of(t.micros, p_.period, start, next);
        if (start == period_) return true;
        if (!finish()) return false;
        if (p_.stream && period_ >= 0)
            return result_.fail(set_.output + " holds one IAGA-2002 file, of one " + p_.period +
                                ", and the samples go on to " + line.substr(0, 10) +
                                ": give a directory, or a window within one " + p_.period),
                   false;
        const std::string date = stamp.ymd().substr(0, p_.period == "year" ? 4 : p_.period == "month" ? 6 : 8);
        const std::string path = p_.stream ? set_.output : p_.dir + p_.name_start + date + p_.name_end;
        file_ = std::make_unique<staged_file>();
        if (!file_->open(path)) return fail(path, errno);
        out_ = std::make_unique<text_sink>(file_->fd());
        for (const auto& h : p_.header) out_->put(h + p_.eol);
        // The comment's records, walked again for each file: a comment may be long.
        walk_comment(
            d_.comment, [](const std::string&, const std::string&) {},
            [&](const std::string& other) { out_->put(fitted(other) + p_.eol); });
        if (!p_.flagged.empty()) out_->put(p_.flagged + p_.eol);
        out_->put(p_.columns.header + p_.eol);
        period_ = start;
        day_text_ = line.substr(0, p_.period == "year" ? 4 : p_.period == "month" ? 7 : 10);
        holds_values_ = false;
        return true;
    }
    void put(const std::string& line, bool holds_values) {
        out_->put(line);
        holds_values_ = holds_values_ || holds_values;
    }
    int write_error() const { return out_ ? out_->error() : 0; }
    // Ends the current day's file; false after result.fail. A day of
    // missing samples only is left out unless asked for.
    bool finish() {
        if (!out_) return true;
        if (!holds_values_ && !set_.keep_empty) {
            out_.reset();
            file_.reset();
            result_.notes.push_back(day_text_ + ": only missing samples, no file written (--keep-empty writes it)");
            return true;
        }
        const bool flushed = out_->flush();
        const int e = out_->error();
        out_.reset();
        if (!flushed) return fail(file_->path(), e);
        if (!file_->commit()) return fail(file_->path(), errno);
        if (!p_.stream) result_.written.push_back(file_->path());
        return true;
    }
    bool fail(const std::string& path, int e) {
        return result_.fail(path + ": cannot be written: " + std::strerror(e)), false;
    }
    const std::string& path() const { return file_->path(); }

private:
    const iwqf& d_;
    const export_plan& p_;
    const export_settings& set_;
    export_result& result_;
    std::unique_ptr<staged_file> file_;
    std::unique_ptr<text_sink> out_;
    int day_ = -1;
    std::int64_t period_ = -1;   // the start of the current file's period
    bool holds_values_ = false;
    std::string day_text_;
};

// The values of a data line after its time: an error text for a value the
// format cannot write, else empty; holds tells whether any is not missing.
std::string put_values(const iwqf& d, const std::vector<const chan*>& chans, export_plan& p, std::int64_t index, int k,
                       const std::vector<std::vector<double>>& v, std::string& line, bool& holds) {
    std::size_t nul = 0;
    holds = false;
    for (const int c : p.columns.source) {
        if (c < 0) {
            put_text(line, p.columns.nul_text[nul++]);
            continue;
        }
        const double x = v[static_cast<std::size_t>(c)][k];
        if (std::isnan(x)) {
            put_value(line, p.not_recorded[static_cast<std::size_t>(c)].holds(index) ? not_recorded_value : missing_value);
            continue;
        }
        holds = true;
        if (!put_value(line, x)) {
            char text[fixed2_room];
            return d.file + ": " + chans[static_cast<std::size_t>(c)]->name + " at " + iso_time_text(d, index) + " is " +
                   std::string(text, fixed2_text(x, text)) +
                   ", which IAGA-2002 cannot write in its 10 characters (-99999.99 to 999999.99)";
        }
    }
    return {};
}

// "DDD   " after the time: the day of year in three digits.
void put_day_of_year(std::string& line, int doy) {
    const char text[] = {' ',
                         static_cast<char>('0' + doy / 100),
                         static_cast<char>('0' + doy / 10 % 10),
                         static_cast<char>('0' + doy % 10),
                         ' ',
                         ' ',
                         ' '};
    line.append(text, sizeof text);
}

// The days, months or years that hold samples (all of the window with
// keep_empty), whole within the window, merged: a declared length far
// beyond the data costs nothing.
std::vector<span> periods_to_write(const series_channels& src, const span& s, const std::string& period, bool keep_empty) {
    return keep_empty ? std::vector<span>{s} : held_periods(src, s, period);
}

}   // namespace

namespace {

// The settings with the facts the station options set as the records they
// are; false and why for a value longer than a record holds.
bool with_fact_records(const export_settings& set, export_settings& own, std::string& why) {
    own = set;
    for (const fact_record& f : fact_records)
        if (const auto given = set.facts.find(f.fact); given != set.facts.end()) {
            if (given->second.size() > value_width)
                return why = std::string("the ") + f.keyword + " '" + given->second + "' is longer than the " +
                             std::to_string(value_width) + " characters an IAGA-2002 record holds",
                       false;
            own.records[f.keyword] = given->second;
        }
    return true;
}

}   // namespace

std::string day_file_name(const iwqf& d, const export_settings& given, std::int64_t micros) {
    export_settings set;
    std::string why;
    if (!with_fact_records(given, set, why)) return {};
    std::string short_name, type, note;
    if (!interval_words(d.sampling.micros, short_name, type)) return {};
    std::string start, end;
    file_name_parts(d, set, read_comment(d), file_code(d, set, note), short_name, start, end);
    DT::date t;
    t.micros = micros;
    time_stamper stamp;
    std::string text;
    stamp.put(t, ' ', 0, text);
    return start + stamp.ymd() + end;
}

namespace {

// What writes the data lines of a block (for_blocks) into files.
auto lines_into(const iwqf& d, const std::vector<const chan*>& chans, export_plan& plan, day_files& files,
                export_result& result, std::string& line, time_stamper& stamp) {
    return [&](std::int64_t first, int n, const std::vector<std::vector<double>>& v) {
        for (int k = 0; k < n; ++k) {
            DT::date t;
            if (!d.time_at(first + k, t)) return result.fail(d.file + ": a sample's time is outside the date range"), false;
            line.clear();
            stamp.put(t, ' ', 3, line);
            if (!files.enter(t, stamp, line)) return false;
            put_day_of_year(line, stamp.day_of_year());
            bool holds = false;
            if (const std::string why = put_values(d, chans, plan, first + k, k, v, line, holds); !why.empty())
                return result.fail(why), false;
            line += plan.eol;
            files.put(line, holds);
        }
        return files.write_error() == 0;
    };
}

// One file of a period: its lines through day_files, from the series given.
void write_period(series_channels& src, const span& period, export_plan& plan, const export_settings& set,
                  export_result& result) {
    const iwqf& d = src.head();
    day_files files(d, plan, set, result);
    std::string line, read_error;
    time_stamper stamp;
    const auto write_block = lines_into(d, src.chans, plan, files, result, line, stamp);
    if (!for_blocks(src, period, write_block, read_error)) {
        if (files.write_error()) result.fail(files.path() + ": cannot be written: " + std::strerror(files.write_error()));
        else if (!read_error.empty()) result.fail(read_error);
        return;
    }
    files.finish();
}

// The files of the periods written by set.threads threads, each over a
// series of its own, taking periods in turn; each period's notes and files
// are told in the periods' order, as one thread tells them, and the first
// failure in that order is the export's.
void write_in_parallel(series_channels& src, const std::vector<span>& periods, const export_plan& plan,
                       const export_settings& set, export_result& result) {
    std::vector<export_result> each(periods.size());
    std::vector<export_plan> plans(static_cast<std::size_t>(set.threads), plan);   // a thread's own cursors of 88888.00
    std::string why;
    const bool all = write_each(
        src, periods.size(), set.threads,
        [&](series_channels& mine, int t, std::size_t k) {
            write_period(mine, periods[k], plans[static_cast<std::size_t>(t)], set, each[k]);
            return each[k].ok();
        },
        why);
    for (export_result& e : each) {
        result.notes.insert(result.notes.end(), e.notes.begin(), e.notes.end());
        result.written.insert(result.written.end(), e.written.begin(), e.written.end());
        if (!e.ok()) {
            result.status = e.status;
            result.error = e.error;
            return;
        }
    }
    if (!all) result.fail(why);
}

}   // namespace

export_result export_samples(series_channels& src, const span& s, const export_settings& given) {
    const iwqf& d = src.head();
    const std::vector<const chan*>& chans = src.chans;
    export_result result;
    export_settings set;
    if (std::string why; !with_fact_records(given, set, why)) return result.fail(why, 2);
    export_plan plan;
    if (!plan_export(d, chans, set, plan, result)) return result;
    if (any_flagged(src, s))
        plan.flagged = " # " + padded("Flagged samples (spikes, disturbances) are written as missing.", 66) + "|";
    day_files files(d, plan, set, result);
    std::string line;
    time_stamper stamp;
    const auto write_block = lines_into(d, chans, plan, files, result, line, stamp);
    const std::vector<span> periods = periods_to_write(src, s, plan.period, set.keep_empty);
    if (set.threads > 1 && !plan.stream && periods.size() > 1) {
        write_in_parallel(src, periods, plan, set, result);
        if (result.ok() && result.written.empty())
            return result.fail(d.file +
                               ": the window holds no sample to write (only missing samples: --keep-empty "
                               "writes such days)");
        return result;
    }
    std::string read_error;
    for (const span& day : periods) {
        if (for_blocks(src, day, write_block, read_error)) continue;
        if (files.write_error())
            return result.fail(files.path() + ": cannot be written: " + std::strerror(files.write_error()));
        if (!read_error.empty()) result.fail(read_error);
        return result;
    }
    if (!files.finish()) return result;
    if (result.written.empty() && !plan.stream)
        return result.fail(d.file +
                           ": the window holds no sample to write (only missing samples: --keep-empty "
                           "writes such days)");
    return result;
}

// ---- the row of the format table ----

namespace {

// The export options that set a record no other format has.
template <const char* keyword>
std::string set_record(export_settings& s, const std::string& value) {
    if (value.size() > value_width)
        return std::string("the ") + keyword + " '" + value + "' is longer than the " + std::to_string(value_width) +
               " characters an IAGA-2002 record holds";
    s.records[keyword] = value;
    return {};
}
constexpr char reported[] = "Reported", sampling[] = "Digital Sampling", data_type[] = "Data Type";

std::string set_line_ending(export_settings& s, const std::string& value) {
    if (value != "lf" && value != "crlf") return "--line-ending: lf or crlf, not '" + value + "'";
    s.line_ending = value;
    return {};
}
std::string set_keep_empty(export_settings& s, const std::string&) {
    s.keep_empty = true;
    return {};
}

}   // namespace

const format& row() {
    static const format f = [] {
        format r{.name = "iaga2002",
                 .label = "IAGA-2002",
                 .summary = "IAGA-2002 text, a file per UTC day (or month, or year)",
                 .detect = detect,
                 .dataset_name = [](const std::string& file_name) { return dataset_path("", file_name); },
                 .import = convert,
                 .is_current = is_current,
                 .export_samples = export_samples,
                 .known_by = "an IAGA-2002 file",
                 .reads =
                     "IAGA-2002 files (known by their header, whatever their name) give the\n"
                     "dataset OUTDIR/NAME, NAME being the file name without its extension: one\n"
                     "u4 channel per reported element, named by its letter, in nT (D and I in\n"
                     "minutes of arc), whole hundredths; 99999.00, 88888.00 and time steps no\n"
                     "line holds are missing samples; the IAGA code, coordinates and elevation\n"
                     "go into the header's site, latitude, longitude and height, the other\n"
                     "header records and comments into its comment.",
                 .writes =
                     "a file per UTC day in the directory PATH (made if\n"
                     "missing), named as the format's users expect\n"
                     "(bou20200101vsec.sec); at most four channels; a\n"
                     "missing sample is 99999.00, a fourth element the\n"
                     "dataset lacks NUL (88888.00); PATH \"-\", a FIFO or a\n"
                     "device takes one file. Header records default to\n"
                     "what the dataset holds, and what an import kept.",
                 .options = station_options(),
                 .import_options = {{"allow-gaps", nullptr,
                                     "IAGA-2002: convert a file whatever its gaps\n"
                                     "(without it, a file whose lines span more than 100\n"
                                     "samples for every line, and more than a day of\n"
                                     "seconds, is refused)",
                                     [](convert_options& o, const std::string&) {
                                         o.allow_gaps = true;
                                         return std::string();
                                     }}},
                 .media_type = "text/plain",
                 .stream_days = 1,
                 .stream_name = [](const iwqf& d, std::int64_t first) { return day_file_name(d, {}, first); },
                 .kept_facts = kept_facts};
        // clang-format off
        const export_option own[] = {
            {"reported", "TEXT", "Reported", set_record<reported>},
            {"digital-sampling", "TEXT", "Digital Sampling", set_record<sampling>},
            {"data-type", "TEXT", "Data Type (variation, provisional, ...)", set_record<data_type>},
        };
        // clang-format on
        r.options.insert(r.options.end(), std::begin(own), std::end(own));
        r.options.push_back(
            {"line-ending", "lf|crlf", "line ends (default: the imported file's, else lf)", set_line_ending});
        r.options.push_back({"keep-empty", nullptr, "also write the days that hold only missing samples", set_keep_empty});
        r.options.push_back({"period", "day|month|year",
                             "a file per UTC day (default), month or year\n(bou201411vhor.hor, bou2014vday.day)",
                             set_period});
        return r;
    }();
    return f;
}

}   // namespace iaga2002
