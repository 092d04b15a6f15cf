// wqftool: convert files into wqf datasets, export them and look at them:
// convert, export, info, dump, plot, verify.
//
// Exit status: 0 all went well (verify: identical), 1 a dataset or file could
// not be read or verify found a difference, 2 a usage error. Every error names
// the file and the problem on standard error.
#pragma once

#include <getopt.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dataset/stage.h"
#include "dataset/wqf.h"



namespace tool {

// A subcommand. The one table of them (main.cpp) drives the dispatch, the
// usage text and each subcommand's --help.
struct command {
    const char* name;
    const char* synopsis;   // its arguments, as the usage text lists them
    const char* summary;    // what it does, in a line or two
    const char* help;       // the text of "wqftool NAME --help"
    int (*run)(int argc, char** argv);   // argv[0] is the name, the arguments follow
};
extern const command convert_command, export_command, info_command, dump_command, plot_command, verify_command;
// The subcommand being run: usage errors point to its --help.
extern const command* current_command;

// Samples per channel held at a time.
constexpr int block = 65536;

// Writes "wqftool: " + message and a line break on standard error; returns 1.
int error(const std::string& message);
// Writes "wqftool: " + message and where the help is; returns 2.
int usage_error(const std::string& message);

// Reads the current subcommand's options (argv[0] is its name) with
// getopt_long: each option found goes to on(code, value), which returns -1
// to go on or an exit status; -h and --help print the subcommand's help.
// The arguments that are not options go to args. Returns -1 when all went
// well, else the exit status (0 after --help, 2 after a usage error).
int read_options(int argc, char** argv, const char* short_options, const std::vector<::option>& long_options,
                 const std::function<int(int code, const char* value)>& on, std::vector<std::string>& args);
// read_options for a subcommand that takes no options but --help.
int read_arguments(int argc, char** argv, std::vector<std::string>& args);

// Why a file cannot be opened or read, as far as the file system tells ("it
// is a FIFO, not a regular file", "it is a link to nothing", an errno text).
std::string why_not_opened(const std::string& path);
// Opens DATASET (with or without ".wqf") read only; false after an error message.
bool open_dataset(const std::string& name, iwqf& d);
// The time of a dataset index: date + index * sampling, whole seconds when
// date and sampling are whole seconds, else with six fraction digits; "out of
// range" where that lies outside the dates.
std::string time_text(const iwqf& d, std::int64_t index);
// The shortest text that reads back as the value (as a float when it is one).
std::string value_text(double v);
// Reads channel values at [index, index + n) into values; false after an
// error message naming the sample file.
bool read_block(chan& c, int n, double* values, std::int64_t index);
// Samples of all channels held at a time; each channel gets its share.
constexpr std::int64_t budget = 1 << 22;
// The block of one channel when channels are read side by side.
inline int block_for(std::size_t channels) {
    const std::int64_t share = channels > 0 ? budget / static_cast<std::int64_t>(channels) : block;
    return static_cast<int>(std::clamp<std::int64_t>(share, 1, block));
}

// A --from or --to text: ISO 8601 ("2024-03-01T03:00:00", "2024-03-01")
// or day-first ("01.03.2024 03:00:00"); false when it is neither.
bool parse_time(const std::string& text, DT::date& out);
// The indices [first, last] of a dataset whose times lie within --from and
// --to (either may be empty; without them, held_span). Returns 0; 2 after a
// usage error for a text that is no time; 1 after an error for an inverted
// window or one that holds no sample of a dataset that has samples.
struct span {
    std::int64_t first = 0, last = -1;
};
int select_span(const iwqf& d, const std::string& from, const std::string& to, span& out);
// The indices where some channel holds samples, from the first channel's
// offset to the last end; {0, -1} when none does. A command without a
// window covers this, whatever length a header declares.
span held_span(const iwqf& d);
// The parts of s where one of the channels holds samples, merged, in order.
std::vector<span> held_ranges(const std::vector<chan*>& chans, const span& s);
// The time of a dataset index in ISO 8601 UTC, with as many fraction digits
// (0, 3 or 6) as the dataset's date and sampling need; "out of range" where
// it lies outside the dates.
std::string iso_time_text(const iwqf& d, std::int64_t index);
// The items of an option's comma-separated list ("A,B,C"), empty ones too.
std::vector<std::string> comma_list(const std::string& text);
// The station code of a dataset for file formats that need one: its site,
// else the leading capitals and digits of its name when there are 3 to
// longest of them (KRVvsec20240301_20240302 gives KRV), said on standard
// error with the option that sets it; empty when neither gives one.
std::string station_code(const iwqf& d, std::size_t longest, const std::string& option);
// The fraction digits a dataset's times need: 0 when its date and sampling
// are whole seconds, 3 when whole milliseconds, else 6.
int iso_digits(const iwqf& d);

// Text written to a file descriptor through a buffer of 1 MiB. After a
// failed write every later one is dropped and error() holds the errno.
class text_sink {
public:
    explicit text_sink(int fd) : fd_(fd) { buf_.reserve(capacity); }
    ~text_sink() = default;
    void put(const char* p, std::size_t n) {
        buf_.append(p, n);
        if (buf_.size() >= capacity) flush();
    }
    void put(const std::string& s) { put(s.data(), s.size()); }
    void put(char c) { put(&c, 1); }
    bool flush();
    int error() const { return error_; }

private:
    static constexpr std::size_t capacity = 1 << 20;
    int fd_;
    int error_ = 0;
    std::string buf_;
};

// v with two decimals as std::to_chars(fixed, 2) writes it (the exact binary
// value rounded half to even; "-" for every negative value, "-0.00" too),
// into out (at least fixed2_room characters); the length. Values of
// magnitude below 2^46 go by integer arithmetic, the others, NaN and
// infinities by std::to_chars.
inline constexpr std::size_t fixed2_room = 400;
std::size_t fixed2_text(double v, char* out);

// The ISO 8601 times of a run of samples, written without a formatting
// call per sample: the calendar date is worked out once per day, the time
// of day from the microseconds in it. Gives what DT::date::iso gives, with
// sep between date and time and no "Z".
class time_stamper {
public:
    // Appends "YYYY-MM-DD" sep "hh:mm:ss" and, for digits 3 or 6, "." and
    // that many fraction digits (truncated), for a valid date.
    void put(const DT::date& t, char sep, int digits, std::string& out);
    int day_number() const { return day_; }     // of the last put
    int day_of_year() const { return doy_; }    // of the last put, 1 for 1 January
    // "YYYYMMDD" of the last put.
    std::string ymd() const {
        return std::string(date_, 4) + std::string(date_ + 5, 2) + std::string(date_ + 8, 2);
    }

private:
    int day_ = -1, doy_ = 0;
    char date_[10] = {};   // "YYYY-MM-DD"
};

using output_file = staged_file;

// Reads the channels side by side over [s.first, s.last] in blocks within
// the budget and gives each block to f (its first index, its length and a
// row of values per channel, NaN for missing); false after a read error
// message or when f returns false.
bool for_blocks(const std::vector<chan*>& chans, const span& s,
                const std::function<bool(std::int64_t first, int n, const std::vector<std::vector<double>>& v)>& f);

// The channels named (all when names is empty), in the order given; false
// after an error message naming the channels there are.
bool pick_channels(iwqf& d, const std::vector<std::string>& names, std::vector<chan*>& out);

// The samples of the channels over [s.first, s.last] as CSV: a header row
// "time" and the channels' names with units ("H [nT]"), ISO 8601 UTC times,
// empty fields for missing samples. False after an error message (a read
// error).
bool write_csv(iwqf& d, const std::vector<chan*>& chans, const span& s, text_sink& out);

// The plot's panels: one per channel, stacked, inside the image under its
// title. The top label_height pixels of a panel hold the channel's label and
// no data, so that the label never covers the line.
struct panel { double x, y, w, h; };
constexpr double label_height = 20;
std::vector<panel> plot_layout(int width, int height, int channels);
// The value axis of a panel from lo to hi: about four round values, each
// labelled with the decimals that tell it from the next.
struct tick {
    double value;
    std::string label;
};
std::vector<tick> value_ticks(double lo, double hi);

}  // namespace tool
