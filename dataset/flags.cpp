/*
 * Turns the flags of a dataset into lines of tab-separated text and back, and reads and replaces
 * the file that holds them. Reading runs from read through parse to flag_of, which takes one line
 * apart field by field; writing runs from change through text_of. Both directions share the same
 * ID check, channel check and line limit, so what one writes within those limits the other
 * accepts. An edit belongs inside change, which holds the folder's turn from reading the old list
 * until the new file is in place. Failures come back as false with a message in why.
 */
#include "dataset/flags.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "dataset/stage.h"
#include "dataset/wqf.h"
#include "datetime/dts.h"

namespace flags {

namespace {

// The first line has to equal this exactly; a different number after the name is refused as well.
const std::string magic = "wqf-flags 1";
constexpr std::size_t fields = 8;
// In bytes, without the line feed, and counted after escaping. parse and text_of apply the same
// limit, so a line too long to be read is not written.
constexpr std::size_t longest_line = 16384;
// Every thread that reads a series reads its flag files whole: a bound of
// some hundred thousand flags a dataset keeps that small.
constexpr std::int64_t largest_file = std::int64_t{64} << 20;

// The names are what stands in the files: renaming one makes parse refuse files that already use
// it.
const std::vector<reason_row> table = {
    {reason::spike, "spike", "a spike: one sample or a few far from their neighbours"},
    {reason::step, "step", "a step in the level"},
    {reason::instrument_test, "instrument-test", "a test of the instrument"},
    {reason::maintenance, "maintenance", "maintenance at the station"},
    {reason::disturbance, "disturbance", "an artificial disturbance (traffic, works, lightning)"},
    {reason::other, "other", "another reason (see the comment)"},
};

// The backslash itself is doubled so that the two characters \t typed by a user stay distinct from
// a real tab: they are written as \\t, a tab as \t.
std::string escaped(const std::string& s) {
    std::string out;
    for (const char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

// Undoes escaped. An unknown escape or a backslash at the very end gives false, with out then
// holding only the part decoded so far.
bool unescaped(std::string_view s, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        // Steps onto the character after the backslash, so the loop's own increment then passes
        // both.
        if (++i == s.size()) return false;
        const char c = s[i];
        if (c == '\\') out += '\\';
        else if (c == 't') out += '\t';
        else if (c == 'n') out += '\n';
        else if (c == 'r') out += '\r';
        else return false;
    }
    return true;
}

// Gives an empty text for a time that cannot be written as a date; text_of tests for that.
std::string instant(std::int64_t micros) {
    DT::date d;
    d.micros = micros;
    return d.iso(6);
}

bool instant_of(std::string_view text, std::int64_t& micros) {
    thread_local std::string copy;   // the reader takes a string: one kept, not one a field
    DT::date d;
    // The form 2020-01-01T00:00:00.000000Z has 27 characters; testing the length first holds the
    // file to full microseconds.
    if (text.size() != 27 || !d.set_iso(copy.assign(text))) return false;
    micros = d.micros;
    return true;
}

// Channel names are written without escapes, so one with a separator in it would split its field
// or line. A channel called * would read back as every channel.
bool valid_channel(const std::string& name) {
    return !name.empty() && name != "*" && name.find_first_of(",\t\n\r") == std::string::npos;
}

// Gives at least one part, and keeps empty ones: "a,,b" gives "a", "" and "b". The parts are views
// into line and must not outlive its text.
std::vector<std::string_view> split(std::string_view line, char sep) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
        const std::size_t end = line.find(sep, at);
        parts.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) return parts;
        at = end + 1;
    }
}

// A flag's fields from one line; what is wrong with them otherwise.
std::string flag_of(std::string_view line, flag& f) {
    // The fields, in place (a line is one of many: nothing allocated for them).
    std::string_view p[fields];
    std::size_t count = 0;
    // Counting goes on past the eighth field without storing, so the message can give the true
    // number. The last field ends the loop before its increment, hence the ++count after it: 7
    // tabs leave 7 here and make 8 fields.
    for (std::size_t at = 0;; ++count) {
        const std::size_t end = line.find('\t', at);
        if (count < fields) p[count] = line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    if (++count != fields)
        return std::to_string(count) + " fields where a flag has " + std::to_string(fields) +
               " (ID, FROM, TO, CHANNELS, REASON, WHO, SET, COMMENT), separated by tabs";
    f.id = std::string(p[0]);
    if (!valid_id(f.id)) return "the ID '" + f.id + "' is not 16 lower-case hex digits";
    if (!instant_of(p[1], f.from)) return "FROM is not an instant as 2020-01-01T00:00:00.000000Z";
    if (!instant_of(p[2], f.to)) return "TO is not an instant as 2020-01-01T00:00:00.000000Z";
    if (f.from > f.to) return "FROM lies after TO";
    // For * the list stays empty, which is how covers recognises a flag on all channels.
    f.channels.clear();
    if (p[3] != "*")
        for (const auto c : split(p[3], ',')) {
            f.channels.emplace_back(c);
            // Also catches the empty names that a doubled, leading or trailing comma leaves.
            if (!valid_channel(f.channels.back())) return "CHANNELS is neither * nor names separated by commas";
        }
    if (!reason_named(std::string(p[4]), f.why)) return std::string("'").append(p[4]).append("' is no reason");
    if (!unescaped(p[5], f.who)) return "WHO has a backslash that escapes nothing";
    if (!instant_of(p[6], f.set)) return "SET is not an instant as 2020-01-01T00:00:00.000000Z";
    if (!unescaped(p[7], f.comment)) return "COMMENT has a backslash that escapes nothing";
    return {};
}

}   // namespace

const std::vector<reason_row>& reasons() { return table; }

// A code without a row in the table comes out as "other".
const char* name_of(reason r) {
    for (const reason_row& row : table)
        if (row.code == r) return row.name;
    return "other";
}

bool reason_named(const std::string& name, reason& r) {
    for (const reason_row& row : table)
        if (name == row.name) return r = row.code, true;
    return false;
}

bool flag::covers(const std::string& name) const {
    if (channels.empty()) return true;
    for (const std::string& c : channels)
        if (c == name) return true;
    return false;
}

std::string path_of(const std::string& dataset) {
    const std::string ext = ".wqf";
    // Something must stand before the extension for it to be cut: "a/b.wqf" and "a/b" both give
    // "a/b.wqf-flags", while a bare ".wqf" is kept whole.
    const bool has_ext = dataset.size() > ext.size() && dataset.compare(dataset.size() - ext.size(), ext.size(), ext) == 0;
    return (has_ext ? dataset.substr(0, dataset.size() - ext.size()) : dataset) + ".wqf-flags";
}

std::string new_id() {
    unsigned char bytes[8] = {};
    // getrandom may deliver fewer bytes than asked or be interrupted, so it is called until all
    // eight are there.
    for (std::size_t got = 0; got < sizeof bytes;) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;   // left as zeros: still an ID, and a clash is refused by the file
        got += static_cast<std::size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string id;
    // High half first: a byte of 0x3f becomes "3f", and eight bytes make the 16 digits valid_id
    // asks for.
    for (const unsigned char b : bytes) id += hex[b >> 4], id += hex[b & 15];
    return id;
}

bool valid_id(const std::string& id) {
    if (id.size() != 16) return false;
    for (const char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Stops at the first bad line. On false, out may hold the flags read before it, so callers must
// look at the result first.
bool parse(std::string_view text, const std::string& name, std::vector<flag>& out, std::string& why) {
    out.clear();
    const auto fail = [&](std::size_t line, const std::string& what) {
        why = name + ": line " + std::to_string(line) + ": " + what + " (not a flag file, or a damaged one)";
        return false;
    };
    if (text.empty() || text.back() != '\n') return fail(1, text.empty() ? "empty" : "the last line has no line feed");
    // Without this, split would give an empty last part that would be read as a flag line. A file
    // of the first line alone is valid and has no flags.
    text.remove_suffix(1);
    const auto lines = split(text, '\n');
    if (lines[0] != magic) return fail(1, "not '" + magic + "'");
    // Each line's ID (its first field, 16 hex digits once the line reads) by
    // its text in the line itself; repeats found by sorting them (a file may
    // hold a year's spikes: no allocation a line), the first line that
    // repeats an ID named, as reading on line by line would name it.
    std::vector<std::pair<std::string_view, std::size_t>> ids;
    ids.reserve(lines.size());
    const auto repeated = [&] {   // the first line whose ID an earlier one has, or 0
        // Pairs sort by ID, then by line, so equal IDs become neighbours with the later line
        // second. With ID a at indices 1 and 5 and b at 2 and 3, the repeats are 5 and 3, and 3 is
        // returned. Index 0 is the format line, so 0 is free to mean none.
        std::sort(ids.begin(), ids.end());
        std::size_t first = 0;
        for (std::size_t j = 1; j < ids.size(); ++j)
            if (ids[j].first == ids[j - 1].first && (first == 0 || ids[j].second < first)) first = ids[j].second;
        return first;
    };
    const auto repeat = [&](std::size_t k) {
        return fail(k + 1, "the ID " + std::string(lines[k].substr(0, 16)) + " a second time");
    };
    out.reserve(lines.size() - 1);
    for (std::size_t k = 1; k < lines.size(); ++k) {
        std::string wrong;
        if (lines[k].size() > longest_line) wrong = "longer than " + std::to_string(longest_line) + " bytes";
        flag f;
        if (wrong.empty()) wrong = flag_of(lines[k], f);
        if (!wrong.empty()) {
            // ids holds only lines before k, so a repeat among them comes earlier in the file than
            // the bad line and is the one to report.
            if (const std::size_t r = repeated(); r != 0) return repeat(r);
            return fail(k + 1, wrong);
        }
        // The view points into text, not into the flag, so moving the flag away on the next line
        // leaves it valid.
        ids.emplace_back(lines[k].substr(0, lines[k].find('\t')), k);
        out.push_back(std::move(f));
    }
    if (const std::size_t r = repeated(); r != 0) return repeat(r);
    return true;
}

bool text_of(const std::vector<flag>& flags, std::string& out, std::string& why) {
    out = magic + "\n";
    for (const flag& f : flags) {
        if (!valid_id(f.id)) return why = "the ID '" + f.id + "' is not 16 lower-case hex digits", false;
        if (f.from > f.to) return why = "flag " + f.id + ": FROM lies after TO", false;
        const std::string from = instant(f.from), to = instant(f.to), set = instant(f.set);
        // Checked before any line is built, since an empty time field would make the file
        // unreadable.
        if (from.empty() || to.empty() || set.empty()) return why = "flag " + f.id + ": a time outside the dates", false;
        std::string channels;
        for (const std::string& c : f.channels) {
            if (!valid_channel(c)) return why = "flag " + f.id + ": the channel name '" + c + "' cannot be written", false;
            channels += (channels.empty() ? "" : ",") + c;
        }
        const std::string line = f.id + '\t' + from + '\t' + to + '\t' + (channels.empty() ? "*" : channels) + '\t' +
                                 name_of(f.why) + '\t' + escaped(f.who) + '\t' + set + '\t' + escaped(f.comment);
        // Measured on the escaped line: a tab or line feed in the comment counts as two bytes.
        if (line.size() > longest_line) return why = "flag " + f.id + ": its comment is too long", false;
        out += line + '\n';
    }
    return true;
}

bool read(const std::string& dataset, std::vector<flag>& out, std::string& why) {
    out.clear();
    const std::string path = path_of(dataset);
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a named pipe; the regular
    // file test below then refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // A missing file is the normal state of a dataset without flags. An existing file of zero
        // bytes is refused by parse.
        if (errno == ENOENT) return true;
        return why = path + ": cannot be read: " + std::strerror(errno), false;
    }
    struct stat st {};
    std::string text;
    bool ok = ::fstat(fd, &st) == 0;
    // Type and size are settled before the buffer is sized from st_size.
    if (ok && !S_ISREG(st.st_mode)) why = path + ": not a regular file", ok = false;
    else if (ok && st.st_size > largest_file) why = path + ": larger than a flag file can be (64 MiB)", ok = false;
    if (ok) {
        text.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (ok && got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            // A read of 0 before the expected size means the file was cut after fstat; the partial
            // text is not parsed.
            if (n <= 0) ok = false, why = path + ": cannot be read: " + (n == 0 ? "it shrank" : std::strerror(errno));
            else got += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    return ok && parse(text, path, out, why);
}

bool change(const std::string& dataset, const std::function<bool(std::vector<flag>&, std::string&)>& change, bool sync,
            std::string& why) {
    const std::string path = path_of(dataset);
    // Taken before the read and held until return. Were it taken only for the write, two writers
    // could start from the same list and the later one would drop the other's flags.
    directory_turn turn(header_dir(path));
    if (!turn.held()) return why = path + ": cannot take the folder's turn: " + std::strerror(errno), false;
    std::vector<flag> list;
    if (!read(dataset, list, why) || !change(list, why)) return false;
    if (list.empty()) {
        // A file that is already absent counts as removed, so clearing a dataset that had no flags
        // succeeds.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return why = path + ": cannot be removed: " + std::strerror(errno), false;
        return true;
    }
    std::string text;
    // The whole text is made before the staged file is opened, so a flag that cannot be written
    // leaves the folder untouched.
    if (!text_of(list, text, why)) return why = path + ": " + why, false;
    staged_file out;
    if (!out.open(path)) return why = path + ": cannot be written: " + std::strerror(errno), false;
    for (std::size_t put = 0; put < text.size();) {
        const ssize_t n = ::write(out.fd(), text.data() + put, text.size() - put);
        if (n < 0 && errno == EINTR) continue;
        // write sets no errno when it returns 0, so EIO stands in for the message.
        if (n <= 0) return why = path + ": cannot be written: " + std::strerror(n == 0 ? EIO : errno), false;
        put += static_cast<std::size_t>(n);
    }
    // Has to come before the commit: otherwise a power cut could leave the new name in place with
    // its contents not yet on disk.
    if (sync && ::fsync(out.fd()) != 0) return why = path + ": cannot be made durable: " + std::strerror(errno), false;
    if (!out.commit()) return why = path + ": cannot be written: " + std::strerror(errno), false;
    return true;
}

}   // namespace flags
