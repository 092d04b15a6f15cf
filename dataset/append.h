// Writing new samples into a dataset: the input is written first as a
// dataset of its own, in a staging folder beside the target (stage.h), then
// into the target at the indices its times give:
//
//   no target yet            the input becomes the target (a commit)
//   the input begins within  appended in place under a rollback journal
//   or after the target      (journal.h): only what changes is written, and
//                            a writer killed at any moment leaves the old
//                            dataset or the new one once the journal is
//                            rolled back
//   the input begins before  the target written anew through the staging
//                            folder (a file cannot grow at its start)
//
// The input must have the target's channels (names and units) and
// sampling, on its grid. Where both hold a value they must agree, unless
// replace lets the input's win; a value the target's channel cannot store
// is refused. Writers of one folder take turns (directory_turn). Nothing
// here prints or throws.
#pragma once

#include <cstdint>
#include <string>

#include "stage.h"   // relative: the same from the source tree and the installed one

// What writing an input in did.
struct append_counts {
    std::int64_t added = 0, identical = 0, replaced = 0;
};

class append_stage {
public:
    // Makes the staging folder for an input into the dataset at target (a
    // path without ".wqf"). With sync, every change is made durable before
    // the next (an append survives a power cut). False, with errno.
    bool begin(const std::string& target, bool sync = false);
    // Where to write the input dataset (then closed) before commit().
    const std::string& input_path() const { return input_; }
    // Writes the input into the target; false with why (the target as it
    // was). The stage is used up. held, when known (not negative), is the
    // number of values the input holds, which a new target then counts as
    // added without reading them.
    bool commit(bool replace, append_counts& counts, std::string& why, std::int64_t held = -1);

private:
    staged_dataset staged_;
    std::string target_, input_;
    bool sync_ = false;
};

// Rolls back what an append cut short left beside the dataset at target
// (taking the folder's turn): 0, or the status (st_journal_damaged,
// st_journal_failed) that says why it could not be; rolled_back tells
// whether there was one.
int settle_appends(const std::string& target, bool& rolled_back);
