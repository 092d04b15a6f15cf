// corvane's input format: plain-text files of a header line and one line
// per second of Hx Hy Hz, whose name gives the recording window; read as a
// stream, one block of text at a time, and converted into one dataset.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "converter/blocks.h"
#include "converter/pipeline.h"
#include "dataset/wqf.h"
#include "datetime/dts.h"

// ---- the file-name rule ----

// Whether a name is one of an input (more than 25 characters, ending in
// "txt" or "TXT"), as the directory listing takes them.
bool input_name(const std::string& name);
// Names of the entries of directory that are input names, in the order the
// system lists them; directories are skipped. A directory that cannot be
// opened gives an empty list.
std::vector<std::string> read_dir(const std::string& directory);
// "YYYYMMDD..." -> "DD.MM.YYYY 00:00:00"; characters from the ninth on are
// ignored; each missing one is written "?", which no date parses.
std::string filename_to_dt_wqf(const std::string& digits);

// Where the two eight-digit dates of an input's name stand (from 0).
inline constexpr std::size_t start_at = 7, end_at = 16, date_digits = 8;

// Whether a name has eight digits at start_at and at end_at.
bool names_a_window(const std::string& name);
// The recording window an input's name gives.
struct window {
    bool named = false;         // eight digits at start_at and at end_at
    DT::date start, end;        // midnight of the first and the last day (-1: no date)
    bool start_ok = false;      // the start digits form a date
    std::int64_t samples = 0;   // (end - start) / 1 s + 1, when start < end
};
window window_of(const std::string& name);

// The dataset an input named name gives: out_dir + name without its last
// four characters. name_reads_back (wqf.h) of it tells whether the header can
// record that name so that the dataset opens again; corvane converts such
// names all the same, a stricter caller can refuse them before writing.
std::string dataset_path(const std::string& out_dir, const std::string& name);

// ---- lines and samples ----

// The samples of an input file, streamed: the lines after the first that have
// at least three fields give Hx, Hy and Hz (str2double of the first three
// fields) at consecutive indices. Lines end at LF; a read error ends the
// input early and is reported by failed(). Memory is one block of text
// whatever the input: a longer line is streamed.
// What a line is: fewer than three fields (no sample), a data line, or a
// data line whose first three fields are not all numbers (read all the same,
// a field that is no number as 0).
enum line_kind { line_none, line_data, line_odd };

// Whether f4 cannot hold a value read from a line: from above 1e38 on it is
// stored as missing, below the single range as -3.4e38 or -inf.
inline bool beyond_f4(double v) { return v > encodings[code_f4].highest || v < encodings[code_f4].lowest; }
// The first three fields of the line [p, end) (without its LF) into
// x[0..2][at] when it has three; memory up to readable (at least end, the
// end of the block the line is in) may be read.
line_kind take_line(const char* p, const char* end, const char* readable, double* const x[3], int at);
inline line_kind take_line(const char* p, const char* end, double* const x[3], int at) {
    return take_line(p, end, end, x, at);
}

class sample_reader {
public:
    explicit sample_reader(int fd, std::size_t block_bytes = 1 << 20, bool gzip = false) : in_(fd, block_bytes, gzip) {}
    // Up to max samples into x[0][i], x[1][i], x[2][i]; how many, 0 at the end.
    int next(double* const x[3], int max);
    // The errno of a read error, which ended the input early; 0 when none;
    // failure() in words.
    int failed() const { return in_.failed(); }
    std::string failure() const { return in_.failure(); }
    // Lines taken so far (the header line included); data lines whose first
    // three fields are not all numbers; data lines with a value beyond f4.
    std::int64_t lines() const { return lines_; }
    const line_count& odd_lines() const { return odd_; }
    const line_count& beyond_lines() const { return beyond_; }
    // Goes on from where the descriptor stands, after lines lines of the
    // file, the header line among them or not.
    void resume(bool header_read, std::int64_t lines);
    // Adds the bytes of every read to *counter (progress of a caller).
    void count_bytes(std::atomic<std::int64_t>* counter) { in_.count_bytes(counter); }

private:
    // The next character, reading on when needed; -1 at the end.
    int peek_char();
    // A line longer than the block: the first three fields are parsed as
    // they stream past, the rest is skipped. True when it is a data line.
    line_kind stream_line(double* const x[3], int at);
    // Counts a line of that kind, whose values stand at x[c][got]; a sample
    // when it is one (not the header).
    void count(line_kind kind, double* const x[3], int& got);

    block_reader in_;   // fixed: memory does not grow with the input
    bool first_ = true, done_ = false;
    std::int64_t lines_ = 0;
    line_count odd_, beyond_;
};

// ---- the conversion ----

// Receives each message of a conversion as it happens, in order: a text for
// standard output (progress) or for standard error (problems).
using reporter = std::function<void(bool error, const std::string& text)>;

// The text input into the dataset at dataset, telling say corvane's
// messages (none when say is empty): the window of the name at one sample
// per second, three f4 channels Hx Hy Hz, a marker where no line reaches.
conversion_end import_text(input_file& input, const std::string& dataset, const convert_options& options,
                           convert_result& result, const reporter& say);
// import_text without messages: the pipeline's signature.
conversion_end import_text(input_file& input, const std::string& dataset, const convert_options& options,
                           convert_result& result);

// Converts the text file at input_path (named name) into the dataset
// dataset_path(out_dir, name), telling say each message: corvane's
// conversion of one file. corvane passes no options and no result.
conversion_end convert_file(const std::string& input_path, const std::string& out_dir, const std::string& name,
                            const reporter& say, const convert_options& options = {}, convert_result* result = nullptr);

// The header text that a conversion of the text input at input_path (named
// name) would write into the dataset at dataset; empty when its name gives
// no window. A rerun compares it with the header on disk.
std::string expected_header(const std::string& input_path, const std::string& name, const std::string& dataset,
                            const convert_options& options = {});

namespace formats {
struct format;
namespace text {
// The format's row of the table.
const format& row();
}   // namespace text
}   // namespace formats
