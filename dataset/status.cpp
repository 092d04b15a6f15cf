// The texts of the dataset and channel statuses: one row each.
#include <iterator>

#include "dataset/wqf.h"

namespace {

struct status_row {
    int status;
    const char* text;
};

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
    {st_not_opened, "the sample file is not opened yet"},
    {st_values_dropped, "values before the channel's first sample were dropped"},
    {st_channel_exists, "a channel with that number exists already"},
    {st_no_such_channel, "no channel with that number"},
    {st_channels_full, "the dataset holds 65536 channels already"},
};

static_assert(std::size(texts) == std::size(all_statuses), "one text for every status");
static_assert(max_channels == 65536, "the texts name the channel limit");

}   // namespace

std::string status_text(int status) {
    for (const status_row& r : texts)
        if (r.status == status) return r.text;
    return "status " + std::to_string(status);
}
