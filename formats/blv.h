// INTERMAGNET baseline files (IBFV 2.00, "obsyyyy.blv"): what an observatory
// publishes each year beside its definitive data, the baseline values
// observed on the days of absolute measurements and the baseline it
// adopted for every day.
//
//   header     "COMP HHHHH FFFFF IDC YEAR"      e.g. "XYZF  20173 48762 DOU 2020"
//              COMP the components (XYZF, HDZF, "DIF " or UVZF), H and F the
//              annual means in nT, IDC the IAGA code, YEAR four digits
//   observed   "DDD aaaaaa.aa bbbbbb.bb zzzzzz.zz ssssss.ss"    (I3, 4(1X,F9.2))
//              a line per measurement: a day may repeat
//   "*"
//   adopted    "DDD AAAAAA.AA BBBBBB.BB ZZZZZZ.ZZ SSSSSS.SS DDDD.DD c"
//              (I3, 4(1X,F9.2), 1X,F7.2, 1X,A1): a line per day, the day's mean
//              delta F, and c (continuous) or d (a discontinuity starts here)
//   "*"
//   comments   free lines of at most 53 characters: how the baseline was adopted
//
// Values are absolute minus variometer, in nT (D and I in minutes of arc).
// 99999.00 is a missing value and 88888.00 one not available at all; for
// delta F 999.00 and 888.00 (not computed). Lines end in CR LF (LF alone is
// read). A file read and written back gives the same bytes.
//
// Nothing here prints or throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "products/adjust.h"
#include "products/baseline_fit.h"

namespace blv {

inline constexpr double missing = 99999.0, not_available = 88888.0;
inline constexpr double delta_f_missing = 999.0, delta_f_not_computed = 888.0;
inline constexpr std::size_t observed_width = 43, adopted_width = 53, comment_width = 53;

// Whether a component's value stands for none (missing or not available).
inline bool absent(double v) { return v == missing || v == not_available; }

struct observed {
    int day = 0;             // of the year, 1 to 366
    double values[4] = {};   // as the file gives them (99999.00, 88888.00 kept)
};
struct adopted {
    int day = 0;
    double values[4] = {};
    double delta_f = delta_f_missing;
    char flag = 'c';   // 'c' continuous, 'd' a discontinuity starts on this day
};

struct file {
    std::string components = "HDZF";   // four characters: "XYZF", "HDZF", "DIF ", "UVZF"
    long mean_h = 0, mean_f = 0;       // annual means, nT
    std::string code;                  // IAGA code, capitals
    int year = 0;
    std::vector<observed> observations;
    std::vector<adopted> baseline;
    std::vector<std::string> comments;
    bool crlf = true;   // line ends
    // The header line as read: written back when it still says the same.
    std::string header_text;
};

// The number of days of a year (365 or 366).
int days_in(int year);
// The letters of the components, blanks dropped ("DIF").
std::string component_letters(const file& f);
// The unit of component k: "arcmin" for D and I, else "nT".
const char* unit_of(const file& f, int k);

// Reads the text of a file named name (for messages); false with why
// ("NAME, line N: ...").
bool read(const std::string& text, const std::string& name, file& f, std::string& why);
// Reads the file at path (at most 4 MiB).
bool read_file(const std::string& path, file& f, std::string& why);
// The text of a file, every line in its fixed width; the header as read
// when it says the same fields. False with why for a value its field cannot
// hold, a day outside the year, a component text that is none, or a
// comment longer than 53 characters.
bool write(const file& f, std::string& text, std::string& why);
// Writes the file at path (staged, moved into place; "-" standard output).
bool write_file(const std::string& path, const file& f, std::string& why);

// The file's name as the convention has it: "bou2020.blv".
std::string file_name(const file& f);

// ---- baselines applied and adopted ----

// The adopted baselines of the files (HDZF or XYZF, all alike) by UTC day,
// for definitive data; false with why (other components, two files that
// adopt one day).
bool adopted_baselines(const std::vector<std::string>& paths, products::daily_baseline& b, std::string& why);

// An observed value of any year: its DT day number and its components
// (NaN where none was observed).
struct observation_row {
    std::int64_t day;
    double values[4];
};
// What an adoption is asked for: the file's header, the fit, and comment
// lines of the user's after the ones it writes.
struct adoption {
    std::string components;   // "HDZF", "XYZF" or "DIF"
    std::string code;
    int year = 0;
    long mean_h = 99999, mean_f = 99999;
    products::fit_request fit;   // its days and breaks within the year (fit.days is set here)
    std::vector<std::string> comments;
};
// What it did beside the file: per component the residual RMS (NaN for
// none observed), the observed values of the year and of the years around
// that were fitted, and those left out (outside the previous December and
// the next January).
struct adoption_report {
    double rms[4];
    std::size_t of_the_year = 0, around = 0, left_out = 0;
    std::string rms_text;   // "H 0.12 nT, D 0.05 min, ..."
};
// The baseline file of the year: the year's observed values, the adopted
// baseline of every day (flag d on each break, delta F 888.00: not
// computed here; 88888.00 for a component never observed, 99999.00 for a
// day no piece covers), and comments saying the method, the breaks and the
// residual RMS. False with why.
bool adopt(const std::vector<observation_row>& observed, const adoption& a, file& out, adoption_report& report,
           std::string& why);

}   // namespace blv
