// What the commands that make a new dataset from a series share (transform,
// adjust, dbdt): the reading options, the output and its checks, -j,
// --sync, -q, progress, and the line that reports what was written.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "dataset/stage.h"
#include "tool/wqftool.h"

namespace tool {

namespace {
// Clear of the option letters and of the reading options, which count up from 1000, since one
// switch after another looks at the same code.
enum { o_sync = 1100 };
}

// The codes 'o', 'j' and 'q' are also short options, so a command that uses this table has to pass
// "o:j:q" to read_options as well.
void add_derived_options(std::vector<::option>& table) {
    add_reading_options(table);
    table.push_back({"output", required_argument, nullptr, 'o'});
    table.push_back({"jobs", required_argument, nullptr, 'j'});
    table.push_back({"sync", no_argument, nullptr, o_sync});
    table.push_back({"quiet", no_argument, nullptr, 'q'});
}

bool take_derived_option(int code, const char* value, derived& d) {
    if (take_reading_option(code, value, d.r)) return true;
    switch (code) {
    case 'o': d.out = value; return true;
    // Stays text until write_derived checks it, so that the message can quote what was typed.
    case 'j': d.jobs = value; return true;
    case o_sync: d.sync = true; return true;
    case 'q': d.quiet = true; return true;
    default: return false;
    }
}

const char* const derived_help =
    "  -o, --output DATASET  where it goes (replaced safely when it exists)\n"
    "  -j, --jobs N          cores to use (default: all)\n"
    "      --sync            make the dataset durable before it replaces another\n"
    "  -q, --quiet           no summary line\n";

// The order matters: arguments are checked first, then the input is opened, the target examined
// and the job set up, and the directory is made last before writing. A run refused on the way
// leaves nothing behind.
int write_derived(const char* command, const std::vector<std::string>& args, const derived& d, const setup_fn& setup) {
    const std::string name = command;
    if (args.empty()) return usage_error(name + ": a DATASET is needed");
    if (d.out.empty()) return usage_error(name + ": -o DATASET is needed");
    products::output_settings settings;
    settings.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    if (!d.jobs.empty()) {
        char* end = nullptr;
        const long n = std::strtol(d.jobs.c_str(), &end, 10);
        // A character left over refuses "4x". A number too large for long comes back as the
        // largest long and fails the upper limit.
        if (*end || n < 1 || n > 1024)
            return usage_error(name + ": -j: '" + d.jobs + "' is no number of cores from 1 to 1024");
        settings.threads = static_cast<int>(n);
    }
    settings.sync = d.sync;
    // The writing is given paths and not the open selection, so the flags, and the preference
    // below, have to be passed on again; otherwise the output could differ from what was selected.
    settings.honour_flags = !d.r.ignore_flags;
    selection sel;
    if (const int st = select(args, d.r, sel); st != 0) return st;
    settings.prefer = d.r.prefer == "newer"   ? series::prefer::newer
                      : d.r.prefer == "older" ? series::prefer::older
                                              : series::prefer::none;
    std::vector<std::string> paths;
    std::string why;
    if (!expand_series(args, paths, why)) return error(why);
    // The name may be given with or without the header's extension; the rest of the code works
    // with the bare name. A name that is nothing but the extension is left as it is.
    const std::string target =
        d.out.size() > 4 && d.out.compare(d.out.size() - 4, 4, iwqf::ext) == 0 ? d.out.substr(0, d.out.size() - 4) : d.out;
    if (const std::string refused = name_refusal(target); !refused.empty()) return error(target + ": " + refused);
    if (const std::string input = replaced_input(target, paths); !input.empty())
        return error(target + ": the output cannot replace its own input");
    derived_job job;
    if (const int st = setup(sel, job); st != 0) return st;
    const std::size_t slash = target.rfind('/');
    // A slash in first place means the root directory, which needs no making. Directories that
    // exist already are no error.
    if (slash != std::string::npos && slash > 0) {
        std::error_code ec;
        std::filesystem::create_directories(target.substr(0, slash), ec);
        if (ec) return error(target.substr(0, slash) + ": the directory cannot be made: " + ec.message());
    }
    // The progress line rewrites itself with carriage returns, which would clutter a log, so it is
    // shown on a terminal only. The summary goes to standard output and does not depend on this.
    const bool show = !d.quiet && ::isatty(STDERR_FILENO);
    if (show) settings.progress = [&](double done) { std::fprintf(stderr, "\r%s: %3.0f %%", command, 100 * done); };
    products::output_result result;
    const bool ok = products::write_source(paths, job.build, job.plan, target, settings, result, why);
    // Overwrites the progress line with 30 blanks and returns to its start, before either the
    // error or the summary is printed.
    if (show) std::fprintf(stderr, "\r%*s\r", 30, "");
    if (!ok) return error(series_name(sel.data) + " -> " + target + ": " + why);
    if (!d.quiet) {
        DT::date first, last;
        first.micros = result.first;
        // The time of the last sample, not the end of its interval: 60 samples a second apart from
        // 00:00:00 end at 00:00:59.
        last.micros = result.first + (result.length - 1) * job.sampling;
        // Six decimals as soon as the start or the step has a fraction of a second, used for both
        // times so that they look alike.
        const int digits = job.sampling % 1000000 || result.first % 1000000 ? 6 : 0;
        std::cout << target << ": " << job.what << " from " << first.iso(digits) << " to " << last.iso(digits) << ", "
                  << result.length << " samples, missing " << result.missing << " of " << result.values << "\n";
    }
    return 0;
}

}   // namespace tool
