// What every subcommand shares: messages and options.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "dataset/stage.h"
#include "tool/wqftool.h"

namespace tool {

// Gives subcommands one way to report and to read options, with return values that double as exit
// statuses: 1 for a failure, 2 for wrong usage, and -1 from the option readers for carry on.
// Messages go to standard error after standard output is flushed, so the two keep their order on a
// terminal. read_options wraps getopt_long, adds the help option and reads current_command, which
// must be set before it is called. run_full instead replaces the process with a sibling program.
int error(const std::string& message) {
    std::cout.flush();
    std::cerr << "wqftool: " << message << "\n";
    return 1;
}

const command* current_command = nullptr;

int usage_error(const std::string& message) {
    std::cout.flush();
    std::cerr << "wqftool: " << message << "\nTry 'wqftool "
              << (current_command ? current_command->name + std::string(" ") : "") << "--help'.\n";
    return 2;
}

int read_options(int argc, char** argv, const char* short_options, const std::vector<::option>& long_options,
                 const std::function<int(int code, const char* value)>& on, std::vector<std::string>& args) {
    std::vector<::option> all = long_options;
    all.push_back({"help", no_argument, nullptr, 'h'});
    all.push_back({nullptr, 0, nullptr, 0});
    const std::string shorts = std::string("h") + short_options;
    opterr = 0;
    optind = 0;   // start afresh: getopt_long keeps its place between calls
    int c;
    while ((c = getopt_long(argc, argv, shorts.c_str(), all.data(), nullptr)) != -1) {
        if (c == 'h') {
            std::cout << current_command->help;
            return 0;
        }
        if (c == '?' || c == ':') {
            std::string bad = optind > 0 && optind - 1 < argc ? argv[optind - 1] : "";
            // A letter inside a cluster ("-dash"): getopt stands on it until the cluster ends.
            if (optopt > 0 && optopt < 128 && optind < argc && argv[optind][0] == '-' &&
                std::strchr(argv[optind] + 1, optopt))
                bad = argv[optind];
            const std::string letter = optopt > 0 && optopt < 128 ? std::string("-") + static_cast<char>(optopt) : "";
            // With no option d, "-dash" gives the letter "-d" and bad "-dash", so the letter is
            // named inside its cluster. A lone "-x" equals bad, and "--output" without its value
            // begins with "--", so both take the plain message below.
            if (!letter.empty() && bad != letter && bad.compare(0, 2, "--") != 0)
                return usage_error(std::string(current_command->name) + ": unknown option '" + letter + "' in '" + bad +
                                   "' (an argument that begins with '-' goes after '--')");
            return usage_error(std::string(current_command->name) + ": unknown or incomplete option '" + bad + "'");
        }
        // A negative status goes on to the next option; 0 or more ends the reading as the exit
        // status, with args left untouched.
        if (const int status = on(c, optarg); status >= 0) return status;
    }
    args.assign(argv + optind, argv + argc);
    return -1;
}

std::string shown_time(const iwqf& d, std::int64_t index, bool day_first) {
    return day_first ? time_text(d, index) : iso_time_text(d, index);
}

int tell(const export_result& result) {
    std::cout.flush();
    for (const std::string& n : result.notes) std::cerr << "wqftool: " << n << "\n";
    // Files already written are listed even when the export failed, ahead of its error.
    for (const std::string& w : result.written) std::cout << w << "\n";
    std::cout.flush();
    if (result.status == 2)   // an option the writer refused
        return usage_error((current_command ? current_command->name + std::string(": ") : std::string()) + result.error);
    if (result.status != 0) return error(result.error);
    return 0;
}

int read_arguments(int argc, char** argv, std::vector<std::string>& args) {
    return read_options(
        argc, argv, "", {}, [](int, const char*) { return -1; }, args);
}

std::string option_help(const char* name, const char* argument, const char* help) {
    const std::string head = std::string("      --") + name + (argument ? std::string(" ") + argument : "");
    // The help starts in column 24 with at least two spaces before it: "unit" with "TEXT" makes a
    // head of 17 characters and gets 7 spaces, while a head over 22 puts the help on its own line.
    std::string out = head + (head.size() + 2 <= 24 ? std::string(24 - head.size(), ' ') : "\n" + std::string(24, ' '));
    for (const char* p = help; *p; ++p) out += *p == '\n' ? "\n" + std::string(24, ' ') : std::string(1, *p);
    return out + "\n";
}

}   // namespace tool

namespace tool {

int run_full(int argc, char** argv) {
    // wqftool-full beside this program, whatever the name it was started by.
    std::string self(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    // readlink writes no terminator, so the length it returns is what ends the path.
    self.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    const std::string full = self.substr(0, self.rfind('/') + 1) + "wqftool-full";
    std::vector<char*> args{const_cast<char*>("wqftool")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    // execv drops whatever is still buffered in this process, so pending output goes out first.
    std::cout.flush();
    ::execv(full.c_str(), args.data());
    return error(std::string(argv[0]) + " is run by " + full + ", which cannot be started: " + std::strerror(errno));
}

}   // namespace tool
