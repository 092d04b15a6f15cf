// wqftool convert's parts: the inputs collected and planned, the
// conversions run on the pool, and what the run tells.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "converter/pipeline.h"
#include "formats/format.h"

namespace tool::convert {

// One input of the run and what became of it.
struct job {
    input_file input;                        // opened once (parked beyond the run's budget of descriptors)
    const formats::format* form = nullptr;   // what it is read as
    std::string dataset;                     // where it goes
    std::string refused;                     // why it fails before any conversion, when it does
    bool skip = false;                       // --update: the dataset is newer
    // Filled by the conversion.
    bool done = false, ok = false;
    convert_result result;
    std::string out, err;   // its lines for standard output and standard error
    std::int64_t size() const { return input.st.st_size; }
    const std::string& path() const { return input.path; }
};

struct settings {
    std::string out_dir;
    std::string into;   // --into: the one dataset every input goes into
    int jobs = 0;
    bool update = false, fail_fast = false, quiet = false, replace = false;
    convert_options options;
};

// The inputs of the command line: the files each stands for, opened and
// told apart; the arguments that stand for none and the files of a
// directory that are left out (path, why).
struct inputs {
    std::vector<job> jobs;
    std::vector<std::string> problems;
    std::vector<std::pair<std::string, std::string>> ignored;
};
inputs collect(const std::vector<std::string>& arguments);

// Each input's dataset, refusals (a name the header cannot keep, two inputs
// on one dataset) and, with --update, the inputs whose dataset is current.
void plan(std::vector<job>& jobs, const settings& s);

// The plain-English cause of a failed conversion of j.
std::string failure_text(const job& j, conversion_end end);

// The same file named twice (by two paths, or as a file and in a
// directory) is converted once.
void drop_repeats(std::vector<job>& jobs);

// --into: each input converted on its own, then written into the dataset
// s.into in order (made from the first when missing); an append cut short
// is rolled back first. The exit status.
int into(std::vector<job>& jobs, const settings& s);

// What a run did.
struct tally {
    int converted = 0, failed = 0, skipped = 0, not_started = 0;
    std::int64_t bytes = 0;   // input bytes of the inputs converted or failed
};
// Converts the inputs at todo, several at once and a long one in chunks on
// one pool of s.jobs threads, printing each one's lines in input order as
// soon as those before it are done; stops starting new ones once stop is
// set (--fail-fast).
void run(std::vector<job>& jobs, const std::vector<std::size_t>& todo, const settings& s, std::atomic<bool>& stop, tally& t);

}   // namespace tool::convert
