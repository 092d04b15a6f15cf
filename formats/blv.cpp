/*
 * Reads, checks and writes yearly baseline files, and makes such a file from observed values.
 * Reading goes line by line through four parts in fixed order: a header, observed values, adopted
 * values and comments, with a line '*' closing each block of values. Writing produces the same
 * layout and refuses what would not fit its columns. Baselines can be collected from several files
 * into one table by day, or adopted by fitting curves to a year's observations. Functions that can
 * fail return false and put the reason in why; their outputs may then be partly filled.
 */
#include "formats/blv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "dataset/stage.h"

namespace blv {

namespace {

// Each text has four characters because the first four of a header line are compared with it, so
// DIF keeps its blank here and in file::components.
constexpr const char* component_texts[] = {"XYZF", "HDZF", "DIF ", "UVZF"};
// 4 MiB, checked before memory for the text is taken.
constexpr std::size_t max_file = 4 << 20;

bool digit(char c) { return c >= '0' && c <= '9'; }

// A value of a fixed field (F9.2, F7.2): blanks, an optional sign, digits,
// a point and two decimals, right-justified; false for anything else.
bool field_value(const std::string& line, std::size_t at, std::size_t width, double& v) {
    // The caller must make sure that the line reaches at + width, as nothing here checks its
    // length.
    std::size_t p = at, end = at + width;
    while (p < end && line[p] == ' ') ++p;
    const std::size_t start = p;
    if (p < end && (line[p] == '-' || line[p] == '+')) ++p;
    const std::size_t digits = p;
    while (p < end && digit(line[p])) ++p;
    // Exactly three characters must remain from the point on, which fixes two decimals and
    // right-justification at once: "  12.50" passes in 7 characters, while "12.50  " and "  12.5"
    // fail. Digits before the point may be absent, as in ".50".
    if (p == end || line[p] != '.' || end - p != 3 || !digit(line[p + 1]) || !digit(line[p + 2])) return false;
    if (p == digits && p + 1 == end) return false;
    v = std::strtod(line.substr(start, end - start).c_str(), nullptr);
    return true;
}

// The day of a line: I3, 1 to 366.
bool day_of(const std::string& line, int& day) {
    // Needs a line of at least three characters.
    std::size_t p = 0;
    while (p < 3 && line[p] == ' ') ++p;
    if (p == 3) return false;
    // Blanks may only come before the digits, so "1 2" is refused.
    for (std::size_t k = p; k < 3; ++k)
        if (!digit(line[k])) return false;
    day = std::atoi(line.substr(p, 3 - p).c_str());
    // 366 passes here for any year; read() then compares the day with the length of the file's own
    // year.
    return day >= 1 && day <= 366;
}

// The fields of a header line; false when it is none.
bool header_of(const std::string& line, file& f) {
    // f is assigned only after every check has passed, so a line that is no header leaves it as it
    // was.
    if (line.size() < 4) return false;
    const std::string comp = line.substr(0, 4);
    bool known = false;
    for (const char* c : component_texts) known = known || comp == c;
    if (!known) return false;
    char h[16], fm[16], code[16], year[16];
    char rest;
    // The final %c picks up anything but blanks after the fourth field, which makes the count 5
    // and refuses the line. The width 15 keeps each field inside its 16 bytes.
    if (std::sscanf(line.c_str() + 4, "%15s %15s %15s %15s %c", h, fm, code, year, &rest) != 4) return false;
    const auto integer = [](const char* s, long& v) {
        char* end = nullptr;
        v = std::strtol(s, &end, 10);
        // The field must not be empty and must be used up to its end, so "12x" is no integer.
        return *s && !*end;
    };
    long hv, fv, yv;
    if (!integer(h, hv) || !integer(fm, fv) || !integer(year, yv) || std::strlen(year) != 4) return false;
    const std::size_t n = std::strlen(code);
    if (n < 3 || n > 4) return false;
    for (std::size_t k = 0; k < n; ++k)
        if (!((code[k] >= 'A' && code[k] <= 'Z') || digit(code[k]))) return false;
    f.components = comp;
    f.mean_h = hv;
    f.mean_f = fv;
    f.code = code;
    f.year = static_cast<int>(yv);
    return true;
}

// The star must stand in the first column and only blanks may follow it. An empty line ends with a
// length of 0 and is not taken for the mark.
bool is_end(const std::string& line) {
    std::size_t end = line.size();
    while (end > 1 && line[end - 1] == ' ') --end;
    return end == 1 && line[0] == '*';
}

std::string trimmed_end(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// A value in a field of width w with two decimals; false when it does not fit.
bool put_value(std::string& out, double v, int w) {
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "%*.2f", w, v);
    // The width in the format is only a minimum, so a longer result means that the value does not
    // fit: in 9 characters 999999.99 does and 1234567.89, with 10, does not. Nothing is appended
    // then.
    if (n != w) return false;
    out += buf;
    return true;
}

}   // namespace

// Gregorian rule: 2024 and 2000 have 366 days, 1900 has 365.
int days_in(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 366 : 365; }

std::string component_letters(const file& f) { return trimmed_end(f.components); }

const char* unit_of(const file& f, int k) {
    const char c = k >= 0 && k < static_cast<int>(f.components.size()) ? f.components[static_cast<std::size_t>(k)] : ' ';
    return c == 'D' || c == 'I' ? "arcmin" : "nT";
}

// f is cleared first and filled line by line, so it holds a whole file only when true is returned.
bool read(const std::string& text, const std::string& name, file& f, std::string& why) {
    f = file();
    enum { want_header, in_observed, in_adopted, in_comments } part = want_header;
    int line_number = 0;
    bool crlf_seen = false, lf_seen = false;
    const auto fail = [&](const std::string& what) {
        // The comma expression stores the message and then yields false, so a caller can report
        // and leave in one return.
        return why = name + ", line " + std::to_string(line_number) + ": " + what, false;
    };
    for (std::size_t at = 0; at < text.size();) {
        std::size_t nl = text.find('\n', at);
        const bool ended = nl != std::string::npos;
        // A last line without a newline runs to the end of the text; at then passes the end.
        if (!ended) nl = text.size();
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        ++line_number;
        // Only one carriage return is dropped, the one before the newline. Another one left in the
        // line is refused below.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
            crlf_seen = true;
        } else if (ended) {
            lf_seen = true;
        }
        if (line.find('\0') != std::string::npos || line.find('\r') != std::string::npos)
            return fail("a control character in the line");
        // Receives the fields when a line is tested for a second header; they are not used.
        file other;
        switch (part) {
        case want_header:
            if (!header_of(line, f))
                return fail(
                    "not a baseline file's header (\"COMP HHHHH FFFFF IDC YEAR\", COMP one of XYZF, HDZF, "
                    "DIF, UVZF)");
            // The line is kept as it stood, so that write() can give it back with its own spacing.
            f.header_text = line;
            part = in_observed;
            break;
        case in_observed:
        case in_adopted: {
            // The first star moves on to the adopted values, the second to the comments.
            if (is_end(line)) {
                part = part == in_observed ? in_adopted : in_comments;
                break;
            }
            if (header_of(line, other)) return fail("a second header: a baseline file holds one year");
            const std::string l = trimmed_end(line);
            const std::size_t width = part == in_observed ? observed_width : adopted_width;
            // Trailing blanks do not count, but otherwise the length must match exactly. The fixed
            // positions used below rely on this, since they are not checked one by one.
            if (l.size() != width)
                return fail(std::string("a line of ") + std::to_string(l.size()) + " characters, and " +
                            (part == in_observed ? "an observed" : "an adopted") + " value's line has " +
                            std::to_string(width));
            int day;
            if (!day_of(l, day) || day > days_in(f.year))
                return fail("'" + l.substr(0, 3) + "' is no day of " + std::to_string(f.year));
            double v[4];
            // The day takes columns 0 to 2, and then each value has a blank and 9 characters: for
            // k = 2 the blank is at 23 and the field runs from 24 to 32.
            for (int k = 0; k < 4; ++k)
                if (l[static_cast<std::size_t>(3 + 10 * k)] != ' ' ||
                    !field_value(l, static_cast<std::size_t>(4 + 10 * k), 9, v[k]))
                    return fail("value " + std::to_string(k + 1) + " ('" +
                                l.substr(static_cast<std::size_t>(4 + 10 * k), 9) +
                                "') is no number with two decimals in 9 characters");
            // Observed days need no order and may repeat, as several observations can fall on one
            // day.
            if (part == in_observed) {
                observed o;
                o.day = day;
                std::copy(v, v + 4, o.values);
                f.observations.push_back(o);
                break;
            }
            // An adopted line goes on after the four values, which end at column 42: a blank, 7
            // characters of delta F from 44, a blank and the flag at 52.
            adopted a;
            a.day = day;
            std::copy(v, v + 4, a.values);
            if (l[43] != ' ' || !field_value(l, 44, 7, a.delta_f))
                return fail("delta F ('" + l.substr(44, 7) + "') is no number with two decimals in 7 characters");
            if (l[51] != ' ' || (l[52] != 'c' && l[52] != 'd'))
                return fail("the flag '" + l.substr(52, 1) + "' is neither c (continuous) nor d (a discontinuity)");
            a.flag = l[52];
            // Days must strictly rise, so a repeated day is refused, while a gap is accepted.
            if (!f.baseline.empty() && day <= f.baseline.back().day)
                return fail("day " + std::to_string(day) + " after day " + std::to_string(f.baseline.back().day) +
                            ": the adopted values are one line a day, in order");
            f.baseline.push_back(a);
            break;
        }
        // Comments are taken as they are, whether blank, starred or too long; their width is
        // checked in write().
        case in_comments: f.comments.push_back(line); break;
        }
        if (!ended) break;
    }
    // Only an empty text gets here without a header, since a first line that is none has already
    // failed.
    if (part == want_header) return why = name + ": empty, no baseline file's header", false;
    if (part != in_comments)
        return why = name + ": the " + (part == in_observed ? "observed" : "adopted") +
                     " values do not end (no line '*' after them)",
               false;
    // One line ending in CRLF is enough, so a file with mixed endings is written back with CRLF
    // throughout.
    f.crlf = crlf_seen || !lf_seen;
    return true;
}

bool read_file(const std::string& path, file& f, std::string& why) {
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO without a writer; the check
    // for a regular file then turns it away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return why = path + ": cannot be opened: " + std::strerror(errno), false;
    struct stat st;
    // Type and size are asked of the open descriptor, not of the path, so they belong to the file
    // that is read even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return why = path + ": not a regular file", false;
    }
    if (static_cast<std::size_t>(st.st_size) > max_file) {
        ::close(fd);
        return why = path + ": " + std::to_string(st.st_size) + " bytes, more than a baseline file holds", false;
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // A read may return less than asked for or be interrupted by a signal, so it is repeated until
    // the size found above is reached. A return of 0 means that the file has become shorter.
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Saved first, because close() may change errno.
    const int e = errno;
    ::close(fd);
    if (got != text.size()) return why = path + ": cannot be read: " + std::strerror(e ? e : EIO), false;
    return read(text, path, f, why);
}

// Checks as it goes and appends to text, so after false text may hold the beginning of a file.
bool write(const file& f, std::string& text, std::string& why) {
    const char* eol = f.crlf ? "\r\n" : "\n";
    bool known = false;
    for (const char* c : component_texts) known = known || f.components == c;
    if (!known) return why = "the components '" + f.components + "' are none of XYZF, HDZF, DIF, UVZF", false;
    if (f.year < 0 || f.year > 9999) return why = "the year " + std::to_string(f.year) + " has no four digits", false;
    file said;
    std::string header;
    // The original header line is used again only while it still says what the fields say. A
    // change to any of them, such as the year, gives a newly formatted header.
    if (!f.header_text.empty() && header_of(f.header_text, said) && said.components == f.components &&
        said.mean_h == f.mean_h && said.mean_f == f.mean_f && said.code == f.code && said.year == f.year) {
        header = f.header_text;
    } else {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%-4s %6ld %5ld %s %04d", f.components.c_str(), f.mean_h, f.mean_f, f.code.c_str(),
                      f.year);
        header = buf;
    }
    text = header + eol;
    const int days = days_in(f.year);
    // Makes the part that both kinds of line share, 3 + 4 * 10 = 43 characters, and replaces
    // whatever line held before.
    const auto line_of = [&](int day, const double* v, std::string& line) {
        if (day < 1 || day > days)
            return why = "day " + std::to_string(day) + " is no day of " + std::to_string(f.year), false;
        char d[16];
        std::snprintf(d, sizeof d, "%3d", day);
        line = d;
        for (int k = 0; k < 4; ++k) {
            line += ' ';
            if (!put_value(line, v[k], 9))
                return why = "day " + std::to_string(day) + ": the value " + std::to_string(v[k]) +
                             " does not fit in its 9 characters",
                       false;
        }
        return true;
    };
    std::string line;
    for (const observed& o : f.observations) {
        if (!line_of(o.day, o.values, line)) return false;
        text += line + eol;
    }
    // The mark is written even when there are no observed values, because read() counts the marks
    // to know which block it is in.
    text += std::string("*") + eol;
    for (const adopted& a : f.baseline) {
        if (!line_of(a.day, a.values, line)) return false;
        // Blank, delta F, blank and flag bring the 43 characters to 1 + 7 + 1 + 1 more, 53 in all.
        line += ' ';
        if (!put_value(line, a.delta_f, 7))
            return why = "day " + std::to_string(a.day) + ": delta F " + std::to_string(a.delta_f) +
                         " does not fit in its 7 characters",
                   false;
        if (a.flag != 'c' && a.flag != 'd')
            return why = "day " + std::to_string(a.day) + ": the flag is neither c nor d", false;
        line += ' ';
        line += a.flag;
        text += line + eol;
    }
    text += std::string("*") + eol;
    for (const std::string& c : f.comments) {
        if (c.size() > comment_width)
            return why = "the comment '" + c + "' is longer than the 53 characters a line holds", false;
        text += c + eol;
    }
    return true;
}

bool write_file(const std::string& path, const file& f, std::string& why) {
    std::string text;
    // The whole text is made before the file is opened, so values that cannot be written are
    // reported without touching the path.
    if (!write(f, text, why)) return why = path + ": " + why, false;
    staged_file out;
    if (!out.open(path)) return why = path + ": cannot be written: " + std::strerror(errno), false;
    for (std::size_t at = 0; at < text.size();) {
        // write() may take only part of the text, so at advances by what was taken and the rest is
        // offered again.
        const ssize_t n = ::write(out.fd(), text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return why = path + ": cannot be written: " + std::strerror(errno), false;
        at += static_cast<std::size_t>(n);
    }
    if (!out.commit()) return why = path + ": cannot be written: " + std::strerror(errno), false;
    return true;
}

// The code in small letters, then the year in four digits: KRV and 2024 give krv2024.blv.
std::string file_name(const file& f) {
    std::string code = f.code;
    for (char& c : code) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    char year[8];
    std::snprintf(year, sizeof year, "%04d", f.year);
    return code + year + ".blv";
}

// ---- baselines applied and adopted ----

bool adopted_baselines(const std::vector<std::string>& paths, products::daily_baseline& b, std::string& why) {
    // Empty until the first file has set it; each later file must have the same components, as one
    // table cannot mix H, D with X, Y. Days are added to b file by file, so after false those of
    // earlier files remain in it.
    std::string components;
    for (const std::string& path : paths) {
        file f;
        if (!read_file(path, f, why)) return false;
        const std::string letters = component_letters(f);
        if (letters != "HDZF" && letters != "XYZF")
            return why = path + ": its components are " + letters + "; baselines of HDZF and XYZF are applied", false;
        if (!components.empty() && letters != components)
            return why = path + ": its components are " + letters + ", and " + paths.front() + "'s " + components, false;
        components = letters;
        products::frame_named(letters, b.components);
        const std::int64_t jan1 = DT::absDay(1, 1, f.year);
        for (const adopted& a : f.baseline) {
            // Marks for absent values become NaN here, so that they cannot enter a calculation as
            // if they were numbers.
            std::array<double, 4> v;
            for (int k = 0; k < 4; ++k)
                v[static_cast<std::size_t>(k)] =
                    absent(a.values[k]) ? std::numeric_limits<double>::quiet_NaN() : a.values[k];
            // emplace() does not replace an existing day and says so in second. Day 1 of the file
            // falls on jan1 itself, hence the - 1.
            if (!b.days.emplace(jan1 + a.day - 1, v).second)
                return why = path + ": day " + std::to_string(a.day) + " of " + std::to_string(f.year) +
                             " is adopted by another file given too",
                       false;
        }
    }
    return true;
}

namespace {

// Words wrapped into lines of at most width characters.
std::vector<std::string> wrapped(const std::string& words, std::size_t width) {
    // Each line takes as many words as fit. Several blanks in a row count as one, and a word
    // longer than width is not cut but gets a line of its own that exceeds it.
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t at = 0; at < words.size();) {
        std::size_t end = words.find(' ', at);
        if (end == std::string::npos) end = words.size();
        const std::string w = words.substr(at, end - at);
        at = end + 1;
        if (w.empty()) continue;
        // The 1 is the blank between the words: at width 10 "fitted by" has 9 characters, and
        // "least" would make 15, so it starts a new line.
        if (!line.empty() && line.size() + 1 + w.size() > width) lines.push_back(line), line.clear();
        line += (line.empty() ? "" : " ") + w;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

std::string two_decimals(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// Takes a day number as DT::absDay gives it and writes year, month and day.
std::string date_of(std::int64_t day) {
    int f[DT::fld::count];
    DT::dmyDate(f, static_cast<int>(day));
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", f[DT::fld::year], f[DT::fld::month], f[DT::fld::day]);
    return buf;
}

}   // namespace

// Sorts the observations into the year, its surroundings and the rest, fits each component over
// the days of the year, and fills out with the observed values, one adopted line for each day, and
// comments that describe the fit.
bool adopt(const std::vector<observation_row>& observed, const adoption& a, file& out, adoption_report& report,
           std::string& why) {
    out = file();
    report = adoption_report();
    // NaN stays for a component that is not fitted, so it cannot be mistaken for a perfect fit
    // with an RMS of 0.
    std::fill(std::begin(report.rms), std::end(report.rms), std::numeric_limits<double>::quiet_NaN());
    const std::string& letters = a.components;
    if (letters != "HDZF" && letters != "XYZF" && letters != "DIF")
        return why = "the components '" + letters + "' are none of HDZF, XYZF, DIF", false;
    const int days = days_in(a.year);
    // A copy, since the number of days must follow the year and the caller's request is const.
    products::fit_request fit = a.fit;
    fit.days = days;
    const std::int64_t jan1 = DT::absDay(1, 1, a.year);
    // The file's component text has four characters, so DIF gets its blank back; write() would
    // refuse it without.
    out.components = letters.size() == 3 ? letters + " " : letters;
    out.code = a.code;
    out.year = a.year;
    out.mean_h = a.mean_h;
    out.mean_f = a.mean_f;
    // The previous December and the next January hold the ends.
    std::vector<observation_row> used;
    for (const observation_row& v : observed) {
        // Counts 1 January as 1, so 31 December before it is 0 and 1 December is -30, the first
        // day still used. The last is days + 31, 31 January of the next year.
        const std::int64_t rel = v.day - jan1 + 1;
        if (rel < -30 || rel > days + 31) {
            ++report.left_out;
            continue;
        }
        // Kept before the test for the year itself: days around it take part in the fit but are
        // not listed in the file.
        used.push_back(v);
        if (rel < 1 || rel > days) {
            ++report.around;
            continue;
        }
        ++report.of_the_year;
        blv::observed o;
        o.day = static_cast<int>(rel);
        // NaN is the mark for an absent value in memory; the file has a number for it.
        for (int k = 0; k < 4; ++k) o.values[k] = std::isnan(v.values[k]) ? missing : v.values[k];
        out.observations.push_back(o);
    }
    // A stable sort keeps observations of the same day in the order they were given.
    std::stable_sort(out.observations.begin(), out.observations.end(),
                     [](const blv::observed& x, const blv::observed& y) { return x.day < y.day; });
    // Each day of the year gets a line, observed or not, so day d is at index d - 1 in the loops
    // below.
    out.baseline.assign(static_cast<std::size_t>(days), blv::adopted());
    for (int d = 1; d <= days; ++d) {
        blv::adopted& ad = out.baseline[static_cast<std::size_t>(d - 1)];
        ad.day = d;
        ad.delta_f = delta_f_not_computed;
        ad.flag = std::find(fit.breaks.begin(), fit.breaks.end(), d) != fit.breaks.end() ? 'd' : 'c';
        // The fit below overwrites this only for components that were observed. With DIF the
        // fourth column has no letter and keeps the mark.
        for (double& v : ad.values) v = not_available;
    }
    for (std::size_t k = 0; k < letters.size(); ++k) {
        std::vector<products::observation> obs;
        // Each component leaves out its own NaN values, so a row with only some of its values
        // measured still serves the others.
        for (const observation_row& v : used)
            if (!std::isnan(v.values[k])) obs.push_back({static_cast<double>(v.day - jan1 + 1), v.values[k]});
        if (obs.empty()) continue;   // never observed: not available
        products::fitted r;
        // The component's letter is put before the reason, because the fit itself is not told
        // which one it works on.
        if (!products::fit_component(obs, fit, r, why)) return why = std::string(1, letters[k]) + ": " + why, false;
        for (int d = 1; d <= days; ++d) {
            const double v = r.adopted[static_cast<std::size_t>(d - 1)];
            // Rounded to the two decimals the file holds, so 20123.456 becomes 20123.46 in memory
            // too. A day for which the fit gives NaN is marked missing, not unavailable.
            out.baseline[static_cast<std::size_t>(d - 1)].values[k] = std::isnan(v) ? missing : std::round(v * 100) / 100;
        }
        report.rms[k] = r.rms;
        report.rms_text += (report.rms_text.empty() ? "" : ", ") + std::string(1, letters[k]) + " " + two_decimals(r.rms) +
                           (letters[k] == 'D' || letters[k] == 'I' ? " min" : " nT");
    }
    std::string breaks;
    // Sorted for the sentence only; the fit has already used the breaks in the order given.
    std::vector<int> sorted = fit.breaks;
    std::sort(sorted.begin(), sorted.end());
    // Gives "a", "a and b" or "a, b and c". A break on day 61 of 2024 is named 2024-03-01, as
    // January and February have 60 days.
    for (std::size_t i = 0; i < sorted.size(); ++i)
        breaks += (i == 0 ? "" : i + 1 == sorted.size() ? " and " : ", ") + date_of(jan1 + sorted[i] - 1);
    // Wrapped to the width that write() accepts, whatever the number of breaks.
    for (const std::string& line :
         wrapped("Adopted by " + products::method_text(fit) + " fitted by least squares to the observed values, " +
                     (breaks.empty() ? std::string("without breaks.") : "with breaks on " + breaks + "."),
                 comment_width))
        out.comments.push_back(line);
    for (const std::string& line :
         wrapped("Residual RMS: " + (report.rms_text.empty() ? std::string("none") : report.rms_text) + ".", comment_width))
        out.comments.push_back(line);
    for (const std::string& c : a.comments) {
        // The caller's own comments are not wrapped: one that is too long is refused here already
        // and not only when the file is written.
        if (c.size() > comment_width)
            return why = "the comment '" + c + "' is longer than the 53 characters a line holds", false;
        out.comments.push_back(c);
    }
    return true;
}

}   // namespace blv
