// wqftool SUBCOMMAND [OPTIONS] ARGUMENTS: one table of subcommands drives the
// dispatch, the usage text and each subcommand's --help.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>

#include "formats/format.h"
#include "tool/wqftool.h"

namespace {

#ifdef WQFTOOL_FULL
#define FULL(cmd) &tool::cmd##_command
#else
// Stand-ins that run wqftool-full, with the subcommands' own names and lines.
#define STAND_IN(cmd)                                                                                                  \
    const tool::command cmd##_stand_in{tool::cmd##_head.name, tool::cmd##_head.synopsis, tool::cmd##_head.summary, "", \
                                       tool::run_full};
// Each subcommand wrapped in FULL in the table below needs a STAND_IN line here, or the build
// without WQFTOOL_FULL does not compile.
STAND_IN(coverage)
STAND_IN(baseline)
STAND_IN(plot)
STAND_IN(view)
STAND_IN(serve)
#define FULL(cmd) &cmd##_stand_in
#endif

// clang-format off
const tool::command* const commands[] = {&tool::convert_command,  &tool::export_command, &tool::info_command,
                                         FULL(coverage),          &tool::filter_command, &tool::transform_command,
                                         &tool::adjust_command,   FULL(baseline), &tool::flag_command, &tool::despike_command, &tool::dbdt_command,
                                         &tool::dump_command,     FULL(plot),
                                         FULL(view),              FULL(serve),
                                         &tool::verify_command,   &tool::repair_command};
// clang-format on
const char* const version = CORVANE_VERSION;

// The usage text: every subcommand with its arguments and what it does.
std::string usage() {
    std::string text =
        "Usage: wqftool SUBCOMMAND [OPTIONS] ARGUMENTS...\n"
        "Convert files into wqf datasets and look at datasets. DATASET is the\n"
        "dataset's path, with or without \".wqf\"; TIME is ISO 8601\n"
        "(\"2020-01-01T00:10:00\") or day-first (\"01.01.2020 00:10:00\"), in UTC.\n"
        "\n";
    for (const tool::command* c : commands)
        text += std::string("  ") + c->name + " " + c->synopsis + "\n      " + c->summary + "\n";
    text += "\nFormats (convert reads, export writes):\n";
    for (const auto& f : formats::all_formats()) {
        const std::string does = f.import && f.export_samples ? "read, written" : f.import ? "read" : "written";
        // Room for 159 characters: a longer line would be cut and lose its newline, so format
        // names and summaries have to stay short.
        char line[160];
        std::snprintf(line, sizeof line, "  %-10s%s (%s)\n", f.name, f.summary, does.c_str());
        text += line;
    }
    text +=
        "\n"
        "  -h, --help                          this text\n"
        "      --version                       the version\n"
        "\n"
        "wqftool SUBCOMMAND --help tells the subcommand's options.\n"
        "Exit status: 0 all went well (verify: identical; convert: every input\n"
        "converted or skipped), 1 a dataset or input failed or verify found a\n"
        "difference, 2 a usage error.\n";
    return text;
}

int run(int argc, char** argv) {
    if (argc < 2) return tool::usage_error("a subcommand is needed");
    const std::string sub = argv[1];
    if (sub == "-h" || sub == "--help") {
        std::cout << usage();
        return 0;
    }
    if (sub == "--version") {
        std::cout << "wqftool " << version << "\n";
        return 0;
    }
    for (const tool::command* c : commands)
        if (sub == c->name) {
            tool::current_command = c;
            // The subcommand's name takes the place of the program name, as getopt expects in
            // argv[0]: "wqftool info --json a" has argc 4 and reaches info with argc 3 and argv[0]
            // "info".
            return c->run(argc - 1, argv + 1);
        }
    return tool::usage_error("unknown subcommand '" + sub + "'");
}

}   // namespace

// An interrupted or terminated run leaves no temporary file of its outputs.
extern "C" void stop_on_signal(int signal) {
    remove_staged_files();
    // The default action must be back before the signal is raised again, or this handler would run
    // once more. Ending by the signal itself lets the parent process see that the run was
    // interrupted, not that it exited normally.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Runs the subcommand; nothing is thrown out of the tool, and what it
// printed must have reached standard output.
int main(int argc, char** argv) {
    for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, stop_on_signal);
    int status;
    // bad_alloc is caught first because it derives from std::exception, whose handler would
    // otherwise take it.
    try {
        status = run(argc, argv);
    } catch (const std::bad_alloc&) { status = tool::error("out of memory"); } catch (const std::exception& e) {
        status = tool::error(std::string("internal error: ") + e.what());
    }
    // Output may sit in buffers until now, so a full disk can show up only at this flush. A failed
    // write then gives exit status 1 even where the subcommand returned 0. ferror also catches an
    // earlier failure that left nothing more to flush.
    std::cout.flush();
    if (std::fflush(stdout) != 0 || std::ferror(stdout) || !std::cout) {
        // Saved at once, since writing to cerr may change errno.
        const int e = errno;
        std::cerr << "wqftool: standard output: " << (e ? std::strerror(e) : "write error") << "\n";
        return 1;
    }
    return status;
}
