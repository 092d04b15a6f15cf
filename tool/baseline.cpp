// wqftool baseline: INTERMAGNET baseline files shown, adopted from observed
// baseline values, and drawn.
#include <getopt.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>

#include "converter/text.h"
#include "formats/blv.h"
#include "products/baseline_fit.h"
#include "tool/drawing.h"
#include "tool/json.h"
#include "tool/wqftool.h"

namespace tool {

namespace {

// Stands for no value throughout this file. Differences with it are NaN again, so a residual is
// absent as soon as either of its two sides is.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// baseline_command at the end of the file points into this string, so the string has to be defined
// before it.
const std::string baseline_help =
    "Usage: wqftool baseline show FILE.blv [--json]\n"
    "       wqftool baseline fit OBSERVED... -o FILE.blv [OPTIONS]\n"
    "       wqftool baseline plot FILE.blv -o PICTURE.png|svg [--width W] [--height H]\n"
    "INTERMAGNET baseline files (IBFV 2.00): the baseline values observed on the\n"
    "days of absolute measurements, the baseline adopted for every day of the\n"
    "year, and how it was adopted.\n"
    "\n"
    "show: the header, the observed values with their residuals (observed minus\n"
    "adopted), the adopted values and the comments; --json for scripts\n"
    "(components, station, year, means, observed, adopted, comments; values\n"
    "that are missing or not available as null).\n"
    "\n"
    "fit: adopts a baseline by least squares through the observed values of\n"
    "OBSERVED (a .blv file's observed values, or CSV with a column \"day\" (of\n"
    "the year) or \"time\" (ISO 8601) and one column per component, named by its\n"
    "letter), per component, a new piece at each break (flag d on that day).\n"
    "Observations of the previous December and the next January hold the\n"
    "curve at the year's ends. The comments say the method, the breaks and the\n"
    "residual RMS per component.\n"
    "      --components C    HDZF, XYZF or DIF (default: OBSERVED's, when a .blv)\n"
    "      --station IDC     the IAGA code (default: OBSERVED's)\n"
    "      --year YYYY       the year adopted (default: OBSERVED's)\n"
    "      --method M        polynomial (default), spline (cubic) or linear\n"
    "      --degree N        of the polynomial (default 2)\n"
    "      --knots DAYS      spacing of the spline's knots (default 30)\n"
    "      --break DATE      a discontinuity: a new piece from that day on\n"
    "                        (YYYY-MM-DD, or a day of the year); repeatable\n"
    "      --observed FILE   more observed values (the previous or next year's);\n"
    "                        repeatable\n"
    "      --means H,F       the annual means of H and F in the header (default:\n"
    "                        OBSERVED's, else 99999)\n"
    "      --comment TEXT    a line of the comments (at most 53 characters);\n"
    "                        repeatable\n"
    "  -o, --output FILE     the baseline file written (\"-\": standard output)\n"
    "\n"
    "plot: the observed values (dots), the adopted baseline (line), its\n"
    "discontinuities and the residuals, a panel per component, as PNG or SVG.\n"
    "\n"
    "Exit status: 0 done, 1 a file could not be read, fitted or written, 2 a\n"
    "usage error.\n";

// To be applied before any arithmetic on a file's values: the file marks absent values with
// ordinary numbers, which would otherwise enter residuals and plot ranges as if measured.
double value_or_nan(double v) { return blv::absent(v) ? nan : v; }

// The adopted value of a day in a file; NaN when the file has none.
double adopted_on(const blv::file& f, int day, int k) {
    // A binary search, which needs the adopted values in ascending order of day.
    const auto it =
        std::lower_bound(f.baseline.begin(), f.baseline.end(), day, [](const blv::adopted& a, int d) { return a.day < d; });
    // The search gives the first day not before the one asked for, so the day has to be compared.
    // With days 1, 2 and 4 in the file, asking for 3 finds 4 and gives NaN.
    return it != f.baseline.end() && it->day == day ? value_or_nan(it->values[k]) : nan;
}

// ---- show ----

int show(const std::vector<std::string>& args, bool json) {
    if (args.size() != 1) return usage_error("baseline show: one FILE.blv is needed");
    blv::file f;
    std::string why;
    if (!blv::read_file(args[0], f, why)) return error(why);
    // The number of letters sets how many of the four value slots are shown. DIF has three
    // letters, so its fourth slot is left out of the output.
    const std::string letters = blv::component_letters(f);
    if (json) {
        std::ostringstream o;
        // Turns the markers for absent values into NaN first, which json_number writes as the null
        // that the help promises.
        const auto values = [&](const double* v) {
            std::string t = "[";
            for (int k = 0; k < static_cast<int>(letters.size()); ++k)
                t.append(k ? "," : "").append(json_number(value_or_nan(v[k])));
            return t + "]";
        };
        o << "{\"components\":" << json_text(letters) << ",\"station\":" << json_text(f.code) << ",\"year\":" << f.year
          << ",\"means\":{\"H\":" << f.mean_h << ",\"F\":" << f.mean_f << "},\"observed\":[";
        for (std::size_t i = 0; i < f.observations.size(); ++i) {
            const blv::observed& ob = f.observations[i];
            double r[4];
            // Fills all four slots whatever the components are; the loop that prints takes as many
            // as there are letters. The result is NaN when the day has no adopted value.
            for (int k = 0; k < 4; ++k) r[k] = value_or_nan(ob.values[k]) - adopted_on(f, ob.day, k);
            o << (i ? "," : "") << "{\"day\":" << ob.day << ",\"values\":" << values(ob.values) << ",\"residuals\":[";
            for (int k = 0; k < static_cast<int>(letters.size()); ++k) o << (k ? "," : "") << json_number(r[k]);
            o << "]}";
        }
        o << "],\"adopted\":[";
        for (std::size_t i = 0; i < f.baseline.size(); ++i) {
            const blv::adopted& a = f.baseline[i];
            // Delta F has two markers of its own, different from those of the component values, so
            // value_or_nan does not serve here.
            const double df = a.delta_f == blv::delta_f_missing || a.delta_f == blv::delta_f_not_computed ? nan : a.delta_f;
            o << (i ? "," : "") << "{\"day\":" << a.day << ",\"values\":" << values(a.values)
              << ",\"delta_f\":" << json_number(df) << ",\"flag\":\"" << a.flag << "\"}";
        }
        o << "],\"comments\":[";
        for (std::size_t i = 0; i < f.comments.size(); ++i) o << (i ? "," : "") << json_text(f.comments[i]);
        o << "]}\n";
        std::cout << o.str();
        return 0;
    }
    std::ostringstream o;
    o << args[0] << ": " << letters << ", " << f.code << " " << f.year << ", annual means H " << f.mean_h << " nT, F "
      << f.mean_f << " nT\n";
    // Each result is 10 characters wide to keep the columns aligned, as 20123.456 becomes two
    // spaces and 20123.46. The markers are compared before formatting, since they are numbers too
    // and would be printed as values.
    const auto cell = [](double v) {
        char buf[16];
        if (v == blv::missing) return std::string("   missing");
        if (v == blv::not_available) return std::string("       n/a");
        std::snprintf(buf, sizeof buf, "%10.2f", v);
        return std::string(buf);
    };
    // The headings match the cells below: 5 characters for the day, then 10 for each value and
    // each residual.
    o << "observed values (" << f.observations.size() << "), with their residuals (observed - adopted):\n  day";
    for (char c : letters) o << "         " << c;
    for (char c : letters) o << "   resid " << c;
    o << "\n";
    for (const blv::observed& ob : f.observations) {
        char d[16];
        std::snprintf(d, sizeof d, "%5d", ob.day);
        o << d;
        for (int k = 0; k < static_cast<int>(letters.size()); ++k) o << cell(ob.values[k]);
        for (int k = 0; k < static_cast<int>(letters.size()); ++k) {
            // Absent on either side gives NaN, shown as a dash. This is tested before cell is
            // called, as cell knows the file's markers but not NaN.
            const double r = value_or_nan(ob.values[k]) - adopted_on(f, ob.day, k);
            o << (std::isnan(r) ? std::string("         -") : cell(r));
        }
        o << "\n";
    }
    // Gathered in a pass of its own because the list stands in the heading, above the rows it
    // comes from.
    std::string breaks;
    for (const blv::adopted& a : f.baseline)
        if (a.flag == 'd') breaks += (breaks.empty() ? "" : ", ") + std::to_string(a.day);
    o << "adopted values (" << f.baseline.size() << " days"
      << (breaks.empty() ? std::string() : "; discontinuities on days " + breaks) << "):\n  day";
    for (char c : letters) o << "         " << c;
    o << "   delta F flag\n";
    for (const blv::adopted& a : f.baseline) {
        char d[16];
        std::snprintf(d, sizeof d, "%5d", a.day);
        o << d;
        for (int k = 0; k < static_cast<int>(letters.size()); ++k) o << cell(a.values[k]);
        // The markers of delta F are handled here since cell compares with those of the component
        // values. The texts keep the width of 10.
        o << (a.delta_f == blv::delta_f_missing        ? std::string("   missing")
              : a.delta_f == blv::delta_f_not_computed ? std::string("       n/c")
                                                       : cell(a.delta_f))
          << "    " << a.flag << "\n";
    }
    o << "comments:\n";
    for (const std::string& c : f.comments) o << "  " << c << "\n";
    std::cout << o.str();
    return 0;
}

// ---- fit ----

// The observed values of a .blv file or a CSV file; the year a CSV's "day"
// column counts in is year. Components and the file's header go into into
// when it is a .blv.
bool read_observed(const std::string& path, int year, std::vector<blv::observation_row>& out, const std::string& letters,
                   blv::file* header, std::string& why) {
    blv::file f;
    std::ifstream probe(path, std::ios::binary);
    if (!probe) return why = path + ": cannot be opened", false;
    std::string first;
    std::getline(probe, first);
    probe.close();
    // A file with CR LF line ends leaves the CR on the line, and it is taken off before the line
    // is tried as a header.
    if (!first.empty() && first.back() == '\r') first.pop_back();
    blv::file h;
    // The kind of file is decided by its content, not its name. The first line is completed to a
    // baseline file without any values and given to the parser; if that accepts it, the file
    // counts as a baseline file, and errors further down are reported as such instead of the file
    // being tried as CSV.
    if (blv::read(first + "\n*\n*\n", path, h, why)) {   // a header: a baseline file
        if (!blv::read_file(path, f, why)) return false;
        // Values are kept by position, not by letter, so a file with other components would mix,
        // say, H with X. Empty letters accept what the file has.
        if (!letters.empty() && blv::component_letters(f) != letters)
            return why = path + ": its components are " + blv::component_letters(f) + ", not " + letters, false;
        // Days become absolute day numbers, so that observations from files of different years can
        // stand in one list. Day 1 is 1 January itself, hence the minus 1: day 63 of 2021 becomes
        // 62 days after it, 4 March.
        const std::int64_t jan1 = DT::absDay(1, 1, f.year);
        for (const blv::observed& o : f.observations) {
            blv::observation_row v;
            v.day = jan1 + o.day - 1;
            for (int k = 0; k < 4; ++k) v.values[k] = value_or_nan(o.values[k]);
            out.push_back(v);
        }
        // Set for a baseline file alone. The caller tells the two kinds apart by whether the
        // header's code is empty.
        if (header) *header = f;
        return true;
    }
    // The failed trial above left its complaint in why. For a CSV file it is no error, so it must
    // not remain.
    why.clear();
    // The columns are found by their letters, so these must be known by now: from --components, or
    // in fit from a baseline file that stands earlier on the command line.
    if (letters.empty()) return why = path + ": a CSV file of observed values needs --components", false;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!std::getline(in, line)) return why = path + ": empty", false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::vector<std::string> names = comma_list(line);
    // The value -1 marks a column not found yet. Slots of columns beyond the number of letters
    // keep it.
    int day_column = -1, time_column = -1, columns[4] = {-1, -1, -1, -1};
    for (std::size_t c = 0; c < names.size(); ++c) {
        std::string n = names[c];
        while (!n.empty() && n.front() == ' ') n.erase(0, 1);
        while (!n.empty() && n.back() == ' ') n.pop_back();
        // A component's column is its letter alone or the letter followed by a space, so "H" and
        // "H (nT)" are both H while "Hour" is not. When a name occurs twice, the last column
        // counts.
        if (n == "day") day_column = static_cast<int>(c);
        else if (n == "time") time_column = static_cast<int>(c);
        else
            for (std::size_t k = 0; k < letters.size(); ++k)
                if (n.size() >= 1 && n[0] == letters[k] && (n.size() == 1 || n[1] == ' ')) columns[k] = static_cast<int>(c);
    }
    if (day_column < 0 && time_column < 0) return why = path + ": no column \"day\" or \"time\"", false;
    for (std::size_t k = 0; k < letters.size(); ++k)
        if (columns[k] < 0) return why = path + ": no column " + std::string(1, letters[k]), false;
    for (int number = 2; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const std::vector<std::string> cells = comma_list(line);
        // A row shorter than the heading gives empty cells instead of reading past its end; for a
        // component, that means no value.
        const auto at = [&](int c) {
            return c >= 0 && static_cast<std::size_t>(c) < cells.size() ? cells[static_cast<std::size_t>(c)] : std::string();
        };
        blv::observation_row v;
        // With both columns present the time decides and the day column is not read.
        if (time_column >= 0) {
            DT::date t;
            if (!parse_time(at(time_column), t))
                return why = path + ", line " + std::to_string(number) + ": '" + at(time_column) + "' is no time", false;
            // Whole days, so the time of day is dropped: an observation at 09:30 and one at 15:00
            // belong to the same day.
            v.day = t.micros / DT::us_per_day;
        } else {
            char* end = nullptr;
            const std::string d = at(day_column);
            const long n = std::strtol(d.c_str(), &end, 10);
            // The range reaches beyond the year on purpose, for observations of the years around:
            // 0 is 31 December before, -30 is 1 December, and 366 in a year of 365 days is 1
            // January after.
            if (d.empty() || *end || n < -400 || n > 800)
                return why = path + ", line " + std::to_string(number) + ": '" + d + "' is no day of the year", false;
            v.day = DT::absDay(1, 1, year) + n - 1;
        }
        for (int k = 0; k < 4; ++k) {
            // Set first, so that an empty cell and the unused fourth slot of DIF both end up as no
            // value.
            v.values[k] = nan;
            if (static_cast<std::size_t>(k) >= letters.size()) continue;
            const std::string cell = at(columns[k]);
            if (cell.empty() || cell == "NaN" || cell == "nan") continue;
            char* end = nullptr;
            const double x = std::strtod(cell.c_str(), &end);
            // strtod also reads words such as "inf", which the test for finite numbers turns away.
            // Left-over characters, as in 12.5x, are refused by the test of *end.
            if (*end || !std::isfinite(x))
                return why = path + ", line " + std::to_string(number) + ": '" + cell + "' is no number", false;
            // The markers a baseline file uses for absent values are understood in a CSV cell as
            // well.
            v.values[k] = blv::absent(x) ? nan : x;
        }
        out.push_back(v);
    }
    return true;
}

// Works in an order that matters: the options that need no file are checked, the observed files
// are read in turn, and year, station and components are settled from both. Then the breaks, which
// need the year, become days, and the request is complete for blv::adopt. The output is written
// last, so an error before that leaves an existing file untouched.
int fit(int argc, char** argv) {
    // Starts above the character codes, so no long option can be taken for the 'o' of --output.
    enum { o_components = 256, o_station, o_year, o_method, o_degree, o_knots, o_break, o_observed, o_means, o_comment };
    const std::vector<option> long_options = {{"components", required_argument, nullptr, o_components},
                                              {"station", required_argument, nullptr, o_station},
                                              {"year", required_argument, nullptr, o_year},
                                              {"method", required_argument, nullptr, o_method},
                                              {"degree", required_argument, nullptr, o_degree},
                                              {"knots", required_argument, nullptr, o_knots},
                                              {"break", required_argument, nullptr, o_break},
                                              {"observed", required_argument, nullptr, o_observed},
                                              {"means", required_argument, nullptr, o_means},
                                              {"comment", required_argument, nullptr, o_comment},
                                              {"output", required_argument, nullptr, 'o'}};
    // The option texts are kept as given and examined after all are read, so the order of options
    // does not matter. An empty one counts as not given; only the method starts with a default.
    std::string components, station, year_text, method = "polynomial", degree, knots, means, out;
    std::vector<std::string> breaks, more, comments, args;
    const int st = read_options(
        argc, argv, "o:", long_options,
        [&](int c, const char* value) {
            switch (c) {
            case o_components: components = value; break;
            case o_station: station = value; break;
            case o_year: year_text = value; break;
            case o_method: method = value; break;
            case o_degree: degree = value; break;
            case o_knots: knots = value; break;
            case o_break: breaks.push_back(value); break;
            case o_observed: more.push_back(value); break;
            case o_means: means = value; break;
            case o_comment: comments.push_back(value); break;
            case 'o': out = value; break;
            }
            return -1;
        },
        args);
    if (st >= 0) return st;
    if (args.empty()) return usage_error("baseline fit: an OBSERVED file is needed");
    if (out.empty()) return usage_error("baseline fit: -o FILE.blv is needed");
    products::fit_request request;
    if (method == "polynomial") request.method = products::fit_method::polynomial;
    else if (method == "spline") request.method = products::fit_method::spline;
    else if (method == "linear") request.method = products::fit_method::linear;
    else return usage_error("baseline fit: --method: '" + method + "' is none of polynomial, spline, linear");
    // Accepts a text that is a number from end to end and within lo and hi. A number too large for
    // long comes back as the largest long and fails the upper bound. v is overwritten even when
    // the answer is false.
    const auto whole = [](const std::string& text, long lo, long hi, long& v) {
        char* end = nullptr;
        v = std::strtol(text.c_str(), &end, 10);
        return !text.empty() && !*end && v >= lo && v <= hi;
    };
    long n;
    if (!degree.empty()) {
        // A degree with another method is refused rather than ignored. The method is already known
        // here, wherever it stood on the command line.
        if (request.method != products::fit_method::polynomial)
            return usage_error("baseline fit: --degree goes with --method polynomial");
        if (!whole(degree, 0, 10, n))
            return usage_error("baseline fit: --degree: '" + degree + "' is no whole number from 0 to 10");
        request.degree = static_cast<int>(n);
    }
    if (!knots.empty()) {
        if (request.method == products::fit_method::polynomial)
            return usage_error("baseline fit: --knots goes with --method spline or linear");
        char* end = nullptr;
        request.knot_days = std::strtod(knots.c_str(), &end);
        // Written as the negation of being in range so that NaN, which fails both comparisons, is
        // refused too. Fractions of a day are allowed.
        if (*end || !(request.knot_days >= 1 && request.knot_days <= 10000))
            return usage_error("baseline fit: --knots: '" + knots + "' is no number of days from 1 to 10000");
    }
    // Lower case is accepted, so hdzf is HDZF. An empty text passes and means that the components
    // come from a baseline file.
    for (char& c : components) c = DT::upper(c);
    if (!components.empty() && components != "HDZF" && components != "XYZF" && components != "DIF")
        return usage_error("baseline fit: --components: '" + components + "' is none of HDZF, XYZF, DIF");
    // The value that stays in the header when neither --means nor a baseline file gives another.
    long mean_h = 99999, mean_f = 99999;
    bool means_given = false;
    if (!means.empty()) {
        const std::vector<std::string> m = comma_list(means);
        long h, f;
        // Both parts are checked before either default is replaced, so one bad part changes
        // nothing. A third part is refused as well.
        if (m.size() != 2 || !whole(m[0], 0, 99999, h) || !whole(m[1], 0, 99999, f))
            return usage_error("baseline fit: --means: '" + means + "' is not H,F in whole nT");
        mean_h = h, mean_f = f, means_given = true;
    }
    // size() counts bytes, so an accented letter in UTF-8 takes two of the places. The message
    // states the width as a number of its own, which has to follow comment_width.
    for (const std::string& c : comments)
        if (c.size() > blv::comment_width)
            return usage_error("baseline fit: --comment: '" + c + "' is longer than the 53 characters a line holds");

    // The observed values, and the header of the first baseline file among them.
    std::string why;
    blv::file first;
    bool first_is_blv = false;
    std::vector<blv::observation_row> observed;
    // 0 stands for not known, which is why --year starts at 1.
    long year = 0;
    if (!year_text.empty() && !whole(year_text, 1, 9999, year))
        return usage_error("baseline fit: --year: '" + year_text + "' is no year");
    // The files named as arguments come before those of --observed. The loop relies on this: an
    // index below args.size() tells that a file may supply the header.
    std::vector<std::string> all = args;
    all.insert(all.end(), more.begin(), more.end());
    for (std::size_t i = 0; i < all.size(); ++i) {
        blv::file header;
        const std::size_t before = observed.size();
        // The components are passed as known so far. A baseline file read first sets them, so a
        // CSV file after it needs no --components, while the same two files in the opposite order
        // are refused. Later baseline files must have the same letters.
        if (!read_observed(all[i], static_cast<int>(year ? year : 0), observed, components, &header, why)) {
            // A CSV before the year is known: the year from a later .blv, or --year.
            if (year == 0 && components.empty()) return error(why);
            return error(why);
        }
        // header is new in each round, so its code is empty after a CSV file. The first baseline
        // file among the arguments gives the header; one from --observed adds its values but not
        // its station, year or means.
        if (!header.code.empty() && !first_is_blv && i < args.size()) {
            first = header, first_is_blv = true;
            if (components.empty()) components = blv::component_letters(header);
            // A year from --year stays, even when the file is for another one. The file's days
            // were counted in its own year and keep their dates.
            if (year == 0) year = header.year;
        }
        (void)before;
    }
    if (year == 0) return usage_error("baseline fit: --year YYYY is needed (OBSERVED is no baseline file)");
    // The option goes before the file's station. Without either, the text is still empty and the
    // next line refuses.
    if (station.empty()) station = first_is_blv ? first.code : "";
    if (station.empty()) return usage_error("baseline fit: --station IDC is needed (OBSERVED is no baseline file)");
    for (char& c : station) c = DT::upper(c);
    if (components.empty()) return usage_error("baseline fit: --components is needed");
    // 365 or 366, which also bounds the breaks below.
    const int days = blv::days_in(static_cast<int>(year));
    request.days = days;
    const std::int64_t jan1 = DT::absDay(1, 1, static_cast<int>(year));
    for (const std::string& b : breaks) {
        long doy;
        DT::date t;
        // A day of the year needs nothing more, as whole has already put it into doy, hence the
        // empty branch. Day 1 is excluded because the first piece begins there anyway. A date such
        // as 2021-03-04 fails here at its first hyphen and goes on to parse_time.
        if (whole(b, 2, days, doy)) {
        } else if (parse_time(b, t) && t.micros / DT::us_per_day - jan1 >= 1 && t.micros / DT::us_per_day - jan1 < days) {
            // The distance from 1 January plus 1, so 2021-03-04 gives 63. The condition above
            // keeps the result from 2 to the last day of the year.
            doy = static_cast<long>(t.micros / DT::us_per_day - jan1 + 1);
        } else {
            return usage_error("baseline fit: --break: '" + b + "' is no day of " + std::to_string(year) +
                               " after its first (YYYY-MM-DD, or a day of the year from 2)");
        }
        request.breaks.push_back(static_cast<int>(doy));
    }
    blv::adoption adoption;
    adoption.components = components;
    adoption.code = station;
    adoption.year = static_cast<int>(year);
    // The means come as a pair: --means replaces both of the file's, and without --means and a
    // baseline file both are 99999.
    adoption.mean_h = means_given || !first_is_blv ? mean_h : first.mean_h;
    adoption.mean_f = means_given || !first_is_blv ? mean_f : first.mean_f;
    // A copy, taken after days and breaks are filled in. Anything added to request below this line
    // would not reach the fit.
    adoption.fit = request;
    adoption.comments = comments;
    blv::file f;
    blv::adoption_report report;
    // The values may come from several files, but the message names the first of them.
    if (!blv::adopt(observed, adoption, f, report, why)) return error(all.front() + ": " + why);
    if (!blv::write_file(out, f, why)) return error(why);
    // With "-" the baseline file itself goes to standard output, where this summary would end up
    // in the middle of the data.
    if (out != "-")
        std::cout << out << ": " << components << " " << station << " " << year << ", " << report.of_the_year
                  << " observed values (" << report.around << " from the years around"
                  << (report.left_out ? ", " + std::to_string(report.left_out) + " outside them left out" : std::string())
                  << "), " << products::method_text(request) << ", residual RMS "
                  << (report.rms_text.empty() ? "none" : report.rms_text) << "\n";
    return 0;
}

// ---- plot ----

int plot(int argc, char** argv) {
    enum { o_width = 256, o_height };
    const std::vector<option> long_options = {{"output", required_argument, nullptr, 'o'},
                                              {"width", required_argument, nullptr, o_width},
                                              {"height", required_argument, nullptr, o_height}};
    std::string out, width_text, height_text;
    std::vector<std::string> args;
    const int st = read_options(
        argc, argv, "o:", long_options,
        [&](int c, const char* value) {
            if (c == 'o') out = value;
            else if (c == o_width) width_text = value;
            else if (c == o_height) height_text = value;
            return -1;
        },
        args);
    if (st >= 0) return st;
    if (args.size() != 1) return usage_error("baseline plot: one FILE.blv is needed");
    if (out.empty() || !is_picture_name(out)) return usage_error("baseline plot: -o PICTURE.png or .svg is needed");
    // A height of 0 means not given. It is worked out below, once the file has told how many
    // panels there are.
    long width = 1000, height = 0;
    const auto size = [](const std::string& t, long& v) {
        char* end = nullptr;
        v = std::strtol(t.c_str(), &end, 10);
        return !t.empty() && !*end && v >= 200 && v <= 10000;
    };
    if (!width_text.empty() && !size(width_text, width))
        return usage_error("baseline plot: --width: '" + width_text + "' is no size from 200 to 10000 pixels");
    if (!height_text.empty() && !size(height_text, height))
        return usage_error("baseline plot: --height: '" + height_text + "' is no size from 200 to 10000 pixels");
    blv::file f;
    std::string why;
    if (!blv::read_file(args[0], f, why)) return error(why);
    const std::string letters = blv::component_letters(f);
    const int count = static_cast<int>(letters.size());
    // Room for 230 pixels a panel: 980 for four components, 750 for the three of DIF.
    if (height == 0) height = 60 + 230L * count;
    const int days = blv::days_in(f.year);
    return draw_picture(out, static_cast<int>(width), static_cast<int>(height), [&](cairo_t* cr) {
        const double left = 70, right = 20, top = 56, gap = 34;
        // What remains below the title and above the month names is divided among the panels, each
        // losing the gap that holds its caption. At 980 pixels and four components this is 894 / 4
        // - 34 = 189.5.
        const double panel_h = (static_cast<double>(height) - top - 30) / count - gap;
        const double plot_w = static_cast<double>(width) - left - right;
        cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr, 15);
        cairo_set_source_rgb(cr, 0, 0, 0);
        text(cr, static_cast<double>(width) / 2, 24,
             f.code + " " + std::to_string(f.year) + ": observed and adopted baselines (" + letters + ")", 0.5,
             static_cast<double>(width));
        cairo_set_font_size(cr, 11);
        // Each day has a strip of its own width and its value stands in the middle. Day 1 is half
        // a strip from the left edge, the last day half a strip from the right, and day + 0.5 is
        // the border to the next day.
        const auto x_of = [&](double day) { return left + (day - 0.5) / days * plot_w; };
        for (int k = 0; k < count; ++k) {
            const double y0 = top + k * (panel_h + gap);
            // The upper 72 percent holds the values and the rest, after 4 pixels, the residuals.
            // Of 189.5 pixels that is about 136 and 49.
            const double main_h = panel_h * 0.72, res_top = y0 + main_h + 4, res_h = panel_h - main_h - 4;
            // The limits start the wrong way round so that the first value replaces both. If they
            // are still so after the loops, there was no value.
            double lo = std::numeric_limits<double>::max(), hi = std::numeric_limits<double>::lowest(), rmax = 0;
            for (const blv::observed& o : f.observations)
                if (const double v = value_or_nan(o.values[k]); !std::isnan(v)) {
                    lo = std::min(lo, v), hi = std::max(hi, v);
                    // NaN on days without an adopted value. Such an observation widens the value
                    // range but not that of the residuals.
                    const double r = v - adopted_on(f, o.day, k);
                    if (!std::isnan(r)) rmax = std::max(rmax, std::fabs(r));
                }
            // The adopted curve counts too, as it can run beyond the observed values.
            for (const blv::adopted& a : f.baseline)
                if (const double v = value_or_nan(a.values[k]); !std::isnan(v)) lo = std::min(lo, v), hi = std::max(hi, v);
            if (lo > hi) lo = -1, hi = 1;
            // Keeps a flat baseline from dividing by zero in y_of: a single value of 12.30 gets
            // the range 12.25 to 12.35 before the margin is added.
            if (hi - lo < 0.1) lo -= 0.05, hi += 0.05;
            // Computed before the limits move, so the margin above and the one below are equal.
            const double pad = (hi - lo) * 0.08;
            lo -= pad, hi += pad;
            // Without residuals, or with all of them zero, r_of would divide by zero.
            if (rmax <= 0) rmax = 1;
            // Cairo's y grows downwards, so the value is subtracted: lo lies on the lower edge of
            // the frame and hi on the upper.
            const auto y_of = [&](double v) { return y0 + main_h - (v - lo) / (hi - lo) * main_h; };
            // Zero lies in the middle, and the largest residual stays 2 pixels inside the frame on
            // either side.
            const auto r_of = [&](double r) { return res_top + res_h / 2 - r / rmax * (res_h / 2 - 2); };
            // Frames, month ticks, value ticks, labels.
            cairo_set_line_width(cr, 1);
            cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
            cairo_rectangle(cr, left, y0, plot_w, main_h);
            cairo_rectangle(cr, left, res_top, plot_w, res_h);
            cairo_stroke(cr);
            static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
            for (int m = 1; m <= 12; ++m) {
                // The month's first day as a day of the year: 1 March 2021 is 59 days after 1
                // January, so day 60. The line crosses the middle of that day's strip.
                const double x = x_of(DT::absDay(1, m, f.year) - DT::absDay(1, 1, f.year) + 1);
                // Set again for each month, because in the last panel the month's name changes the
                // colour to black.
                cairo_set_source_rgb(cr, 0.9, 0.9, 0.9);
                cairo_move_to(cr, x, y0);
                cairo_line_to(cr, x, y0 + main_h);
                cairo_stroke(cr);
                if (k == count - 1) {
                    cairo_set_source_rgb(cr, 0, 0, 0);
                    text(cr, x + 2, res_top + res_h + 14, months[m - 1], 0, static_cast<double>(width));
                }
            }
            cairo_set_source_rgb(cr, 0, 0, 0);
            for (const tick& t : value_ticks(lo, hi)) {
                text(cr, left - 6, y_of(t.value) + 4, t.label, 1, static_cast<double>(width));
                cairo_move_to(cr, left - 3, y_of(t.value));
                cairo_line_to(cr, left, y_of(t.value));
                cairo_stroke(cr);
            }
            text(cr, left, y0 - 6, std::string(1, letters[static_cast<std::size_t>(k)]) + " (" + blv::unit_of(f, k) + ")", 0,
                 static_cast<double>(width));
            text(cr, left - 6, res_top + res_h / 2 + 4, "resid.", 1, static_cast<double>(width));
            char scale[48];
            std::snprintf(scale, sizeof scale, "residuals within \u00b1%.2f", rmax);
            text(cr, left + plot_w, y0 - 6, scale, 1, static_cast<double>(width));
            // The residuals' zero.
            cairo_set_source_rgb(cr, 0.7, 0.7, 0.7);
            // Drawn ahead of the residuals so that their dots lie on top of the line.
            cairo_move_to(cr, left, r_of(0));
            cairo_line_to(cr, left + plot_w, r_of(0));
            cairo_stroke(cr);
            // Discontinuities.
            cairo_set_source_rgb(cr, 0.85, 0.2, 0.2);
            const double dash[] = {4, 3};
            cairo_set_dash(cr, dash, 2, 0);
            for (const blv::adopted& a : f.baseline)
                if (a.flag == 'd') {
                    // A piece begins with its day, so the line belongs at the day's start and not
                    // at its middle. x_of takes off another half: for day 63 the line falls
                    // between the strips of days 62 and 63.
                    cairo_move_to(cr, x_of(a.day - 0.5), y0);
                    cairo_line_to(cr, x_of(a.day - 0.5), res_top + res_h);
                    cairo_stroke(cr);
                }
            // The dash pattern stays in force until it is changed; without this the adopted
            // baseline would be dashed too.
            cairo_set_dash(cr, nullptr, 0, 0);
            // The adopted baseline: a line, broken where a value is missing or a piece begins.
            cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
            cairo_set_line_width(cr, 1.5);
            // Whether the last point is one the next can be joined to. The pieces are collected in
            // one path and stroked together after the loop.
            bool down = false;
            for (const blv::adopted& a : f.baseline) {
                const double v = value_or_nan(a.values[k]);
                // The first day of a new piece starts with a move, even when the day before has a
                // value, so the jump is not drawn as a slope. A missing value interrupts the line
                // in the same way.
                if (std::isnan(v) || a.flag == 'd') down = false;
                if (std::isnan(v)) continue;
                if (down) cairo_line_to(cr, x_of(a.day), y_of(v));
                else cairo_move_to(cr, x_of(a.day), y_of(v));
                down = true;
            }
            cairo_stroke(cr);
            // The observed values and their residuals.
            cairo_set_source_rgb(cr, 0.12, 0.35, 0.75);
            for (const blv::observed& o : f.observations) {
                const double v = value_or_nan(o.values[k]);
                if (std::isnan(v)) continue;
                // An arc is joined by a line to the current point if there is one. The fill after
                // each dot, like the stroke before the loop, clears the path, so the dots stay
                // separate.
                cairo_arc(cr, x_of(o.day), y_of(v), 3, 0, 2 * M_PI);
                cairo_fill(cr);
                const double r = v - adopted_on(f, o.day, k);
                // The dot among the values is already drawn, so an observation on a day without an
                // adopted value is still shown, just without a residual.
                if (std::isnan(r)) continue;
                cairo_arc(cr, x_of(o.day), r_of(r), 2.5, 0, 2 * M_PI);
                cairo_fill(cr);
            }
            cairo_set_line_width(cr, 1);
        }
    });
}

// Picks the work by the first argument and passes the rest on from there, so that the word show,
// fit or plot takes the place of the program name that option parsing skips.
int baseline_main(int argc, char** argv) {
    if (argc < 2) return usage_error("baseline: show, fit or plot is needed");
    const std::string what = argv[1];
    // Asked for before one of the three is named, so it is answered here and not by read_options.
    if (what == "--help" || what == "-h") {
        std::cout << baseline_help;
        return 0;
    }
    if (what == "show") {
        bool json = false;
        std::vector<std::string> args;
        // 'J' is just the number --json is reported by. The list of short options is empty, so -J
        // is not an option.
        const std::vector<option> long_options = {{"json", no_argument, nullptr, 'J'}};
        const int st = read_options(
            argc - 1, argv + 1, "", long_options,
            [&](int c, const char*) {
                if (c == 'J') json = true;
                return -1;
            },
            args);
        if (st >= 0) return st;
        return show(args, json);
    }
    if (what == "fit") return fit(argc - 1, argv + 1);
    if (what == "plot") return plot(argc - 1, argv + 1);
    return usage_error("baseline: '" + what + "' is none of show, fit, plot");
}

}   // namespace

// Name, synopsis and summary come from baseline_head, so a change to them belongs there. The help
// text and the function are this file's.
const command baseline_command = {baseline_head.name, baseline_head.synopsis, baseline_head.summary, baseline_help.c_str(),
                                  baseline_main};

}   // namespace tool
