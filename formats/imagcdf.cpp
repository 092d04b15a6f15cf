/*
 * Converts between the program's datasets and INTERMAGNET's ImagCDF files, in both directions.
 * Export maps each channel to a one-letter element, cuts the window into days, months or years,
 * and writes one file for each, with the stamps' variables before the elements'. Import finds the
 * element variables, insists that their stamps form one regular grid, and stores each element as a
 * channel. The two directions meet in the dataset's comment: import keeps the global attributes
 * there as prefixed lines, and export reads them back for the attributes that no option sets. The
 * last function ties the functions and options together as one row of the format table.
 */
#include "formats/imagcdf.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string_view>

#include "cdf/cdf.h"
#include "converter/text.h"
#include "dataset/lines.h"
#include "dataset/stage.h"
#include "products/filter.h"
#include "products/output.h"

namespace formats::imagcdf {

namespace {

// Stands for a missing sample and for an unknown coordinate on export, and for FILLVAL on import
// when a variable has none. It lies outside each range in the elements table (79999 is the largest
// bound), so it can't be mistaken for a valid value.
constexpr double fill = 99999.0;
// notes_of writes this prefix and read_notes looks for it. Datasets already imported carry it in
// their comments, so changing it would cut them off from their kept attributes.
const std::string note_prefix = "imagcdf.";

// One row per element: its code, unit and valid range.
struct element_row {
    // The code is also the last letter of the variable's name, GeomagneticField plus code, and its
    // letter in ElementsRecorded.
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
    // The pointer returned leads into a table that lives as long as the program, so a column may
    // keep it. A null result means that no element has this letter, as for the '\0' that
    // element_of gives for an empty name.
    for (const element_row& e : elements)
        if (e.code == c) return &e;
    return nullptr;
}
// Decides which stamps' variable an element depends on. F is not among these: it shares the vector
// elements' stamps.
bool scalar(char c) { return c == 'S' || c == 'G'; }

// An element is one letter: a longer channel name stands for its last letter.
char element_of(const std::string& name) { return name.empty() ? '\0' : DT::upper(name.back()); }

std::string lower(std::string s) {
    for (char& c : s) c = DT::lower(c);
    return s;
}

// Compares without regard to case, so "Minutes of Arc" matches. Only an angle channel in one of
// these units is rescaled on export; one in another unit goes out with its values as they are.
bool in_minutes_of_arc(const std::string& unit) {
    const std::string u = lower(unit);
    return u == "arcmin" || u == "minutes of arc" || u == "min";
}

cdf::entry text_entry(const std::string& text, int num = 0) {
    cdf::entry e;
    // For a variable's attribute, num is the number of the variable the entry belongs to; global
    // attributes leave it at 0.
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

// The global attributes that say a fact (formats/format.h).
struct fact_attribute {
    const char* fact;
    const char* attribute;
};
// Serves the way from kept notes to facts. The export pairs the same facts and attributes by hand
// in global_attributes and export_samples, so a new pair has to be added in both places.
constexpr fact_attribute fact_attributes[] = {
    {fact::station_code, "IagaCode"},
    {fact::station_name, "ObservatoryName"},
    {fact::latitude, "Latitude"},
    {fact::longitude, "Longitude"},
    {fact::elevation, "Elevation"},
    {fact::institution, "Institution"},
    {fact::sensor_orientation, "VectorSensOrient"},
    {fact::interval_type, "DataIntervalType"},
};

// The notes of an ImagCDF import in a dataset's comment, by attribute.
std::map<std::string, std::string> read_notes(const std::string& comment) {
    // "imagcdf.StandardLevel: Full" gives the key "StandardLevel" and the value "Full". The first
    // ": " ends the key, so a value may itself contain one. A later line for the same attribute
    // replaces an earlier one, and a line without ": " is passed over.
    std::map<std::string, std::string> notes;
    for_each_line(comment, [&](std::string_view line) {
        if (line.substr(0, note_prefix.size()) != note_prefix) return true;
        if (const std::size_t colon = line.find(": "); colon != std::string_view::npos)
            notes[std::string(line.substr(note_prefix.size(), colon - note_prefix.size()))] =
                std::string(line.substr(colon + 2));
        return true;
    });
    return notes;
}

void kept_facts(const std::string& comment, fact_map& facts) {
    // Gives the notes of this format under the names of the facts, so that they can be used
    // without knowing ImagCDF's attribute names. An empty note is left out rather than told as an
    // empty fact.
    const std::map<std::string, std::string> notes = read_notes(comment);
    for (const fact_attribute& f : fact_attributes)
        if (const auto n = notes.find(f.attribute); n != notes.end() && !n->second.empty()) facts.emplace(f.fact, n->second);
}

// "YYYYMMDD_HHMMSS" cut to the fineness of the sampling.
std::string date_time(const DT::date& t, std::int64_t sampling) {
    const std::string iso = t.iso(0);   // YYYY-MM-DDThh:mm:ssZ
    std::string s = iso.substr(0, 4) + iso.substr(5, 2) + iso.substr(8, 2);
    // Each finer part is added only when the sampling is shorter than the unit before it. For
    // midnight on 1 January 2020, daily samples give "20200101", hourly "20200101_00", minute
    // samples "20200101_0000" and second samples "20200101_000000".
    if (sampling < DT::us_per_day) s += "_" + iso.substr(11, 2);
    if (sampling < DT::us_per_hour) s += iso.substr(14, 2);
    if (sampling < DT::us_per_minute) s += iso.substr(17, 2);
    return s;
}

std::string cadence(std::int64_t sampling) {
    // Takes the largest unit that divides the sampling exactly: 60 s gives "pt1m", but 90 s gives
    // "pt90s" and 90 minutes "pt90m". The last line loses nothing, because export_samples has
    // already refused samplings that aren't whole seconds.
    if (sampling % DT::us_per_day == 0) return "p" + std::to_string(sampling / DT::us_per_day) + "d";
    if (sampling % DT::us_per_hour == 0) return "pt" + std::to_string(sampling / DT::us_per_hour) + "h";
    if (sampling % DT::us_per_minute == 0) return "pt" + std::to_string(sampling / DT::us_per_minute) + "m";
    return "pt" + std::to_string(sampling / 1000000) + "s";
}

}   // namespace

// ---- export ----

namespace {

// A channel written: where the series holds it, its element and what turns
// its values into the element's unit.
struct column {
    std::size_t pos;
    const element_row* e;
    double factor;
};

// The element of each chosen channel, and the letters of all; false and why
// when a channel names none or two name one.
bool plan_columns(const series_channels& src, std::vector<column>& cols, std::string& recorded, std::string& why) {
    const std::string& file = src.data.head().file;
    for (std::size_t k = 0; k < src.chans.size(); ++k) {
        // The lists chans and positions run in parallel, so index k gives both a channel's
        // description and its place in the series.
        const chan& c = *src.chans[k];
        const element_row* e = element_named(element_of(c.name));
        // The comma operator sets why and then yields false, so a single return both reports and
        // fails. Other functions here use the same form.
        if (!e) return why = file + ": the channel '" + c.name + "' names no ImagCDF element (X Y Z H D E V I F S G)", false;
        // The letters taken so far double as the set of elements in use, so channels named "BOUH"
        // and "H" collide: both stand for H.
        if (recorded.find(e->code) != std::string::npos)
            return why = file + ": two channels give the element " + std::string(1, e->code) + ": choose with --channels",
                   false;
        // Letters and columns grow together, so the order of ElementsRecorded is the order of the
        // element variables in the file.
        recorded += e->code;
        const bool angle = e->code == 'D' || e->code == 'I';
        cols.push_back({src.positions[k], e, angle && in_minutes_of_arc(c.unit) ? 1.0 / 60 : 1.0});
    }
    return true;
}

// Where a global attribute's value comes from: the options (its own, then
// the fact it says), then what an import kept (this format's notes, then
// the facts of any), then the fallback.
struct attribute_values {
    // Held by reference, so the settings must outlive this object; the notes and facts are its
    // own.
    const export_settings& set;
    std::map<std::string, std::string> notes;
    fact_map kept;
    std::string operator()(const std::string& attribute, const char* fact, const std::string& fallback) const {
        // The first source that has an entry wins, even when its value is empty. An option given
        // as empty text therefore hides a kept note, and a text attribute is then left out of the
        // file. A null fact skips both lookups by fact, for attributes that no fact describes.
        if (auto o = set.attributes.find(attribute); o != set.attributes.end()) return o->second;
        if (fact)
            if (auto o = set.facts.find(fact); o != set.facts.end()) return o->second;
        if (auto n = notes.find(attribute); n != notes.end()) return n->second;
        if (fact)
            if (auto k = kept.find(fact); k != kept.end()) return k->second;
        return fallback;
    }
};

double number_or(const std::string& text, double otherwise) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // The whole text must be one finite number: "40.1" is taken, while "40.1N", "inf" and empty
    // text give the other value.
    return !text.empty() && *end == '\0' && std::isfinite(v) ? v : otherwise;
}

// The publication date an import kept, unless an option sets one; else now
// (SOURCE_DATE_EPOCH, seconds since 1970, when set: the convention of
// reproducible outputs).
std::int64_t publication_date(const attribute_values& from) {
    // The note holds the TT2000 count as decimal digits, just as notes_of wrote it, so it goes
    // back into the file without conversion.
    if (auto n = from.notes.find("PublicationDate");
        n != from.notes.end() && from.set.attributes.count("PublicationDate") == 0)
        return std::strtoll(n->second.c_str(), nullptr, 10);
    std::int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (const char* fixed = std::getenv("SOURCE_DATE_EPOCH"); fixed && *fixed) {
        char* end = nullptr;
        const long long s = std::strtoll(fixed, &end, 10);
        // A value with trailing characters, a negative one or one of 1e11 and more is ignored and
        // the clock's time stays. The upper bound also keeps the product with 1000000 below 1e17,
        // well within 64 bits.
        if (!*end && s >= 0 && s < 100000000000LL) seconds = s;
    }
    DT::date now;
    now.micros = DT::unix_epoch + seconds * 1000000;
    return cdf::tt2000_of(now);
}

std::vector<cdf::attribute> global_attributes(const iwqf& d, const attribute_values& from, const std::string& code,
                                              const std::string& recorded, const std::string& level, bool v13) {
    std::vector<cdf::attribute> globals;
    // An empty value writes no attribute at all, which is how optional attributes with an empty
    // fallback stay out of the file.
    const auto text = [&](const char* name, const std::string& value) {
        if (!value.empty()) globals.push_back({name, true, {text_entry(value)}});
    };
    // Unlike text, this writes its attribute in each case: a coordinate that is empty or no number
    // becomes the fill value. On import, notes_of recognises that value and does not take it for a
    // place.
    const auto number = [&](const char* name, const char* said, const std::string& fallback) {
        globals.push_back({name, true, {double_entry(number_or(from(name, said, fallback), fill))}});
    };
    // These attributes are set outright or from values already settled by the caller, without
    // looking for options or notes here. That is why notes_of keeps no notes of the format, its
    // version, the title or the elements.
    text("FormatDescription", "INTERMAGNET CDF Format");
    text("FormatVersion", v13 ? "1.3" : "1.2");
    text("Title", "Geomagnetic time series data");
    text("IagaCode", code);
    text("ElementsRecorded", recorded);
    text("PublicationLevel", level);
    {
        cdf::entry e;
        e.type = cdf::tt2000;
        e.times = {publication_date(from)};
        globals.push_back({"PublicationDate", true, {e}});
    }
    text("ObservatoryName", from("ObservatoryName", fact::station_name, code));
    number("Latitude", fact::latitude, d.latitude);
    number("Longitude", fact::longitude, d.longitude);
    number("Elevation", fact::elevation, d.height);
    text("Institution", from("Institution", fact::institution, "unknown"));
    text("VectorSensOrient", from("VectorSensOrient", fact::sensor_orientation, ""));
    text("StandardLevel", from("StandardLevel", nullptr, "None"));
    text("StandardName", from("StandardName", nullptr, ""));
    text("StandardVersion", from("StandardVersion", nullptr, ""));
    text("PartialStandDesc", from("PartialStandDesc", nullptr, ""));
    text("Source", from("Source", nullptr, "institute"));
    text("TermsOfUse", from("TermsOfUse", nullptr, ""));
    text("UniqueIdentifier", from("UniqueIdentifier", nullptr, ""));
    // Beyond ImagCDF's own (extra attributes are allowed and kept): how the
    // samples were made, as IAGA-2002's Data Interval Type says it.
    text("DataIntervalType", from("DataIntervalType", fact::interval_type, products::interval_type_of(d.comment)));
    // And, beside the level, the words of the product's data type.
    text("DataType", from("DataType", nullptr, products::data_type_of(d.comment)));
    return globals;
}

// The attributes of each element's variable, numbered from first_element.
std::vector<cdf::attribute> variable_attributes(const std::vector<column>& cols, std::size_t first_element) {
    // The order of this list is the contract for the indices 0 to 7 below; a new attribute belongs
    // at the end, or the indices must move with it.
    std::vector<cdf::attribute> per_variable = {
        {"FIELDNAM", false, {}}, {"UNITS", false, {}},    {"FILLVAL", false, {}},      {"VALIDMIN", false, {}},
        {"VALIDMAX", false, {}}, {"DEPEND_0", false, {}}, {"DISPLAY_TYPE", false, {}}, {"LABLAXIS", false, {}}};
    for (std::size_t k = 0; k < cols.size(); ++k) {
        const element_row& e = *cols[k].e;
        // Must equal the variable's place in the file's list, where the elements follow the
        // stamps' variables in the order of cols. With one stamps' variable the first element is
        // number 1, with two it is number 2.
        const int num = static_cast<int>(first_element + k);
        per_variable[0].entries.push_back(text_entry(std::string("Geomagnetic Field Element ") + e.code, num));
        per_variable[1].entries.push_back(text_entry(e.unit, num));
        per_variable[2].entries.push_back(double_entry(fill, num));
        per_variable[3].entries.push_back(double_entry(e.lo, num));
        per_variable[4].entries.push_back(double_entry(e.hi, num));
        // The names must match those export_samples gives the stamps' variables, since
        // find_elements looks the stamps up by this text.
        per_variable[5].entries.push_back(
            text_entry(scalar(e.code) ? "GeomagneticScalarTimes" : "GeomagneticVectorTimes", num));
        per_variable[6].entries.push_back(text_entry("time_series", num));
        per_variable[7].entries.push_back(text_entry(std::string(1, e.code), num));
    }
    return per_variable;
}

// A file's name: 1.2 stamps it with its first sample, 1.3 with its period
// and names the cadence.
std::string file_name(const std::string& code, const std::string& level, const std::string& period, bool v13,
                      std::int64_t first, std::int64_t step) {
    DT::date t;
    t.micros = first;
    // For second samples from midnight on 1 January 2020 at level 1, a station BOU gives
    // "bou_20200101_000000_1.cdf".
    if (!v13) return lower(code) + "_" + date_time(t, step) + "_" + level + ".cdf";
    std::int64_t next;
    // Moves the stamp back to the start of the period, so a file whose data begin late still bears
    // the period's date. For minute samples in January 2020 the month's file is
    // "bou_202001_pt1m_1.cdf"; the end of the period is not used.
    period_of(first, period, t.micros, next);
    std::string stamp = date_time(t, DT::us_per_day);
    if (period == "month") stamp = stamp.substr(0, 6);
    if (period == "year") stamp = stamp.substr(0, 4);
    return lower(code) + "_" + stamp + "_" + cadence(step) + "_" + level + ".cdf";
}

// Writes the records f of the columns to path: the stamps' variables first
// (TT2000 of each day's midnight once, then microseconds on), then an
// element's each.
bool write_file(const std::string& path, const cdf::file& out, series_channels& src, const std::vector<column>& cols,
                std::size_t first_element, const span& f, std::string& why) {
    const iwqf& d = src.data.head();
    const std::int64_t step = d.sampling.micros;
    // The day and its midnight are kept between calls of the lambda below, so the conversion to
    // TT2000 runs when the day changes and not for each stamp. The -1 makes the first stamp
    // convert.
    std::int64_t day = -1, midnight_tt = 0;
    std::vector<double> v;
    // Supplies count 8-byte values of one variable, starting at record from of this file, and
    // leaves their making to the moment the writer asks. Adding f.first turns a record of the file
    // into a sample of the whole series.
    const auto values = [&](std::size_t var, std::int64_t from, std::int64_t count, unsigned char* bytes) {
        for (std::int64_t i = 0; i < count; ++i) {
            std::uint64_t u;
            if (var < first_element) {
                const std::int64_t t = d.date.micros + (f.first + from + i) * step;
                if (t / DT::us_per_day != day) {
                    day = t / DT::us_per_day;
                    DT::date midnight;
                    midnight.micros = day * DT::us_per_day;
                    midnight_tt = cdf::tt2000_of(midnight);
                }
                // TT2000 counts nanoseconds, hence the factor 1000: one minute past midnight adds
                // 60,000,000 microseconds, or 60,000,000,000 ns. Leap seconds fall at the end of a
                // UTC day, so counting on from each day's own midnight stays right across them.
                u = static_cast<std::uint64_t>(midnight_tt + (t - day * DT::us_per_day) * 1000);
            } else {
                const column& c = cols[var - first_element];
                // The first record of a call reads the whole run into v, and the others only take
                // from it.
                if (i == 0) {
                    v.resize(static_cast<std::size_t>(count));
                    if (!src.data.read(c.pos, f.first + from, static_cast<int>(count), v.data(), why)) return false;
                }
                // A missing sample is NaN and stays so through the factor; testing after the
                // product writes the fill value unscaled.
                const double x = v[static_cast<std::size_t>(i)] * c.factor;
                const double out_v = std::isnan(x) ? fill : x;
                std::memcpy(&u, &out_v, 8);
            }
            // Shifts put the lowest byte first whatever the machine's own byte order. Stamps and
            // doubles share this path, as both are 64-bit patterns by now.
            for (int b = 0; b < 8; ++b) bytes[8 * i + b] = static_cast<unsigned char>(u >> (8 * b));
        }
        return true;
    };
    staged_file file;
    if (!file.open(path)) return why = "cannot be written: " + std::string(std::strerror(errno)), false;
    if (!cdf::write(file.fd(), out, values, why)) return false;
    // The commit comes last, once all the values are written; a failure before it returns with the
    // file uncommitted.
    if (!file.commit()) return why = "cannot be written: " + std::string(std::strerror(errno)), false;
    return true;
}

}   // namespace

// Settles all that the files share (columns, code, level, attributes, variables) before it writes
// the first one; from file to file only the record counts, the samples and the name differ.
// Sampling, channels and period are checked before the directory is made, so a mistake in these
// leaves no directory behind.
export_result export_samples(series_channels& src, const span& s, const export_settings& set) {
    export_result result;
    const iwqf& d = src.data.head();
    const std::int64_t step = d.sampling.micros;
    if (step <= 0 || step % 1000000 != 0)
        return result.fail(d.file + ": ImagCDF stamps are whole seconds, and the sampling is " + d.sampling.get());
    std::vector<column> cols;
    std::string recorded, why;
    if (!plan_columns(src, cols, recorded, why)) return result.fail(why);
    const std::string period = set.period.empty() ? "day" : set.period;
    if (period != "day" && period != "month" && period != "year")
        return result.fail("--period is day, month or year, not '" + period + "'", 2);
    const bool v13 = set.name_version == "1.3";
    std::error_code ec;
    std::filesystem::create_directories(set.output, ec);
    if (ec) return result.fail(set.output + ": the directory cannot be made: " + ec.message());

    // The qualified name matters: plain kept_facts would find this format's own function, which
    // knows only ImagCDF's notes and fills a map passed to it.
    const attribute_values from{set, read_notes(d.comment), formats::kept_facts(d.comment)};
    std::string named;
    const std::string code = from("IagaCode", fact::station_code, station_code(d, 4, "--iaga-code", named));
    if (!named.empty()) result.notes.push_back(named);
    // Adjusted and definitive data say their level (ImagCDF: 1 raw, 2
    // adjusted or provisional, 3 quasi-definitive, 4 definitive).
    const std::string type = products::data_type_of(d.comment);
    // An option or a kept note outranks what the data suggest. Without either, the data type
    // decides, and flagged samples in the window raise data of no listed type from level 1 to 2.
    // The result goes into both the attribute and the file names.
    const std::string level = from("PublicationLevel", nullptr,
                                   type == "definitive"                          ? "4"
                                   : type == "quasi-definitive"                  ? "3"
                                   : type == "adjusted" || type == "provisional" ? "2"
                                   : any_flagged(src, s)                         ? "2"   // spikes removed
                                                                                 : "1");
    // Checked after the sources are merged, so a level kept from an import passes through the same
    // test as one given by option.
    if (level != "1" && level != "2" && level != "3" && level != "4")
        return result.fail("--publication-level is 1, 2, 3 or 4, not '" + level + "'", 2);
    cdf::file out;
    out.attributes = global_attributes(d, from, code, recorded, level, v13);
    // The second stamps' variable exists only if S or G is written, which is the condition under
    // which variable_attributes refers to it.
    const bool scalars = std::any_of(cols.begin(), cols.end(), [](const column& c) { return scalar(c.e->code); });
    std::vector<std::string> names{"GeomagneticVectorTimes"};
    if (scalars) names.push_back("GeomagneticScalarTimes");
    const std::size_t first_element = names.size();
    for (const column& c : cols) names.push_back(std::string("GeomagneticField") + c.e->code);
    for (cdf::attribute& a : variable_attributes(cols, first_element)) out.attributes.push_back(std::move(a));
    for (std::size_t k = 0; k < names.size(); ++k) {
        cdf::variable var;
        var.name = names[k];
        var.type = k < first_element ? cdf::tt2000 : cdf::float8;
        out.variables.push_back(var);
    }

    // A file for each period that holds samples within the window; on
    // set.threads threads, each over a series of its own, the files told in
    // order and the first failure in that order the export's.
    const std::vector<span> files = held_periods(src, s, period);
    const auto path_of = [&](const span& f) {
        return (set.output.empty() ? std::string(".") : set.output) + "/" +
               file_name(code, level, period, v13, d.date.micros + f.first * step, step);
    };
    // Tests each file before any is written, so an oversized period can't leave half an export.
    // The same limit lets write_file pass its counts on as int.
    for (const span& f : files)
        if (f.last - f.first + 1 > 2147483647)
            return result.fail(d.file + ": a file would hold more records than CDF counts");
    if (set.threads > 1 && files.size() > 1) {
        std::vector<std::string> whys(files.size());
        // Plain chars and not a vector of bool, which packs its elements into bits: threads
        // setting neighbouring entries would then write to the same byte.
        std::vector<char> done(files.size(), 0);
        std::vector<cdf::file> layouts(static_cast<std::size_t>(set.threads), out);   // a thread's own record counts
        std::string opened;
        const bool all = write_each(
            src, files.size(), set.threads,
            [&](series_channels& mine, int t, std::size_t k) {
                // The record counts sit in the layout and change with each file, so each thread
                // alters its own copy; the columns are shared and only read.
                cdf::file& layout = layouts[static_cast<std::size_t>(t)];
                for (cdf::variable& var : layout.variables) var.records = files[k].last - files[k].first + 1;
                return done[k] = write_file(path_of(files[k]), layout, mine, cols, first_element, files[k], whys[k]);
            },
            opened);
        // A failure to open a thread's series belongs to no single file and is told first; other
        // failures are found in the loop below through done.
        if (!all && !opened.empty()) return result.fail(d.file + ": " + opened);
        for (std::size_t k = 0; k < files.size(); ++k) {
            // Going through the files in their own order makes the reported failure independent of
            // which thread finished first, and leaves only the files before it in the written
            // list.
            if (!done[k]) return result.fail(path_of(files[k]) + ": " + whys[k]);
            result.written.push_back(path_of(files[k]));
        }
        return result;
    }
    for (const span& f : files) {
        // All variables of a file, stamps and elements alike, have one record for each sample of
        // the span, whose last index is included: samples 0 to 1439 make 1440.
        for (cdf::variable& var : out.variables) var.records = f.last - f.first + 1;
        const std::string path = path_of(f);
        if (!write_file(path, out, src, cols, first_element, f, why)) return result.fail(path + ": " + why);
        result.written.push_back(path);
    }
    if (files.empty()) result.notes.push_back(d.file + ": the window holds no sample: no file written");
    return result;
}

// ---- import ----

bool detect(const input_file& input) {
    // These bytes mark a CDF file of any content. Whether it is ImagCDF is settled in convert, by
    // its FormatDescription. The casts are needed because a plain char may be signed, and 0xCD
    // would then never compare equal.
    return input.head.size() >= 8 && static_cast<unsigned char>(input.head[0]) == 0xCD &&
           static_cast<unsigned char>(input.head[1]) == 0xF3 && input.head[2] == 0 && input.head[3] == 1;
}

std::string dataset_path(const std::string& out_dir, const std::string& name) {
    const std::size_t dot = name.rfind('.');
    // Drops the last extension only, so "bou_20200101_000000_1.cdf" loses ".cdf"; a name whose
    // only dot comes first, such as ".cdf", stays whole. The directory is put in front as it is,
    // so it must bring its own separator.
    return out_dir + (dot == std::string::npos || dot == 0 ? name : name.substr(0, dot));
}

// Answers false whatever the dataset holds, so an earlier import is never reported as up to date.
bool is_current(input_file&, const iwqf&, const convert_options&) { return false; }

namespace {

// An element's variable as a file gives it.
struct element {
    // The variable's number in the file, by which its attribute entries are found and its values
    // read.
    int var;
    char code;
    double fill, lo, hi;
    std::string unit;
};

// A variable's attribute entry of a kind, or the fallback.
std::string variable_text(const cdf::file& f, const char* attribute, int num) {
    if (const cdf::attribute* a = f.find(attribute))
        for (const cdf::entry& e : a->entries)
            if (e.num == num) return e.text;
    return "";
}
double variable_double(const cdf::file& f, const char* attribute, int num, double otherwise) {
    // An entry that holds no doubles counts as absent, so the fallback also serves for a limit
    // given in some other form.
    if (const cdf::attribute* a = f.find(attribute))
        for (const cdf::entry& e : a->entries)
            if (e.num == num && !e.doubles.empty()) return e.doubles[0];
    return otherwise;
}

// The GeomagneticField variables, all on one variable of stamps (times);
// false and why when a file's variables disagree.
bool find_elements(const cdf::file& f, const std::string& path, std::vector<element>& els, int& times, std::string& why) {
    times = -1;
    for (std::size_t k = 0; k < f.variables.size(); ++k) {
        const std::string& n = f.variables[k].name;
        // The prefix has 16 characters, so a length of 17 leaves exactly one for the element's
        // letter, which n.back() takes below.
        if (n.rfind("GeomagneticField", 0) != 0 || n.size() != 17) continue;
        const int num = static_cast<int>(k);
        const int depends = f.variable_number(variable_text(f, "DEPEND_0", num));
        if (depends < 0 || f.variables[static_cast<std::size_t>(depends)].type != cdf::tt2000)
            return why = path + ": " + n + " has no DEPEND_0 of TT2000 stamps", false;
        const std::int64_t stamps = f.variables[static_cast<std::size_t>(depends)].records;
        // Record counts are compared and not variable numbers, because an export gives S and G a
        // stamps' variable of their own beside the vector elements'. The first element's stamps
        // are the ones that times keeps.
        if (times >= 0 && stamps != f.variables[static_cast<std::size_t>(times)].records)
            return why = path + ": " + n +
                         "'s stamps are not the other elements' (elements at different samplings are not read into one "
                         "dataset)",
                   false;
        if (times < 0) times = depends;
        // Together with the test above, this gives each element as many records as the stamps in
        // times, which write_element relies on when it reads n values of each.
        if (f.variables[k].records != stamps)
            return why = path + ": " + n + " has " + std::to_string(f.variables[k].records) + " records and its stamps " +
                         std::to_string(stamps),
                   false;
        // Without VALIDMIN or VALIDMAX the bounds are so wide that they rule out no ordinary
        // value; FILLVAL falls back to this format's own fill.
        els.push_back({num, n.back(), variable_double(f, "FILLVAL", num, fill), variable_double(f, "VALIDMIN", num, -1e300),
                       variable_double(f, "VALIDMAX", num, 1e300), variable_text(f, "UNITS", num)});
    }
    if (els.empty()) return why = path + ": no GeomagneticField variable", false;
    // The elements the file says it holds must be the variables found: a
    // damaged count of variables would drop one without a word.
    if (const cdf::attribute* a = f.find("ElementsRecorded"); a && !a->entries.empty() && !a->entries[0].text.empty()) {
        // Both lists are sorted first, since the order of the letters may differ from that of the
        // variables: "HDZF" agrees with variables in the order F, D, H, Z. A file without the
        // attribute, or with an empty one, skips the check.
        std::string said = a->entries[0].text, found;
        for (const element& e : els) found += e.code;
        std::string a_sorted = said, b_sorted = found;
        std::sort(a_sorted.begin(), a_sorted.end());
        std::sort(b_sorted.begin(), b_sorted.end());
        if (a_sorted != b_sorted)
            return why = path + ": its ElementsRecorded is " + said +
                         ", and the elements of its GeomagneticField variables are " + found,
                   false;
    }
    return true;
}

// The first stamp and the step of n stamps on one regular grid in UTC;
// false and why for a stamp off it.
bool read_grid(cdf::reader& in, const std::string& path, int times, std::int64_t n, DT::date& t0, std::int64_t& step,
               std::string& why) {
    // Reads a single stamp, and fails on one that is no UTC time or falls in a leap second. Needs
    // record k to exist, so the caller must have ruled out an empty file.
    const auto stamp = [&](std::int64_t k, DT::date& t) {
        unsigned char b[8];
        std::string unused;
        bool leap;
        return in.values(static_cast<std::size_t>(times), k, 1, b, unused) &&
               cdf::utc_of(static_cast<std::int64_t>(cdf::le64(b)), t, leap) && !leap;
    };
    DT::date t1;
    if (!stamp(0, t0) || (n > 1 && !stamp(1, t1))) return why = path + ": its first stamps are no UTC times", false;
    // A single stamp tells no step, so one second is assumed.
    step = n > 1 ? t1.micros - t0.micros : 1000000;
    if (step <= 0) return why = path + ": its stamps do not increase", false;
    // One buffer of at most 65536 stamps serves the whole walk, so a long file doesn't have to fit
    // in memory; the last run may fill only part of it.
    std::vector<unsigned char> b(static_cast<std::size_t>(8 * std::min<std::int64_t>(n, 65536)));
    for (std::int64_t at = 0; at < n; at += 65536) {
        const std::int64_t m = std::min<std::int64_t>(65536, n - at);
        if (!in.values(static_cast<std::size_t>(times), at, m, b.data(), why)) return false;
        for (std::int64_t i = 0; i < m; ++i) {
            DT::date t;
            bool leap;
            // A dataset keeps a start, a step and a length but no stamps, so a gap or jitter would
            // silently shift samples. The match must be exact: with a step of 60 s, record 3 has
            // to lie 180,000,000 microseconds after the first.
            if (!cdf::utc_of(static_cast<std::int64_t>(cdf::le64(&b[static_cast<std::size_t>(8 * i)])), t, leap) || leap ||
                t.micros != t0.micros + (at + i) * step)
                return why = path + ": the stamp of record " + std::to_string(at + i) + " is off the grid of " +
                             std::to_string(step / 1000000) + " s from the first",
                       false;
        }
    }
    return true;
}

// What the file says beyond its values: the site and place (unless the
// options give them), and its global attributes as notes for an export to
// give back.
std::string notes_of(const cdf::file& f, convert_options& place) {
    std::string comment;
    for (const cdf::attribute& a : f.attributes) {
        if (!a.global || a.entries.empty()) continue;
        // Only the first entry of an attribute is kept, as text if it has any, else as a number,
        // else as a time count in digits.
        const cdf::entry& e = a.entries[0];
        std::string value;
        if (!e.text.empty()) value = e.text;
        else if (!e.doubles.empty()) value = value_text(e.doubles[0]);
        else if (!e.times.empty()) value = std::to_string(e.times[0]);
        // The fill value is what an export writes for an unknown coordinate, so it must not come
        // back as a real one.
        const bool given = e.doubles.size() == 1 && e.doubles[0] != fill;
        // Each of these fills only a field the options left empty, so an option outranks the file.
        if (a.name == "IagaCode" && place.site.empty()) place.site = value;
        if (a.name == "Latitude" && place.latitude.empty() && given) place.latitude = value;
        if (a.name == "Longitude" && place.longitude.empty() && given) place.longitude = value;
        if (a.name == "Elevation" && place.height.empty() && given) place.height = value;
        if (a.name == "FormatDescription" || a.name == "FormatVersion" || a.name == "Title" || a.name == "ElementsRecorded")
            continue;
        // read_notes works line by line, so the rest of a value with line breaks would be lost or
        // read as a note of its own.
        if (value.find('\n') != std::string::npos) continue;   // a note is one line
        comment += note_prefix + a.name + ": " + value + "\n";
    }
    return comment;
}

// Writes an element's n values to a new channel of w, as the dataset keeps
// them: fill and out of range missing, angles in minutes of arc to 1e-4
// (finer than the 1e-5 degrees ImagCDF's standards ask for, so that
// hundredths of a minute come back exactly), fields to whole picotesla.
conversion_end write_element(cdf::reader& in, const std::string& path, const element& e, int number, std::int64_t n, wqf& w,
                             convert_result& r) {
    const bool angle = e.code == 'D' || e.code == 'I';
    chan* ch = w.add(number, code_u4, 0);
    ch->name = std::string(1, e.code);
    ch->unit = angle ? "arcmin" : e.unit;
    // One circle of 360 degrees is 21600 minutes of arc, or 216,000,000 steps of 0.0001; a field
    // of 79999 nT takes 79,999,000 steps of 0.001.
    ch->scale = angle ? 0.0001 : 0.001;
    r.channels.push_back(ch->name);
    std::vector<double> v;
    std::vector<unsigned char> b;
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
            // The negated range test also catches NaN, for which both comparisons are false. The
            // separate test of -1.0e30 matters when a file gives no VALIDMIN, since the fallback
            // bound would let it through. All tests come before the factor 60, because the limits
            // are in the file's own unit: a valid 0.25 degrees becomes 15 minutes of arc.
            if (x == e.fill || !(x >= e.lo && x <= e.hi) || x == -1.0e30) x = std::numeric_limits<double>::quiet_NaN();
            else if (angle) x *= 60;
            v[static_cast<std::size_t>(i)] = x;
            missing += std::isnan(x);
        }
        // Tested before the write, so that a value the channel can't hold ends the import rather
        // than being stored altered.
        if (ch->unstorable(m, v.data()) > 0)
            return r.why = path + ": " + in.contents().variables[static_cast<std::size_t>(e.var)].name +
                           " holds values beyond what the channel stores",
                   conversion_end::malformed;
        if (w.write(ch->channel, static_cast<int>(m), v.data()) > 0) {
            // The error number may be zero after a short write; EIO then stands in, so that the
            // message doesn't read as success.
            r.why = std::strerror(errno ? errno : EIO);
            return conversion_end::write_failed;
        }
    }
    // One count for each element, in the order in which r.channels got its names.
    r.missing.push_back(missing);
    return conversion_end::converted;
}

}   // namespace

// Runs every check on the file's structure and stamps before write_dataset is called; only reading
// or storing an element's values can fail after that.
conversion_end convert(input_file& input, const std::string& base, const convert_options& opt, convert_result& r) {
    r.dataset = base;
    cdf::reader in;
    if (!in.open(input.path, r.why)) return conversion_end::malformed;
    const cdf::file& f = in.contents();
    const cdf::attribute* format = f.find("FormatDescription");
    // Compares in lower case and anywhere in the text, so "INTERMAGNET CDF Format" passes in any
    // mix of cases.
    if (!format || format->entries.empty() || lower(format->entries[0].text).find("intermagnet cdf") == std::string::npos)
        return r.why = input.path + ": a CDF file, but not ImagCDF (no FormatDescription \"INTERMAGNET CDF Format\")",
               conversion_end::malformed;
    std::vector<element> els;
    int times;
    if (!find_elements(f, input.path, els, times, r.why)) return conversion_end::malformed;
    const std::int64_t n = f.variables[static_cast<std::size_t>(times)].records;
    // Must come before read_grid, which reads the first stamp without asking whether there is one.
    if (n <= 0) return r.why = input.path + ": no records", conversion_end::malformed;
    DT::date t0;
    std::int64_t step;
    if (!read_grid(in, input.path, times, n, t0, step, r.why)) return conversion_end::malformed;
    // The bound has to hold before the dataset's length takes n as an int.
    if (n > max_index) return r.why = input.path + ": more records than a dataset holds", conversion_end::malformed;
    r.start = t0;
    r.sampling.micros = step;
    r.samples = n;
    // A copy, because notes_of fills in the site and coordinates that the options leave open. It
    // must run before the writer below, which takes these fields from place.
    convert_options place = opt;
    const std::string comment = notes_of(f, place);
    return write_dataset(base, opt, r, [&](wqf& w) {
        w.date = t0;
        w.sampling.micros = step;
        w.length = static_cast<int>(n);
        w.site = place.site;
        w.latitude = place.latitude;
        w.longitude = place.longitude;
        w.height = place.height;
        w.comment = comment;
        // Channels are numbered from 1 in the order of the file's variables, and the first failure
        // ends the import with its own result.
        for (std::size_t c = 0; c < els.size(); ++c)
            if (const conversion_end e = write_element(in, input.path, els[c], static_cast<int>(c) + 1, n, w, r);
                e != conversion_end::converted)
                return e;
        return conversion_end::converted;
    });
}

// ---- the row of the format table ----

namespace {

// The export options that set a global attribute.
template <const char* attribute>
std::string set_attribute(export_settings& s, const std::string& value) {
    // Only stores the value, a repeated option replacing the earlier one; the empty string
    // returned means no complaint. What needs checking is checked later, as the publication level
    // is in export_samples.
    s.attributes[attribute] = value;
    return {};
}
// Named arrays, because a string literal can't be a template argument. Each one makes a separate
// set_attribute, which fits the option table as a plain function.
constexpr char publication_level[] = "PublicationLevel", standard_level[] = "StandardLevel",
               standard_name[] = "StandardName", institution[] = "Institution", terms_of_use[] = "TermsOfUse",
               unique_identifier[] = "UniqueIdentifier", partial_standard[] = "PartialStandDesc", source_attr[] = "Source";

std::string set_name_version(export_settings& s, const std::string& value) {
    // Refused here, so export_samples need only ask whether the version is 1.3 and may treat any
    // other value as 1.2.
    if (value != "1.2" && value != "1.3") return "--name-version: 1.2 or 1.3, not '" + value + "'";
    s.name_version = value;
    return {};
}

}   // namespace

const format& row() {
    // Built at the first call and shared by all later ones; the language makes this initialisation
    // happen once even when several threads call together.
    static const format f = [] {
        format r{.name = "imagcdf",
                 .label = "ImagCDF",
                 .summary = "ImagCDF 1.2 (INTERMAGNET's CDF), a file per UTC day, month or year",
                 .detect = detect,
                 .dataset_name = [](const std::string& file_name) { return dataset_path("", file_name); },
                 .import = convert,
                 .is_current = is_current,
                 .export_samples = export_samples,
                 .known_by = "an ImagCDF file",
                 .reads =
                     "ImagCDF files (known by their CDF magic and FormatDescription) give\n"
                     "OUTDIR/NAME: a u4 channel per GeomagneticField variable, named by its\n"
                     "element, in nT (D and I in minutes of arc); FILLVAL and values outside\n"
                     "VALIDMIN..VALIDMAX missing; the global attributes kept as notes, so that\n"
                     "an export writes them again.",
                 .writes =
                     "a file per UTC day (or month, or year) in the\n"
                     "directory PATH, named as INTERMAGNET names them\n"
                     "(bou_20200101_000000_1.cdf); D and I in degrees\n"
                     "of arc; the station options set its IagaCode,\n"
                     "ObservatoryName, coordinates, Institution,\n"
                     "VectorSensOrient and DataIntervalType.",
                 .kept_facts = kept_facts};
        r.options = station_options();
        // clang-format off
        const export_option own[] = {
            {"period", "day|month|year", "a file per UTC day (default), month or year", set_period},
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
