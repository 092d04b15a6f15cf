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
// follow, verbatim; other comment text becomes comment records.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>

#include "converter/corvane.h"
#include "tool/export.h"

namespace tool {

namespace {

// The standard records, in the format's order.
const char* const keywords[] = {"Format",       "Source of Data",     "Station Name",     "IAGA CODE",
                                "Geodetic Latitude", "Geodetic Longitude", "Elevation",  "Reported",
                                "Sensor Orientation", "Digital Sampling", "Data Interval Type", "Data Type"};

std::string padded(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

std::string record_line(const std::string& key, const std::string& value) {
    std::string line(1, ' ');
    line += padded(key, 23);
    line += padded(value, 45);
    return line + '|';
}

// The file-name and interval words of a sampling; false for one the format has no name for.
bool interval_names(std::int64_t micros, std::string& short_name, std::string& type) {
    struct row { std::int64_t micros; const char* name; const char* type; };
    static const row rows[] = {{1000000, "sec", "1-second"}, {60000000, "min", "1-minute"},
                               {3600000000, "hor", "1-hour"}, {86400000000, "day", "1-day"}};
    for (const auto& r : rows)
        if (r.micros == micros) {
            short_name = r.name;
            type = r.type;
            return true;
        }
    return false;
}

// The header records and comment records before the column header.
std::vector<std::string> header_lines(const iwqf& d, const std::vector<chan*>& chans, const export_settings& set,
                                      const std::string& code, const std::string& interval_type) {
    std::map<std::string, std::string> kept;   // keyword -> verbatim record from the comment
    std::vector<std::string> others;           // other records and comment records, in order
    std::size_t at = 0;
    while (at <= d.comment.size() && !d.comment.empty()) {
        std::size_t nl = d.comment.find('\n', at);
        if (nl == std::string::npos) nl = d.comment.size();
        std::string line = d.comment.substr(at, nl - at);
        at = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const bool shaped = line.size() >= 26 && line[0] == ' ' && line.back() == '|';
        if (shaped && line.rfind(" #", 0) == 0) {
            others.push_back(line);
            continue;
        }
        if (shaped) {
            std::string key, value;
            iaga_record(line, key, value);
            bool standard = false;
            for (const char* k : keywords) standard = standard || key == k;
            if (standard) kept[key] = line;
            else others.push_back(line);
            continue;
        }
        // Free text: comment records of 66 characters.
        for (std::size_t p = 0; p < line.size() || p == 0; p += 66) {
            others.push_back(" # " + padded(line.substr(p, 66), 66) + "|");
            if (line.empty()) break;
        }
    }
    // An element is one letter: a longer channel name stands for its last
    // letter, as the components Hx Hy Hz of a converted recording for X Y Z.
    const auto element = [](const std::string& name) {
        return name.size() <= 1 ? name : std::string(1, DT::upper(name.back()));
    };
    std::string reported;
    for (const chan* c : chans) reported += element(c->name);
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
        else if (auto c = kept.find(k); c != kept.end()) lines.push_back(c->second);
        else if (auto f = from_dataset.find(k); f != from_dataset.end()) lines.push_back(record_line(k, f->second));
        else lines.push_back(record_line(k, defaults.at(k)));
    }
    lines.insert(lines.end(), others.begin(), others.end());
    std::string columns = "DATE       TIME         DOY     ";
    for (std::size_t k = 0; k < 4; ++k) {
        const std::string name = code + (k < chans.size() ? element(chans[k]->name) : "NUL");
        columns += k < 3 ? padded(name, 10) : padded(name, 7) + "|";
    }
    lines.push_back(columns);
    return lines;
}

// "%10.2f" of v, as printf writes it.
void put_value(std::string& line, double v) {
    char buf[fixed2_room];
    const std::size_t n = fixed2_text(v, buf);
    if (n < 10) line.append(10 - n, ' ');
    line.append(buf, n);
}

}  // namespace

int export_iaga(iwqf& d, const std::vector<chan*>& chans, const span& s, const export_settings& set) {
    if (chans.size() > 4)
        return error(d.file + ": IAGA-2002 holds four elements and the dataset has " + std::to_string(chans.size()) +
                     " channels: choose with --channels");
    std::string short_name, interval_type;
    if (!interval_names(d.sampling.micros, short_name, interval_type))
        return error(d.file + ": IAGA-2002 files hold 1 second, 1 minute, 1 hour or 1 day samples, not " +
                     d.sampling.get());
    if (d.date.micros % d.sampling.micros != 0)
        return error(d.file + ": the samples' times are not whole " + d.sampling.get() +
                     " steps of the day, which IAGA-2002 times are");
    const auto rec = set.records.find("IAGA CODE");
    const std::string code = rec != set.records.end() ? rec->second : station_code(d, 4, "--iaga-code");
    if (code.empty() || code.find_first_of(" \t/") != std::string::npos)
        return error(d.file + ": no IAGA code to name the files by (the dataset's site is '" + d.site +
                     "', its name starts with no 3 or 4 capitals): give --iaga-code");
    const auto type = set.records.find("Data Type");
    std::string type_letter = "v";
    if (type != set.records.end() && !type->second.empty()) type_letter = std::string(1, DT::lower(type->second[0]));
    std::string lower_code;
    for (char c : code) lower_code += DT::lower(c);

    std::error_code ec;
    std::filesystem::create_directories(set.output, ec);
    if (ec || !std::filesystem::is_directory(set.output))
        return error(set.output + ": the output directory cannot be made: " +
                     (ec ? ec.message() : std::string("it is not a directory")));
    const std::string dir = slash(set.output.c_str());
    const std::vector<std::string> header = header_lines(d, chans, set, code, interval_type);

    std::unique_ptr<output_file> file;
    std::unique_ptr<text_sink> out;
    int day_of_file = -1, files = 0;
    std::string line;
    time_stamper stamp;
    // Ends the current day's file; false after an error message.
    const auto finish = [&]() {
        if (!out) return true;
        const bool ok = out->flush();
        const int e = out->error();
        out.reset();
        if (!ok) return error(file->path() + ": cannot be written: " + std::strerror(e)), false;
        if (!file->commit()) return error(file->path() + ": cannot be written: " + std::strerror(errno)), false;
        std::cout << file->path() << "\n";
        ++files;
        return true;
    };
    const bool read = for_blocks(chans, s, [&](std::int64_t first, int n, const std::vector<std::vector<double>>& v) {
        for (int k = 0; k < n; ++k) {
            DT::date t;
            if (!time_at(d, first + k, t)) return error(d.file + ": a sample's time is outside the date range"), false;
            line.clear();
            stamp.put(t, ' ', 3, line);
            if (stamp.day_number() != day_of_file) {
                if (!finish()) return false;
                const std::string path = dir + lower_code + stamp.ymd() + type_letter + short_name + "." + short_name;
                file = std::make_unique<output_file>();
                if (!file->open(path)) return error(path + ": cannot be written: " + std::strerror(errno)), false;
                out = std::make_unique<text_sink>(file->fd());
                for (const auto& h : header) out->put(h + "\n");
                day_of_file = stamp.day_number();
            }
            const int doy = stamp.day_of_year();
            const char doy_text[] = {' ', static_cast<char>('0' + doy / 100), static_cast<char>('0' + doy / 10 % 10),
                                     static_cast<char>('0' + doy % 10), ' ', ' ', ' '};
            line.append(doy_text, sizeof doy_text);
            for (std::size_t c = 0; c < 4; ++c)
                put_value(line, c >= chans.size() ? 88888.0 : std::isnan(v[c][k]) ? 99999.0 : v[c][k]);
            line += '\n';
            out->put(line);
        }
        return out == nullptr || out->error() == 0;
    });
    if (!read) {
        if (out && out->error()) error(file->path() + ": cannot be written: " + std::strerror(out->error()));
        return 1;
    }
    if (!finish()) return 1;
    if (files == 0) return error(d.file + ": the dataset holds no sample to write");
    return 0;
}

}  // namespace tool
