// corvane: converts a directory of magnetometer text files into wqf datasets.
//
// The conversion core (library corvane_core): text and file utilities, the
// input file-name rule, the streaming sample reader and the per-file
// conversion, which reports its messages and how it ended to its caller.
// The program (batch.cpp, main.cpp) is the command line and the batch loop
// over it: every failure ends the run with its message and exit status 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "datetime/dts.h"

// ---- paths, directory listing, line reading ----

// The path with a "/" appended unless it ends with one; "" stays "".
std::string slash(const char* path);
// Names of the entries of directory that have more than 25 characters and end
// in "txt" or "TXT", in the order the system lists them; directories are
// skipped. A directory that cannot be opened gives an empty list.
std::vector<std::string> read_dir(const std::string& directory);
// The lines of a file (split at LF, which is dropped; a final LF gives one
// more, empty, line). A file that cannot be opened, or not read to its end,
// ends the run (program code: batch.cpp).
std::vector<std::string> read(const char* path);

// ---- fields and numbers ----

// The runs of non-blank characters of line (blanks: space, \t \n \v \f \r).
std::vector<std::string> spliter(const std::string& line);
// Appends item to a list, after separator unless the list is empty.
void append_item(std::string& list, const char* separator, const std::string& item);
// True when every character is "0".."9" (also for the empty text).
bool is_digits(const std::string& text);
// The number at the start of text, read as formatted stream input of a double
// in the classic locale reads it: blanks skipped, [sign] digits [. digits]
// [e|E [sign] digits], the rest ignored. No number (also "1e", "nan", "0x1"
// beyond its "0") gives 0; a magnitude too large gives the largest finite
// double with its sign.
double str2double(const std::string& text);
// The same for a float.
float str2flo(const std::string& text);
// str2double and str2flo on the characters [begin, end).
double parse_double(const char* begin, const char* end);
float parse_float(const char* begin, const char* end);
// One field at p (a non-blank character) in one pass: value as str2double
// gives it, number whether the whole field is a number; returns the field's
// end (the first blank, or end).
const char* parse_field(const char* p, const char* end, double& value, bool& number);

// The number at the start of a text fed in pieces, with the result that
// parse_double gives for the whole text, in bounded memory: beyond the first
// 800 significant digits only their count and whether any is not zero are
// kept, which decides the correctly rounded value all the same.
class number_scanner {
public:
    void feed(const char* begin, const char* end);
    // False once a character has ended the number; what follows is ignored.
    bool open() const { return state_ != done; }
    // Whether everything fed so far is one number.
    bool complete() const;
    double value() const;
    // An equivalent short text of the number so far.
    std::string text() const;

private:
    static constexpr std::size_t kept = 800;
    enum state { start, integer, fraction, exponent_start, exponent_sign, exponent_digits, done };
    void mantissa_digit(char c, bool after_point);
    void exponent_digit(char c);
    state state_ = start;
    bool negative_ = false, any_digit_ = false, sticky_ = false, exponent_negative_ = false, bad_exponent_ = false;
    std::string digits_;                       // significant digits, at most kept
    std::int64_t scale_ = 0, exponent_ = 0;    // value = digits * 10^(scale + exponent)
};

// ---- date texts from file names ----

// "YYYYMMDD..." -> "DD.MM.YYYY 00:00:00"; characters from the ninth on are
// ignored; each missing one is written "?", which no date parses.
std::string filename_to_dt_wqf(const std::string& digits);
// day "." month "." year " " hour ":" minute ":" second
std::string to_dt_wqf(const std::string& year, const std::string& month, const std::string& day,
                      const std::string& hour, const std::string& minute, const std::string& second);
// first " " second
std::string merges(const std::string& first, const std::string& second);

// ---- the converter ----

// The samples of an input file, streamed: the lines after the first that have
// at least three fields give Hx, Hy and Hz (str2double of the first three
// fields) at consecutive indices. Lines end at LF; a read error ends the
// input early and is reported by failed(). Memory is one block of text
// whatever the input: a longer line is streamed.
// What a line is: fewer than three fields (no sample), a data line, or a
// data line whose first three fields are not all numbers (read all the same,
// a field that is no number as 0).
enum line_kind { line_none, line_data, line_odd };

// Data lines of one sort, counted as they are read: how many, and the
// number of the first (from 1; 0 for none).
struct line_count {
    std::int64_t count = 0, first = 0;
    void add(std::int64_t line) {
        if (count++ == 0) first = line;
    }
};
// Whether f4 cannot hold a value read from a line: from above 1e38 on it is
// stored as missing, below the single range as -3.4e38 or -inf.
bool beyond_f4(double v);
// The first three fields of the line [p, end) (without its LF) into
// x[0..2][at] when it has three.
line_kind take_line(const char* p, const char* end, double* const x[3], int at);

class sample_reader {
public:
    explicit sample_reader(int fd, std::size_t block = 1 << 20) : fd_(fd), buf_(block) {}
    // Up to max samples into x[0][i], x[1][i], x[2][i]; how many, 0 at the end.
    int next(double* const x[3], int max);
    // The errno of a read error, which ended the input early; 0 when none.
    int failed() const { return failed_; }
    // Lines taken so far (the header line included); data lines whose first
    // three fields are not all numbers; data lines with a value beyond f4.
    std::int64_t lines() const { return lines_; }
    const line_count& odd_lines() const { return odd_; }
    const line_count& beyond_lines() const { return beyond_; }
    // Starts from text already read from the descriptor (what follows it is
    // read on), after lines lines, the header line among them or not.
    void preload(const char* text, std::size_t n, bool header_read, std::int64_t lines);
    // Adds the bytes of every read to *counter (progress of a caller).
    void count_bytes(std::atomic<std::int64_t>* counter) { counter_ = counter; }

private:
    // Moves the text not taken to the front and reads behind it; false at
    // the end of the input or a read error.
    bool fill();
    // The next character, reading on when needed; -1 at the end.
    int peek_char();
    // A line longer than the block: the first three fields are parsed as
    // they stream past, the rest is skipped. True when it is a data line.
    line_kind stream_line(double* const x[3], int at);
    // Counts a line of that kind, whose values stand at x[c][got]; a sample
    // when it is one (not the header).
    void count(line_kind kind, double* const x[3], int& got);

    int fd_;
    std::vector<char> buf_;             // fixed: memory does not grow with the input
    std::size_t begin_ = 0, end_ = 0;   // the text not yet taken
    bool eof_ = false, first_ = true, done_ = false;
    int failed_ = 0;
    std::int64_t lines_ = 0;
    line_count odd_, beyond_;
    std::atomic<std::int64_t>* counter_ = nullptr;
};

// Opens a text input for reading: a descriptor, or -1 when it cannot be
// opened (errno) or is not a regular file (a FIFO, a device, a directory;
// errno 0).
int open_input(const std::string& path);

// A file descriptor (or -1), closed when it goes.
struct fd_guard {
    int fd;
    explicit fd_guard(int descriptor) : fd(descriptor) {}
    ~fd_guard();
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
};

// ---- the input file-name rule ----

// Where the two eight-digit dates of an input's name stand (from 0).
inline constexpr std::size_t start_at = 7, end_at = 16, date_digits = 8;

// The recording window an input's name gives.
struct window {
    bool named = false;          // eight digits at start_at and at end_at
    DT::date start, end;         // midnight of the first and the last day (-1: no date)
    bool start_ok = false;       // the start digits form a date
    std::int64_t samples = 0;    // (end - start) / 1 s + 1, when start < end
};
window window_of(const std::string& name);

// ---- the per-file conversion ----

// Receives each message of a conversion as it happens, in order: a text for
// standard output (progress) or for standard error (problems).
using reporter = std::function<void(bool error, const std::string& text)>;

// How a conversion ended. Only converted leaves a header; after any other
// end the dataset's header file is empty or missing.
enum class conversion_end {
    converted,
    input_unreadable,    // cannot be opened, not a regular file, or a read error
    window_inverted,     // the end day is not after the start day
    start_refused,       // the start digits form no date
    window_too_long,     // more samples than an int holds
    create_failed,       // the dataset cannot be created
    write_failed,        // a sample or header write failed
    malformed,           // an IAGA-2002 file breaks the format (why names the line)
};

// What a caller may ask of a conversion beyond corvane's fixed dataset.
struct convert_options {
    std::string site, latitude, longitude, height;   // header fields (the text format has none)
    std::vector<std::string> names;                  // channel names instead of Hx, Hy, Hz
    std::string unit;                                // every channel's unit
    std::vector<double> missing;                     // sample values stored as the invalid marker
    int threads = 1;                                 // threads that parse one file's lines
    bool sync = false;                               // the dataset made durable before it replaces another
    bool allow_gaps = false;                         // IAGA-2002: gaps of any length (else bounded by the lines)
    std::atomic<std::int64_t>* read_bytes = nullptr; // when set, input bytes read are added to it
};

// What a conversion did.
struct convert_result {
    std::string dataset;                    // the final dataset path
    DT::date start;                         // time of the first sample
    DT::time sampling;
    std::int64_t samples = 0;               // per channel
    std::vector<std::string> channels;      // names
    std::vector<std::int64_t> missing;      // invalid samples per channel
    std::int64_t lines = 0;                 // input lines read
    std::int64_t data_lines = 0;            // lines that gave samples
    line_count odd_lines;                   // data lines whose first three fields are not all numbers
    line_count beyond_lines;                // data lines with a value that f4 cannot hold
    std::string why;                        // the cause of a failure, when one is known
    std::vector<std::string> warnings;      // what the caller should be told of a conversion that went through
};

// Converts the text file at input_path (named name) into the dataset
// dataset_path(out_dir, name), telling say each message. corvane passes no
// options and no result.
conversion_end convert_file(const std::string& input_path, const std::string& out_dir, const std::string& name,
                            const reporter& say, const convert_options& options = {},
                            convert_result* result = nullptr);

// The header text that convert_file would write for the text input at
// input_path (named name) into the dataset at dataset; empty when its name
// gives no window. A rerun compares it with the header on disk.
std::string expected_header(const std::string& input_path, const std::string& name, const std::string& dataset,
                            const convert_options& options = {});

// ---- the program ----

// Writes message to standard error after flushing standard output, so that a
// log of both streams reads in order.
void say_error(const std::string& message);
// say_error, then ends the run with status 0.
[[noreturn]] void fail(const std::string& message);

// The dataset an input named name gives: out_dir + name without its last
// four characters. name_reads_back (wqf.h) of it tells whether the header can
// record that name so that the dataset opens again; corvane converts such
// names all the same, a stricter caller can refuse them before writing.
std::string dataset_path(const std::string& out_dir, const std::string& name);

// The whole program: arguments, listing, name checks, conversions. Returns 0.
int run(int argc, char** argv);
