// A rollback journal for writing into a dataset in place, as databases keep
// one: before the first byte of the dataset changes, everything the writes
// will change is saved beside it, so that a writer killed at any moment
// leaves a dataset that the next writer (or open for update) gives back
// exactly as it was. The writes then cost in proportion to what they
// change: an append saves the header and the sample files' sizes.
//
//   NAME.wqf-journal          beside NAME.wqf, flock'ed by its writer
//     "wqfJRNL1"              magic
//     u64 n, n bytes          the header file as it was
//     u32 files, per file     u16 n, the path; i64 its size (-1: it did not exist)
//     u32 regions, per region u32 file, i64 offset, u64 n, n bytes as they were
//     "END!", u64             FNV-1a 64 of everything before: the journal is complete
//
// Integers little-endian. The dataset is changed only after the complete
// journal is written (with sync, on the disk); the writer removes it once
// the changes are. A
// journal without its end was cut short before anything changed and is
// simply removed; a complete one whose writer is gone is rolled back:
// files cut to their sizes (or removed), regions written back, the header
// restored; then removed. Nothing here prints or throws; failures leave
// errno.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The bytes [offset, offset + length) of one of the dataset's sample files
// that the writes will overwrite.
struct journal_region {
    std::string file;
    std::int64_t offset = 0, length = 0;
};

class journal {
public:
    journal() = default;
    journal(const journal&) = delete;
    journal& operator=(const journal&) = delete;
    // Releases the lock; a journal not committed stays for the next writer.
    ~journal();
    // Saves the header of the dataset at base, the sizes of files (its
    // sample files) and the regions and keeps the journal locked; with
    // sync, makes it durable first, so that the append survives a power cut
    // too (a kill needs no fsync: the next process reads what this one
    // wrote). False, with errno, when it cannot be written (nothing is left).
    bool begin(const std::string& base, const std::vector<std::string>& files, const std::vector<journal_region>& regions,
               bool sync = false);
    // The dataset's changes are written: with sync, makes them durable
    // (fsync of the files and the header); removes the journal.
    bool commit();

private:
    std::string base_, path_;
    std::vector<std::string> files_;
    int fd_ = -1;
    bool sync_ = false;
};

// The journal's path of the dataset at base.
std::string journal_path(const std::string& base);
// Whether the dataset at base has a journal whose writer is gone (an append
// cut short), which open for update rolls back.
bool journal_pending(const std::string& base);
// Rolls back a journal whose writer is gone: true when none was left or it
// was rolled back and removed, false (errno) when it could not be; a
// journal whose writer is at work is left to it.
bool roll_back_journal(const std::string& base);
