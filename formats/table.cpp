// The table of formats (format.h): each module's row, in the order inputs
// are tried.
#include "formats/csv.h"
#include "formats/format.h"
#include "formats/iaga2002.h"
#include "formats/imagcdf.h"
#include "formats/miniseed.h"
#include "formats/text.h"

namespace formats {

// Holds one table of format rows and answers lookups by scanning it from front to back, so the
// first match wins. The table is built on the first call and stays constant until the program
// ends, which keeps the row and option pointers returned by the lookups valid. Options carry
// setter functions that write into the export settings and return an error text, empty on success.
const std::vector<format>& all_formats() {
    // The order matters to format_of: text accepts an input by its file name alone, so the rows
    // that look at the content must come before it. A miniSEED record named like a text input is
    // then still miniSEED.
    static const std::vector<format> table = {iaga2002::row(), miniseed::row(), imagcdf::row(), text::row(), csv::row()};
    return table;
}

bool takes_option(const format& f, const std::string& option) {
    for (const export_option& o : f.options)
        if (option == o.name) return true;
    return false;
}

// When several formats share an option name, the first row's entry is returned.
const export_option* export_option_named(const std::string& option) {
    for (const format& f : all_formats())
        for (const export_option& o : f.options)
            if (option == o.name) return &o;
    return nullptr;
}

const import_option* import_option_named(const std::string& option) {
    for (const format& f : all_formats())
        for (const import_option& o : f.import_options)
            if (option == o.name) return &o;
    return nullptr;
}

fact_map kept_facts(const std::string& comment) {
    fact_map facts;
    for (const format& f : all_formats())
        if (f.kept_facts) f.kept_facts(comment, facts);
    // Drops facts with an empty value, so a key found in the result has a text. erase returns the
    // next element, because the erased iterator can no longer be advanced.
    for (auto it = facts.begin(); it != facts.end();) it = it->second.empty() ? facts.erase(it) : std::next(it);
    return facts;
}

namespace {

// The parameter is the address of a fact's key, so each key gets its own plain function, which an
// option row can hold as its setter.
template <const char* const* name>
std::string set_fact(export_settings& s, const std::string& value) {
    s.facts[*name] = value;
    return {};
}

}   // namespace

const std::vector<export_option>& station_options() {
    // clang-format off
    static const std::vector<export_option> options = {
        {"source", "TEXT", "the institute the data come from", set_fact<&fact::institution>},
        {"station", "NAME", "the station's name", set_fact<&fact::station_name>},
        {"iaga-code", "CODE", "the station's IAGA code (default: the site, else the\n3 or 4 capitals that begin the dataset's name)",
         set_fact<&fact::station_code>},
        {"latitude", "DEG", "geodetic latitude (default: the header's)", set_fact<&fact::latitude>},
        {"longitude", "DEG", "geodetic longitude (default: the header's)", set_fact<&fact::longitude>},
        {"elevation", "M", "elevation (default: the header's height)", set_fact<&fact::elevation>},
        {"sensor-orientation", "TEXT", "the vector sensor's orientation (HDZF, XYZF, ...)",
         set_fact<&fact::sensor_orientation>},
        {"interval-type", "TEXT", "how the samples were made (\"Average 1-Second\",\n\"Filtered 1-Minute\", ...)",
         set_fact<&fact::interval_type>},
    };
    // clang-format on
    return options;
}

// On a refused value the settings stay as they were.
std::string set_period(export_settings& s, const std::string& value) {
    if (value != "day" && value != "month" && value != "year") return "--period: day, month or year, not '" + value + "'";
    s.period = value;
    return {};
}

std::string inputs_known() {
    std::vector<std::string> known;
    for (const format& f : all_formats())
        if (f.import && f.known_by) known.emplace_back(f.known_by);
    std::string text = "neither ";
    // Three phrases a, b and c give "neither a, b nor c". The test for k == 0 comes first, so a
    // single phrase gets no "nor".
    for (std::size_t k = 0; k < known.size(); ++k) text += (k == 0 ? "" : k + 1 == known.size() ? " nor " : ", ") + known[k];
    return text;
}

const format* format_named(const std::string& name) {
    for (const format& f : all_formats())
        if (name == f.name) return &f;
    return nullptr;
}

const format* format_of(const input_file& input) {
    for (const format& f : all_formats())
        if (f.detect && f.detect(input)) return &f;
    return nullptr;
}

}   // namespace formats
