// Flags: spans of a dataset's samples marked as bad, kept beside it and
// never changing its samples. A dataset NAME has them in NAME.wqf-flags:
//
//   wqf-flags 1
//   ID  FROM  TO  CHANNELS  REASON  WHO  SET  COMMENT        (one flag a line)
//
// fields separated by one tab: ID 16 lower-case hex digits, unique in the
// file; FROM and TO the first and last flagged instant, ISO 8601 UTC with
// six fraction digits ("2020-01-01T00:00:05.000000Z"), FROM <= TO;
// CHANNELS "*" for all, else channel names separated by ","; REASON a name
// of the reason table; WHO who set it; SET when, as FROM; COMMENT free text.
// In WHO and COMMENT a backslash, tab, line feed and carriage return are
// written "\\", "\t", "\n", "\r". Lines end in LF. A file that is not such
// a file, line for line, is refused, naming the line.
//
// A flag spanning several datasets of a series is stored with each of them,
// cut at their windows, under the same ID.
//
// The file is changed under the directory's turn (the lock the dataset's
// writers take turns by), read, changed and written whole beside its place
// and moved over it: a kill leaves the old file or the new one, and two
// writers' changes are both kept. Nothing here prints or throws.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace flags {

// The reasons a sample is flagged, one row each.
enum class reason { spike, step, instrument_test, maintenance, disturbance, other };
struct reason_row {
    reason code;
    const char* name;   // as written: "spike", "instrument-test", ...
    const char* text;   // what it means
};
const std::vector<reason_row>& reasons();
const char* name_of(reason r);
// The reason named name (its row's name); false for none.
bool reason_named(const std::string& name, reason& r);

struct flag {
    std::string id;
    std::int64_t from = 0, to = 0;       // DT::date microseconds, both flagged
    std::vector<std::string> channels;   // empty: every channel
    reason why = reason::other;
    std::string who, comment;
    std::int64_t set = 0;   // when it was set, DT::date microseconds
    // Whether it flags the channel named name.
    bool covers(const std::string& name) const;
};

// Where the flags of the dataset at path (with or without ".wqf") are.
std::string path_of(const std::string& dataset);
// A new flag ID: 16 hex digits from the system's random source.
std::string new_id();
// Whether id is written as an ID is.
bool valid_id(const std::string& id);

// The flags of text, read as the file named name says (name starts every
// message). False with why naming the line and what is wrong.
bool parse(std::string_view text, const std::string& name, std::vector<flag>& out, std::string& why);
// The file's text for flags (parse gives them back); false with why for a
// flag that cannot be written (a bad ID or channel name, FROM after TO).
bool text_of(const std::vector<flag>& flags, std::string& out, std::string& why);

// The flags of the dataset at path: none when it has no flag file. False
// with why for a file that cannot be read or is damaged or foreign.
bool read(const std::string& dataset, std::vector<flag>& out, std::string& why);
// Changes the flags of the dataset at path: change gets them (as read) and
// may alter them, or return false with why to leave the file as it was.
// With sync the new file is made durable before it replaces the old. An
// empty list removes the file.
bool change(const std::string& dataset, const std::function<bool(std::vector<flag>&, std::string&)>& change, bool sync,
            std::string& why);

}   // namespace flags
