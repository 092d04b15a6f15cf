// corvane: converts a directory of magnetometer text files into wqf datasets.
//
// Text and file utilities, the per-file conversion and the batch loop. Every
// failure ends the run with a message on standard error and exit status 0.
#pragma once

#include <string>
#include <vector>

// ---- paths, directory listing, line reading ----

// The path with a "/" appended unless it ends with one; "" stays "".
std::string slash(const char* path);
// Names of the entries of directory that have more than 25 characters and end
// in "txt" or "TXT", in the order the system lists them; directories are
// skipped. A directory that cannot be opened gives an empty list.
std::vector<std::string> read_dir(const std::string& directory);
// The lines of a file (split at LF, which is dropped; a final LF gives one
// more, empty, line). A file that cannot be opened ends the run.
std::vector<std::string> read(const char* path);

// ---- fields and numbers ----

// The runs of non-blank characters of line (blanks: space, \t \n \v \f \r).
std::vector<std::string> spliter(const std::string& line);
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
// fields) at consecutive indices. Lines end at LF; a read error ends the file
// like its end does. Memory is one block of text (more only for a longer line).
class sample_reader {
public:
    explicit sample_reader(int fd) : fd_(fd), buf_(1 << 20) {}
    // Up to max samples into x[0][i], x[1][i], x[2][i]; how many, 0 at the end.
    int next(double* const x[3], int max);

private:
    int fd_;
    std::vector<char> buf_;
    std::size_t begin_ = 0, end_ = 0;   // the text not yet taken
    bool eof_ = false, first_ = true, done_ = false;
};

// Writes message to standard error after flushing standard output, so that a
// log of both streams reads in order.
void say_error(const std::string& message);
// say_error, then ends the run with status 0.
[[noreturn]] void fail(const std::string& message);

// Converts the text file at input_path (named name) into the dataset
// out_dir + name without its last four characters.
void convert(const std::string& input_path, const std::string& out_dir, const std::string& name);
// The whole program: arguments, listing, name checks, conversions. Returns 0.
int run(int argc, char** argv);
