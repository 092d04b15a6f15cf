// Safe replacement of datasets: a new dataset is written in a private
// staging folder beside its final place and moved there only when it is
// complete, so that a run that is killed, fails or meets a full disk leaves
// an older dataset as it was.
//
//   OUT/.NAME.part-XXXXXX/      the staging folder, flock'ed by its writer for
//                               as long as it lives
//       .corvane-stage          the mark: a folder of this library (written
//                               only once the folder is locked)
//       NAME.wqf, NAME.1, ...   the new dataset
//       .ready                  the dataset is complete: its commit may begin
//       .aside                  the commit has begun over an older dataset
//   OUT/.NAME.part-XXXXXX.K     second names of the older dataset's sample
//                               files during the commit
//   OUT/NAME.wqf, NAME.1, ...   after the commit
//
// The commit holds an advisory lock on OUT, so that writers of one dataset
// take turns, and a reader finds a whole dataset at every moment: over an
// older dataset it first gives the old sample files second names and puts
// a header naming those in place (an "aside" header, moved over the old
// one), then moves each old sample file into the folder and the new one in,
// and the new header last, over the aside one. Without an older dataset,
// the sample files and then the header move in: a kill before the header
// came leaves the dataset without one, which commit_interrupted tells. An
// entry in the way (a link, a FIFO) is replaced and never written through;
// no sample file moves onto an existing file (which would make the file
// system write the new one back inside the commit) and nothing large is
// removed inside it. The old files go with the folder.
//
// A folder with the mark whose lock is free was left by a run that ended: a
// sweep removes it, or first finishes its commit when that had begun.
// Nothing without the mark is ever touched.
//
// Names are split at "/" only: a "\" is an ordinary character of a file
// name here. Nothing here prints or throws; failures leave errno.
#pragma once

#include <string>

class staged_dataset {
public:
    staged_dataset() = default;
    staged_dataset(const staged_dataset&) = delete;
    staged_dataset& operator=(const staged_dataset&) = delete;
    // Drops the folder and what it holds unless the dataset was committed.
    ~staged_dataset();
    // Makes the locked, marked folder for the dataset whose final path is
    // final_path. With sync, the commit makes the new dataset durable first
    // (fsync of its files and folders), so that it survives a power cut.
    // False, with errno, when the folder cannot be made.
    bool begin(const std::string& final_path, bool sync = false);
    // The path to create the dataset at, inside the folder.
    std::string path() const;
    // Moves the closed dataset into place; false, with errno, on failure.
    bool commit();

private:
    std::string out_, name_, folder_;
    int lock_ = -1;
    bool sync_ = false;
};

// Removes the staging folders of ended runs in dir, finishing the commits
// that were cut short.
void sweep_staged(const std::string& dir);

// Whether the dataset at path has no header because a commit into it was cut
// short: the next sweep of its directory (the next conversion there)
// finishes it.
bool commit_interrupted(const std::string& path);
