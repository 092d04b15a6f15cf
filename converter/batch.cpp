// The command line and the loop over the input directory.
#include <iostream>

#include "converter/corvane.h"

namespace {

const char* const version = "1.0.0";
const char* const modified = "2023-06-05";

void usage() {
    say_error(std::string("corvane, V") + version + " (C) 2023\n" +
              "Last modification: " + modified + "\n\n" +
              "Usage: corvane /home/ulmik/txt/ /home/ulmik/wqf/\n"
              "  /home/ulmik/txt/ - input TXT directory\n"
              "  /home/ulmik/wqf/ - output WQF directory\n");
}

}  // namespace

int run(int argc, char** argv) {
    if (argc != 3) {
        usage();
        return 0;
    }
    // File paths are formed below as in_dir + name with nothing put between, so the directory has
    // to end in a separator.
    const std::string in_dir = slash(argv[1]);
    const std::string out_dir = slash(argv[2]);
    for (const std::string& name : read_dir(in_dir)) {
        const std::string path = in_dir + name;
        // Characters 7 to 14 and 16 to 23, counted from 0, must be digits; the first seven and
        // character 15 are not looked at. The check runs just before each conversion, so files
        // earlier in the list are already converted when a wrong name turns up.
        if (!is_digits(name.substr(7, 8)) || !is_digits(name.substr(16, 8)))
            fail("Error, not correct name of txt file -> " + path + "\n");
        std::cout << "Reading: " << path << "\n";
        convert(path, out_dir, name);
    }
    return 0;
}
