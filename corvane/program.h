// The corvane program: the command line and the batch loop over the
// conversion core. Every failure ends the run with its message and exit
// status 0.
#pragma once

#include <string>
#include <vector>

// Writes message to standard error after flushing standard output, so that a
// log of both streams reads in order.
void say_error(const std::string& message);
// say_error, then ends the run with status 0.
[[noreturn]] void fail(const std::string& message);
// The lines of a file (split at LF, which is dropped; a final LF gives one
// more, empty, line). A file that cannot be opened, or not read to its end,
// ends the run.
std::vector<std::string> read(const char* path);

// The whole program: arguments, listing, name checks, conversions. Returns 0.
int run(int argc, char** argv);
