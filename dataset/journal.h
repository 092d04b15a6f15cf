// A rollback journal for writing into a dataset in place, as databases keep
// one: before the first byte of the dataset changes, everything the writes
// will change is saved beside it, so that a writer killed at any moment
// leaves a dataset that the next writer (or open for update) gives back
// exactly as it was. The writes then cost in proportion to what they
// change: an append saves the header and the sample files' sizes.
//
//   NAME.wqf-journal          beside NAME.wqf, flock'ed by its writer
//     "wqfJRNL2"              magic
//     u64 n, n bytes          the header file as it was
//     u32 files, per file     u32 channel number; i64 the size of its sample
//                             file (-1: it did not exist)
//     u32 regions, per region u32 file (its place in the list above),
//                             i64 offset, u64 n, n bytes as they were
//     "END!", u64             FNV-1a 64 of everything before
//
// Integers little-endian. A journal names the sample files only by their
// channels: the files are those the dataset's header names, beside it, so
// that a dataset moved or reached by another path rolls back where it is.
//
// A journal is complete from the moment it has its name: it is written
// unnamed (or under a temporary name), locked, made durable with sync, and
// only then linked into place, before the first change to the dataset. So
// a journal that does not read whole was damaged after it was written, and
// rolling it back would guess: it is refused (st_journal_damaged), and the
// dataset with it, until its owner discards it (discard_journal) or mends
// the dataset by hand. A journal is treated as hostile input: it is rolled
// back only when its saved header reads as this dataset's, names the same
// sample files as the header in place, and every size and region lies
// within what those headers' channels hold; the files are opened beside the
// header, without following links, and only regular files are touched.
//
// The writer removes the journal once the changes are written (with sync,
// on the disk). Nothing here prints or throws; failures leave errno.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stage.h"   // relative: the same from the source tree and the installed one

class iwqf;

// The bytes [offset, offset + length) of a channel's sample file that the
// writes will overwrite.
struct journal_region {
    int channel = 0;
    std::int64_t offset = 0, length = 0;
};

class journal {
public:
    journal() = default;
    journal(const journal&) = delete;
    journal& operator=(const journal&) = delete;
    // Releases the lock; a journal not committed stays for the next writer.
    ~journal() = default;
    // Saves the header of the dataset d (as opened, read only), the sizes of
    // its sample files and the regions, and keeps the journal locked; with
    // sync, makes it durable first, so that the append survives a power cut
    // too (a kill needs no fsync: the next process reads what this one
    // wrote). False, with errno, when it cannot be written (nothing is left;
    // EEXIST when a journal is there already).
    bool begin(const iwqf& d, const std::vector<journal_region>& regions, bool sync = false);
    // The dataset's changes are written: with sync, makes them durable
    // (fsync of the files and the header); removes the journal.
    bool commit();

private:
    std::string base_, path_;
    std::vector<std::string> files_;
    std::unique_ptr<staged_file> file_;
    bool sync_ = false;
};

// How long a reader (iwqf::open) waits for an append at work to end.
inline constexpr int append_wait_ms = 10000;

// The journal's path of the dataset at base.
std::string journal_path(const std::string& base);

// What is beside a dataset: no journal; one whose writer holds it (an
// append in progress); one whose writer is gone (an append cut short, to be
// rolled back); one that cannot be rolled back safely (damaged, foreign or
// not matching the dataset).
enum class journal_state { none, at_work, pending, damaged };
journal_state journal_status(const std::string& base);
// journal_status, waiting up to wait_ms milliseconds for a writer at work to
// end: none, pending or damaged; at_work only when the writer still works.
journal_state journal_status_after(const std::string& base, int wait_ms);
// Whether the dataset at base has a journal whose writer is gone (an append
// cut short), which open for update rolls back.
bool journal_pending(const std::string& base);
// Rolls back a journal whose writer is gone. Returns 0 when none was left,
// its writer is at work (it is left to it) or it was rolled back and
// removed; st_journal_damaged when it cannot be rolled back safely (it is
// left, and the dataset unchanged); st_journal_failed (errno) when the
// rollback itself failed.
int roll_back_journal(const std::string& base);
// Removes the journal beside the dataset at base, leaving the dataset as it
// is, unless its writer is at work (EBUSY). True when none is left.
bool discard_journal(const std::string& base);
