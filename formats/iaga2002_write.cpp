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
#include "dataset/stage.h"
#include "formats/iaga2002.h"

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
    for (std::size_t at = 0; at < comment.size();) {
        std::size_t nl = comment.find('\n', at);
        if (nl == std::string::npos) nl = comment.size();
        std::string_view line(comment.data() + at, nl - at);
        at = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.rfind("iaga2002.", 0) == 0 && is_note(std::string(line.substr(0, 64)))) continue;
        const bool shaped = line.size() >= 26 && line[0] == ' ' && line.back() == '|';
        if (shaped && line.rfind(" #", 0) != 0) {
            std::string key, v;
            record(std::string(line.substr(0, 26)), key, v);
            bool standard = false;
            for (const char* s : keywords) standard = standard || key == s;
            if (standard) {
                on_record(key, std::string(line));
                continue;
            }
        }
        if (shaped) {
            on_other(std::string(line));
            continue;
        }
        for (std::size_t p = 0; p < line.size() || p == 0; p += 66) {
            on_other(" # " + padded(std::string(line.substr(p, 66)), 66) + "|");
            if (line.empty()) break;
        }
    }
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
std::vector<std::string> standard_records(const iwqf& d, const std::vector<chan*>& chans, const export_settings& set,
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
    std::vector<std::string> lines;
    for (const char* k : keywords) {
        if (auto o = set.records.find(k); o != set.records.end()) lines.push_back(record_line(k, o->second));
        else if (auto c = kept.records.find(k); c != kept.records.end()) lines.push_back(fitted(c->second));
        else if (auto f = from_dataset.find(k); f != from_dataset.end()) lines.push_back(record_line(k, f->second));
        else lines.push_back(record_line(k, defaults.at(k)));
    }
    // clang-format on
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

column_layout layout_columns(const iwqf& d, const std::vector<chan*>& chans, const kept_file& kept,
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

}   // namespace

export_result export_samples(iwqf& d, const std::vector<chan*>& chans, const span& s, const export_settings& set) {
    export_result result;
    if (chans.size() > 4)
        return result.fail(d.file + ": IAGA-2002 holds four elements and the dataset has " + std::to_string(chans.size()) +
                           " channels: choose with --channels");
    std::string short_name, interval_type;
    if (!interval_words(d.sampling.micros, short_name, interval_type))
        return result.fail(d.file + ": IAGA-2002 files hold 1 second, 1 minute, 1 hour or 1 day samples, not " +
                           d.sampling.get());
    if (d.date.micros % d.sampling.micros != 0)
        return result.fail(d.file + ": the samples' times are not whole " + d.sampling.get() +
                           " steps of the day, which IAGA-2002 times are");
    const auto rec = set.records.find("IAGA CODE");
    std::string named;
    const std::string code = rec != set.records.end() ? rec->second : station_code(d, 4, "--iaga-code", named);
    if (!named.empty()) result.notes.push_back(named);
    if (code.empty() || code.find_first_of(" \t/") != std::string::npos)
        return result.fail(d.file + ": no IAGA code to name the files by (the dataset's site is '" + d.site +
                           "', its name starts with no 3 or 4 capitals): give --iaga-code");
    const kept_file kept = read_comment(d);
    if (kept.too_long > 0)
        result.notes.push_back("warning: " + d.file + ": " + std::to_string(kept.too_long) +
                               (kept.too_long == 1 ? " header record" : " header records") + " longer than " +
                               std::to_string(record_width) + " characters cut to " + std::to_string(record_width));
    // The file name's letter: the Data Type's first letter (v, p, q, d).
    std::string data_type;
    if (const auto t = set.records.find("Data Type"); t != set.records.end()) data_type = t->second;
    else if (const auto k = kept.records.find("Data Type"); k != kept.records.end()) {
        std::string keyword;
        record(k->second, keyword, data_type);
    }
    const std::string type_letter = data_type.empty() ? "v" : std::string(1, DT::lower(data_type[0]));
    std::string lower_code;
    for (char c : code) lower_code += DT::lower(c);
    const std::string eol = set.line_ending == "crlf" || (set.line_ending.empty() && kept.crlf) ? "\r\n" : "\n";

    std::error_code ec;
    std::filesystem::create_directories(set.output, ec);
    if (ec || !std::filesystem::is_directory(set.output))
        return result.fail(set.output + ": the output directory cannot be made: " +
                           (ec ? ec.message() : std::string("it is not a directory")));
    const std::string dir = slash(set.output.c_str());
    const std::vector<std::string> header = standard_records(d, chans, set, kept, code, interval_type);
    const column_layout columns = layout_columns(d, chans, kept, code);
    std::vector<run_cursor> not_recorded;
    for (const chan* c : chans) {
        const auto it = kept.not_recorded.find(c->channel);
        not_recorded.push_back(it == kept.not_recorded.end() ? run_cursor() : run_cursor(it->second));
    }

    std::unique_ptr<staged_file> file;
    std::unique_ptr<text_sink> out;
    int day_of_file = -1, files = 0;
    bool day_holds_values = false;
    std::string line, day_text;
    time_stamper stamp;
    // Ends the current day's file; false after an error message. A day of
    // missing samples only is left out unless asked for.
    const auto finish = [&]() {
        if (!out) return true;
        if (!day_holds_values && !set.keep_empty) {
            out.reset();
            file.reset();
            result.notes.push_back(day_text + ": only missing samples, no file written (--keep-empty writes it)");
            return true;
        }
        const bool ok = out->flush();
        const int e = out->error();
        out.reset();
        if (!ok) return result.fail(file->path() + ": cannot be written: " + std::strerror(e)), false;
        if (!file->commit()) return result.fail(file->path() + ": cannot be written: " + std::strerror(errno)), false;
        result.written.push_back(file->path());
        ++files;
        return true;
    };
    const auto write_block = [&](std::int64_t first, int n, const std::vector<std::vector<double>>& v) {
        for (int k = 0; k < n; ++k) {
            DT::date t;
            if (!d.time_at(first + k, t)) return result.fail(d.file + ": a sample's time is outside the date range"), false;
            line.clear();
            stamp.put(t, ' ', 3, line);
            if (stamp.day_number() != day_of_file) {
                if (!finish()) return false;
                const std::string path = dir + lower_code + stamp.ymd() + type_letter + short_name + "." + short_name;
                file = std::make_unique<staged_file>();
                if (!file->open(path)) return result.fail(path + ": cannot be written: " + std::strerror(errno)), false;
                out = std::make_unique<text_sink>(file->fd());
                for (const auto& h : header) out->put(h + eol);
                walk_comment(
                    d.comment, [](const std::string&, const std::string&) {},
                    [&](const std::string& other) { out->put(fitted(other) + eol); });
                out->put(columns.header + eol);
                day_of_file = stamp.day_number();
                day_text = line.substr(0, 10);
                day_holds_values = false;
            }
            const int doy = stamp.day_of_year();
            const char doy_text[] = {' ',
                                     static_cast<char>('0' + doy / 100),
                                     static_cast<char>('0' + doy / 10 % 10),
                                     static_cast<char>('0' + doy % 10),
                                     ' ',
                                     ' ',
                                     ' '};
            line.append(doy_text, sizeof doy_text);
            std::size_t nul = 0;
            for (const int c : columns.source) {
                if (c < 0) {
                    put_text(line, columns.nul_text[nul++]);
                    continue;
                }
                const double x = v[static_cast<std::size_t>(c)][k];
                if (std::isnan(x)) {
                    put_value(line, not_recorded[static_cast<std::size_t>(c)].holds(first + k) ? 88888.0 : 99999.0);
                    continue;
                }
                day_holds_values = true;
                if (!put_value(line, x)) {
                    char text[fixed2_room];
                    return result.fail(d.file + ": " + chans[static_cast<std::size_t>(c)]->name + " at " +
                                       iso_time_text(d, first + k) + " is " + std::string(text, fixed2_text(x, text)) +
                                       ", which IAGA-2002 cannot write in its 10 characters (-99999.99 to 999999.99)"),
                           false;
                }
            }
            line += eol;
            out->put(line);
        }
        return out == nullptr || out->error() == 0;
    };
    // The days that hold samples (all days with --keep-empty), whole within
    // the window: a declared length far beyond the data costs nothing.
    std::vector<span> days;
    if (set.keep_empty) days.push_back(s);
    for (const span& part : set.keep_empty ? std::vector<span>{} : held_ranges(chans, s)) {
        const std::int64_t per_day = DT::units[0].micros;
        const std::int64_t day_of_first = (d.date.micros + part.first * d.sampling.micros) / per_day;
        const std::int64_t day_after_last = (d.date.micros + part.last * d.sampling.micros) / per_day + 1;
        span whole{std::max(s.first, (day_of_first * per_day - d.date.micros) / d.sampling.micros),
                   std::min(s.last, (day_after_last * per_day - d.date.micros) / d.sampling.micros - 1)};
        if (!days.empty() && whole.first <= days.back().last + 1) days.back().last = std::max(days.back().last, whole.last);
        else days.push_back(whole);
    }
    bool read = true;
    std::string read_error;
    for (const span& part : days) read = read && for_blocks(chans, part, write_block, read_error);
    if (!read) {
        if (out && out->error()) return result.fail(file->path() + ": cannot be written: " + std::strerror(out->error()));
        if (!read_error.empty()) result.fail(read_error);
        return result;
    }
    if (!finish()) return result;
    if (files == 0)
        return result.fail(d.file +
                           ": the window holds no sample to write (only missing samples: --keep-empty "
                           "writes such days)");
    return result;
}

}   // namespace iaga2002
