// The table of formats (format.h): each module's row, in the order inputs
// are tried.
#include "formats/csv.h"
#include "formats/format.h"
#include "formats/iaga2002.h"
#include "formats/imagcdf.h"
#include "formats/miniseed.h"
#include "formats/text.h"

namespace formats {

const std::vector<format>& all_formats() {
    static const std::vector<format> table = {iaga2002::row(), miniseed::row(), imagcdf::row(), text::row(), csv::row()};
    return table;
}

bool takes_option(const format& f, const std::string& option) {
    for (const export_option& o : f.options)
        if (option == o.name) return true;
    return false;
}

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

std::string inputs_known() {
    std::vector<std::string> known;
    for (const format& f : all_formats())
        if (f.import && f.known_by) known.emplace_back(f.known_by);
    std::string text = "neither ";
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
