// wqftool SUBCOMMAND [OPTIONS] ARGUMENTS: see usage below.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "tool/wqftool.h"

namespace {

const char* const usage =
    "Usage: wqftool SUBCOMMAND [OPTIONS] ARGUMENTS...\n"
    "Convert files into wqf datasets and look at datasets. DATASET is the\n"
    "dataset's path, with or without \".wqf\".\n"
    "\n"
    "  convert [OPTIONS] INPUT... -o OUTDIR\n"
    "                                      text and IAGA-2002 files into datasets,\n"
    "                                      on all cores (see wqftool convert --help)\n"
    "  export DATASET --format iaga2002|miniseed|csv -o PATH [--from TIME] [--to TIME]\n"
    "                                      the samples in a format of the field\n"
    "                                      (see wqftool export --help)\n"
    "  info DATASET                        header, and per channel values, missing\n"
    "                                      samples, minimum, maximum, mean and gaps\n"
    "  dump DATASET [--from TIME] [--to TIME] [--csv]\n"
    "                                      one line per sample: time and values;\n"
    "                                      a missing sample is \"-\" (empty in CSV);\n"
    "                                      CSV: ISO 8601 UTC times, channel units\n"
    "                                      TIME is ISO 8601, \"2020-01-01T00:10:00\",\n"
    "                                      or day-first, \"01.01.2020 00:10:00\"\n"
    "  plot DATASET -o FILE.png|FILE.svg [--width W] [--height H] [--from TIME] [--to TIME]\n"
    "                                      a quick-look plot, one panel per channel,\n"
    "                                      titled with the station and the window\n"
    "  verify DATASET SOURCE.txt           check a converted dataset, sample by\n"
    "                                      sample, against its source text file\n"
    "\n"
    "  -h, --help                          this text\n"
    "      --version                       the version\n"
    "\n"
    "Exit status: 0 all went well (verify: identical; convert: every input\n"
    "converted or skipped), 1 a dataset or input failed or verify found a\n"
    "difference, 2 a usage error.\n";
const char* const version = CORVANE_VERSION;

int number(const char* text, const char* option, int& out) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (!*text || *end || v < 1 || v > 20000) return tool::usage_error(std::string(option) + ": not a size in pixels: '" + text + "'");
    out = static_cast<int>(v);
    return 0;
}

}  // namespace

int run(int argc, char** argv);

// Runs the subcommand; nothing is thrown out of the tool, and what it
// printed must have reached standard output.
int main(int argc, char** argv) {
    int status;
    try {
        status = run(argc, argv);
    } catch (const std::bad_alloc&) {
        status = tool::error("out of memory");
    } catch (const std::exception& e) {
        status = tool::error(std::string("internal error: ") + e.what());
    }
    std::cout.flush();
    if (std::fflush(stdout) != 0 || std::ferror(stdout) || !std::cout) {
        const int e = errno;
        std::cerr << "wqftool: standard output: " << (e ? std::strerror(e) : "write error") << "\n";
        return 1;
    }
    return status;
}

int run(int argc, char** argv) {
    if (argc < 2) return tool::usage_error("a subcommand is needed");
    const std::string sub = argv[1];
    if (sub == "-h" || sub == "--help") {
        std::cout << usage;
        return 0;
    }
    if (sub == "--version") {
        std::cout << "wqftool " << version << "\n";
        return 0;
    }
    if (sub == "convert") return tool::convert(argc - 1, argv + 1);
    if (sub == "export") return tool::export_dataset(argc - 1, argv + 1);
    if (sub != "info" && sub != "dump" && sub != "plot" && sub != "verify")
        return tool::usage_error("unknown subcommand '" + sub + "'");

    static const option options[] = {
        {"help", no_argument, nullptr, 'h'},     {"csv", no_argument, nullptr, 'c'},
        {"from", required_argument, nullptr, 'f'}, {"to", required_argument, nullptr, 't'},
        {"output", required_argument, nullptr, 'o'}, {"width", required_argument, nullptr, 'W'},
        {"height", required_argument, nullptr, 'H'}, {nullptr, 0, nullptr, 0},
    };
    std::string from, to, output;
    bool csv = false;
    int width = 1200, height = 690;
    opterr = 0;
    optind = 0;   // start afresh, after the subcommand
    int c;
    while ((c = getopt_long(argc - 1, argv + 1, "ho:", options, nullptr)) != -1) {
        const bool allowed = c == 'h' || (sub == "dump" && (c == 'c' || c == 'f' || c == 't')) ||
                             (sub == "plot" && (c == 'o' || c == 'W' || c == 'H' || c == 'f' || c == 't'));
        if (c == '?' || c == ':' || !allowed) {
            const std::string bad = optind - 1 < argc - 1 ? argv[optind] : "";
            return tool::usage_error(sub + ": unknown or incomplete option '" + bad + "'");
        }
        switch (c) {
        case 'h': std::cout << usage; return 0;
        case 'c': csv = true; break;
        case 'f': from = optarg; break;
        case 't': to = optarg; break;
        case 'o': output = optarg; break;
        case 'W': if (number(optarg, "--width", width)) return 2; break;
        case 'H': if (number(optarg, "--height", height)) return 2; break;
        }
    }
    std::vector<std::string> args(argv + 1 + optind, argv + argc);
    const std::size_t wanted = sub == "verify" ? 2 : 1;
    if (args.size() != wanted)
        return tool::usage_error(sub + ": " + (sub == "verify" ? "DATASET and SOURCE.txt" : "one DATASET") +
                                 " expected");
    if (sub == "info") return tool::info(args[0]);
    if (sub == "dump") return tool::dump(args[0], from, to, csv);
    if (sub == "verify") return tool::verify(args[0], args[1]);
    if (output.empty()) return tool::usage_error("plot: -o FILE.png or FILE.svg is needed");
    return tool::plot(args[0], output, width, height, from, to);
}
