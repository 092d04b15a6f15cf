// Date-time text: the digit and fraction readers, the day-first parser and
// the formatter, and their tables.
#include <algorithm>
#include <charconv>
#include <limits>

#include "datetime/dts.h"
#include "datetime/internal.h"

namespace DT {

using detail::digit;

const char* const mon[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Entry n - 1 is the size in micros of the last of n decimals: with 3 decimals, 123456 / pwd[2] is
// 123.
const int pwd[6] = {100000, 10000, 1000, 100, 10, 1};
// Entry n is half a unit of the last of n decimals, in micros: 500000 for whole seconds, 50000 for
// one decimal.
const int rnd[6] = {500000, 50000, 5000, 500, 50, 5};

// Returns -1 when no digit stands at pos and -2 when the number exceeds an int. In the second case
// pos has still moved past all the digits.
int ird(int& pos, const char* text, bool skip_blanks) {
    if (skip_blanks)
        while (blank(text[pos])) ++pos;
    if (!digit(text[pos])) return -1;
    std::int64_t v = 0;
    bool over = false;
    for (; digit(text[pos]); ++pos) {
        v = v * 10 + (text[pos] - '0');
        // Starting again from 0 keeps v small however many digits follow, so the 64-bit sum cannot
        // overflow; the flag remembers the failure.
        if (v > std::numeric_limits<int>::max()) {
            over = true;
            v = 0;
        }
    }
    return over ? -2 : static_cast<int>(v);
}

// Expects pos on the point and leaves it after the last digit, reading past those beyond the
// seventh. The result is in micros and can reach 1000000: .9999995 gives (9999995 + 5) / 10.
int frd(int& pos, const char* text) {
    ++pos;
    int v = 0, c = 0;
    for (; digit(text[pos]); ++pos)
        if (c < 7) {
            v = v * 10 + (text[pos] - '0');
            ++c;
        }
    for (; c < 7; ++c) v *= 10;
    return (v + 5) / 10;   // the seventh digit rounds half up
}

// Takes "01.03.2024 00:00:00" or "1 Mar 2024 00:00:00", with an optional fraction. Fields are
// stored as they are read, so after false f may be partly overwritten. The day is checked against
// 31, not against the length of its month.
bool setDate(int* f, const char* text) {
    int pos = 0;
    f[fld::day] = ird(pos, text, true);
    if (f[fld::day] == -1) return false;
    if ((text[pos] != '.' && text[pos] != ' ') || f[fld::day] < 1 || f[fld::day] > 31) return false;
    if (text[pos] == '.') {
        ++pos;
        f[fld::month] = ird(pos, text, false);
        if (f[fld::month] == -1) return false;
        if (f[fld::month] < 1 || f[fld::month] > 12 || text[pos] != '.') return false;
        ++pos;
        f[fld::year] = ird(pos, text, false);
        if (f[fld::year] == -1) return false;
    } else {
        while (text[pos] == ' ') ++pos;
        int m = 0;
        for (; m < 12; ++m) {
            // The comparison stops at the first difference, so a text that ends early is not read
            // past its terminator.
            int i = 0;
            while (i < 3 && upper(text[pos + i]) == upper(mon[m][i])) ++i;
            if (i == 3) break;
        }
        if (m == 12) return false;
        f[fld::month] = m + 1;
        pos += 3;
        f[fld::year] = ird(pos, text, true);
        if (f[fld::year] == -1) return false;
    }
    // The checks above catch a missing year (-1); this one catches a year too large for an int
    // (-2).
    if (f[fld::year] < 0) return false;
    f[fld::hour] = ird(pos, text, true);
    if (f[fld::hour] == -1) return false;
    if (text[pos] != ':' || f[fld::hour] < 0 || f[fld::hour] > 23) return false;
    ++pos;
    f[fld::minute] = ird(pos, text, false);
    if (f[fld::minute] == -1) return false;
    if (text[pos] != ':' || f[fld::minute] < 0 || f[fld::minute] > 59) return false;
    ++pos;
    f[fld::second] = ird(pos, text, false);
    if (f[fld::second] < 0 || f[fld::second] > 59) return false;
    f[fld::micro] = text[pos] == '.' ? frd(pos, text) : 0;
    while (blank(text[pos])) ++pos;
    return text[pos] == '\0';
}

// Returns the new end of the text. A value with more digits than width is written in full, so the
// buffer must have room for it.
char* put_padded(char* p, int v, int width) {
    static constexpr int limit[7] = {1, 10, 100, 1000, 10000, 100000, 1000000};
    if (v >= 0 && width <= 6 && v < limit[width]) {
        // The usual case: exactly width digits.
        for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
        return p + width;
    }
    char digits[16];
    const int n = static_cast<int>(std::to_chars(digits, digits + sizeof digits, v).ptr - digits);
    for (int i = n; i < width; ++i) *p++ = '0';
    return std::copy(digits, digits + n, p);
}

std::string getDate(const int* f, int digits) {
    char buf[128];   // seven fields of at most 11 characters, padding and separators
    char* p = buf;
    p = put_padded(p, f[fld::day], 2);
    *p++ = '.';
    p = put_padded(p, f[fld::month], 2);
    *p++ = '.';
    p = put_padded(p, f[fld::year], 4);
    *p++ = ' ';
    p = put_padded(p, f[fld::hour], 2);
    *p++ = ':';
    p = put_padded(p, f[fld::minute], 2);
    *p++ = ':';
    p = put_padded(p, f[fld::second], 2);
    if (digits > 0) {
        const int w = digits < 6 ? digits : 6;
        *p++ = '.';
        // The division cuts and does not round: 999999 micros at 2 digits gives "99".
        p = put_padded(p, f[fld::micro] / pwd[w - 1], w);
    }
    return std::string(buf, p);
}

}   // namespace DT
