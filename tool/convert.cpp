// wqftool convert: the files of every input format into datasets, for
// scripts and people. The conversions are the formats' (the same bytes as
// corvane for its text files); this is the command line around them: inputs from files and
// directories, several files at once, reruns, messages, progress and an exit
// status that tells failure from success.
#include <getopt.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <thread>

#include "converter/text.h"
#include "formats/format.h"
#include "tool/convert.h"
#include "tool/wqftool.h"

namespace tool {

namespace {

using namespace convert;

// The help text: what each format's inputs give come from the format table.
std::string convert_help() {
    // One pass over the format table fills both texts, which are spliced into the fixed help
    // below. A format that has no import or no description of what it reads is left out, along
    // with its options.
    std::string inputs, options;
    for (const auto& f : formats::all_formats()) {
        if (!f.import || !f.reads) continue;
        inputs += "  ";
        // A line break inside a description becomes a break plus four spaces, so continuation
        // lines stand deeper than the two spaces of a first line.
        for (const char* p = f.reads; *p; ++p) inputs += *p == '\n' ? std::string("\n    ") : std::string(1, *p);
        inputs += "\n";
        for (const auto& o : f.import_options) options += option_help(o.name, o.argument, o.help);
    }
    return std::string(
               "Usage: wqftool convert [OPTIONS] INPUT... -o OUTDIR\n"
               "       wqftool convert [OPTIONS] --into DATASET [INPUT...]\n"
               "Convert magnetometer files into wqf datasets in OUTDIR (made if missing),\n"
               "or all into one continuous DATASET.\n"
               "INPUT is a file or a directory, which stands for its files in name order.\n"
               "\n"
               "Inputs:\n") +
           inputs +
           std::string(
               "  A file whose name ends in .gz is read through zlib as the file it holds,\n"
               "    and named as that file (bou20141101vmin.min.gz gives bou20141101vmin).\n"
               "  Other files of a directory are ignored, with a warning; other files named\n"
               "  on the command line fail.\n"
               "\n"
               "Options:\n"
               "  -o, --output OUTDIR   where the datasets go\n"
               "      --into DATASET    instead, every input's samples into the one dataset\n"
               "                        at the indices their times give, in input order: made\n"
               "                        from the first input when missing, longer as inputs\n"
               "                        come after its end, gaps missing samples; inputs need\n"
               "                        its channels and sampling. Where it holds values, an\n"
               "                        input's must be the same (else the input fails, naming\n"
               "                        the first that differs). Appends are written in place\n"
               "                        under a journal (DATASET.wqf-journal): a run killed at\n"
               "                        any moment leaves a dataset that reads as before the\n"
               "                        input or after it, once the next --into run (without\n"
               "                        inputs it only does that) has rolled the journal back\n"
               "      --replace         with --into: the input's values replace different ones\n"
               "  -j, --jobs N          cores to use (default: all): several files at once,\n"
               "                        and a long file in chunks parsed in parallel; the\n"
               "                        datasets are the same bytes for every N\n"
               "      --update          convert only inputs whose dataset is missing or older\n"
               "                        than the input\n"
               "      --fail-fast       stop at the first input that fails\n"
               "      --sync            make each dataset durable (fsync of its files and\n"
               "                        folders) before it replaces an older one, and with\n"
               "                        --into an append's journal before the dataset\n"
               "                        changes, so that it survives a power cut\n"
               "  -q, --quiet           no line per file and no summary on standard output\n"
               "      --missing VALUE   store samples equal to VALUE as missing (repeatable)\n"
               "      --site TEXT       the header's site (instead of the one an input gives)\n"
               "      --latitude TEXT, --longitude TEXT, --height TEXT\n"
               "                        the header's coordinates (instead of an input's)\n"
               "      --unit TEXT       every channel's unit\n") +
           options +
           std::string(
               "  -h, --help            this text\n"
               "\n"
               "A dataset is written in a private folder in OUTDIR and moved into place\n"
               "when complete: an older dataset stays readable until then, and an\n"
               "interrupted or failed conversion leaves nothing under the final name. A\n"
               "run killed within the few system calls of that move leaves the dataset\n"
               "without its header (info says so); the next run into OUTDIR finishes it.\n"
               "\n"
               "Standard output: one line per input (dataset, window in UTC, sampling,\n"
               "samples, missing samples) and a summary. Standard error: warnings and\n"
               "errors, and a progress line when it is a terminal.\n"
               "Exit status: 0 every input converted or skipped, 1 an input failed, 2 a\n"
               "usage error.\n");
}
// Built once during static initialisation, so the format table must be usable by then.
// convert_command keeps a pointer into this string: it has to stay defined above that object and
// must not change afterwards.
const std::string convert_usage = convert_help();

std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", s);
    return buf;
}

// Megabytes are decimal, so 2500000 bytes read "2.5 MB".
std::string mb_text(double bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MB", bytes / 1e6);
    return buf;
}

// Fills s and inputs from the command line. As with read_options, -1 means carry on and 0 or more
// is the exit status to return at once. Values are checked one by one in the callback; rules
// between options wait until all are read, because options may come in any order.
int parse_options(int argc, char** argv, settings& s, std::vector<std::string>& inputs) {
    enum {
        // Codes start above every character, so a long option without a short form cannot be taken
        // for a letter or for getopt's '?'. read_options also relies on this when it decides
        // whether optopt can be shown as a letter.
        o_update = 256,
        o_fail_fast,
        o_missing,
        o_site,
        o_latitude,
        o_longitude,
        o_height,
        o_unit,
        o_sync,
        o_into,
        o_replace,
        o_first   // then the formats' options
    };
    // clang-format off
    std::vector<option> long_options = {
        {"output", required_argument, nullptr, 'o'},    {"jobs", required_argument, nullptr, 'j'},
        {"quiet", no_argument, nullptr, 'q'},
        {"update", no_argument, nullptr, o_update},     {"fail-fast", no_argument, nullptr, o_fail_fast},
        {"missing", required_argument, nullptr, o_missing}, {"site", required_argument, nullptr, o_site},
        {"latitude", required_argument, nullptr, o_latitude}, {"longitude", required_argument, nullptr, o_longitude},
        {"height", required_argument, nullptr, o_height},
        {"unit", required_argument, nullptr, o_unit},   {"sync", no_argument, nullptr, o_sync},
        {"into", required_argument, nullptr, o_into},   {"replace", no_argument, nullptr, o_replace},
    };
    // clang-format on
    std::vector<const formats::import_option*> table;
    for (const auto& f : formats::all_formats())
        for (const auto& o : f.import_options) {
            // The code is o_first plus the option's position in table, taken before the option is
            // pushed. With o_first at 267, the third option gets 269, and 269 - 267 leads back to
            // table[2]. Registering and pushing must therefore stay in step.
            long_options.push_back(
                {o.name, o.argument ? required_argument : no_argument, nullptr, o_first + static_cast<int>(table.size())});
            // Only the address is kept, so the format's option must outlive the parsing below.
            table.push_back(&o);
        }
    const int st = read_options(
        argc, argv, "o:j:q", long_options,
        [&](int c, const char* value) {
            switch (c) {
            case 'o': s.out_dir = value; break;
            case 'j': {
                char* end = nullptr;
                const long n = std::strtol(value, &end, 10);
                // An empty value, trailing characters as in "8x", and anything outside the range
                // are refused. A number too large for long comes back as the largest long and
                // fails the upper limit, so the cast to int below loses nothing.
                if (!*value || *end || n < 1 || n > 1024)
                    return usage_error(std::string("convert: -j: not a number of cores from 1 to 1024: '") + value + "'");
                s.jobs = static_cast<int>(n);
                break;
            }
            case 'q': s.quiet = true; break;
            case o_update: s.update = true; break;
            case o_fail_fast: s.fail_fast = true; break;
            case o_missing: {
                char* end = nullptr;
                const double v = std::strtod(value, &end);
                // strtod accepts "nan" and "inf" and turns "1e999" into infinity, hence the test
                // for a finite value. Each accepted --missing adds one more value to the list.
                if (!*value || *end || !std::isfinite(v))
                    return usage_error(std::string("convert: --missing: not a number: '") + value + "'");
                s.options.missing.push_back(v);
                break;
            }
            case o_site: s.options.site = value; break;
            case o_latitude: s.options.latitude = value; break;
            case o_longitude: s.options.longitude = value; break;
            case o_height: s.options.height = value; break;
            case o_unit: s.options.unit = value; break;
            case o_sync: s.options.sync = true; break;
            case o_into: s.into = value; break;
            case o_replace: s.replace = true; break;
            default:
                // A code from the formats' range goes to that option's own setter, which gets an
                // empty text when the option takes no argument. A setter that returns a text has
                // refused the value, and that text becomes the usage error.
                if (c >= o_first && c < o_first + static_cast<int>(table.size()))
                    if (const std::string why =
                            table[static_cast<std::size_t>(c - o_first)]->set(s.options, value ? value : "");
                        !why.empty())
                        return usage_error("convert: " + why);
            }
            return -1;
        },
        inputs);
    if (st >= 0) return st;
    if (!s.into.empty() && !s.out_dir.empty()) return usage_error("convert: -o and --into exclude each other");
    if (!s.into.empty() && s.update) return usage_error("convert: --update and --into exclude each other");
    if (s.replace && s.into.empty()) return usage_error("convert: --replace goes with --into");
    if (s.out_dir.empty() && s.into.empty()) return usage_error("convert: -o OUTDIR (or --into DATASET) is needed");
    // --into may come without inputs: such a run only rolls back a journal left by an earlier one.
    if (inputs.empty() && s.into.empty()) return usage_error("convert: at least one INPUT is needed");
    // 0 can only mean that -j was not given, since the parser refuses it as a value.
    // hardware_concurrency may itself return 0 when the count is unknown, so at least one is used.
    if (s.jobs == 0) s.jobs = std::max(1u, std::thread::hardware_concurrency());
    return -1;
}

// The output directory made, and the leftovers of an interrupted run into it
// cleared; false after an error message.
bool prepare_output(settings& s) {
    std::error_code ec;
    std::filesystem::create_directories(s.out_dir, ec);
    // The second test catches a path that exists as something other than a directory without an
    // error being set; the message then has no system text to quote and says so itself.
    if (ec || !std::filesystem::is_directory(s.out_dir)) {
        error(s.out_dir + ": the output directory cannot be made: " + (ec ? ec.message() : "it is not a directory"));
        return false;
    }
    // Rewritten in s itself, so the sweep here and the later steps of convert_main work with the
    // same form of the path.
    s.out_dir = slash(s.out_dir.c_str());
    sweep_staged(s.out_dir);
    return true;
}

// The refusals told (first: with --fail-fast they stop the run before
// anything is written) and the skipped inputs listed; the inputs to convert.
std::vector<std::size_t> triage(const std::vector<job>& jobs, const settings& s, tally& t) {
    std::set<std::string> said;   // two inputs on one dataset share their message
    for (const auto& j : jobs)
        if (!j.refused.empty()) {
            if (said.insert(j.refused).second) error(j.refused);
            // Counted for each input even when its message was already told: two inputs refused
            // with one text give one line and two failures.
            ++t.failed;
        }
    // Positions in jobs rather than copies, in input order, so that run works on the same job
    // objects.
    std::vector<std::size_t> todo;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        // Refusal is tested before skip, so an input marked as both counts once, as failed.
        if (!jobs[i].refused.empty()) continue;
        if (jobs[i].skip) {
            ++t.skipped;
            if (!s.quiet) std::cout << jobs[i].path() << " -> " << jobs[i].dataset << ": up to date, skipped\n";
            continue;
        }
        todo.push_back(i);
    }
    // The skipped lines go out before the conversions start and print their own output.
    std::cout.flush();
    return todo;
}

// The summary line; the exit status.
int report(const tally& t, const settings& s, std::size_t ignored, double secs) {
    // --quiet drops the whole summary; the exit status below does not depend on it.
    if (!s.quiet) {
        std::cout << "converted " << t.converted << ", skipped " << t.skipped << (s.update ? " (up to date)" : "")
                  << ", failed " << t.failed;
        if (ignored > 0) std::cout << ", ignored " << ignored;
        if (t.not_started > 0) std::cout << ", not started " << t.not_started << " (--fail-fast)";
        std::cout << "; " << mb_text(static_cast<double>(t.bytes)) << " of input in " << seconds_text(secs) << "\n";
    }
    std::cout.flush();
    // The summary is where inputs left unstarted are normally mentioned. Under --quiet it is
    // absent, so the early stop is told on standard error instead.
    if (t.not_started > 0 && s.quiet)
        error(std::to_string(t.not_started) + " inputs not converted: stopped at the first failure (--fail-fast)");
    // Inputs never started count against the run just as failures do. Ignored files and skipped
    // inputs leave the status at 0.
    return t.failed > 0 || t.not_started > 0 ? 1 : 0;
}

// Options come first, then collect turns the arguments into jobs, problems and ignored files. From
// there the run takes one of two ways: --into hands all jobs to into for the single dataset, while
// -o goes through prepare_output, plan, triage, run and report, which share the settings and the
// tally.
int convert_main(int argc, char** argv) {
    settings s;
    std::vector<std::string> arguments;
    if (const int st = parse_options(argc, argv, s, arguments); st >= 0) return st;
    // A steady clock, so setting the system time during a run cannot distort the duration. It
    // covers finding and planning the inputs as well as converting them.
    const auto start = std::chrono::steady_clock::now();
    inputs in = collect(arguments);
    for (const auto& p : in.problems) error(p);
    // error is used only for its output here: its return value is dropped, so an ignored file does
    // not make the run fail.
    for (const auto& [path, why] : in.ignored) error("warning: " + path + ": ignored: " + why);
    if (!s.into.empty()) {
        drop_repeats(in.jobs);
        const int st = into(in.jobs, s);
        // An argument that could not be collected fails the run even when every job that was found
        // went in; otherwise the status of into stands.
        return in.problems.empty() ? st : 1;
    }
    if (!prepare_output(s)) return 1;
    // Comes after prepare_output, which settles the form of out_dir, and before triage, which
    // reads the refused and skip marks of the jobs.
    plan(in.jobs, s);
    tally t;
    // Problems found while collecting have no job, so they enter the count here. This has to
    // precede triage, which adds its refusals to the same number, and the stop flag, which looks
    // at the sum.
    t.failed = static_cast<int>(in.problems.size());
    const std::vector<std::size_t> todo = triage(in.jobs, s, t);
    // With --fail-fast, a problem or refusal known by now raises the flag before run is called.
    // Without it, earlier failures are only counted and the remaining inputs are still converted.
    std::atomic<bool> stop{t.failed > 0 && s.fail_fast};
    run(in.jobs, todo, s, stop, t);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return report(t, s, in.ignored.size(), secs);
}

}   // namespace

// The entry through which the command is reached from outside, as everything above has internal
// linkage. Its help field is what read_options prints for -h when current_command points here.
const command convert_command = {"convert", "[OPTIONS] INPUT... -o OUTDIR",
                                 "the files of every input format (also gzipped) into datasets, on all cores",
                                 convert_usage.c_str(), convert_main};

}   // namespace tool
