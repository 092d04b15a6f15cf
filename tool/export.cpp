// wqftool export: a dataset out to a format of the field (the table's
// writers), streamed block by block, each output written under a temporary
// name and moved into place when complete. The formats, their options and
// what the help says of them come from the format table.
#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <set>
#include <thread>

#include "formats/format.h"
#include "tool/wqftool.h"

namespace tool {

namespace {

// The formats that write, as --format lists them ("iaga2002|miniseed|...").
std::string writers(const char* separator) {
    std::string names;
    for (const auto& f : formats::all_formats())
        if (f.export_samples) names += (names.empty() ? "" : separator) + std::string(f.name);
    return names;
}

// Words wrapped at 76 columns, every line indented by 6.
std::string wrapped(const std::string& words) {
    std::string out, line = "     ";
    std::size_t at = 0;
    while (at < words.size()) {
        std::size_t end = words.find(' ', at);
        if (end == std::string::npos) end = words.size();
        const std::string word = words.substr(at, end - at);
        if (line.size() > 6 && line.size() + 1 + word.size() > 76) {
            out += line + "\n";
            line = "     ";
        }
        line += (line.empty() ? "" : " ") + word;
        at = end + 1;
    }
    return out + line + "\n";
}

// The help text, from the table: what each format writes and the options of
// its writer (an option several take, under the first).
std::string export_help() {
    std::string text = "Usage: wqftool export DATASET... --format " + writers("|") +
                       " -o PATH [OPTIONS]\n"
                       "Write a dataset's samples in a format the field exchanges. Several datasets\n"
                       "(paths, directories, patterns such as 'archive/BOU2020*') are one series:\n"
                       "a window across them reads from each, a time none holds is missing.\n"
                       "\n"
                       "  -f, --format FORMAT   one of " +
                       writers(", ") +
                       " (below)\n"
                       "  -o, --output PATH     where to write (required)\n"
                       "  -j, --jobs N          cores to use (IAGA-2002 and ImagCDF files at once,\n"
                       "                        CSV rows and miniSEED records in chunks;\n"
                       "                        default: all)\n" +
                       reading_help + "\n";
    std::set<std::string> told;
    for (const auto& f : formats::all_formats()) {
        if (!f.export_samples || !f.writes) continue;
        text += std::string(f.name) + ": " + f.summary + ":\n  ";
        for (const char* p = f.writes; *p; ++p) text += *p == '\n' ? std::string("\n  ") : std::string(1, *p);
        text += "\n";
        std::string also;
        for (const auto& o : f.options) {
            if (!told.insert(o.name).second) {
                also += (also.empty() ? "" : ", ") + std::string("--") + o.name;
                continue;
            }
            text += option_help(o.name, o.argument, o.help);
        }
        if (!also.empty()) text += wrapped("and " + also + " (above)");
        text += "\n";
    }
    return text +
           "Exit status: 0 written, 1 the dataset could not be read or the output not\n"
           "written, 2 a usage error.\n";
}
const std::string export_usage = export_help();

int export_main(int argc, char** argv) {
    enum { o_first = 256 };
    // Every writer's options; which format takes them is known once all are read.
    std::vector<option> long_options = {{"format", required_argument, nullptr, 'f'},
                                        {"output", required_argument, nullptr, 'o'},
                                        {"jobs", required_argument, nullptr, 'j'}};
    std::vector<const formats::export_option*> table;
    std::set<std::string> seen;
    for (const auto& f : formats::all_formats())
        for (const auto& o : f.options)
            if (seen.insert(o.name).second) {
                long_options.push_back({o.name, o.argument ? required_argument : no_argument, nullptr,
                                        o_first + static_cast<int>(table.size())});
                table.push_back(&o);
            }
    add_reading_options(long_options);

    formats::export_settings s;
    s.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::string format, jobs;
    reading r;
    std::vector<std::string> args;
    std::vector<std::pair<const formats::export_option*, std::string>> given;
    const int st = read_options(
        argc, argv, "f:o:j:", long_options,
        [&](int c, const char* value) {
            if (take_reading_option(c, value, r)) return -1;
            if (c == 'j') jobs = value;
            else if (c == 'f') format = value;
            else if (c == 'o') s.output = value;
            else if (c >= o_first && c < o_first + static_cast<int>(table.size()))
                given.emplace_back(table[static_cast<std::size_t>(c - o_first)], value ? value : "");
            return -1;
        },
        args);
    if (st >= 0) return st;
    if (args.empty()) return usage_error("export: a DATASET is needed");
    const formats::format* writer = formats::format_named(format);
    if (!writer || !writer->export_samples)
        return usage_error("export: --format " + writers(", ") + " is needed" +
                           (format.empty() ? std::string() : ", not '" + format + "'"));
    if (s.output.empty()) return usage_error("export: -o PATH is needed");
    if (!jobs.empty()) {
        char* end = nullptr;
        const long n = std::strtol(jobs.c_str(), &end, 10);
        if (*end || n < 1 || n > 1024) return usage_error("export: -j: '" + jobs + "' is no number of cores from 1 to 1024");
        s.threads = static_cast<int>(n);
    }
    // No option is ignored: one the format's writer does not take is refused.
    for (const auto& [o, value] : given) {
        if (!formats::takes_option(*writer, o->name)) {
            std::string owners;
            for (const auto& f : formats::all_formats())
                if (f.export_samples && formats::takes_option(f, o->name))
                    owners += (owners.empty() ? "" : ", ") + std::string(f.name);
            return usage_error("export: --" + std::string(o->name) + " is an option of " + owners + ", not of " +
                               writer->name);
        }
        // The writer's own setter: an option two formats share may mean more to one.
        for (const auto& mine : writer->options)
            if (std::string(mine.name) == o->name)
                if (const std::string why = mine.set(s, value); !why.empty()) return usage_error("export: " + why);
    }

    selection sel;
    if (const int status = select(args, r, sel); status != 0) return status;
    series_channels src = sel.source();
    return tell(writer->export_samples(src, sel.s, s));
}

}   // namespace

const command export_command = {"export", "DATASET... --format FORMAT -o PATH [OPTIONS]",
                                "the samples in a format of the field", export_usage.c_str(), export_main};

}   // namespace tool
