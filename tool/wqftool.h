// wqftool: convert files into wqf datasets, export them and look at them:
// convert, export, info, dump, plot, verify. The program's own code: the
// one table of subcommands, their options and messages. What is the
// formats' (readers, writers, the table of them, the writers' helpers) is in
// formats/, what is the conversions' in converter/.
//
// Exit status: 0 all went well (verify: identical), 1 a dataset or file could
// not be read or verify found a difference, 2 a usage error. Every error names
// the file and the problem on standard error.
#pragma once

#include <getopt.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dataset/stage.h"
#include "dataset/wqf.h"
#include "formats/format.h"
#include "formats/writing.h"
#include "products/output.h"

namespace tool {

using formats::export_result;
using formats::iso_digits;
using formats::iso_time_text;
using formats::text_sink;
using formats::time_text;
using formats::value_text;

// A subcommand. The one table of them (main.cpp) drives the dispatch, the
// usage text and each subcommand's --help.
struct command {
    const char* name;
    const char* synopsis;                // its arguments, as the usage text lists them
    const char* summary;                 // what it does, in a line or two
    const char* help;                    // the text of "wqftool NAME --help"
    int (*run)(int argc, char** argv);   // argv[0] is the name, the arguments follow
};
// The subcommands that draw pictures (cairo) or serve HTTP live in the
// program wqftool-full, beside wqftool, which runs them in its place (the
// same process: exec), so that wqftool itself starts without those
// libraries. Their names and lines are here, for both programs' usage text.
struct command_head {
    const char* name;
    const char* synopsis;
    const char* summary;
};
inline constexpr command_head coverage_head{"coverage", "DATASET... [--json] [-o FILE.png|FILE.svg]",
                                            "per day and channel, how much holds values and the longest gap"};
inline constexpr command_head baseline_head{"baseline", "show|fit|plot FILE.blv ...",
                                            "INTERMAGNET baseline files: shown, adopted from observed values, drawn"};
inline constexpr command_head plot_head{"plot",
                                        "DATASET... -o FILE.png|FILE.svg [--width W] [--height H] [--from TIME] [--to TIME]",
                                        "a quick-look plot, one panel per channel, titled with the station and the window"};
inline constexpr command_head view_head{"view", "DATASET... [--port N] [--bind ADDRESS] [--open]",
                                        "an interactive magnetogram in the browser, from ten years to one second"};
inline constexpr command_head serve_head{"serve", "ARCHIVE [--bind ADDRESS] [--port N] [--network NT]",
                                         "an archive served as FDSN web services and a USGS-style data service"};
// wqftool's stand-in for one of them: runs wqftool-full with the same
// arguments; the exit status after a message when it cannot.
int run_full(int argc, char** argv);

extern const command convert_command, export_command, info_command, coverage_command, filter_command, dump_command,
    plot_command, view_command, verify_command, repair_command, transform_command, dbdt_command, adjust_command,
    baseline_command, flag_command, despike_command, serve_command;
// plot's picture of the datasets (a series) within r's window and channels,
// into output (PNG or SVG); its exit status, after its messages.
struct reading;
struct picture_output;
int plot_picture(const std::vector<std::string>& datasets, const picture_output& output, int width, int height,
                 const reading& r);
// The subcommand being run: usage errors point to its --help.
extern const command* current_command;

// ---- messages and options (common.cpp) ----

// Writes "wqftool: " + message and a line break on standard error; returns 1.
int error(const std::string& message);
// Writes "wqftool: " + message and where the help is; returns 2.
int usage_error(const std::string& message);
// Tells what an export did: the files written on standard output, its notes
// and its error on standard error; its exit status.
int tell(const export_result& result);

// Reads the current subcommand's options (argv[0] is its name) with
// getopt_long: each option found goes to on(code, value), which returns -1
// to go on or an exit status; -h and --help print the subcommand's help.
// The arguments that are not options go to args. Returns -1 when all went
// well, else the exit status (0 after --help, 2 after a usage error).
int read_options(int argc, char** argv, const char* short_options, const std::vector<::option>& long_options,
                 const std::function<int(int code, const char* value)>& on, std::vector<std::string>& args);
// read_options for a subcommand that takes no options but --help.
int read_arguments(int argc, char** argv, std::vector<std::string>& args);
// A --help line of an option ("      --name ARG" then its help's lines at
// column 24; the help on a line of its own when the name reaches past 22).
std::string option_help(const char* name, const char* argument, const char* help);

// The time of a dataset index as the tool prints it: ISO 8601 UTC
// (iso_time_text), or day-first ("01.01.2020 00:10:00") when asked.
std::string shown_time(const iwqf& d, std::int64_t index, bool day_first);

// ---- datasets, series, windows and channels (dataset.cpp) ----

// Opens DATASET (with or without ".wqf") read only; false after an error message.
bool open_dataset(const std::string& name, iwqf& d);
// The series that arguments stand for (dataset paths, directories,
// patterns), opened; false after an error message.
bool open_series(const std::vector<std::string>& arguments, series& out);
// A --from or --to text: ISO 8601 ("2024-03-01T03:00:00", "2024-03-01")
// or day-first ("01.03.2024 03:00:00"); false when it is neither.
bool parse_time(const std::string& text, DT::date& out);
// The indices [first, last] of a series whose times lie within --from and
// --to (either may be empty; without them, held_span). Returns 0; 2 after a
// usage error for a text that is no time; 1 after an error for an inverted
// window or one that holds no sample of a series that has samples.
int select_span(const series& d, const std::string& from, const std::string& to, span& out);
// How messages name a series: a dataset's path, or the first and last of
// several and how many.
std::string series_name(const series& s);
// The positions of the channels named (all when names is empty), in the
// order given; false after an error message naming the channels there are.
bool pick_channels(const iwqf& d, const std::vector<std::string>& names, std::vector<std::size_t>& out);

// The options of every subcommand that reads samples: --from, --to,
// --channels and --prefer (which of two disagreeing datasets of a series
// wins). add_reading_options puts their rows in a getopt table;
// take_reading_option keeps one, and is false for a code of another option.
struct reading {
    std::string from, to, prefer;
    std::vector<std::string> channels;
    bool ignore_flags = false;
};
void add_reading_options(std::vector<::option>& table);
bool take_reading_option(int code, const char* value, reading& r);
extern const char* const reading_help;   // their lines for a --help text

// What a command reads: the series opened (a dataset is a series of one),
// its span within --from and --to, and the channels named. Returns 0, else
// the exit status after the message.
struct selection {
    series data;
    span s;
    std::vector<std::size_t> positions;
    series_channels source() { return series_channels(data, positions); }
};
int select(const std::vector<std::string>& arguments, const reading& r, selection& out);

// ---- commands that write a dataset made from a series (derive.cpp) ----

// Their options: the reading options, -o, -j, --sync and -q.
struct derived {
    reading r;
    std::string out, jobs;
    bool sync = false, quiet = false;
};
void add_derived_options(std::vector<::option>& table);
bool take_derived_option(int code, const char* value, derived& d);
extern const char* const derived_help;   // the lines of -o, -j, --sync and -q
// What a command makes of the selected series: the source each thread
// builds, the dataset's plan, what the report calls it ("XYZF") and the
// output's sampling.
struct derived_job {
    products::build_fn build;
    products::plan_fn plan;
    std::string what;
    std::int64_t sampling = 0;
};
// Sets the job up for the selection; 0, else the exit status after a message.
using setup_fn = std::function<int(selection& sel, derived_job& job)>;
// Opens the series, checks the output, writes it and reports; the exit status.
int write_derived(const char* command, const std::vector<std::string>& args, const derived& d, const setup_fn& setup);

// The formats' block readers, telling their error: false after it.
bool read_block(chan& c, int n, double* values, std::int64_t index);
bool for_blocks(series_channels& src, const span& s,
                const std::function<bool(std::int64_t first, int n, const std::vector<std::vector<double>>& v)>& f);

// ---- plots (plot.cpp) ----

// The plot's panels: one per channel, stacked, inside the image under its
// title. The top label_height pixels of a panel hold the channel's label and
// no data, so that the label never covers the line.
struct panel {
    double x, y, w, h;
};
constexpr double label_height = 20;
std::vector<panel> plot_layout(int width, int height, int channels);
// plot's title: the station once (its site, else the dataset's name) and
// the window's first and last time.
std::string plot_title(const iwqf& d, const span& s);
// What a panel's value axis says: the channel's unit, else its name.
std::string value_axis_label(const chan& c);
// The value axis of a panel from lo to hi: about four round values, each
// labelled with the decimals that tell it from the next.
struct tick {
    double value;
    std::string label;
};
std::vector<tick> value_ticks(double lo, double hi);

}   // namespace tool
