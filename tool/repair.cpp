// wqftool repair: what a killed writer left beside a dataset, settled. An
// append cut short is rolled back and a commit cut short finished, as the
// next write would; a journal that cannot be rolled back safely (damaged,
// or not the dataset's) is only discarded when the user says so, leaving
// the dataset as the append left it.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "dataset/journal.h"
#include "dataset/stage.h"
#include "tool/wqftool.h"

namespace tool {

namespace {

// Brings each named dataset to a settled state and says what was done. repair_main reads the
// options and calls repair once per name; repair first has the dataset's folder swept of staged
// files, then looks at the journal and acts on its state. The highest status of the datasets
// becomes the program's, so one failure is reported without keeping the others from being settled.
const char* const repair_help =
    "Usage: wqftool repair [--discard-journal] DATASET...\n"
    "Settle what a killed writer left beside each dataset: an append cut\n"
    "short (DATASET.wqf-journal) is rolled back, a replacement cut short is\n"
    "finished, as the next write into the dataset would do.\n"
    "\n"
    "      --discard-journal   remove a journal that cannot be rolled back\n"
    "                          safely (damaged, or not this dataset's), keeping\n"
    "                          the dataset as the append left it: its samples\n"
    "                          may be partly new; check them before use\n"
    "  -h, --help              this text\n"
    "\n"
    "Exit status: 0 every dataset is settled, 1 one could not be, 2 a usage\n"
    "error.\n";

// A name may come with or without the extension. It is cut only from a name longer than the
// extension, so a bare extension stays as it is and the subtraction cannot wrap below zero.
std::string base_of(const std::string& name) {
    return name.size() > iwqf::ext.size() && name.compare(name.size() - iwqf::ext.size(), iwqf::ext.size(), iwqf::ext) == 0
               ? name.substr(0, name.size() - iwqf::ext.size())
               : name;
}

// Settles one dataset; its exit status after the messages.
int repair(const std::string& name, bool discard) {
    const std::string base = base_of(name);
    const std::string dir = header_dir(base).empty() ? std::string(".") : header_dir(base);
    // Must be asked before the sweep, so that the messages below can tell what stood there at the
    // start.
    const bool cut_short = commit_interrupted(base);
    sweep_staged(dir);
    if (cut_short) std::cout << base << ": a replacement cut short was finished\n";
    // Held until the function returns, so the journal's state is read and acted on within the same
    // turn.
    const directory_turn turn(dir);
    switch (journal_status(base)) {
    case journal_state::none:
        if (!cut_short) std::cout << base << ": nothing to repair\n";
        return 0;
    case journal_state::at_work: return error(base + iwqf::ext + ": " + status_text(st_append_at_work));
    case journal_state::pending: {
        const int rolled = roll_back_journal(base);
        if (rolled != st_ok) return error(base + iwqf::ext + ": " + status_text(rolled) + ": " + std::strerror(errno));
        std::cout << base << ": an append cut short was rolled back\n";
        return 0;
    }
    case journal_state::damaged:
        // Without the option the journal stays where it is and the dataset counts as not settled.
        if (!discard)
            return error(journal_path(base) +
                         ": the journal is damaged or is not this dataset's, so it cannot be rolled back safely; "
                         "--discard-journal removes it and keeps the dataset as the append left it");
        if (!discard_journal(base)) return error(journal_path(base) + ": cannot be removed: " + std::strerror(errno));
        std::cout << base << ": the journal was discarded; the dataset is as the append left it\n";
        return 0;
    }
    return 0;
}

int repair_main(int argc, char** argv) {
    enum { o_discard = 256 };
    const std::vector<option> long_options = {{"discard-journal", no_argument, nullptr, o_discard}};
    bool discard = false;
    std::vector<std::string> args;
    const int st = read_options(
        argc, argv, "", long_options,
        [&](int c, const char*) {
            // The option matters for a damaged journal only: one that can be rolled back still is,
            // with or without it.
            if (c == o_discard) discard = true;
            return -1;
        },
        args);
    // A status of 0 or more ends the program here; -1 means the options were taken and the work
    // can go on.
    if (st >= 0) return st;
    if (args.empty()) return usage_error("repair: a DATASET is needed");
    int status = 0;
    for (const std::string& a : args) status = std::max(status, repair(a, discard));
    return status;
}

}   // namespace

const command repair_command = {"repair", "[--discard-journal] DATASET...",
                                "roll back an append cut short, finish a replacement cut short", repair_help, repair_main};

}   // namespace tool
