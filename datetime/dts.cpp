/*
 * Converts day-first dates and unit-notation intervals between text and 64-bit microsecond counts.
 * A date text is parsed by setDate into seven fields, which date::set combines into a count;
 * output splits the count again and passes the fields to getDate. Interval text goes through
 * unit_sum, which adds up range-checked terms, and time::get writes the same notation back. The
 * parsing helpers share a position passed by reference, so each starts where the last one stopped.
 * A negative count marks an invalid date but is an ordinary value for an interval, so a refused
 * date becomes -1 and a refused interval 0.
 */
#include "datetime/dts.h"

#include <algorithm>
#include <charconv>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>

namespace DT {

const char* const mon[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const int pwd[6] = {100000, 10000, 1000, 100, 10, 1};
const int rnd[6] = {500000, 50000, 5000, 500, 50, 5};

static_assert(absDay(1, 3, 0) == 0 && absDay(1, 1, 0) == -60);
static_assert(absDay(1, 1, 2000) == 730425 && absDay(1, 3, 2000) == 730485);
// These two pin the linear day: day 0 is the last day of the month before, and 31 February 2001
// runs three days into March.
static_assert(absDay(0, 3, 2000) == absDay(29, 2, 2000));
static_assert(absDay(31, 2, 2001) == 730852 && absDay(3, 3, 2001) == 730852);
static_assert(relDay(31, 12, 2000) == 366 && relDay(31, 12, 1900) == 365);
static_assert(relDay(1, 3, 2000) == 61 && relDay(1, 3, 2100) == 60);
static_assert(lMonth(2, 2000) == 29 && lMonth(2, 1900) == 28 && lMonth(4, 2023) == 30);

namespace {

constexpr std::int64_t us_per_min = 60000000;

bool digit(char c) { return c >= '0' && c <= '9'; }

// Two's-complement arithmetic without signed overflow: the wrapped result.
std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
    // Signed overflow is undefined in C++, while unsigned arithmetic wraps, hence the detour
    // through uint64_t.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrap_mul(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}
// Keeps the low 32 bits: 2147483648 becomes -2147483648.
std::int32_t wrap32(std::int64_t v) { return static_cast<std::int32_t>(v); }

// Characters up to the next "}" (which stays in the stream). A read that hits
// the end appends the end-of-file value as a character, so the text is refused.
std::string read_to_brace(std::istream& in) {
    std::string text;
    if (!in) return text;
    for (;;) {
        if (in.peek() == '}') break;
        text += static_cast<char>(in.get());
        if (!in) break;
    }
    return text;
}

}  // namespace

int ird(int& pos, const char* text, bool skip_blanks) {
    if (skip_blanks)
        while (blank(text[pos])) ++pos;
    if (!digit(text[pos])) return -1;
    std::int64_t v = 0;
    bool over = false;
    for (; digit(text[pos]); ++pos) {
        v = v * 10 + (text[pos] - '0');
        // Restarting at 0 keeps v small however long the run is, while the flag remembers the
        // overflow and the loop still consumes the remaining digits.
        if (v > std::numeric_limits<int>::max()) { over = true; v = 0; }
    }
    return over ? -2 : static_cast<int>(v);
}

// Gathers seven digits, filling up with zeros, then rounds to six: .25 becomes 2500000 and then
// 250000, while .9999999 gives 1000000. The limit of seven keeps v within int, and a point without
// digits gives 0.
int frd(int& pos, const char* text) {
    ++pos;
    int v = 0, c = 0;
    for (; digit(text[pos]); ++pos)
        if (c < 7) { v = v * 10 + (text[pos] - '0'); ++c; }
    for (; c < 7; ++c) v *= 10;
    return (v + 5) / 10;   // the seventh digit rounds half up
}

bool setDate(int* f, const char* text) {
    int pos = 0;
    f[0] = ird(pos, text, true);
    if (f[0] == -1) return false;
    // An overflowing digit run comes back from ird as -2 and fails the lower bound here, as it
    // does for the month, hour and minute.
    if ((text[pos] != '.' && text[pos] != ' ') || f[0] < 1 || f[0] > 31) return false;
    if (text[pos] == '.') {
        ++pos;
        f[1] = ird(pos, text, false);
        if (f[1] == -1) return false;
        if (f[1] < 1 || f[1] > 12 || text[pos] != '.') return false;
        ++pos;
        f[2] = ird(pos, text, false);
        if (f[2] == -1) return false;
    } else {
        while (text[pos] == ' ') ++pos;
        int m = 0;
        for (; m < 12; ++m) {
            int i = 0;
            while (i < 3 && upper(text[pos + i]) == upper(mon[m][i])) ++i;
            if (i == 3) break;
        }
        if (m == 12) return false;
        f[1] = m + 1;
        pos += 3;
        // Blanks are optional here, so "Mar2000" passes, but in "March 2000" the "c" is not a
        // digit and the text is refused.
        f[2] = ird(pos, text, true);
        if (f[2] == -1) return false;
    }
    // The year has no upper bound of its own; this catches the -2 of an overflowing run, and
    // date::set later refuses years too large for the count.
    if (f[2] < 0) return false;
    f[3] = ird(pos, text, true);
    if (f[3] == -1) return false;
    if (text[pos] != ':' || f[3] < 0 || f[3] > 23) return false;
    ++pos;
    f[4] = ird(pos, text, false);
    if (f[4] == -1) return false;
    if (text[pos] != ':' || f[4] < 0 || f[4] > 59) return false;
    ++pos;
    f[5] = ird(pos, text, false);
    if (f[5] < 0 || f[5] > 59) return false;
    // A result of 1000000 is kept in the field; date::set adds it to the seconds, which carries it
    // onward.
    f[6] = text[pos] == '.' ? frd(pos, text) : 0;
    while (blank(text[pos])) ++pos;
    // Anything left after the blanks refuses the whole text.
    return text[pos] == '\0';
}

namespace {

// Writes v in decimal at p, padded on the left with "0" to width characters
// (before any sign, as a right-adjusted stream field with fill "0" writes
// it); returns the end.
char* put_padded(char* p, int v, int width) {
    static constexpr int limit[7] = {1, 10, 100, 1000, 10000, 100000, 1000000};
    // Negative values and values too wide for the field take the general path below, where -5 at
    // width 4 becomes 00-5 and a five-digit year is written in full.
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

}  // namespace

std::string getDate(const int* f, int digits) {
    char buf[128];   // seven fields of at most 11 characters, padding and separators
    char* p = buf;
    p = put_padded(p, f[0], 2);
    *p++ = '.';
    p = put_padded(p, f[1], 2);
    *p++ = '.';
    p = put_padded(p, f[2], 4);
    *p++ = ' ';
    p = put_padded(p, f[3], 2);
    *p++ = ':';
    p = put_padded(p, f[4], 2);
    *p++ = ':';
    p = put_padded(p, f[5], 2);
    if (digits > 0) {
        const int w = digits < 6 ? digits : 6;
        *p++ = '.';
        // Division cuts the digits that are not wanted: 123456 with 3 digits is divided by 1000
        // and written as 123.
        p = put_padded(p, f[6] / pwd[w - 1], w);
    }
    return std::string(buf, p);
}

// ---- date ----

bool date::set(const std::string& text) {
    int f[7];
    if (!setDate(f, text.c_str())) { micros = -1; return false; }
    // Refuse what the 32-bit minute count cannot hold; f[2] may be any year.
    const std::int64_t minutes = (detail::day_number_fields(f[0], f[1], f[2]) * 24 + f[3]) * 60 + f[4];
    // Compared in 64 bits, before anything is narrowed, so a huge year cannot wrap into a
    // plausible date.
    if (minutes > std::numeric_limits<std::int32_t>::max()) { micros = -1; return false; }
    const std::int64_t count = minutes * us_per_min + (f[5] * 1000000LL + f[6]);
    // Only a fraction rounded up to 1000000 in second 59 of the last minute can still exceed the
    // limit here.
    if (count > date_max) { micros = -1; return false; }
    micros = count;
    return micros >= 0;
}

// Fields add up linearly, so an hour of 25 means 1 o'clock on the next day.
void date::setnc(const int* f) {
    // 32-bit minute count and second term, wrapping on fields out of range.
    const std::int32_t minutes =
        wrap32(wrap_add(wrap_mul(wrap_add(wrap_mul(absDay(f), 24), f[3]), 60), f[4]));
    const std::int32_t rest = wrap32(wrap_add(wrap_mul(f[5], 1000000), f[6]));
    micros = static_cast<std::int64_t>(minutes) * us_per_min + rest;
}

void date::getnc(int* f) const {
    const std::int32_t minutes = wrap32(micros / us_per_min);
    // For counts from 0 to date_max the minutes fit in 32 bits and rest lies in 0..59999999.
    // Beyond that the minutes wrap, and the wrapping addition avoids undefined overflow.
    const std::int64_t rest = wrap_add(micros, -static_cast<std::int64_t>(minutes) * us_per_min);
    const std::int64_t second = rest / 1000000;
    f[5] = wrap32(second);
    f[6] = wrap32(rest - second * 1000000);
    f[4] = minutes % 60;
    const std::int32_t hours = minutes / 60;
    f[3] = hours % 24;
    // Fills day, month and year and leaves the time fields set above untouched.
    dmyDate(f, hours / 24);
}

bool date::get(std::string& out, int digits) const {
    if (micros < 0) return false;
    out = getstr(digits);
    return true;
}

// Digits beyond the requested ones are cut; rgetstr is the rounding counterpart.
std::string date::getstr(int digits) const {
    if (micros < 0) return std::string();
    int f[7];
    getnc(f);
    return getDate(f, digits);
}

bool date::rget(std::string& out, int digits) const {
    if (micros < 0) return false;
    out = rgetstr(digits);
    return true;
}

// Digits outside 0..5 add nothing, as six digits already show the full microsecond.
std::string date::rgetstr(int digits) const {
    if (micros < 0) return std::string();
    // Rounding may carry the largest dates past the 32-bit minute count, so
    // the fields come from a 64-bit split here.
    const std::int64_t v = digits >= 0 && digits <= 5 ? wrap_add(micros, rnd[digits]) : micros;
    if (v < 0) return std::string();                    // only for counts far beyond date_max
    const std::int64_t minutes = v / us_per_min;        // 0 .. 1.5e11 for any count
    const std::int64_t rest = v - minutes * us_per_min; // 0 .. 59999999
    const std::int64_t hours = minutes / 60;
    int f[7];
    f[5] = static_cast<int>(rest / 1000000);
    f[6] = static_cast<int>(rest % 1000000);
    f[4] = static_cast<int>(minutes % 60);
    f[3] = static_cast<int>(hours % 24);
    const std::int64_t day_number = hours / 24;         // 0 .. 1.07e8: fits dmyDate's int
    dmyDate(f, static_cast<int>(day_number));
    return getDate(f, digits);
}

std::istream& operator>>(std::istream& in, date& d) {
    // The closing brace is still unread afterwards, so the caller has to consume it.
    if (!d.set(read_to_brace(in))) in.clear(std::ios::badbit);
    return in;
}

std::ostream& operator<<(std::ostream& out, const date& d) { return out << d.getstr(6); }

// ---- time ----

namespace {

// The sum of the terms of unit notation at text, at most limit; false for a
// text that is not unit notation or a sum beyond limit.
bool unit_sum(const char* text, std::uint64_t limit, std::uint64_t& out) {
    // Each pass reads one term and adds it: "1h 30m" gives 3600000000 + 1800000000 = 5400000000.
    // The result is stored only once the whole text has been accepted.
    int pos = 0;
    std::uint64_t sum = 0;
    bool any = false;
    auto add = [&sum, limit](std::uint64_t n, std::uint64_t unit) {
        std::uint64_t term;
        // sum may already have changed when this returns false, so a caller must give up at once.
        return !__builtin_mul_overflow(n, unit, &term) && !__builtin_add_overflow(sum, term, &sum) && sum <= limit;
    };
    for (;;) {
        while (text[pos] == ' ') ++pos;
        if (text[pos] == '\0') break;
        // Noted before ird moves the position, because ird gives -1 for a term such as ".5", whose
        // missing integer part then counts as 0.
        const bool int_digits = digit(text[pos]);
        int n = ird(pos, text, false);
        if (n == -2) return false;
        if (n == -1) n = 0;
        const bool dot = text[pos] == '.';
        const bool frac_digits = dot && digit(text[pos + 1]);
        const int f = dot ? frd(pos, text) : 0;
        // "5." and ".5" are numbers, but a lone point or a letter without a number is not.
        if (!int_digits && !frac_digits) return false;
        any = true;
        while (text[pos] == ' ') ++pos;
        const char u = text[pos];
        // Without a letter the number counts as seconds. A digit here starts the next term and is
        // not consumed, so "5 6" is 11 seconds.
        if (u == '\0' || digit(u) || u == 's') {
            if (!add(static_cast<std::uint64_t>(n), 1000000) || !add(static_cast<std::uint64_t>(f), 1)) return false;
            if (u == 's') ++pos;
            continue;
        }
        if (dot) return false;   // a fraction only with seconds
        std::uint64_t unit;
        switch (u) {
        case 'm': unit = 60000000ULL; break;
        case 'h': unit = 3600000000ULL; break;
        case 'd': unit = 86400000000ULL; break;
        default: return false;
        }
        if (!add(static_cast<std::uint64_t>(n), unit)) return false;
        ++pos;
    }
    out = sum;
    // Stays false for an empty or blank text, which would otherwise pass as an interval of 0.
    return any;
}

}  // namespace

bool time::set(const std::string& str) {
    std::uint64_t m;
    if (!unit_sum(str.c_str(), static_cast<std::uint64_t>(INT64_MAX), m)) { micros = 0; return false; }
    micros = static_cast<std::int64_t>(m);
    return true;
}

bool time::setSigned(const std::string& str) {
    const char* text = str.c_str();
    int pos = 0;
    while (text[pos] == ' ') ++pos;
    // Without a minus sign the text follows exactly the rules of set.
    if (text[pos] != '-') return set(str);
    // The magnitude of the most negative count is one more than the largest.
    std::uint64_t m;
    // unit_sum skips the spaces after the sign, which is how the "-  " written by get reads back.
    if (!unit_sum(text + pos + 1, static_cast<std::uint64_t>(INT64_MAX) + 1, m)) { micros = 0; return false; }
    // Negation is done unsigned, since a magnitude of 2^63 has no positive signed counterpart; it
    // becomes the most negative count.
    micros = static_cast<std::int64_t>(0 - m);
    return true;
}

// Writes only the nonzero parts: 93784500000 splits into 1, 2, 3, 4 and 500000 microseconds,
// giving "1d 2h 3m 4.5s".
std::string time::get() const {
    if (micros == 0) return "0s";
    // The magnitude of the most negative count only fits unsigned.
    const std::uint64_t m = micros < 0 ? 0 - static_cast<std::uint64_t>(micros)
                                       : static_cast<std::uint64_t>(micros);
    const std::uint64_t parts[4] = {m / 86400000000ULL, (m / 3600000000ULL) % 24,
                                    (m / 60000000ULL) % 60, (m / 1000000ULL) % 60};
    const char units[4] = {'d', 'h', 'm', 's'};
    const std::uint64_t us = m % 1000000;
    std::string out = micros < 0 ? "-  " : "";
    bool written = false;
    for (int i = 0; i < 4; ++i) {
        if (parts[i] == 0) continue;
        if (written) out += ' ';
        out += std::to_string(parts[i]);
        // The letter for seconds is held back when a fraction follows, because the fraction block
        // ends with it.
        if (i < 3) out += units[i];
        else if (us == 0) out += 's';
        written = true;
    }
    if (us != 0) {
        // Adding 1000000 keeps the leading zeros: 4500 becomes 1004500, then 004500, and finally
        // 0045 without its trailing zeros.
        std::string frac = std::to_string(us + 1000000).substr(1);   // six digits
        frac.erase(frac.find_last_not_of('0') + 1);
        // With no whole seconds the fraction is a term of its own, as in "3m .5s".
        if (written && parts[3] == 0) out += ' ';
        out += '.' + frac + 's';
    }
    return out;
}

// 90061.5 seconds with 0 digits rounds to 90062, which is 1501 minutes and 2 seconds, written as
// "1 1:1:2". Only the fraction is padded with zeros.
std::string time::rgetstr(int digits) const {
    // 128-bit so that rounding the largest counts cannot overflow; the minute
    // count is widened so that every interval is written in full.
    __extension__ typedef __int128 i128;
    i128 v = micros;
    if (digits >= 0 && digits <= 5) v += rnd[digits];
    const std::int64_t minutes = static_cast<std::int64_t>(v / us_per_min);
    const std::int64_t rest = static_cast<std::int64_t>(v - static_cast<i128>(minutes) * us_per_min);
    const std::int64_t seconds = rest / 1000000;
    const std::int64_t us = rest - seconds * 1000000;
    const std::int64_t days = minutes / 1440;
    std::ostringstream s;
    // Keeps a global locale from putting grouping separators into the numbers.
    s.imbue(std::locale::classic());
    s << days << ' ' << minutes / 60 - days * 24 << ':' << minutes % 60 << ':' << seconds;
    if (digits > 0) {
        const int p = digits < 6 ? digits : 6;
        s << '.' << std::setfill('0') << std::setw(p) << us / pwd[p - 1];
    }
    return s.str();
}

std::istream& operator>>(std::istream& in, time& t) {
    if (!t.set(read_to_brace(in))) in.clear(std::ios::badbit);
    return in;
}

std::istream& readSigned(std::istream& in, time& t) {
    // Uses setSigned so that negative intervals written by operator<< can be read back; operator>>
    // refuses them.
    if (!t.setSigned(read_to_brace(in))) in.clear(std::ios::badbit);
    return in;
}

std::ostream& operator<<(std::ostream& out, const time& t) { return out << t.get(); }

}  // namespace DT

// The output depends on set refusing an empty text and on both classes holding nothing but their
// 8-byte count.
void date_test() {
    DT::date d;
    d.set("");
    std::cout << "-ta\n-ta\n";
    std::cout << (d.micros >= 0 ? "+tc\n+tc\n" : "-tc\n-tc\n");
    std::cout << sizeof(DT::date) << ' ' << sizeof(DT::time) << '\n';
}
