// wqftool filter: the products observatories publish (one-second values from
// 10 Hz, one-minute values with the INTERMAGNET Gaussian filter, hourly and
// daily means) from a dataset or a series, into a new dataset.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "products/filter.h"
#include "tool/wqftool.h"

namespace tool {

namespace {

// Turns a command line into one call of products::write_product, which computes the product and
// writes the new dataset. filter_main gathers the options as text, checks them into a
// write_settings, expands the DATASET arguments into paths, then settles the target name and its
// directory. The order matters: a mistyped option ends the command before a path is expanded or a
// directory made. Progress goes to standard error and the summary to standard output, so the two
// can be redirected apart.
const std::string filter_help =
    "Usage: wqftool filter DATASET... --interval 1s|1min|1h|1d -o DATASET [OPTIONS]\n"
    "Writes the product of a dataset or a series (paths, directories, patterns)\n"
    "into a new dataset, with the same channels, names, units and encodings;\n"
    "its comment says how it was made. The steps go from the input's sampling:\n"
    "  1s    from 10 Hz: windowed-sinc low-pass FIR, 123 taps, cut-off 0.25 Hz,\n"
    "        Blackman window, centred on each whole second\n"
    "  1min  from 1 s: the INTERMAGNET Gaussian filter, 91 seconds (t - 45 s to\n"
    "        t + 45 s), sigma 15.8734 s, centred on each whole minute (with\n"
    "        --gaussian periodic, half a second after it)\n"
    "  1h    from 1 min: the mean of minutes 00 to 59, stamped hh:29:30\n"
    "  1d    from 1 min: the mean of the UTC day's minutes, stamped 11:59:30\n"
    "and one after the other (10 Hz to 1h: 1s, 1min, 1h). A value is missing\n"
    "when more than 10 % of its weight falls on missing samples, or when its\n"
    "window reaches past the data; else the present samples are weighed, the\n"
    "weights renormalised. Across datasets of a series, a window takes its\n"
    "samples from each dataset it reaches.\n"
    "\n"
    "      --interval I      the product: 1s, 1min, 1h or 1d\n"
    "  -o, --output DATASET  where it goes (replaced safely when it exists)\n"
    "      --from TIME, --to TIME\n"
    "                        only the product's values stamped within the window;\n"
    "                        TIME is ISO 8601 (2020-01-01T00:10:00, 2020-01-01) or\n"
    "                        day-first (\"01.01.2020 00:10:00\"), in UTC\n"
    "      --gaussian symmetric|periodic\n"
    "                        the one-minute Gaussian: symmetric about the minute,\n"
    "                        as INTERMAGNET defines it (default), or the periodic\n"
    "                        window scipy.signal.get_window gives by default (the\n"
    "                        first 91 points of 92), which USGS's one-minute\n"
    "                        values use: to reproduce those exactly\n"
    "      --prefer newer|older\n"
    "                        of a series: where two datasets disagree, the one\n"
    "                        whose header was written later (or earlier) wins\n"
    "      --ignore-flags    take flagged samples as recorded (default: as missing,\n"
    "                        for the tenth rule too)\n"
    "  -j, --jobs N          cores to use (default: all)\n"
    "      --sync            make the dataset durable before it replaces another\n"
    "  -q, --quiet           no summary line\n"
    "\n"
    "Exit status: 0 written, 1 the input could not be read or has no product,\n"
    "2 a usage error.\n";

int filter_main(int argc, char** argv) {
    // Options without a letter are numbered from 256, above the character codes, so they cannot
    // collide with 'o', 'j' and 'q' in the switch.
    enum { o_interval = 256, o_from, o_to, o_prefer, o_sync, o_gaussian, o_ignore_flags };
    const std::vector<option> long_options = {{"interval", required_argument, nullptr, o_interval},
                                              {"output", required_argument, nullptr, 'o'},
                                              {"from", required_argument, nullptr, o_from},
                                              {"to", required_argument, nullptr, o_to},
                                              {"prefer", required_argument, nullptr, o_prefer},
                                              {"jobs", required_argument, nullptr, 'j'},
                                              {"sync", no_argument, nullptr, o_sync},
                                              {"gaussian", required_argument, nullptr, o_gaussian},
                                              {"ignore-flags", no_argument, nullptr, o_ignore_flags},
                                              {"quiet", no_argument, nullptr, 'q'}};
    std::string interval, out, from, to, prefer, jobs, gaussian;
    bool quiet = false;
    products::write_settings settings;
    std::vector<std::string> args;
    // The callback only stores text; checking waits until the whole line is read, so the order of
    // options does not matter and a repeated one keeps its last value.
    const int st = read_options(
        argc, argv, "o:j:q", long_options,
        [&](int c, const char* value) {
            switch (c) {
            case o_interval: interval = value; break;
            case o_gaussian: gaussian = value; break;
            case 'o': out = value; break;
            case o_from: from = value; break;
            case o_to: to = value; break;
            case o_prefer: prefer = value; break;
            case 'j': jobs = value; break;
            case o_sync: settings.sync = true; break;
            case o_ignore_flags: settings.honour_flags = false; break;
            case 'q': quiet = true; break;
            }
            return -1;
        },
        args);
    if (st >= 0) return st;
    if (args.empty()) return usage_error("filter: a DATASET is needed");
    if (interval.empty()) return usage_error("filter: --interval 1s|1min|1h|1d is needed");
    const products::step* product = products::find_step(interval);
    if (!product) return usage_error("filter: --interval: '" + interval + "' is none of 1s, 1min, 1h, 1d");
    if (out.empty()) return usage_error("filter: -o DATASET is needed");
    // Without --prefer the setting stays at the default of write_settings. An empty value counts
    // as not given, here and for --gaussian, --jobs, --from and --to.
    if (prefer == "newer") settings.prefer = series::prefer::newer;
    else if (prefer == "older") settings.prefer = series::prefer::older;
    else if (!prefer.empty()) return usage_error("filter: --prefer: '" + prefer + "' is neither newer nor older");
    if (gaussian == "periodic") settings.minute = products::gaussian::periodic;
    else if (!gaussian.empty() && gaussian != "symmetric")
        return usage_error("filter: --gaussian: '" + gaussian + "' is neither symmetric nor periodic");
    // hardware_concurrency may return 0 when the number of cores is unknown, hence the floor of
    // one.
    settings.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    if (!jobs.empty()) {
        char* end = nullptr;
        // For '4x' end stops at the 'x' and the value is refused. A number too large for long
        // comes back as LONG_MAX and fails the limit of 1024, so errno need not be read.
        const long n = std::strtol(jobs.c_str(), &end, 10);
        if (*end || n < 1 || n > 1024) return usage_error("filter: -j: '" + jobs + "' is no number of cores from 1 to 1024");
        settings.threads = static_cast<int>(n);
    }
    DT::date t;
    if (!from.empty()) {
        if (!parse_time(from, t)) return usage_error("filter: --from: '" + from + "' is no time");
        settings.from = t.micros;
    }
    // An end without a beginning opens the window at 0, and a beginning without an end closes it
    // at DT::date_max. With neither, both fields keep their defaults.
    if (!to.empty()) {
        if (!parse_time(to, t)) return usage_error("filter: --to: '" + to + "' is no time");
        settings.to = t.micros;
        if (from.empty()) settings.from = 0;
    } else if (!from.empty()) {
        settings.to = DT::date_max;
    }
    // Compared only when both were typed; equal times pass as a window of one instant.
    if (!from.empty() && !to.empty() && settings.from > settings.to)
        return error("filter: the window ends before it begins (" + from + " to " + to + ")");
    std::vector<std::string> paths;
    std::string why;
    if (!expand_series(args, paths, why)) return error(why);
    // A typed extension is dropped, so target is the bare name either way. A name of four
    // characters or fewer is kept whole, since nothing would remain of it.
    const std::string target =
        out.size() > 4 && out.compare(out.size() - 4, 4, iwqf::ext) == 0 ? out.substr(0, out.size() - 4) : out;
    if (const std::string refused = name_refusal(target); !refused.empty()) return error(target + ": " + refused);
    // Needs the expanded paths, as a pattern or directory may take in the target itself. Like the
    // name check above, it comes before anything is created, so a refusal leaves the disk as it
    // was.
    if (const std::string input = replaced_input(target, paths); !input.empty())
        return error(target + ": the product cannot replace its own input");
    // 'out/2020/day' makes 'out/2020'. A bare name goes into the current directory and a slash at
    // position 0 is the root, so neither needs making. The error code is tested because the
    // returned bool is false for an existing directory too.
    const std::size_t slash = target.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        std::error_code ec;
        std::filesystem::create_directories(target.substr(0, slash), ec);
        if (ec) return error(target.substr(0, slash) + ": the directory cannot be made: " + ec.message());
    }
    // The progress line redraws itself with carriage returns, which would only clutter a log, so
    // it needs a terminal.
    const bool show = !quiet && ::isatty(STDERR_FILENO);
    if (show) settings.progress = [](double done) { std::fprintf(stderr, "\rfiltering: %3.0f %%", 100 * done); };
    products::write_result result;
    const bool ok = products::write_product(paths, *product, target, settings, result, why);
    // Twenty blanks cover the longest progress text, 'filtering: 100 %' with 16 characters. Wiping
    // comes before the test of ok so that an error message also starts on a clean line.
    if (show) std::fprintf(stderr, "\r%*s\r", 20, "");
    if (!ok) return error((paths.size() == 1 ? paths.front() : args.front()) + " -> " + target + ": " + why);
    if (!quiet) {
        DT::date first;
        first.micros = result.first;
        DT::date last;
        // The last stamp lies length - 1 steps after the first: 1440 one-minute values end 1439
        // minutes on.
        last.micros = result.first + (result.length - 1) * product->to;
        // If step and first stamp are whole seconds, so is every stamp. A first stamp half a
        // second past the minute leaves 500000, and both times get six decimals.
        const int digits = product->to % 1000000 || result.first % 1000000 ? 6 : 0;
        std::cout << target << ": " << product->name << " values from " << first.iso(digits) << " to " << last.iso(digits)
                  << ", " << result.length << " samples, missing " << result.missing << " of " << result.values << "\n";
    }
    return 0;
}

}   // namespace

// filter_help must be defined above this: objects of one file are initialised in order of
// definition, and c_str() points into that string.
const command filter_command = {"filter", "DATASET... --interval 1s|1min|1h|1d -o DATASET",
                                "one-second, one-minute (INTERMAGNET Gaussian), hourly and daily values",
                                filter_help.c_str(), filter_main};

}   // namespace tool
