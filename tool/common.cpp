// What every subcommand shares: messages, opening, times and values as text.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "dataset/stage.h"
#include "tool/wqftool.h"

namespace tool {

int error(const std::string& message) {
    std::cout.flush();
    std::cerr << "wqftool: " << message << "\n";
    return 1;
}

const command* current_command = nullptr;

int usage_error(const std::string& message) {
    std::cout.flush();
    std::cerr << "wqftool: " << message << "\nTry 'wqftool " << (current_command ? current_command->name + std::string(" ") : "")
              << "--help'.\n";
    return 2;
}

int read_options(int argc, char** argv, const char* short_options, const std::vector<::option>& long_options,
                 const std::function<int(int code, const char* value)>& on, std::vector<std::string>& args) {
    std::vector<::option> all = long_options;
    all.push_back({"help", no_argument, nullptr, 'h'});
    all.push_back({nullptr, 0, nullptr, 0});
    const std::string shorts = std::string("h") + short_options;
    opterr = 0;
    optind = 0;   // start afresh: getopt_long keeps its place between calls
    int c;
    while ((c = getopt_long(argc, argv, shorts.c_str(), all.data(), nullptr)) != -1) {
        if (c == 'h') {
            std::cout << current_command->help;
            return 0;
        }
        if (c == '?' || c == ':') {
            const std::string bad = optind > 0 && optind - 1 < argc ? argv[optind - 1] : "";
            return usage_error(std::string(current_command->name) + ": unknown or incomplete option '" + bad + "'");
        }
        if (const int status = on(c, optarg); status >= 0) return status;
    }
    args.assign(argv + optind, argv + argc);
    return -1;
}

int read_arguments(int argc, char** argv, std::vector<std::string>& args) {
    return read_options(argc, argv, "", {}, [](int, const char*) { return -1; }, args);
}

bool pick_channels(iwqf& d, const std::vector<std::string>& names, std::vector<chan*>& out) {
    if (names.empty()) {
        for (auto& c : d.chans) out.push_back(c.get());
        return true;
    }
    for (const auto& n : names) {
        std::vector<chan*> found;
        for (auto& c : d.chans)
            if (c->name == n) found.push_back(c.get());
        if (found.empty()) {
            std::string all;
            for (auto& c : d.chans) all += (all.empty() ? "" : ", ") + c->name;
            error(d.file + ": no channel named '" + n + "' (the channels: " + all + ")");
            return false;
        }
        if (found.size() > 1) {
            std::string numbers;
            for (const chan* c : found) numbers += (numbers.empty() ? "" : ", ") + std::to_string(c->channel);
            error(d.file + ": " + std::to_string(found.size()) + " channels are named '" + n + "' (numbers " + numbers +
                  "): the name is ambiguous");
            return false;
        }
        out.push_back(found.front());
    }
    return true;
}

std::string why_not_opened(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        const int e = errno;
        struct stat link;
        if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return "it is a link to nothing";
        return std::strerror(e);
    }
    if (S_ISDIR(st.st_mode)) return "it is a directory";
    if (S_ISFIFO(st.st_mode)) return "it is a FIFO, not a regular file";
    if (S_ISSOCK(st.st_mode)) return "it is a socket, not a regular file";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "it is a device, not a regular file";
    if (::access(path.c_str(), R_OK) != 0) return std::strerror(errno);
    return "unknown cause";
}

bool open_dataset(const std::string& name, iwqf& d) {
    if (d.open(name)) {
        if (d.sampling.micros > 0) return true;
        error(d.file + iwqf::ext + ": the header's sampling is negative (" + d.sampling.get() +
              "): its samples have no times");
        return false;
    }
    const std::string header = d.file + iwqf::ext;
    struct stat st;
    if (d.status == st_header_unreadable && name == d.file && ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return error(name + " is a file, not a dataset (it has no header " + header +
                     "): if it is a recording, convert it first (wqftool convert " + name + " -o DIR)"),
               false;
    if (d.status == st_header_unreadable && commit_interrupted(d.file))
        return error(d.file + ": a conversion was cut short while it replaced this dataset (the new one is complete "
                     "beside it); the next conversion into " + (header_dir(d.file).empty() ? std::string(".") : header_dir(d.file)) +
                     " finishes it"),
               false;
    if (d.status == 3) return error(header + ": the header file cannot be opened: " + why_not_opened(header)), false;
    if (d.status == 19 && !name_reads_back(d.file))
        return error(header + ": the dataset's name '" + name_part(d.file) +
                     "' has leading, trailing or repeated blanks, or tabs, which the header's file value "
                     "cannot keep (it reads back as '" + collapse_blanks(name_part(d.file)) +
                     "'): rename the dataset's files to a name without them"),
               false;
    error(header + ": " + status_text(d.status));
    return false;
}

std::string time_text(const iwqf& d, std::int64_t index) {
    DT::date t;
    if (!d.time_at(index, t)) return "out of range";
    return t.getstr(iso_digits(d) == 0 ? 0 : 6);
}

bool parse_time(const std::string& text, DT::date& out) {
    const bool iso = text.size() >= 5 && text[4] == '-' && std::all_of(text.begin(), text.begin() + 4, ::isdigit);
    return iso ? out.set_iso(text) : out.set(text);
}

int select_span(const iwqf& d, const std::string& from, const std::string& to, span& out) {
    DT::date a, b;
    if (!from.empty() && !parse_time(from, a))
        return usage_error("--from: not a time (ISO 8601 such as 2024-03-01T03:00:00, or day-first such as "
                           "\"01.03.2024 03:00:00\"): '" + from + "'");
    if (!to.empty() && !parse_time(to, b))
        return usage_error("--to: not a time (ISO 8601 such as 2024-03-01T03:00:00, or day-first such as "
                           "\"01.03.2024 03:00:00\"): '" + to + "'");
    const auto text = [](const DT::date& t) { return t.iso(t.micros % 1000000 == 0 ? 0 : 6); };
    if (!from.empty() && !to.empty() && a.micros > b.micros)
        return error("the window is inverted: --from " + text(a) + " is after --to " + text(b));
    // Without a window, the span where samples are held; a window reaches
    // as far as the dataset's indices.
    const span held = held_span(d);
    out.first = from.empty() ? held.first : 0;
    out.last = to.empty() ? held.last : static_cast<std::int64_t>(d.length) - 1;
    std::int64_t i;
    if (!from.empty() && d.index_at(a, true, i)) out.first = std::max<std::int64_t>(i, 0);
    if (!to.empty() && d.index_at(b, false, i)) out.last = std::min(out.last, std::max<std::int64_t>(i, -1));
    if (d.length > 0 && out.first > out.last && (!from.empty() || !to.empty()))
        return error("the window " + (from.empty() ? std::string("(start)") : text(a)) + " to " +
                     (to.empty() ? std::string("(end)") : text(b)) + " holds no sample of " + d.file + " (" +
                     iso_time_text(d, 0) + " to " + iso_time_text(d, d.length - 1) + ")");
    return 0;
}

span held_span(const iwqf& d) {
    span s{max_index, -1};
    for (const auto& c : d.chans)
        if (c->length > 0) {
            s.first = std::min<std::int64_t>(s.first, c->offset);
            s.last = std::max<std::int64_t>(s.last, static_cast<std::int64_t>(c->offset) + c->length - 1);
        }
    if (s.last < 0) s.first = 0;
    return s;
}

std::vector<span> held_ranges(const std::vector<chan*>& chans, const span& s) {
    std::vector<span> ranges;
    for (const chan* c : chans)
        if (c->length > 0)
            ranges.push_back({std::max<std::int64_t>(c->offset, s.first),
                              std::min<std::int64_t>(static_cast<std::int64_t>(c->offset) + c->length - 1, s.last)});
    std::sort(ranges.begin(), ranges.end(), [](const span& a, const span& b) { return a.first < b.first; });
    std::vector<span> merged;
    for (const span& r : ranges) {
        if (r.first > r.last) continue;
        if (!merged.empty() && r.first <= merged.back().last + 1) merged.back().last = std::max(merged.back().last, r.last);
        else merged.push_back(r);
    }
    return merged;
}

std::vector<std::string> comma_list(const std::string& text) {
    std::vector<std::string> out;
    std::string item;
    for (char c : text) {
        if (c == ',') out.push_back(item), item.clear();
        else item += c;
    }
    out.push_back(item);
    return out;
}

std::string station_code(const iwqf& d, std::size_t longest, const std::string& option) {
    if (!d.site.empty()) return d.site;
    const std::string name = name_part(d.file);
    std::size_t n = 0;
    while (n < name.size() && ((name[n] >= 'A' && name[n] <= 'Z') || (name[n] >= '0' && name[n] <= '9'))) ++n;
    if (n < 3 || n > longest) return "";
    const std::string code = name.substr(0, n);
    std::cout.flush();
    std::cerr << "wqftool: " << d.file << " has no site: station code " << code << " taken from its name (" << option
              << " sets it)\n";
    return code;
}

int iso_digits(const iwqf& d) {
    const std::int64_t a = d.date.micros, s = d.sampling.micros;
    if (a % 1000000 == 0 && s % 1000000 == 0) return 0;
    if (a % 1000 == 0 && s % 1000 == 0) return 3;
    return 6;
}

std::string iso_time_text(const iwqf& d, std::int64_t index) {
    DT::date t;
    if (!d.time_at(index, t)) return "out of range";
    return t.iso(iso_digits(d));
}

bool for_blocks(const std::vector<chan*>& chans, const span& s,
                const std::function<bool(std::int64_t first, int n, const std::vector<std::vector<double>>& v)>& f) {
    const int rows = block_for(chans.size());
    std::vector<std::vector<double>> v(chans.size(), std::vector<double>(rows));
    for (std::int64_t i = s.first; i <= s.last; i += rows) {
        const int n = static_cast<int>(std::min<std::int64_t>(rows, s.last - i + 1));
        for (std::size_t c = 0; c < chans.size(); ++c) {
            if (!read_block(*chans[c], n, v[c].data(), i)) return false;
            // Each sample file is closed after its block, so that many
            // channels hold no descriptors.
            if (chans.size() > 1) chans[c]->release();
        }
        if (!f(i, n, v)) return false;
    }
    return true;
}

std::string value_text(double v) {
    char buf[64];
    const float f = static_cast<float>(v);
    const auto r = static_cast<double>(f) == v ? std::to_chars(buf, buf + sizeof buf, f)
                                               : std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::size_t fixed2_text(double v, char* out) {
    const double a = std::fabs(v);
    if (!(a < 0x1p46)) return static_cast<std::size_t>(std::to_chars(out, out + fixed2_room, v, std::chars_format::fixed, 2).ptr - out);
    // a = m * 2^e exactly, m < 2^53; 100 m < 2^60.
    int e;
    const double f = std::frexp(a, &e);                              // a = f * 2^e, f in [0.5, 1) or 0
    const std::uint64_t m = static_cast<std::uint64_t>(std::ldexp(f, 53));
    e -= 53;
    const std::uint64_t hundred_m = m * 100;
    std::uint64_t q;                                                 // 100 a rounded: below 2^53
    if (e > -64) {                                                   // e <= -7, as a < 2^46
        const int s = -e;
        q = hundred_m >> s;
        const std::uint64_t r = hundred_m & ((std::uint64_t{1} << s) - 1), half = std::uint64_t{1} << (s - 1);
        if (r > half || (r == half && (q & 1))) ++q;
    } else {
        q = 0;                                                       // 100 a < 2^60 <= half a unit
    }
    char digits[24];
    int n = 0;
    for (std::uint64_t x = q; n < 3 || x > 0; x /= 10) digits[n++] = static_cast<char>('0' + x % 10);
    std::size_t len = 0;
    if (std::signbit(v)) out[len++] = '-';
    for (int i = n - 1; i >= 2; --i) out[len++] = digits[i];
    out[len++] = '.';
    out[len++] = digits[1];
    out[len++] = digits[0];
    return len;
}

void time_stamper::put(const DT::date& t, char sep, int digits, std::string& out) {
    constexpr std::int64_t per_day = DT::units[0].micros;
    const int day = static_cast<int>(t.micros / per_day);
    if (day != day_) {
        int f[DT::fld::count];
        DT::dmyDate(f, day);
        char* p = DT::put_padded(date_, f[DT::fld::year], 4);
        *p++ = '-';
        p = DT::put_padded(p, f[DT::fld::month], 2);
        *p++ = '-';
        DT::put_padded(p, f[DT::fld::day], 2);
        doy_ = day - DT::absDay(1, 1, f[DT::fld::year]) + 1;
        day_ = day;
    }
    const std::int64_t in_day = t.micros - static_cast<std::int64_t>(day) * per_day;   // 0 .. per_day - 1
    const int seconds = static_cast<int>(in_day / 1000000), micro = static_cast<int>(in_day % 1000000);
    char text[27];
    char* p = std::copy(date_, date_ + 10, text);
    *p++ = sep;
    p = DT::put_padded(p, seconds / 3600, 2);
    *p++ = ':';
    p = DT::put_padded(p, seconds / 60 % 60, 2);
    *p++ = ':';
    p = DT::put_padded(p, seconds % 60, 2);
    if (digits == 3 || digits == 6) {
        *p++ = '.';
        p = DT::put_padded(p, digits == 3 ? micro / 1000 : micro, digits);
    }
    out.append(text, p);
}

bool read_block(chan& c, int n, double* values, std::int64_t index) {
    const int s = c.read(n, values, static_cast<int>(index));
    if (s <= 0) return true;
    if (s == 9) return error(c.file + ": the sample file cannot be opened: " + why_not_opened(c.file)), false;
    if (s == 26) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(c.file, ec);
        const std::int64_t end = c.offset + (ec ? 0 : static_cast<std::int64_t>(size) / chan::lSize[c.code]);
        error(c.file + ": the sample file ends at index " + std::to_string(end) + ", the channel's data at " +
              std::to_string(static_cast<std::int64_t>(c.offset) + c.length));
    } else if (s == st_stream_failed && c.sys_error != 0) {
        error(c.file + ": cannot be read: " + std::strerror(c.sys_error));
    } else {
        error(c.file + ": " + status_text(s));
    }
    return false;
}

}  // namespace tool
