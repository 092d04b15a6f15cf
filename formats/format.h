// The file formats of the field that datasets come from and go to: one
// module per format (its whole vocabulary, its reader and its writer), and
// one table of them, which is the one place the front end consults. Adding
// a format is adding a module and a row.
//
//   name       detect   dataset name        import  export
//   iaga2002   header   the name less ext.  yes     a file per UTC day, month or year
//   miniseed   record   the name less ext.  yes     one file, a trace per channel
//   imagcdf    CDF head the name less ext.  yes     a file per UTC day, month or year
//   text       by name  the name less 4     yes     -
//   csv        -        -                   -       one file or standard output
//
// Inputs are tried in that order; a name ending in ".gz" is read through
// zlib and named without it. Each module gives its row (row()), which says
// all the front end tells of the format: what its inputs give, how an input
// is known, what its writer writes and the options it takes.
//
// Nothing here prints: what a writer has to tell comes back in its result.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "converter/pipeline.h"
#include "dataset/wqf.h"
#include "formats/writing.h"

namespace formats {

// What a dataset says of its station and its samples beyond the header's
// fields, in the words of no format: set by the station options of export
// (station_options(), into export_settings::facts) and kept by an import
// in the comment (a row's kept_facts). Each format maps them to records or
// attributes of its own.
namespace fact {
inline constexpr const char *station_code = "station code", *station_name = "station name", *institution = "institution",
                            *latitude = "latitude", *longitude = "longitude", *elevation = "elevation",
                            *sensor_orientation = "sensor orientation", *interval_type = "interval type",
                            *declination_baseline = "declination baseline";   // minutes of arc
}   // namespace fact
using fact_map = std::map<std::string, std::string>;

// What an export is asked for beyond the dataset, its channels and its span.
struct export_settings {
    fact_map facts;   // set by the station options, by fact
    std::string output;
    std::map<std::string, std::string> records;   // IAGA-2002 header records set by its own options, by keyword
    std::string network, station, location;       // miniSEED codes
    std::vector<std::string> channel_codes;
    std::string line_ending;                         // IAGA-2002: "lf", "crlf" or "" (the file's own)
    bool keep_empty = false;                         // IAGA-2002: write days of missing samples only
    std::map<std::string, std::string> attributes;   // ImagCDF global attributes set by options, by name
    std::string period;                              // a file per "day" (default), "month" or "year"
    std::string name_version;                        // ImagCDF: "1.3" names files as 1.3 does
    int threads = 1;                                 // files written at once (IAGA-2002 day, month or year files)
    // Any other format's own options, by name, as its setters keep them:
    // a format added needs no field here.
    std::map<std::string, std::string> values;
};

// What an export did: status 0 when written, 1 when the dataset or the
// output failed (error says why), 2 when an option was wrong (error says
// which); the notes to tell and the files written, in order.
struct export_result {
    int status = 0;
    std::string error;
    std::vector<std::string> notes, written;
    bool ok() const { return status == 0; }
    export_result& fail(const std::string& why, int with = 1) {
        status = with;
        error = why;
        return *this;
    }
};

// The writer of a format: the samples of the source's channels over the span.
using export_fn = export_result (*)(series_channels& src, const span& s, const export_settings& settings);

// An option of wqftool export that a format's writer takes.
struct export_option {
    const char* name;       // without "--"
    const char* argument;   // what it takes ("CODE"); null for a flag
    const char* help;       // what it does, lines of at most 52 characters
    // Keeps it in the settings; a usage error's text, or empty.
    std::string (*set)(export_settings& settings, const std::string& value);
};

// An option of wqftool convert that a format's reader takes.
struct import_option {
    const char* name;       // without "--"
    const char* argument;   // what it takes ("A,B,C"); null for a flag
    const char* help;       // what it does, lines of at most 52 characters
    // Keeps it in the options; a usage error's text, or empty.
    std::string (*set)(convert_options& options, const std::string& value);
};

// A format, as the front end sees it: what it does, and all that the front
// end says of it. A null function is what the format does not do. Each
// module gives its own row (its row()), and the table lists them.
struct format {
    const char* name;    // as --format names it
    const char* label;   // as people name it ("IAGA-2002")
    const char* summary;
    bool (*detect)(const input_file& input) = nullptr;                     // whether an input is of this format
    std::string (*dataset_name)(const std::string& file_name) = nullptr;   // the dataset an input of it gives
    import_fn import = nullptr;
    // Whether the dataset d is what importing input with these options would
    // give (wqftool convert --update).
    bool (*is_current)(input_file& input, const iwqf& d, const convert_options& options) = nullptr;
    export_fn export_samples = nullptr;
    const char* missing = nullptr;          // what the build lacks for it ("libmseed"); null for nothing
    const char* known_by = nullptr;         // an input of it, as a refusal lists them: "an IAGA-2002 file"
    const char* reads = nullptr;            // convert --help: what its inputs give, lines of at most 74 characters
    const char* writes = nullptr;           // export --help: what --format NAME writes, lines of at most 52 characters
    std::vector<export_option> options{};   // of wqftool export, that its writer takes
    std::vector<import_option> import_options{};   // of wqftool convert, that its reader takes
    // A window written as one stream (the viewer's downloads): its media
    // type, null when the format writes files of a directory; the days one
    // stream may hold, 0 for any; the name of the file a stream of d from
    // the time first is.
    const char* media_type = nullptr;
    int stream_days = 0;
    std::string (*stream_name)(const iwqf& d, std::int64_t first) = nullptr;
    // What an import of it kept in a dataset's comment, as facts: each one
    // it knows, added where facts holds none yet.
    void (*kept_facts)(const std::string& comment, fact_map& facts) = nullptr;
};
// Whether the format's writer takes the export option of that name.
bool takes_option(const format& f, const std::string& option);
// The export option of that name that some format's writer takes; null for none.
const export_option* export_option_named(const std::string& option);
// The import option of that name that some format's reader takes; null for none.
const import_option* import_option_named(const std::string& option);
// What every import kept in a dataset's comment, as facts (the first row
// that tells one wins), without empty values.
fact_map kept_facts(const std::string& comment);
// The export options that set a fact, which writers of station files take;
// and --period, a file per UTC day, month or year.
const std::vector<export_option>& station_options();
std::string set_period(export_settings& settings, const std::string& value);
// What every refusal of an input says: "neither A, B nor C".
std::string inputs_known();

// Every format, in the order inputs are tried.
const std::vector<format>& all_formats();
// The format of that name; null for none.
const format* format_named(const std::string& name);
// The first format that an input is of; null for none.
const format* format_of(const input_file& input);

}   // namespace formats
