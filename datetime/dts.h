// DT: proleptic Gregorian calendar, day-first date-time text, a microsecond
// date type and a microsecond interval type.
//
// Day numbers count whole days from 1 March of year 0 (day 0); the date type
// counts microseconds from the same instant. Calendar fields are an array of
// seven int: day, month, year, hour, minute, second, microsecond.
//
// Nothing here prints (except date_test) or throws; failures are reported
// through bool results and special values.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

namespace DT {

// A blank: space, tab, line feed, vertical tab, form feed or carriage return
// (the space class of the classic locale).
constexpr bool blank(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// ASCII letters in the other case; every other character unchanged.
constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Indices of the seven calendar fields.
namespace fld {
enum : int { day, month, year, hour, minute, second, micro, count };
}

// The units of interval notation, largest first: letter and microseconds.
struct unit {
    char letter;
    std::int64_t micros;
};
inline constexpr unit units[4] = {{'d', 86400000000}, {'h', 3600000000}, {'m', 60000000}, {'s', 1000000}};
inline constexpr std::int64_t us_per_second = units[3].micros;
inline constexpr std::int64_t us_per_minute = units[2].micros;
inline constexpr std::int64_t us_per_hour = units[1].micros;
inline constexpr std::int64_t us_per_day = units[0].micros;

// Month names accepted by setDate; index + 1 is the month number.
extern const char* const mon[12];
// pwd[p - 1] = 10^(6 - p): microseconds / pwd[p - 1] leaves p fraction digits.
extern const int pwd[6];
// rnd[p]: half a unit of the p-th fraction digit, in microseconds.
extern const int rnd[6];

namespace detail {
// Day number of a date in 64 bits, so that no input overflows. For months 1
// to 12 and years 0 and later both formulas give the same numbers; the
// 32-bit public functions return these values truncated. Ranges are for
// months 1..12 and years 0..y.
constexpr std::int64_t day_number(std::int64_t day, std::int64_t month, std::int64_t year) {
    const std::int64_t k = (month + 13) / 16;   // 0 for Jan, Feb; 1 for March..December
    const std::int64_t y = year + k;            // 0..y+1: the March-based year's leap day counts from here
    // (489 * month) / 16 - 30: days before the month if February had 30 (0, 31, 61, 92, ..., 336);
    // (y + 3) / 4 and (3 * ((y + 99) / 100)) / 4: leap years and lost century leap days before y.
    return day + 365 * year + (y + 3) / 4 - (3 * ((y + 99) / 100)) / 4 - 2 * k + (489 * month) / 16 - 91;
}
constexpr std::int64_t day_number_fields(std::int64_t day, std::int64_t month, std::int64_t year) {
    const std::int64_t c = (month + 9) / 12;   // 0 for Jan, Feb; 1 for March..December
    const std::int64_t y = year + c;           // 0..y+1
    // (275 * month) / 9: 30, 61, 91, ... a month-length progression; 366 * year - (3 * y) / 4
    // counts 365.25-day years; the century term takes the lost leap days back.
    return day + (275 * month) / 9 + 366 * year - c - (3 * y) / 4 - (3 * ((y + 99) / 100)) / 4 - 91;
}
}   // namespace detail

// Day number of day.month.year; the day enters linearly (day 0 is the last
// day of the previous month, day 31 of a 30-day month the first of the next).
constexpr int absDay(int day, int month, int year) { return static_cast<int>(detail::day_number(day, month, year)); }
// Day number of fields[fld::day..fld::year], by the 275/9 formula.
constexpr int absDay(const int* fields) {
    return static_cast<int>(detail::day_number_fields(fields[fld::day], fields[fld::month], fields[fld::year]));
}

// 1970-01-01T00:00:00Z, the Unix epoch, in the date type's count.
inline constexpr std::int64_t unix_epoch = absDay(1, 1, 1970) * units[0].micros;

// Day of the year: 1 for 1 January up to 365 or 366 for 31 December.
constexpr int relDay(int day, int month, int year) {
    const std::int64_t m = month, yr = year;
    const std::int64_t k = (m + 13) / 16;        // 0 for Jan, Feb; 1 from March
    const std::int64_t z = ((yr % 4) + 3) / 4;   // 1 when not divisible by 4, else 0
    return static_cast<int>(day + (489 * m) / 16 - 30 - k * (1 + z) - (3 * ((yr + k + 99) / 100)) / 4 +
                            (3 * ((yr + 99) / 100)) / 4);
}

// Number of days of month in year.
constexpr int lMonth(int month, int year) {
    const std::int64_t b = (static_cast<std::int64_t>(month) - 1) % 12;   // 0..11
    std::int64_t len = (489 * (b + 2)) / 16 - (489 * (b + 1)) / 16 - (b + 15) / 16 + (b + 14) / 16;
    if (month == 2) len += -(year % 4 != 0) + (year % 400 == 0) - (year % 100 == 0);
    return static_cast<int>(len);
}

namespace detail {
// Day and month of day index a of a March-based year (0 = 1 March).
constexpr void month_day(std::int64_t a, int& day, int& month) {
    // Each 153-day block (March..July, August..December) runs 31, 30, 31, 30, 31;
    // one block's worth of 30 and doubling maps every month onto a 61-unit slot.
    const std::int64_t t = 2 * (a + 30 * (a / 153));   // 0..1463 for a in 0..365
    day = static_cast<int>((t % 61) / 2 + 1);
    month = static_cast<int>(((t / 61) + 2 - t / 366) % 12 + 1);
}
}   // namespace detail

// Day of the month and month of the year_day-th day of year (1 = 1 January).
constexpr void dmDate(int year_day, int year, int& day, int& month) {
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    const std::int64_t len = leap ? 366 : 365;
    // (year_day + 305) % len: 0..365, the day index of the March-based year (1 January is 306).
    detail::month_day((static_cast<std::int64_t>(year_day) + 305) % len, day, month);
}

// Day, month and year of day_number into fields[fld::day..fld::year]; the
// time fields are left untouched.
constexpr void dmyDate(int* fields, int day_number) {
    const std::int64_t d = day_number;                               // 0..2^31-1
    const std::int64_t q = d / 146097, r = d % 146097;               // 400-year cycles; r 0..146096
    const std::int64_t n = d + 3 * q + r / 36524 - r / 146096;       // 0..2^31+4.4e4: every 4th year has 366 days
    const std::int64_t q4 = n / 1461, r4 = n % 1461;                 // 4-year blocks; r4 0..1460
    const std::int64_t yy = r4 / 365 - r4 / 1460;                    // 0..3; r4 1460 is the leap day
    const std::int64_t doy = r4 - 365 * yy;                          // 0..365, March-based
    fields[fld::year] = static_cast<int>(4 * q4 + yy + doy / 306);   // January on: next year
    detail::month_day(doy, fields[fld::day], fields[fld::month]);
}

// Parses day-first date-time text into seven calendar fields.
//
// Accepted, in order: optional blanks; the day (digits, 1..31); then either
//   "." month (1..12) "." year            no blanks inside, or
//   spaces, a three-letter month name of mon in any letter case, optional
//   blanks, the year;
// optional blanks; hour (0..23) ":" minute (0..59) ":" second (0..59), no
// blanks inside; optional "." and fraction digits (rounded half up at the
// seventh digit, so the microsecond may come out as 1000000); optional blanks;
// the end of the text. Blanks are space, tab, LF, VT, FF and CR.
//
// Refused: a missing time or seconds; day 0 or 32 and other out-of-range
// fields; a tab or other character right after the day; a month name longer
// than three letters ("January"); any digit run above 2147483647; trailing
// characters other than blanks. The day is not checked against its month.
bool setDate(int* fields, const char* text);

// Formats fields as "dd.mm.yyyy hh:mm:ss" plus "." and min(digits, 6) fraction
// digits when digits > 0. The fraction is cut, not rounded.
std::string getDate(const int* fields, int digits);
// Writes v in decimal at p, padded on the left with "0" to width characters
// (before any sign, as a right-adjusted stream field with fill "0" writes
// it); returns the end.
char* put_padded(char* p, int v, int width);

// Reads an unsigned decimal digit run at text[pos] (after blanks when
// skip_blanks). No digit: -1, pos at the first non-blank. A run above
// 2147483647: -2, pos after the run. Otherwise the value, pos after the run.
int ird(int& pos, const char* text, bool skip_blanks);

// Reads the fraction whose "." is at text[pos], in microseconds: up to seven
// digits, rounded half up at the seventh; further digits are skipped.
int frd(int& pos, const char* text);

// Microseconds since 1 March of year 0; negative means no valid date.
class date {
public:
    std::int64_t micros = -1;

    bool set(const std::string& text);   // false and -1 on a refused text
    void setnc(const int* fields);       // no check
    void getnc(int* fields) const;       // no check
    bool get(std::string& out, int digits) const;
    std::string getstr(int digits) const;
    bool rget(std::string& out, int digits) const;   // rounded to the last digit
    std::string rgetstr(int digits) const;
    // ISO 8601 in UTC: "2024-03-01T03:00:00Z", with digits (1..6) fraction
    // digits, truncated, when digits > 0; "" for no valid date.
    std::string iso(int digits) const;
    // The same into out (room for 48), without the string: its length, 0
    // for no valid date.
    int iso_into(char* out, int digits) const;
    // Reads ISO 8601 in UTC. Accepted: "YYYY-MM-DD" (midnight), then
    // optionally "T" or one space and "hh:mm", ":ss", "." and 1 to 6
    // fraction digits, each part only after the one before, and a final "Z"
    // or "+00:00" after a time. Refused (false, -1): other offsets, week and
    // ordinal dates, basic format without "-" and ":", lower-case "t" or
    // "z", hour 24, second 60, a 7th fraction digit, blanks around the text,
    // days that the month does not have, instants outside the date range.
    bool set_iso(const std::string& text);
};

// The last valid date, 24.03.4083 02:07:59.999999: its minute count is the
// largest signed 32-bit value.
inline constexpr std::int64_t date_max = 2147483647LL * 60000000 + 59999999;

// Reads a date up to a closing "}" (left in the stream); a refused text sets
// the stream to the bad state alone.
std::istream& operator>>(std::istream& in, date& d);
// Writes getstr(6).
std::ostream& operator<<(std::ostream& out, const date& d);

// An interval in microseconds; may be negative.
class time {
public:
    std::int64_t micros = 0;

    // Unit notation: terms of a number ("5", "5.", ".5", "5.25"; integer part
    // at most 2147483647) and an optional unit "s", "m", "h" or "d" (none
    // means seconds), summed; spaces before terms, between number and unit
    // and at the end. A fraction only with seconds. Refused (false, 0): an
    // empty or all-space text, any other character (tabs, signs, capitals),
    // a sum beyond the signed 64-bit range.
    bool set(const std::string& text);
    // set, and also the text get() writes for a negative interval: spaces,
    // "-", then the magnitude in unit notation ("-  4.5s"). Every text of
    // get() reads back to its interval.
    bool setSigned(const std::string& text);
    std::string get() const;                 // "1d 2h 3m 4.5s", "0s", "-  1s"
    std::string rgetstr(int digits) const;   // "days h:m:s.frac", rounded
};

std::istream& operator>>(std::istream& in, time& t);
// operator>> with setSigned: the header's interval values.
std::istream& readSigned(std::istream& in, time& t);
std::ostream& operator<<(std::ostream& out, const time& t);

}   // namespace DT

// Writes "-ta\n-ta\n-tc\n-tc\n8 8\n" to standard output: a refused empty date
// and the byte sizes of a date and an interval.
void date_test();
