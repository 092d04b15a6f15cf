// The table of formats (format.h), and the row of corvane's text input.
#include <fstream>
#include <iterator>

#include "converter/text.h"
#include "formats/csv.h"
#include "formats/format.h"
#include "formats/iaga2002.h"
#include "formats/imagcdf.h"
#include "formats/miniseed.h"
#include "formats/text.h"

namespace formats {

namespace {

// corvane's text files are known by their name alone.
bool text_detect(const input_file& input) { return input_name(input.name) && names_a_window(input.name); }

std::string text_dataset_name(const std::string& file_name) { return dataset_path("", file_name); }

// The header on disk against the one the run would write, byte for byte.
bool text_is_current(input_file& input, const iwqf& d, const convert_options& options) {
    std::ifstream text(d.file + iwqf::ext, std::ios::binary);
    const std::string on_disk{std::istreambuf_iterator<char>(text), std::istreambuf_iterator<char>()};
    return on_disk == expected_header(input.path, input.name, d.file, options);
}

std::string iaga_dataset_name(const std::string& file_name) { return iaga2002::dataset_path("", file_name); }
std::string imagcdf_dataset_name(const std::string& file_name) { return imagcdf::dataset_path("", file_name); }

#ifdef CORVANE_HAVE_MSEED
std::string mseed_dataset_name(const std::string& file_name) { return miniseed::dataset_path("", file_name); }
#else
constexpr const char* mseed_missing = "libmseed (apt-get install libmseed-dev, then build again)";
#endif

}   // namespace

// The IAGA-2002 records set by options, and the ImagCDF attributes.
#define IAGA_RECORDS                                                                                                    \
    "source station iaga-code latitude longitude elevation reported sensor-orientation digital-sampling interval-type " \
    "data-type"
#define CDF_RECORDS "source station iaga-code latitude longitude elevation sensor-orientation interval-type"
#define CDF_ATTRIBUTES                                                                                            \
    "publication-level standard-level standard-name institution terms-of-use unique-identifier partial-standard " \
    "data-source"
#define MSEED_CODES "network station-code location channel-codes"

const std::vector<format>& all_formats() {
    static const std::vector<format> table = {
        {"iaga2002", "IAGA-2002 text, one file per UTC day", iaga2002::detect, iaga_dataset_name, iaga2002::convert,
         iaga2002::is_current, iaga2002::export_samples, nullptr, IAGA_RECORDS " line-ending keep-empty period"},
#ifdef CORVANE_HAVE_MSEED
        {"miniseed", "miniSEED, a trace per channel", miniseed::detect, mseed_dataset_name, miniseed::convert,
         miniseed::is_current, miniseed::export_samples, nullptr, MSEED_CODES},
#else
        {"miniseed", "miniSEED, a trace per channel", nullptr, nullptr, nullptr, nullptr, miniseed::export_samples,
         mseed_missing, MSEED_CODES},
#endif
        {"imagcdf", "ImagCDF 1.2 (INTERMAGNET's CDF), one file per UTC day, month or year", imagcdf::detect,
         imagcdf_dataset_name, imagcdf::convert, imagcdf::is_current, imagcdf::export_samples, nullptr,
         CDF_RECORDS " " CDF_ATTRIBUTES " period name-version"},
        {"text", "corvane's input: a header line, then Hx Hy Hz per second", text_detect, text_dataset_name, import_text,
         text_is_current, nullptr, nullptr, ""},
        {"csv", "CSV with ISO 8601 UTC times", nullptr, nullptr, nullptr, nullptr, csv::export_samples, nullptr, ""},
    };
    return table;
}

bool takes_option(const format& f, const std::string& option) {
    const std::string all = std::string(" ") + (f.export_options ? f.export_options : "") + " ";
    return all.find(" " + option + " ") != std::string::npos;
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

#ifndef CORVANE_HAVE_MSEED
namespace miniseed {
export_result export_samples(source&, const span&, const export_settings&) {
    return export_result().fail(
        "this wqftool was built without libmseed: no miniSEED export (apt-get install "
        "libmseed-dev, then build again)");
}
}   // namespace miniseed
#endif

}   // namespace formats
