// wqftool flag: flags marking bad samples, added, listed, removed, exported
// and imported over a series; the samples are never changed.
#include <getopt.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "converter/text.h"
#include "dataset/stage.h"
#include "tool/json.h"
#include "tool/wqftool.h"

namespace tool {

namespace {

// Lists, exports, removes and adds the flags of a series of datasets. flag_main takes the
// subcommand, sorts the arguments into datasets, IDs and an import file, and opens the series.
// list and export turn the result of series_flags into text, JSON or CSV, and remove hands its IDs
// to remove_flags. add and import both build their flags through flag_from, so typed and imported
// values pass the same checks, and both end in one add_flags call. json_of, csv_of, read_import
// and flag_from share the same eight fields and have to change together.
const std::string flag_help =
    "Usage: wqftool flag add DATASET... --from TIME --to TIME --reason REASON\n"
    "                        [--channels A,B] [--comment TEXT] [--who NAME]\n"
    "       wqftool flag list DATASET... [--json]\n"
    "       wqftool flag remove DATASET... ID... (or --id ID)\n"
    "       wqftool flag export DATASET... [--format json|csv] [-o FILE]\n"
    "       wqftool flag import DATASET... FILE.json|FILE.csv (or --file FILE)\n"
    "Flags mark samples of a dataset or a series as bad without changing them:\n"
    "every command then reads a flagged sample as missing (filter, transform,\n"
    "adjust, dbdt, export, dump, plot, view), unless it is given --ignore-flags.\n"
    "A flag is kept beside each dataset that holds samples within its times\n"
    "(NAME.wqf-flags), one across a midnight with both days' datasets, under\n"
    "one ID.\n"
    "\n"
    "      --from TIME, --to TIME\n"
    "                        the first and last flagged instant (both flagged);\n"
    "                        TIME is ISO 8601 or day-first, in UTC\n"
    "      --reason REASON   spike, step, instrument-test, maintenance,\n"
    "                        disturbance or other\n"
    "      --channels A,B    the channels flagged (default: all)\n"
    "      --comment TEXT    what happened\n"
    "      --who NAME        who flags (default: the user's name)\n"
    "      --json            list as JSON: a list of flags, each with id, from,\n"
    "                        to (ISO 8601), channels (null: all), reason, who,\n"
    "                        set and comment\n"
    "      --id ID           a flag to remove, as list shows it\n"
    "      --format F        json (as list --json) or csv (the same fields, the\n"
    "                        channels joined by spaces, empty for all)\n"
    "      --file FILE       flags to add, as export writes them (an ID that a\n"
    "                        dataset has already is replaced; without one, a\n"
    "                        new ID is given)\n"
    "  -o, --output FILE     where export writes (default: standard output)\n"
    "      --sync            make the flag files durable\n"
    "\n"
    "Exit status: 0 done, 1 a dataset or flag file could not be read or\n"
    "written, 2 a usage error.\n";

// Shifts the system clock's count since 1970 by DT::unix_epoch, so that the result is on the same
// scale as the micros of a parsed time and can be stored in a flag's set field.
std::int64_t now_micros() {
    const auto since =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
    return DT::unix_epoch + since.count();
}

// An empty USER counts as unset; then the account of the effective user is asked, and 'unknown' is
// the last resort, for instance for a user ID with no account entry.
std::string user_name() {
    if (const char* u = std::getenv("USER"); u && *u) return u;
    if (const passwd* p = ::getpwuid(::geteuid()); p && p->pw_name) return p->pw_name;
    return "unknown";
}

// Whole seconds are written without decimals and other times with all six, so an exported time
// keeps its microseconds: 1500000 has a remainder of 500000 and gets six digits.
std::string iso(std::int64_t micros) {
    DT::date d;
    d.micros = micros;
    return d.iso(micros % 1000000 == 0 ? 0 : 6);
}

// Writes one flag per line, with the keys that read_import looks up. Text goes through json_text,
// which supplies the quotes as well, so none are added around the values here.
std::string json_of(const std::vector<flags::flag>& list) {
    std::string o = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        const flags::flag& f = list[i];
        // An empty channel list means all channels and is written as null, not as []; read_import
        // turns a null back into an empty list.
        std::string channels = "null";
        if (!f.channels.empty()) {
            channels = "[";
            for (std::size_t k = 0; k < f.channels.size(); ++k) channels += (k ? ", " : "") + json_text(f.channels[k]);
            channels += "]";
        }
        o += std::string(i ? ",\n " : "\n ") + "{\"id\": " + json_text(f.id) + ", \"from\": " + json_text(iso(f.from)) +
             ", \"to\": " + json_text(iso(f.to)) + ", \"channels\": " + channels +
             ", \"reason\": " + json_text(flags::name_of(f.why)) + ", \"who\": " + json_text(f.who) +
             ", \"set\": " + json_text(iso(f.set)) + ", \"comment\": " + json_text(f.comment) + "}";
    }
    // The line break before the bracket belongs to the last flag's line, so an empty list comes
    // out as '[]' on one line.
    return o + (list.empty() ? "]\n" : "\n]\n");
}

// A quote inside a quoted field is doubled, which csv_rows undoes: the text 5" rod becomes "5""
// rod". Line breaks are kept as they are within the quotes, so one record may span several lines.
std::string csv_field(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string o = "\"";
    for (const char c : s) o += c == '"' ? std::string("\"\"") : std::string(1, c);
    return o + "\"";
}

// csv_of writes this as its first line and read_import demands the same text. The order is also
// that of the indexes in flag_from, from v[0] for id to v[7] for comment.
const char* const csv_columns = "id,from,to,channels,reason,who,set,comment";

std::string csv_of(const std::vector<flags::flag>& list) {
    std::string o = std::string(csv_columns) + "\n";
    for (const flags::flag& f : list) {
        // The channels share one column, joined by spaces, and read_import splits them at white
        // space. No channels gives an empty field, which stands for all.
        std::string channels;
        for (const std::string& c : f.channels) channels += (channels.empty() ? "" : " ") + c;
        o += f.id + "," + iso(f.from) + "," + iso(f.to) + "," + csv_field(channels) + "," + flags::name_of(f.why) + "," +
             csv_field(f.who) + "," + iso(f.set) + "," + csv_field(f.comment) + "\n";
    }
    return o;
}

// The rows of a CSV text (RFC 4180 quoting); false with why.
bool csv_rows(const std::string& text, std::vector<std::vector<std::string>>& rows, std::string& why) {
    // A row starts with one empty field, so row.back() is valid from the first character on, and a
    // row that still looks like this at its end was a blank line.
    std::vector<std::string> row(1);
    bool quoted = false;
    std::size_t line = 1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // Two quotes in a row inside a quoted field stand for one; the extra step of i skips
            // the second, which would otherwise close the field.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') row.back() += '"', ++i;
            else if (c == '"') quoted = false;
            else row.back() += c, line += c == '\n';
        } else if (c == '"' && row.back().empty()) quoted = true;
        else if (c == ',') row.emplace_back();
        else if (c == '\n' || c == '\r') {
            // CR LF is taken as one line break, while a lone CR or LF ends the row too. Blank
            // lines are dropped here instead of becoming rows of one field.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            if (!(row.size() == 1 && row[0].empty())) rows.push_back(row);
            row.assign(1, "");
            ++line;
        } else row.back() += c;
    }
    if (quoted) return why = "line " + std::to_string(line) + ": a quoted field is not closed", false;
    // Keeps a last row that has no line break after it. After a final line break only the fresh
    // empty row is left, and it is not added.
    if (!(row.size() == 1 && row[0].empty())) rows.push_back(row);
    return true;
}

// A flag from an imported record's fields (id, from, to, channels, reason,
// who, set, comment; empty for not given); what is wrong otherwise.
std::string flag_from(const std::vector<std::string>& v, const std::vector<std::string>& channels, flags::flag& f) {
    // v must hold all eight fields, which each caller sees to, since they are indexed without a
    // check. A record without an ID gets a new one, so importing it twice yields two different
    // IDs.
    f.id = v[0].empty() ? flags::new_id() : v[0];
    if (!flags::valid_id(f.id)) return "the ID '" + f.id + "' is not 16 lower-case hex digits";
    DT::date t;
    if (!parse_time(v[1], t)) return "from '" + v[1] + "' is no time";
    f.from = t.micros;
    if (!parse_time(v[2], t)) return "to '" + v[2] + "' is no time";
    f.to = t.micros;
    // Equal times pass: both ends are flagged, so such a flag covers a single instant.
    if (f.from > f.to) return "it ends before it begins";
    // The channels come as a separate list because JSON, CSV and the command line each split them
    // differently; v[3] is not read here.
    f.channels = channels;
    if (!flags::reason_named(v[4], f.why)) return "'" + v[4] + "' is no reason";
    f.who = v[5].empty() ? user_name() : v[5];
    // The present time stands in when no set time is given; an imported one replaces it, so an
    // exported flag keeps the time at which it was first set.
    f.set = now_micros();
    if (!v[6].empty()) {
        if (!parse_time(v[6], t)) return "set '" + v[6] + "' is no time";
        f.set = t.micros;
    }
    f.comment = v[7];
    return {};
}

// Appends the flags of a JSON or CSV file to out. It stops at the first bad record with the reason
// in why; out may then hold the flags before it, and flag_main gives up without adding them.
bool read_import(const std::string& path, std::vector<flags::flag>& out, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return why = path + ": cannot be read", false;
    std::ostringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    // 64 << 20 is 67108864 bytes; a file of exactly that size still passes.
    if (s.size() > (std::size_t{64} << 20)) return why = path + ": larger than 64 MiB", false;
    const std::size_t lead = s.find_first_not_of(" \t\r\n");
    // The first character that is not white space decides the format, not the file's name: JSON
    // starts with a bracket or brace, the CSV header with 'id'.
    if (lead != std::string::npos && (s[lead] == '[' || s[lead] == '{')) {
        json_value v;
        if (!parse_json(s, v, why)) return why = path + ": " + why, false;
        // Takes either a bare list, as json_of writes it, or an object that holds the list under
        // "flags".
        const json_value* list = v.type == json_value::object ? v.find("flags") : &v;
        if (!list || list->type != json_value::array) return why = path + ": not a list of flags", false;
        for (std::size_t i = 0; i < list->items.size(); ++i) {
            const json_value& item = list->items[i];
            const std::string at = path + ": flag " + std::to_string(i + 1) + ": ";
            if (item.type != json_value::object) return why = at + "not an object", false;
            std::vector<std::string> fields;
            // The keys stand in the order of flag_from's indexes. A missing key or a null becomes
            // empty text, and so does a channel array, whose names are gathered below; this keeps
            // the count at eight.
            for (const char* key : {"id", "from", "to", "channels", "reason", "who", "set", "comment"}) {
                const json_value* m = item.find(key);
                if (m && m->type != json_value::string && m->type != json_value::null &&
                    !(std::string(key) == "channels" && m->type == json_value::array))
                    return why = at + "\"" + key + "\" is not text", false;
                fields.push_back(m && m->type == json_value::string ? m->text : "");
            }
            std::vector<std::string> channels;
            if (const json_value* c = item.find("channels"); c && c->type == json_value::array)
                for (const json_value& name : c->items) {
                    if (name.type != json_value::string) return why = at + "a channel that is not text", false;
                    channels.push_back(name.text);
                }
            flags::flag f;
            if (const std::string wrong = flag_from(fields, channels, f); !wrong.empty()) return why = at + wrong, false;
            out.push_back(f);
        }
        return true;
    }
    std::vector<std::vector<std::string>> rows;
    if (!csv_rows(s, rows, why)) return why = path + ": " + why, false;
    // Reached by an empty file and by one of blank lines only, as csv_rows drops those; rows[0]
    // below relies on this check.
    if (rows.empty()) return why = path + ": empty", false;
    std::string head;
    // The header is compared after parsing, so one whose names are quoted matches as well.
    for (std::size_t k = 0; k < rows[0].size(); ++k) head += (k ? "," : "") + rows[0][k];
    if (head != csv_columns) return why = path + ": the first line is not '" + csv_columns + "'", false;
    for (std::size_t r = 1; r < rows.size(); ++r) {
        const std::string at = path + ": line " + std::to_string(r + 1) + ": ";
        // flag_from reads up to v[7], so a short row must be stopped here. A long one often means
        // a comma in a field that was not quoted.
        if (rows[r].size() != 8) return why = at + std::to_string(rows[r].size()) + " fields, not 8", false;
        std::vector<std::string> channels;
        // Extraction skips runs of white space, so 'X  Y' gives two names and an empty field none,
        // which means all channels.
        std::istringstream names(rows[r][3]);
        for (std::string n; names >> n;) channels.push_back(n);
        flags::flag f;
        if (const std::string wrong = flag_from(rows[r], channels, f); !wrong.empty()) return why = at + wrong, false;
        out.push_back(f);
    }
    return true;
}

struct flag_options {
    // Empty text means the option was not given. format starts as json because list passes through
    // the same format check as export.
    std::string from, to, reason, comment, who, format = "json", output, file;
    std::vector<std::string> channels, ids;
    bool json = false, sync = false;
};

int flag_main(int argc, char** argv) {
    if (argc < 2) return usage_error("flag: add, list, remove, export or import is needed");
    const std::string what = argv[1];
    // The help option is handled here because the first word is taken as the subcommand and is not
    // among the options parsed below.
    if (what == "--help" || what == "-h") {
        std::cout << flag_help;
        return 0;
    }
    if (what != "add" && what != "list" && what != "remove" && what != "export" && what != "import")
        return usage_error("flag: '" + what + "' is none of add, list, remove, export, import");
    enum { o_from = 256, o_to, o_reason, o_channels, o_comment, o_who, o_json, o_id, o_format, o_file, o_sync };
    const std::vector<option> long_options = {{"from", required_argument, nullptr, o_from},
                                              {"to", required_argument, nullptr, o_to},
                                              {"reason", required_argument, nullptr, o_reason},
                                              {"channels", required_argument, nullptr, o_channels},
                                              {"comment", required_argument, nullptr, o_comment},
                                              {"who", required_argument, nullptr, o_who},
                                              {"json", no_argument, nullptr, o_json},
                                              {"id", required_argument, nullptr, o_id},
                                              {"format", required_argument, nullptr, o_format},
                                              {"file", required_argument, nullptr, o_file},
                                              {"output", required_argument, nullptr, 'o'},
                                              {"sync", no_argument, nullptr, o_sync}};
    flag_options o;
    std::vector<std::string> args;
    // Shifted by one so that the subcommand stands where the program name would, and parsing
    // starts at the word after it.
    const int st = read_options(
        argc - 1, argv + 1, "o:", long_options,
        [&](int c, const char* value) {
            switch (c) {
            case o_from: o.from = value; break;
            case o_to: o.to = value; break;
            case o_reason: o.reason = value; break;
            case o_channels: o.channels = comma_list(value); break;
            case o_comment: o.comment = value; break;
            case o_who: o.who = value; break;
            case o_json: o.json = true; break;
            case o_id: o.ids.push_back(value); break;
            case o_format: o.format = value; break;
            case o_file: o.file = value; break;
            case 'o': o.output = value; break;
            case o_sync: o.sync = true; break;
            }
            return -1;
        },
        args);
    if (st >= 0) return st;
    // IDs and the file to import may also come after the datasets.
    const auto exists = [](const std::string& p) { return ::access(p.c_str(), F_OK) == 0; };
    // Moves trailing IDs out of the datasets, last one first; inserting at the front restores the
    // typed order. A word that also names an existing file, with or without the extension, stays a
    // dataset and ends the loop, so such an ID has to be given with --id.
    while (what == "remove" && !args.empty() && flags::valid_id(args.back()) && !exists(args.back()) &&
           !exists(args.back() + iwqf::ext))
        o.ids.insert(o.ids.begin(), args.back()), args.pop_back();
    const auto ends_in = [](const std::string& p, const std::string& e) {
        return p.size() > e.size() && p.compare(p.size() - e.size(), e.size(), e) == 0;
    };
    // A lone argument is left as the dataset, so a missing file is reported as such later. With
    // --file given, the last argument is not taken either.
    if (what == "import" && o.file.empty() && args.size() > 1 &&
        (ends_in(args.back(), ".json") || ends_in(args.back(), ".csv")))
        o.file = args.back(), args.pop_back();
    if (args.empty()) return usage_error("flag " + what + ": a DATASET is needed");
    series s;
    if (!open_series(args, s)) return 1;
    std::string why;
    if (what == "list" || what == "export") {
        if (o.format != "json" && o.format != "csv")
            return usage_error("flag export: --format: json or csv, not '" + o.format + "'");
        const auto list = series_flags(s);
        if (what == "list" && !o.json) {
            for (const flags::flag& f : list) {
                std::string channels;
                for (const std::string& c : f.channels) channels += (channels.empty() ? "" : ",") + c;
                std::cout << f.id << "  " << iso(f.from) << "  " << iso(f.to) << "  "
                          << (channels.empty() ? "all" : channels) << "  " << flags::name_of(f.why) << "  " << f.who << "  "
                          << iso(f.set) << (f.comment.empty() ? "" : "  " + f.comment) << "\n";
            }
            return 0;
        }
        // Plain list has returned by now, so CSV comes only from export. An output file named with
        // -o applies to list --json too.
        const std::string text = what == "list" || o.format == "json" ? json_of(list) : csv_of(list);
        if (o.output.empty() || o.output == "-") return std::cout << text, 0;
        staged_file out;
        // A short write counts as failure like an error does, and commit is reached only once the
        // whole text is written.
        if (!out.open(o.output) || ::write(out.fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            !out.commit())
            return error(o.output + ": cannot be written: " + std::strerror(errno));
        return 0;
    }
    if (what == "remove") {
        if (o.ids.empty()) return usage_error("flag remove: --id ID is needed");
        if (!remove_flags(s, o.ids, o.sync, why)) return error(series_name(s) + ": " + why);
        std::cout << "removed " << o.ids.size() << (o.ids.size() == 1 ? " flag\n" : " flags\n");
        return 0;
    }
    // Both ways of adding fill this list before add_flags is called, so a bad record anywhere in
    // an import means that none of its flags is added.
    std::vector<flags::flag> adding;
    if (what == "import") {
        if (o.file.empty()) return usage_error("flag import: --file FILE is needed");
        if (!read_import(o.file, adding, why)) return error(why);
    } else {
        if (o.from.empty() || o.to.empty()) return usage_error("flag add: --from and --to are needed");
        if (o.reason.empty())
            return usage_error(
                "flag add: --reason is needed (spike, step, instrument-test, maintenance, disturbance, other)");
        flags::flag f;
        // The fields follow the order of csv_columns. The empty id and set make flag_from give a
        // new ID and the present time, and an empty who becomes the user's name.
        const std::string wrong = flag_from({"", o.from, o.to, "", o.reason, o.who, "", o.comment}, o.channels, f);
        if (!wrong.empty()) return usage_error("flag add: " + wrong);
        adding.push_back(f);
    }
    if (!add_flags(s, adding, o.sync, why)) return error(series_name(s) + ": " + why);
    // Prints the bare ID, so that a script can keep it for a later remove.
    if (what == "add") std::cout << adding[0].id << "\n";
    if (what == "import") std::cout << "imported " << adding.size() << (adding.size() == 1 ? " flag\n" : " flags\n");
    return 0;
}

}   // namespace

// Has to follow flag_help, whose characters c_str() points to: within a file, objects are
// initialised in order of definition.
const command flag_command = {"flag", "add|list|remove|export|import DATASET... [OPTIONS]",
                              "flags marking bad samples, which every command then reads as missing", flag_help.c_str(),
                              flag_main};

}   // namespace tool
