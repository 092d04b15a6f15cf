// The program: the command line, the loop over the input directory, and its
// way with every failure (a message, then exit status 0 at once).
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

#include "corvane/corvane.h"
#include "corvane/program.h"
#include "dataset/stage.h"

namespace {

const char* const version = "1.0.0";
const char* const modified = "2023-06-05";

void usage() {
    say_error(std::string("corvane, V") + version + " (C) 2023\n" + "Last modification: " + modified + "\n\n" +
              "Usage: corvane /home/ulmik/txt/ /home/ulmik/wqf/\n"
              "  /home/ulmik/txt/ - input TXT directory\n"
              "  /home/ulmik/wqf/ - output WQF directory\n");
}

// Messages as they come: progress on standard output, flushed, so that a log
// of both streams reads in order; problems on standard error.
void report(bool error, const std::string& text) {
    if (error) say_error(text);
    else std::cout << text << std::flush;
}

}   // namespace

int run(int argc, char** argv) {
    if (argc != 3) {
        usage();
        return 0;
    }
    const std::string in_dir = slash(argv[1]);
    const std::string out_dir = slash(argv[2]);
    // What interrupted runs left in the output directory goes first.
    sweep_staged(out_dir);
    for (const std::string& name : read_dir(in_dir)) {
        const std::string path = in_dir + name;
        if (!window_of(name).named) fail("Error, not correct name of txt file -> " + path + "\n");
        std::cout << "Reading: " << path << "\n";
        if (convert_file(path, out_dir, name, report) != conversion_end::converted) std::exit(0);
    }
    return 0;
}

std::vector<std::string> read(const char* path) {
    const int fd = open_input(path);   // a regular file, or the run ends
    if (fd < 0) fail("\n  Error opening txt file \n");
    ::close(fd);
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) fail("\n  Error opening txt file \n");
    std::vector<std::string> lines;
    std::string line;
    for (;;) {
        std::getline(in, line);
        if (in.bad()) fail("\n  Error opening txt file \n");   // a read error is not the end
        lines.push_back(line);
        if (in.eof() || in.fail()) break;   // the read met the end of the file
    }
    return lines;
}

void say_error(const std::string& message) {
    std::cout.flush();
    std::cerr << message;
}

void fail(const std::string& message) {
    say_error(message);
    std::exit(0);
}
