// The texts of the dataset and channel statuses: one row each; and what a
// failed open or read of a file was.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "dataset/wqf.h"

namespace {

// Pairs a status number with a text of static storage, so status_text can copy from it at any
// time.
struct status_row {
    int status;
    const char* text;
};

// Searched from the top by number, so the order of the rows is free; of two rows with one number
// the first would win. st_no_channel and st_no_such_channel share a text, which the test of the
// statuses allows for.
constexpr status_row texts[] = {
    {st_ok, "success"},
    {st_closed, "the dataset is closed"},
    {st_no_channel, "no channel with that number"},
    {st_header_unreadable, "the header file cannot be opened"},
    {st_header_short, "the header file is shorter than its magic"},
    {st_header_bz2, "the header type #wqfBZ20 is not supported"},
    {st_header_unknown, "not a wqf header (unknown magic)"},
    {st_sample_unopened, "the sample file cannot be opened"},
    {st_opened_twice, "the sample file is open already"},
    {st_no_layout, "the channel's code has no sample layout"},
    {st_stream_failed, "the sample file could not be read or written, or the block lies beyond the largest index"},
    {st_defaults, "the header fields were just reset to their defaults"},
    {st_create_refused, "the dataset cannot be created"},
    {st_header_unwritable, "the header file cannot be written"},
    {st_header_syntax, "syntax error in the header"},
    {st_name_mismatch, "the header's file name does not match the dataset's name"},
    {st_zero_sampling, "the header's sampling is zero"},
    {st_channel_syntax, "syntax error in a [channel] section"},
    {st_unknown_code, "a channel's code is not one of u2, u3, u4, f4, txt"},
    {st_read_only, "the channel is read only"},
    {st_sample_short, "the sample file is shorter than the channel's data"},
    {st_beyond_indices, "a channel's data lies beyond the indices (a negative length, or offset + length past 2147483647)"},
    {st_outside_dir, "a channel's sample file is named outside the header's directory"},
    {st_too_many_channels, "the header lists more than 65536 channels"},
    {st_field_unreadable, "a header field would not read back as the same value"},
    {st_journal_pending,
     "an append into the dataset was cut short: its journal waits beside it, and the next open for update "
     "(wqftool convert --into) rolls it back"},
    {st_journal_failed, "the journal of an append cut short could not be rolled back"},
    {st_journal_damaged,
     "the journal of an append beside the dataset is damaged or is not this dataset's, so it cannot be rolled back "
     "safely: the dataset is refused until it is mended by hand or the journal discarded (wqftool repair DATASET "
     "--discard-journal)"},
    {st_append_at_work, "an append into the dataset is in progress (try again when it has ended)"},
    {st_not_opened, "the sample file is not opened yet"},
    {st_values_dropped, "values before the channel's first sample were dropped"},
    {st_channel_exists, "a channel with that number exists already"},
    {st_no_such_channel, "no channel with that number"},
    {st_channels_full, "the dataset holds 65536 channels already"},
};

// Compares counts only: a status added to all_statuses without a row stops the build, but a row
// entered twice in place of another is left for the test to find.
static_assert(std::size(texts) == std::size(all_statuses), "one text for every status");
// Two texts spell the limit out as a number, so a change of max_channels must change them too.
static_assert(max_channels == 65536, "the texts name the channel limit");

}   // namespace

// A linear search, which is enough for a short table. An unknown number is no error: it comes back
// as "status 99", the form by which the test recognises a missing row.
std::string status_text(int status) {
    for (const status_row& r : texts)
        if (r.status == status) return r.text;
    return "status " + std::to_string(status);
}

// Looks at the path again after an open has failed, so it describes the file as it is now. Checks
// run from the missing file to its type to its permissions.
std::string why_not_opened(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        // Kept at once, because the lstat below may overwrite errno.
        const int e = errno;
        struct stat link;
        // stat follows links and lstat does not, so a link whose target is missing fails the first
        // and passes the second.
        if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return "it is a link to nothing";
        return std::strerror(e);
    }
    if (S_ISDIR(st.st_mode)) return "it is a directory";
    if (S_ISFIFO(st.st_mode)) return "it is a FIFO, not a regular file";
    if (S_ISSOCK(st.st_mode)) return "it is a socket, not a regular file";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "it is a device, not a regular file";
    // What gets here is neither directory, pipe, socket nor device, so the permission to read is
    // asked next.
    if (::access(path.c_str(), R_OK) != 0) return std::strerror(errno);
    // Reached when the path looks readable by now, for instance because the cause has gone since
    // the open.
    return "unknown cause";
}

std::string read_failure(const chan& c, int s) {
    if (s == st_sample_unopened) return c.file + ": the sample file cannot be opened: " + why_not_opened(c.file);
    std::string error;
    if (s == st_sample_short) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(c.file, ec);
        // One past the last index the file holds: offset 4 and 12 bytes of 4-byte records give 4 +
        // 3 = 7. The division drops a partial record, and a size that cannot be had counts as 0,
        // which gives the offset itself.
        const std::int64_t end = c.offset + (ec ? 0 : static_cast<std::int64_t>(size) / chan::lSize[c.code]);
        error = c.file + ": the sample file ends at index " + std::to_string(end) + ", the channel's data at " +
                std::to_string(static_cast<std::int64_t>(c.offset) + c.length);
    } else if (s == st_stream_failed && c.sys_error != 0) {
        error = c.file + ": cannot be read: " + std::strerror(c.sys_error);
    } else {
        // Also the way for st_stream_failed without a system error, where strerror would have
        // nothing to tell.
        error = c.file + ": " + status_text(s);
    }
    return error;
}
