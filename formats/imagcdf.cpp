#include "formats/imagcdf.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>

#include "cdf/cdf.h"
#include "converter/text.h"
#include "dataset/stage.h"
#include "formats/iaga2002.h"
#include "products/filter.h"

namespace formats::imagcdf {

namespace {

constexpr double fill = 99999.0;
const std::string note_prefix = "imagcdf.";

// One row per element: its code, unit and valid range.
struct element_row {
    char code;
    const char* unit;
    double lo, hi;
};
// clang-format off
constexpr element_row elements[] = {
    {'X', "nT", -79999, 79999}, {'Y', "nT", -79999, 79999}, {'Z', "nT", -79999, 79999}, {'H', "nT", -79999, 79999},
    {'E', "nT", -79999, 79999}, {'V', "nT", -79999, 79999}, {'G', "nT", -79999, 79999}, {'F', "nT", 0, 79999},
    {'S', "nT", 0, 79999},      {'D', "Degrees of arc", -360, 360}, {'I', "Degrees of arc", -90, 90},
};
// clang-format on
const element_row* element_named(char c) {
    for (const element_row& e : elements)
        if (e.code == c) return &e;
    return nullptr;
}
bool scalar(char c) { return c == 'S' || c == 'G'; }

// An element is one letter: a longer channel name stands for its last letter.
char element_of(const std::string& name) { return name.empty() ? '\0' : DT::upper(name.back()); }

std::string lower(std::string s) {
    for (char& c : s) c = DT::lower(c);
    return s;
}

bool in_minutes_of_arc(const std::string& unit) {
    const std::string u = lower(unit);
    return u == "arcmin" || u == "minutes of arc" || u == "min";
}

cdf::entry text_entry(const std::string& text, int num = 0) {
    cdf::entry e;
    e.num = num;
    e.text = text;
    return e;
}
cdf::entry double_entry(double v, int num = 0) {
    cdf::entry e;
    e.num = num;
    e.type = cdf::float8;
    e.doubles = {v};
    return e;
}

// What a dataset's comment holds: notes of an ImagCDF import, and the
// records an IAGA-2002 import kept.
struct kept {
    std::map<std::string, std::string> notes, records;
};
kept read_comment(const std::string& comment) {
    kept k;
    for (std::size_t at = 0; at < comment.size();) {
        std::size_t nl = comment.find('\n', at);
        if (nl == std::string::npos) nl = comment.size();
        std::string line = comment.substr(at, nl - at);
        at = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind(note_prefix, 0) == 0) {
            const std::size_t colon = line.find(": ");
            if (colon != std::string::npos)
                k.notes[line.substr(note_prefix.size(), colon - note_prefix.size())] = line.substr(colon + 2);
        } else if (line.size() >= 26 && line[0] == ' ' && line.back() == '|' && line.rfind(" #", 0) != 0) {
            std::string key, value;
            iaga2002::record(line, key, value);
            k.records[key] = value;
        }
    }
    return k;
}

// "YYYYMMDD_HHMMSS" cut to the fineness of the sampling.
std::string date_time(const DT::date& t, std::int64_t sampling) {
    const std::string iso = t.iso(0);   // YYYY-MM-DDThh:mm:ssZ
    std::string s = iso.substr(0, 4) + iso.substr(5, 2) + iso.substr(8, 2);
    if (sampling < DT::us_per_day) s += "_" + iso.substr(11, 2);
    if (sampling < DT::us_per_hour) s += iso.substr(14, 2);
    if (sampling < DT::us_per_minute) s += iso.substr(17, 2);
    return s;
}

std::string cadence(std::int64_t sampling) {
    if (sampling % DT::us_per_day == 0) return "p" + std::to_string(sampling / DT::us_per_day) + "d";
    if (sampling % DT::us_per_hour == 0) return "pt" + std::to_string(sampling / DT::us_per_hour) + "h";
    if (sampling % DT::us_per_minute == 0) return "pt" + std::to_string(sampling / DT::us_per_minute) + "m";
    return "pt" + std::to_string(sampling / 1000000) + "s";
}

}   // namespace

// ---- export ----

export_result export_samples(series_channels& src, const span& s, const export_settings& set) {
    export_result result;
    const iwqf& d = src.data.head();
    const std::int64_t step = d.sampling.micros;
    if (step <= 0 || step % 1000000 != 0)
        return result.fail(d.file + ": ImagCDF stamps are whole seconds, and the sampling is " + d.sampling.get());
    struct column {
        std::size_t pos;
        const element_row* e;
        double factor;
    };
    std::vector<column> cols;
    std::string recorded;
    for (std::size_t k = 0; k < src.chans.size(); ++k) {
        const chan& c = *src.chans[k];
        const element_row* e = element_named(element_of(c.name));
        if (!e)
            return result.fail(d.file + ": the channel '" + c.name + "' names no ImagCDF element (X Y Z H D E V I F S G)");
        if (recorded.find(e->code) != std::string::npos)
            return result.fail(d.file + ": two channels give the element " + std::string(1, e->code) +
                               ": choose with --channels");
        recorded += e->code;
        const bool angle = e->code == 'D' || e->code == 'I';
        cols.push_back({src.positions[k], e, angle && in_minutes_of_arc(c.unit) ? 1.0 / 60 : 1.0});
    }
    const std::string period = set.period.empty() ? "day" : set.period;
    if (period != "day" && period != "month" && period != "year")
        return result.fail("--period is day, month or year, not '" + period + "'", 2);
    const bool v13 = set.name_version == "1.3";
    std::error_code ec;
    std::filesystem::create_directories(set.output, ec);
    if (ec) return result.fail(set.output + ": the directory cannot be made: " + ec.message());

    // The global attributes: options, then what an import kept, then the dataset.
    const kept k = read_comment(d.comment);
    const auto pick = [&](const std::string& attribute, const char* iaga_record, const std::string& fallback) {
        if (auto o = set.attributes.find(attribute); o != set.attributes.end()) return o->second;
        if (iaga_record)
            if (auto o = set.records.find(iaga_record); o != set.records.end()) return o->second;
        if (auto n = k.notes.find(attribute); n != k.notes.end()) return n->second;
        if (iaga_record)
            if (auto r = k.records.find(iaga_record); r != k.records.end() && !r->second.empty()) return r->second;
        return fallback;
    };
    std::string named;
    const std::string code = pick("IagaCode", "IAGA CODE", station_code(d, 4, "--iaga-code", named));
    if (!named.empty()) result.notes.push_back(named);
    const std::string level = pick("PublicationLevel", nullptr, "1");
    if (level != "1" && level != "2" && level != "3" && level != "4")
        return result.fail("--publication-level is 1, 2, 3 or 4, not '" + level + "'", 2);
    const auto number = [](const std::string& text, double otherwise) {
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        return !text.empty() && *end == '\0' && std::isfinite(v) ? v : otherwise;
    };
    std::int64_t published;
    if (auto n = k.notes.find("PublicationDate"); n != k.notes.end() && set.attributes.count("PublicationDate") == 0) {
        published = std::strtoll(n->second.c_str(), nullptr, 10);
    } else {
        DT::date now;
        now.micros =
            DT::unix_epoch +
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() *
                1000000;
        published = cdf::tt2000_of(now);
    }
    std::vector<cdf::attribute> globals;
    const auto global_text = [&](const char* name, const std::string& value) {
        if (!value.empty()) globals.push_back({name, true, {text_entry(value)}});
    };
    global_text("FormatDescription", "INTERMAGNET CDF Format");
    global_text("FormatVersion", v13 ? "1.3" : "1.2");
    global_text("Title", "Geomagnetic time series data");
    global_text("IagaCode", code);
    global_text("ElementsRecorded", recorded);
    global_text("PublicationLevel", level);
    {
        cdf::entry e;
        e.type = cdf::tt2000;
        e.times = {published};
        globals.push_back({"PublicationDate", true, {e}});
    }
    global_text("ObservatoryName", pick("ObservatoryName", "Station Name", code));
    globals.push_back({"Latitude", true, {double_entry(number(pick("Latitude", "Geodetic Latitude", d.latitude), fill))}});
    globals.push_back(
        {"Longitude", true, {double_entry(number(pick("Longitude", "Geodetic Longitude", d.longitude), fill))}});
    globals.push_back({"Elevation", true, {double_entry(number(pick("Elevation", "Elevation", d.height), fill))}});
    global_text("Institution", pick("Institution", "Source of Data", "unknown"));
    global_text("VectorSensOrient", pick("VectorSensOrient", "Sensor Orientation", ""));
    global_text("StandardLevel", pick("StandardLevel", nullptr, "None"));
    global_text("StandardName", pick("StandardName", nullptr, ""));
    global_text("StandardVersion", pick("StandardVersion", nullptr, ""));
    global_text("PartialStandDesc", pick("PartialStandDesc", nullptr, ""));
    global_text("Source", pick("Source", nullptr, "institute"));
    global_text("TermsOfUse", pick("TermsOfUse", nullptr, ""));
    global_text("UniqueIdentifier", pick("UniqueIdentifier", nullptr, ""));
    // Beyond ImagCDF's own (extra attributes are allowed and kept): how the
    // samples were made, as IAGA-2002's Data Interval Type says it.
    global_text("DataIntervalType", pick("DataIntervalType", "Data Interval Type", products::interval_type_of(d.comment)));

    // The variables: the stamps, then an element each.
    const bool scalars = std::any_of(cols.begin(), cols.end(), [](const column& c) { return scalar(c.e->code); });
    std::vector<std::string> names{"GeomagneticVectorTimes"};
    if (scalars) names.push_back("GeomagneticScalarTimes");
    const std::size_t first_element = names.size();
    for (const column& c : cols) names.push_back(std::string("GeomagneticField") + c.e->code);
    std::vector<cdf::attribute> per_variable = {
        {"FIELDNAM", false, {}}, {"UNITS", false, {}},    {"FILLVAL", false, {}},      {"VALIDMIN", false, {}},
        {"VALIDMAX", false, {}}, {"DEPEND_0", false, {}}, {"DISPLAY_TYPE", false, {}}, {"LABLAXIS", false, {}}};
    for (std::size_t k2 = 0; k2 < cols.size(); ++k2) {
        const element_row& e = *cols[k2].e;
        const int num = static_cast<int>(first_element + k2);
        per_variable[0].entries.push_back(text_entry(std::string("Geomagnetic Field Element ") + e.code, num));
        per_variable[1].entries.push_back(text_entry(e.unit, num));
        per_variable[2].entries.push_back(double_entry(fill, num));
        per_variable[3].entries.push_back(double_entry(e.lo, num));
        per_variable[4].entries.push_back(double_entry(e.hi, num));
        per_variable[5].entries.push_back(
            text_entry(scalar(e.code) ? "GeomagneticScalarTimes" : "GeomagneticVectorTimes", num));
        per_variable[6].entries.push_back(text_entry("time_series", num));
        per_variable[7].entries.push_back(text_entry(std::string(1, e.code), num));
    }

    // The periods that hold samples within the window.
    const std::vector<span> files = held_periods(src, s, period);
    std::vector<double> v;
    for (const span& f : files) {
        const std::int64_t n = f.last - f.first + 1;
        if (n > 2147483647) return result.fail(d.file + ": a file would hold more records than CDF counts");
        cdf::file out;
        out.attributes = globals;
        for (auto& a : per_variable) out.attributes.push_back(a);
        for (std::size_t k2 = 0; k2 < names.size(); ++k2) {
            cdf::variable var;
            var.name = names[k2];
            var.type = k2 < first_element ? cdf::tt2000 : cdf::float8;
            var.records = n;
            out.variables.push_back(var);
        }
        DT::date first;
        first.micros = d.date.micros + f.first * step;
        std::int64_t pstart, pnext;
        period_of(first.micros, period, pstart, pnext);
        DT::date p;
        p.micros = pstart;
        std::string stamp = date_time(v13 ? p : first, v13 ? (period == "day"     ? DT::us_per_day
                                                              : period == "month" ? 31 * DT::us_per_day
                                                                                  : 366 * DT::us_per_day)
                                                           : step);
        if (v13 && period == "month") stamp = stamp.substr(0, 6);
        if (v13 && period == "year") stamp = stamp.substr(0, 4);
        const std::string name = lower(code) + "_" + stamp + "_" + (v13 ? cadence(step) + "_" : "") + level + ".cdf";
        const std::string path = (set.output.empty() ? std::string(".") : set.output) + "/" + name;
        std::string why;
        // The stamps: TT2000 of each day's midnight once, then microseconds on.
        std::int64_t day = -1, midnight_tt = 0;
        const std::int64_t per_day = DT::units[0].micros;
        const auto values = [&](std::size_t var, std::int64_t from, std::int64_t count, unsigned char* bytes) {
            for (std::int64_t i = 0; i < count; ++i) {
                std::uint64_t u;
                if (var < first_element) {
                    const std::int64_t t = d.date.micros + (f.first + from + i) * step;
                    if (t / per_day != day) {
                        day = t / per_day;
                        DT::date midnight;
                        midnight.micros = day * per_day;
                        midnight_tt = cdf::tt2000_of(midnight);
                    }
                    u = static_cast<std::uint64_t>(midnight_tt + (t - day * per_day) * 1000);
                } else {
                    if (i == 0) {
                        v.resize(static_cast<std::size_t>(count));
                        if (!src.data.read(cols[var - first_element].pos, f.first + from, static_cast<int>(count), v.data(),
                                           why))
                            return false;
                    }
                    const double x = v[static_cast<std::size_t>(i)] * cols[var - first_element].factor;
                    const double out_v = std::isnan(x) ? fill : x;
                    std::memcpy(&u, &out_v, 8);
                }
                for (int b = 0; b < 8; ++b) bytes[8 * i + b] = static_cast<unsigned char>(u >> (8 * b));
            }
            return true;
        };
        staged_file file;
        if (!file.open(path)) return result.fail(path + ": cannot be written: " + std::strerror(errno));
        if (!cdf::write(file.fd(), out, values, why)) return result.fail(path + ": " + why);
        if (!file.commit()) return result.fail(path + ": cannot be written: " + std::strerror(errno));
        result.written.push_back(path);
    }
    if (files.empty()) result.notes.push_back(d.file + ": the window holds no sample: no file written");
    return result;
}

// ---- import ----

bool detect(const input_file& input) {
    return input.head.size() >= 8 && static_cast<unsigned char>(input.head[0]) == 0xCD &&
           static_cast<unsigned char>(input.head[1]) == 0xF3 && input.head[2] == 0 && input.head[3] == 1;
}

std::string dataset_path(const std::string& out_dir, const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return out_dir + (dot == std::string::npos || dot == 0 ? name : name.substr(0, dot));
}

bool is_current(input_file&, const iwqf&, const convert_options&) { return false; }

conversion_end convert(input_file& input, const std::string& base, const convert_options& opt, convert_result& r) {
    r.dataset = base;
    cdf::reader in;
    if (!in.open(input.path, r.why)) return conversion_end::malformed;
    const cdf::file& f = in.contents();
    const cdf::attribute* format = f.find("FormatDescription");
    if (!format || format->entries.empty() || lower(format->entries[0].text).find("intermagnet cdf") == std::string::npos)
        return r.why = input.path + ": a CDF file, but not ImagCDF (no FormatDescription \"INTERMAGNET CDF Format\")",
               conversion_end::malformed;
    const auto variable_text = [&](const char* attribute, int num) -> std::string {
        if (const cdf::attribute* a = f.find(attribute))
            for (const cdf::entry& e : a->entries)
                if (e.num == num) return e.text;
        return "";
    };
    const auto variable_double = [&](const char* attribute, int num, double otherwise) {
        if (const cdf::attribute* a = f.find(attribute))
            for (const cdf::entry& e : a->entries)
                if (e.num == num && !e.doubles.empty()) return e.doubles[0];
        return otherwise;
    };
    struct element {
        int var;
        char code;
        double fill, lo, hi;
        std::string unit;
    };
    std::vector<element> els;
    int times = -1;
    for (std::size_t k = 0; k < f.variables.size(); ++k) {
        const std::string& n = f.variables[k].name;
        if (n.rfind("GeomagneticField", 0) != 0 || n.size() != 17) continue;
        const int num = static_cast<int>(k);
        const int depends = f.variable_number(variable_text("DEPEND_0", num));
        if (depends < 0 || f.variables[static_cast<std::size_t>(depends)].type != cdf::tt2000)
            return r.why = input.path + ": " + n + " has no DEPEND_0 of TT2000 stamps", conversion_end::malformed;
        if (times >= 0 &&
            f.variables[static_cast<std::size_t>(depends)].records != f.variables[static_cast<std::size_t>(times)].records)
            return r.why = input.path + ": " + n +
                           "'s stamps are not the other elements' (elements at different samplings are not read into one "
                           "dataset)",
                   conversion_end::malformed;
        if (times < 0) times = depends;
        if (f.variables[k].records != f.variables[static_cast<std::size_t>(depends)].records)
            return r.why = input.path + ": " + n + " has " + std::to_string(f.variables[k].records) +
                           " records and its stamps " +
                           std::to_string(f.variables[static_cast<std::size_t>(depends)].records),
                   conversion_end::malformed;
        els.push_back({num, n.back(), variable_double("FILLVAL", num, fill), variable_double("VALIDMIN", num, -1e300),
                       variable_double("VALIDMAX", num, 1e300), variable_text("UNITS", num)});
    }
    if (els.empty()) return r.why = input.path + ": no GeomagneticField variable", conversion_end::malformed;
    // The elements the file says it holds must be the variables found: a
    // damaged count of variables would drop one without a word.
    if (const cdf::attribute* a = f.find("ElementsRecorded"); a && !a->entries.empty() && !a->entries[0].text.empty()) {
        std::string said = a->entries[0].text, found;
        for (const element& e : els) found += e.code;
        std::string a_sorted = said, b_sorted = found;
        std::sort(a_sorted.begin(), a_sorted.end());
        std::sort(b_sorted.begin(), b_sorted.end());
        if (a_sorted != b_sorted)
            return r.why = input.path + ": its ElementsRecorded is " + said +
                           ", and the elements of its GeomagneticField variables are " + found,
                   conversion_end::malformed;
    }
    const std::int64_t n = f.variables[static_cast<std::size_t>(times)].records;
    if (n <= 0) return r.why = input.path + ": no records", conversion_end::malformed;
    // The stamps: regular in UTC.
    const auto stamp = [&](std::int64_t k, DT::date& t) {
        unsigned char b[8];
        std::string why;
        if (!in.values(static_cast<std::size_t>(times), k, 1, b, why)) return false;
        const std::uint64_t u = cdf::le64(b);
        bool leap;
        return cdf::utc_of(static_cast<std::int64_t>(u), t, leap) && !leap;
    };
    DT::date t0, t1;
    if (!stamp(0, t0) || (n > 1 && !stamp(1, t1)))
        return r.why = input.path + ": its first stamps are no UTC times", conversion_end::malformed;
    const std::int64_t step = n > 1 ? t1.micros - t0.micros : 1000000;
    if (step <= 0) return r.why = input.path + ": its stamps do not increase", conversion_end::malformed;
    {
        std::vector<unsigned char> b(static_cast<std::size_t>(8 * std::min<std::int64_t>(n, 65536)));
        for (std::int64_t at = 0; at < n; at += 65536) {
            const std::int64_t m = std::min<std::int64_t>(65536, n - at);
            if (!in.values(static_cast<std::size_t>(times), at, m, b.data(), r.why)) return conversion_end::malformed;
            for (std::int64_t i = 0; i < m; ++i) {
                const std::uint64_t u = cdf::le64(&b[static_cast<std::size_t>(8 * i)]);
                DT::date t;
                bool leap;
                if (!cdf::utc_of(static_cast<std::int64_t>(u), t, leap) || leap || t.micros != t0.micros + (at + i) * step)
                    return r.why = input.path + ": the stamp of record " + std::to_string(at + i) + " is off the grid of " +
                                   std::to_string(step / 1000000) + " s from the first",
                           conversion_end::malformed;
            }
        }
    }
    if (n > max_index) return r.why = input.path + ": more records than a dataset holds", conversion_end::malformed;
    r.start = t0;
    r.sampling.micros = step;
    r.samples = n;
    // What the file says beyond its values, as notes for an export to give back.
    std::string comment;
    std::string site = opt.site, latitude = opt.latitude, longitude = opt.longitude, height = opt.height;
    for (const cdf::attribute& a : f.attributes) {
        if (!a.global || a.entries.empty()) continue;
        const cdf::entry& e = a.entries[0];
        std::string value;
        if (!e.text.empty()) value = e.text;
        else if (!e.doubles.empty()) value = value_text(e.doubles[0]);
        else if (!e.times.empty()) value = std::to_string(e.times[0]);
        if (a.name == "IagaCode" && site.empty()) site = value;
        if (a.name == "Latitude" && latitude.empty() && e.doubles.size() == 1 && e.doubles[0] != fill) latitude = value;
        if (a.name == "Longitude" && longitude.empty() && e.doubles.size() == 1 && e.doubles[0] != fill) longitude = value;
        if (a.name == "Elevation" && height.empty() && e.doubles.size() == 1 && e.doubles[0] != fill) height = value;
        if (a.name == "FormatDescription" || a.name == "FormatVersion" || a.name == "Title" || a.name == "ElementsRecorded")
            continue;
        if (value.find('\n') != std::string::npos) continue;   // a note is one line
        comment += note_prefix + a.name + ": " + value + "\n";
    }
    return write_dataset(base, opt, r, [&](wqf& w) {
        w.date = t0;
        w.sampling.micros = step;
        w.length = static_cast<int>(n);
        w.site = site;
        w.latitude = latitude;
        w.longitude = longitude;
        w.height = height;
        w.comment = comment;
        std::vector<double> v;
        std::vector<unsigned char> b;
        for (std::size_t c = 0; c < els.size(); ++c) {
            const element& e = els[c];
            const bool angle = e.code == 'D' || e.code == 'I';
            chan* ch = w.add(static_cast<int>(c) + 1, code_u4, 0);
            ch->name = std::string(1, e.code);
            // Angles in minutes of arc, as every other D and I here: to
            // 1e-4 minutes (finer than the 1e-5 degrees ImagCDF's standards
            // ask for), so that hundredths of a minute come back exactly.
            ch->unit = angle ? "arcmin" : e.unit;
            ch->scale = angle ? 0.0001 : 0.001;   // or whole picotesla
            r.channels.push_back(ch->name);
            std::int64_t missing = 0;
            for (std::int64_t at = 0; at < n; at += 65536) {
                const std::int64_t m = std::min<std::int64_t>(65536, n - at);
                b.resize(static_cast<std::size_t>(8 * m));
                v.resize(static_cast<std::size_t>(m));
                if (!in.values(static_cast<std::size_t>(e.var), at, m, b.data(), r.why)) return conversion_end::malformed;
                for (std::int64_t i = 0; i < m; ++i) {
                    const std::uint64_t u = cdf::le64(&b[static_cast<std::size_t>(8 * i)]);
                    double x;
                    std::memcpy(&x, &u, 8);
                    if (x == e.fill || !(x >= e.lo && x <= e.hi) || x == -1.0e30)
                        x = std::numeric_limits<double>::quiet_NaN();
                    else if (angle) x *= 60;
                    v[static_cast<std::size_t>(i)] = x;
                    missing += std::isnan(x);
                }
                if (ch->unstorable(m, v.data()) > 0)
                    return r.why = input.path + ": " + f.variables[static_cast<std::size_t>(e.var)].name +
                                   " holds values beyond what the channel stores",
                           conversion_end::malformed;
                if (w.write(ch->channel, static_cast<int>(m), v.data()) > 0) {
                    r.why = std::strerror(errno ? errno : EIO);
                    return conversion_end::write_failed;
                }
            }
            r.missing.push_back(missing);
        }
        return conversion_end::converted;
    });
}

// ---- the row of the format table ----

namespace {

// The export options that set a global attribute.
template <const char* attribute>
std::string set_attribute(export_settings& s, const std::string& value) {
    s.attributes[attribute] = value;
    return {};
}
constexpr char publication_level[] = "PublicationLevel", standard_level[] = "StandardLevel",
               standard_name[] = "StandardName", institution[] = "Institution", terms_of_use[] = "TermsOfUse",
               unique_identifier[] = "UniqueIdentifier", partial_standard[] = "PartialStandDesc", source_attr[] = "Source";

std::string set_name_version(export_settings& s, const std::string& value) {
    if (value != "1.2" && value != "1.3") return "--name-version: 1.2 or 1.3, not '" + value + "'";
    s.name_version = value;
    return {};
}

}   // namespace

const format& row() {
    static const format f = [] {
        format r{"imagcdf",
                 "ImagCDF 1.2 (INTERMAGNET's CDF), a file per UTC day, month or year",
                 detect,
                 [](const std::string& file_name) { return dataset_path("", file_name); },
                 convert,
                 is_current,
                 export_samples,
                 nullptr,
                 "an ImagCDF file",
                 "ImagCDF files (known by their CDF magic and FormatDescription) give\n"
                 "OUTDIR/NAME: a u4 channel per GeomagneticField variable, named by its\n"
                 "element, in nT (D and I in minutes of arc); FILLVAL and values outside\n"
                 "VALIDMIN..VALIDMAX missing; the global attributes kept as notes, so that\n"
                 "an export writes them again.",
                 "a file per UTC day (or month, or year) in the\n"
                 "directory PATH, named as INTERMAGNET names them\n"
                 "(bou_20200101_000000_1.cdf); D and I in degrees\n"
                 "of arc; the IAGA-2002 record options set its\n"
                 "IagaCode, ObservatoryName, coordinates, Institution\n"
                 "and DataIntervalType.",
                 {}};
        for (const export_option& o : iaga2002::record_options())
            if (std::string(o.name) != "reported" && std::string(o.name) != "digital-sampling" &&
                std::string(o.name) != "data-type")
                r.options.push_back(o);
        // clang-format off
        const export_option own[] = {
            {"period", "day|month|year", "a file per UTC day (default), month or year", iaga2002::set_period},
            {"name-version", "1.2|1.3", "file names of ImagCDF 1.2 (default) or 1.3\n(bou_20200101_pt1s_1.cdf)",
             set_name_version},
            {"publication-level", "1|2|3|4", "PublicationLevel (default: what an import kept, else 1)",
             set_attribute<publication_level>},
            {"standard-level", "None|Partial|Full", "StandardLevel", set_attribute<standard_level>},
            {"standard-name", "TEXT", "StandardName", set_attribute<standard_name>},
            {"partial-standard", "CODES", "PartialStandDesc", set_attribute<partial_standard>},
            {"institution", "TEXT", "Institution", set_attribute<institution>},
            {"data-source", "institute|INTERMAGNET|WDC", "Source", set_attribute<source_attr>},
            {"terms-of-use", "TEXT", "TermsOfUse", set_attribute<terms_of_use>},
            {"unique-identifier", "TEXT", "UniqueIdentifier", set_attribute<unique_identifier>},
        };
        // clang-format on
        r.options.insert(r.options.end(), std::begin(own), std::end(own));
        return r;
    }();
    return f;
}

}   // namespace formats::imagcdf
