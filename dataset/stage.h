// Safe replacement of datasets and of files: what is new is written beside
// its final place and moved there only when it is complete, so that a run
// that is killed, fails or meets a full disk leaves an older dataset or file
// as it was. A dataset is written in a private staging folder; a file
// unnamed or under a locked temporary name (staged_file, below).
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
// sweep removes it, or first finishes its commit when that had begun. Of
// the folders without the mark, a sweep removes only an empty one named as
// a staging folder (".NAME.part-" and six characters), which a run killed
// before marking its folder leaves: a writer whose folder goes before it
// is locked makes another. Nothing else without the mark is ever touched.
//
// Names are split at "/" only: a "\" is an ordinary character of a file
// name here. Nothing here prints or throws; failures leave errno.
#pragma once

#include <string>
#include <vector>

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
    // Without take_turn the caller holds the directory's turn already.
    bool commit(bool take_turn = true);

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

// Whether staged_file writes path as it is, as a stream: standard output
// ("-"), a FIFO or a character device (also behind a link).
bool stream_output(const std::string& path);

// An output file written beside its path and moved over it by commit().
// Standard output ("-"), a FIFO and a character device (also behind a link)
// are written as they are, as streams. Anything else is written unnamed
// where the file system allows (O_TMPFILE: a kill leaves nothing), else
// under ".NAME.part-XXXXXX", locked while it is written and removed by the
// next staged_file of the same path when a kill left it (and by
// remove_staged_files, which a program's signal handler calls). A link in
// the way is replaced, never written through.
class staged_file {
public:
    staged_file() = default;
    staged_file(const staged_file&) = delete;
    staged_file& operator=(const staged_file&) = delete;
    ~staged_file();
    // False, with errno, when the output cannot be made.
    bool open(const std::string& path);
    int fd() const { return fd_; }
    // Closes and moves into place; false, with errno, on failure.
    bool commit();
    // Gives the file its name now, without replacing anything there (false
    // with EEXIST when the name is taken), and keeps it open and locked:
    // commit() then only closes it. Not for streams.
    bool publish();
    const std::string& path() const { return path_; }
    // What to call it in a message: the path, or "standard output".
    std::string name() const { return path_ == "-" ? std::string("standard output") : path_; }

private:
    bool link_into_place();
    std::string path_, temp_;
    int fd_ = -1;
    bool stream_ = false, unnamed_ = false, published_ = false;
    int slot_ = -1;   // the temporary name's place among those remove_staged_files knows
};

// The lock by which the writers of a directory (commits, appends) take
// turns, held for as long as this lives.
class directory_turn {
public:
    explicit directory_turn(const std::string& dir);
    ~directory_turn();
    directory_turn(const directory_turn&) = delete;
    directory_turn& operator=(const directory_turn&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Removes the temporary names of the staged files that exist now; safe in a
// signal handler (it only unlinks), so that SIGINT or SIGTERM leave none.
void remove_staged_files();

// The first of the datasets at inputs that writing the dataset at output
// would replace or write into, compared as files, whatever the spelling of
// the paths ("./d", "../x/d", a link): the same header or sample file
// (device and inode), or the same name in the same folder. Empty when none.
std::string replaced_input(const std::string& output, const std::vector<std::string>& inputs);
