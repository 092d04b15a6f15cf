// IAGA-2002: the format's vocabulary, its files into datasets, and datasets
// out to its files.
//
//   header records   " Keyword................Value..........................|"
//                    (keyword in columns 2-24, value from column 25, 70 in all)
//   comment records  " # text ...|"
//   column header    "DATE       TIME         DOY     BOUH      BOUE      BOUZ      BOUF   |"
//   data lines       "2020-01-01 00:00:00.000 001     20826.85    -86.75  46874.62  51815.05"
//
// Values have two decimals in fields of 10 characters; 99999.00 is a missing
// sample, 88888.00 one that was not recorded. Lines may end in CR LF.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "converter/pipeline.h"
#include "dataset/wqf.h"
#include "formats/format.h"

namespace iaga2002 {

// The standard header records, in the format's order.
// clang-format off
inline constexpr const char* keywords[] = {
    "Format",          "Source of Data",     "Station Name", "IAGA CODE",          "Geodetic Latitude",
    "Geodetic Longitude", "Elevation",       "Reported",     "Sensor Orientation", "Digital Sampling",
    "Data Interval Type", "Data Type"};
inline constexpr std::size_t record_width = 70;   // every header line, "|" included
inline constexpr std::size_t value_width = 45;    // a header record's value
inline constexpr std::size_t field_width = 10;    // a value column of a data line
inline constexpr double missing_value = 99999.0, not_recorded_value = 88888.0;

// The records that say a fact (formats/format.h), and the fact each says.
struct fact_record {
    const char* fact;
    const char* keyword;
};
inline constexpr fact_record fact_records[] = {
    {formats::fact::institution, "Source of Data"},       {formats::fact::station_name, "Station Name"},
    {formats::fact::station_code, "IAGA CODE"},           {formats::fact::latitude, "Geodetic Latitude"},
    {formats::fact::longitude, "Geodetic Longitude"},     {formats::fact::elevation, "Elevation"},
    {formats::fact::sensor_orientation, "Sensor Orientation"}, {formats::fact::interval_type, "Data Interval Type"},
};

// The sampling a "Data Interval Type" names ("Average 1-Second", "filtered
// 1-minute (00:15-01:45)", "hourly"), in microseconds; 0 when it names none.
std::int64_t named_interval(const std::string& text);

// The words a sampling goes by: the file-name and extension word ("sec",
// "min", "hor", "day") and the Data Interval Type ("1-second", ...); false
// for a sampling the format has none for.
bool interval_words(std::int64_t micros, std::string& short_name, std::string& type);

// A header record's keyword (columns 1 to 24) and value (from column 25,
// without the closing "|"), both without surrounding blanks.
void record(const std::string& line, std::string& key, std::string& value);

// What an import keeps in a dataset's comment besides the file's header and
// comment records (kept verbatim, one per line): notes, one per line,
// "iaga2002.KEY: VALUE", from which an export gives the file back byte for
// byte. They are not IAGA-2002 records: an export never writes them.
//   line-ending    "crlf" when the file's lines end in CR LF
//   columns        the column header, verbatim
//   nul-values     the value texts under the columns without an element, in order
//   not-recorded   "N:a-b,c-d M:e-f": the indices of channel N that held 88888.00
//   missing        the values given as missing (wqftool convert --missing)
std::string note(const std::string& key, const std::string& value);
// The value of the note key in a comment; false when it has none.
bool find_note(const std::string& comment, const std::string& key, std::string& value);
// Whether a comment line is a note.
bool is_note(const std::string& line);

// The value columns of a data line under a column header: which hold an
// element (the element's name without the IAGA code before it) and which
// none ("NUL", the code alone, or a blank name at the format's columns).
struct column_plan {
    std::vector<int> element_columns;    // the value column of each element, in order
    std::vector<std::string> elements;   // the elements' names
    std::vector<int> nul_columns;        // the value columns without an element
    int values = 0;                      // value columns on a data line
};
// clang-format on
// False when the line is not "DATE TIME DOY" and the names.
bool plan_columns(const std::string& column_header, const std::string& code, column_plan& plan);

// Whether the file begins as IAGA-2002 does (its first record " Format ...
// IAGA-2002 ... |"), whatever its name.
bool detect(const input_file& input);
// The dataset an IAGA-2002 file gives: out_dir + its name without extension.
std::string dataset_path(const std::string& out_dir, const std::string& name);

// Converts an IAGA-2002 file into the dataset at base: one channel per
// reported element (u4 at scale 0.01, which holds every value of two
// decimals exactly; named by its letter, in nT or minutes of arc for D and
// I), the sampling the Data Interval Type names (else the smallest step
// between lines), 99999.00, 88888.00, the values given as missing and every
// time step that no line holds as missing samples, the IAGA code,
// coordinates and elevation in the header fields and the other records and
// the notes in the comment. A line out of time order, a duplicate, a time
// off the sampling grid, a day of year that is not its date's, a value the
// channel cannot store or a malformed line ends it (malformed; why names the
// line), and nothing is written. Warnings (values with more than two
// decimals, a file name whose date is not the first line's) go into
// result.warnings.
conversion_end convert(input_file& input, const std::string& base, const convert_options& options, convert_result& result);

// Whether the dataset d is what converting the file at input_path with
// these options would give, as far as the file's header and the options
// tell: its header fields, channels and kept records (a rerun converts
// again what is not).
bool is_current(input_file& input, const iwqf& d, const convert_options& options);

// The name of the day file that holds the time micros (an export of d with
// these settings writes that day there): "bou20200101vsec.sec"; empty for
// a sampling IAGA-2002 has no files of.
std::string day_file_name(const iwqf& d, const formats::export_settings& set, std::int64_t micros);
// One file per UTC day of s in the directory settings.output, named as the
// format's users expect (bou20200101vsec.sec); the notes of an import give
// back the file it came from byte for byte. Into standard output ("-"), a
// FIFO or a device, the one day's file (samples of a second day refused).
formats::export_result export_samples(series_channels& src, const span& s, const formats::export_settings& settings);

// The format's row of the table.
const formats::format& row();

// What an import kept of a file's header in a dataset's comment: its
// records by keyword, with their values, in the file's order, and the texts
// of its comment records.
void kept_header(const std::string& comment, std::vector<std::pair<std::string, std::string>>& records,
                 std::vector<std::string>& comments);
// The facts those records say, added where facts holds none.
void kept_facts(const std::string& comment, formats::fact_map& facts);

}   // namespace iaga2002
