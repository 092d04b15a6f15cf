// The date type: microseconds since 1 March of year 0, set from text and
// written plainly or rounded.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>

#include "datetime/dts.h"
#include "datetime/internal.h"

namespace DT {

using detail::us_per_min;
using detail::wrap32;
using detail::wrap_add;
using detail::wrap_mul;

namespace detail {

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

}   // namespace detail

// setDate checks the day only against 1..31, so a day past the end of its month rolls over through
// the linear day number: 31.02.2001 becomes 3 March 2001.
bool date::set(const std::string& text) {
    int f[7];
    if (!setDate(f, text.c_str())) {
        micros = -1;
        return false;
    }
    // Refuse what the 32-bit minute count cannot hold; f[fld::year] may be any year.
    const std::int64_t minutes =
        (detail::day_number_fields(f[fld::day], f[fld::month], f[fld::year]) * 24 + f[fld::hour]) * 60 + f[fld::minute];
    // getnc narrows the minute count to 32 bits, so a larger one would come back as a different
    // date.
    if (minutes > std::numeric_limits<std::int32_t>::max()) {
        micros = -1;
        return false;
    }
    const std::int64_t count = minutes * us_per_min + (f[fld::second] * 1000000LL + f[fld::micro]);
    // The seconds term can reach a full minute, because a fraction of .9999999 rounds to 1000000
    // microseconds. In the last minute of the range, 59.9999999 seconds therefore lands one past
    // date_max and is refused here.
    if (count > date_max) {
        micros = -1;
        return false;
    }
    micros = count;
    // Dates before 1 March of year 0 have negative counts, which stand for no valid date.
    return micros >= 0;
}

void date::setnc(const int* f) {
    // 32-bit minute count and second term, wrapping on fields out of range.
    const std::int32_t minutes =
        wrap32(wrap_add(wrap_mul(wrap_add(wrap_mul(absDay(f), 24), f[fld::hour]), 60), f[fld::minute]));
    const std::int32_t rest = wrap32(wrap_add(wrap_mul(f[fld::second], 1000000), f[fld::micro]));
    // Widening before the multiplication keeps the product in 64 bits.
    micros = static_cast<std::int64_t>(minutes) * us_per_min + rest;
}

// Inverse of setnc for counts from 0 to date_max. A count of 90061000001 gives 1501 minutes and a
// rest of 1000001, so second 1, microsecond 1, minute 1, then 25 hours, so hour 1 of day 1, which
// is 2 March of year 0.
void date::getnc(int* f) const {
    const std::int32_t minutes = wrap32(micros / us_per_min);
    const std::int64_t rest = wrap_add(micros, -static_cast<std::int64_t>(minutes) * us_per_min);
    const std::int64_t second = rest / 1000000;
    f[fld::second] = wrap32(second);
    f[fld::micro] = wrap32(rest - second * 1000000);
    f[fld::minute] = minutes % 60;
    const std::int32_t hours = minutes / 60;
    f[fld::hour] = hours % 24;
    dmyDate(f, hours / 24);
}

// On false the caller's string is left as it was.
bool date::get(std::string& out, int digits) const {
    if (micros < 0) return false;
    out = getstr(digits);
    return true;
}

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

// Half a unit of the last digit is added to the whole count before it is split, so a carry runs
// through to the date: 23:59:59.5 with 0 digits becomes 00:00:00 of the next day. getDate then
// only has to cut.
std::string date::rgetstr(int digits) const {
    if (micros < 0) return std::string();
    // Rounding may carry the largest dates past the 32-bit minute count, so
    // the fields come from a 64-bit split here.
    const std::int64_t v = digits >= 0 && digits <= 5 ? wrap_add(micros, rnd[digits]) : micros;
    if (v < 0) return std::string();                      // only for counts far beyond date_max
    const std::int64_t minutes = v / us_per_min;          // 0 .. 1.5e11 for any count
    const std::int64_t rest = v - minutes * us_per_min;   // 0 .. 59999999
    const std::int64_t hours = minutes / 60;
    int f[7];
    f[fld::second] = static_cast<int>(rest / 1000000);
    f[fld::micro] = static_cast<int>(rest % 1000000);
    f[fld::minute] = static_cast<int>(minutes % 60);
    f[fld::hour] = static_cast<int>(hours % 24);
    const std::int64_t day_number = hours / 24;   // 0 .. 1.07e8: fits dmyDate's int
    dmyDate(f, static_cast<int>(day_number));
    return getDate(f, digits);
}

std::istream& operator>>(std::istream& in, date& d) {
    // clear replaces the whole stream state, so end-of-file or fail bits raised while reading do
    // not survive beside badbit.
    if (!d.set(detail::read_to_brace(in))) in.clear(std::ios::badbit);
    return in;
}

// Writes no terminating null; only the returned length tells the caller where the text ends.
int date::iso_into(char* buf, int digits) const {
    if (micros < 0) return 0;
    int f[fld::count];
    getnc(f);
    int n;
    // Counts from 0 to date_max have years 0 to 4083 and take this branch.
    if (f[fld::year] >= 0 && f[fld::year] <= 9999) {
        // yyyy-mm-ddThh:mm:ss from the digits: a listing prints two a line
        const auto put = [&](int at, int v, int width) {
            // Fills from the right, so short values keep leading zeros: 33 at width 4 gives 0033.
            for (int i = at + width - 1; i >= at; --i, v /= 10) buf[i] = static_cast<char>('0' + v % 10);
        };
        std::memcpy(buf, "0000-00-00T00:00:00", 19);
        put(0, f[fld::year], 4), put(5, f[fld::month], 2), put(8, f[fld::day], 2);
        put(11, f[fld::hour], 2), put(14, f[fld::minute], 2), put(17, f[fld::second], 2);
        n = 19;
        if (digits > 0) {
            const int p = digits > 6 ? 6 : digits;
            buf[n] = '.';
            // With 3 digits, 4500 microseconds are divided by 1000 and written as 004.
            put(n + 1, f[fld::micro] / pwd[p - 1], p);
            n += 1 + p;
        }
    } else {
        n = std::snprintf(buf, 40, "%04d-%02d-%02dT%02d:%02d:%02d", f[fld::year], f[fld::month], f[fld::day], f[fld::hour],
                          f[fld::minute], f[fld::second]);
        // snprintf returns the length it wanted to write, which can exceed what was stored.
        n = std::clamp(n, 0, 39);
        if (digits > 0) {
            const int p = digits > 6 ? 6 : digits;
            n += std::snprintf(buf + n, static_cast<std::size_t>(40 - n), ".%0*d", p, f[fld::micro] / pwd[p - 1]);
            n = std::clamp(n, 0, 46);
        }
    }
    buf[n++] = 'Z';
    return n;
}

std::string date::iso(int digits) const {
    char buf[48];
    return std::string(buf, static_cast<std::size_t>(iso_into(buf, digits)));
}

bool date::set_iso(const std::string& text) {
    // Set first, so that each early return leaves an invalid date.
    micros = -1;
    const char* s = text.c_str();
    const std::size_t n = text.size();
    // Two or four digits at p into v; false when they are not all digits.
    const auto number = [&](std::size_t p, std::size_t width, int& v) {
        // The bounds check comes before any read, so callers may pass a position past the end.
        if (p + width > n) return false;
        v = 0;
        for (std::size_t i = p; i < p + width; ++i) {
            if (!detail::digit(s[i])) return false;
            v = v * 10 + (s[i] - '0');
        }
        return true;
    };
    int f[fld::count] = {};
    // The length test stands before s[4] and s[7] so that short texts are never indexed there.
    if (!number(0, 4, f[fld::year]) || n < 10 || s[4] != '-' || s[7] != '-' || !number(5, 2, f[fld::month]) ||
        !number(8, 2, f[fld::day]))
        return false;
    std::size_t p = 10;
    if (p < n) {
        if ((s[p] != 'T' && s[p] != ' ') || !number(p + 1, 2, f[fld::hour]) || p + 3 >= n || s[p + 3] != ':' ||
            !number(p + 4, 2, f[fld::minute]))
            return false;
        p += 6;
        if (p < n && s[p] == ':') {
            if (!number(p + 1, 2, f[fld::second])) return false;
            p += 3;
            if (p < n && s[p] == '.') {
                std::size_t k = p + 1;
                int scale = 100000;
                for (; k < n && detail::digit(s[k]); ++k, scale /= 10) {
                    // k - p is the ordinal of the digit after the point; by the seventh, scale is
                    // already 0 and the digit would be lost silently.
                    if (k - p > 6) return false;   // a seventh digit
                    f[fld::micro] += (s[k] - '0') * scale;
                }
                if (k == p + 1) return false;
                p = k;
            }
        }
        if (p < n && s[p] == 'Z') ++p;
        else if (text.compare(p, std::string::npos, "+00:00") == 0) p += 6;
        // Without a zone mark p already stands at the end, so a bare time is accepted and counted
        // as UTC.
        if (p != n) return false;
    }
    // Unlike set, this refuses 2001-02-31 instead of rolling it into March. Lower bounds for the
    // time fields are not needed, since number yields no negative value.
    if (f[fld::month] < 1 || f[fld::month] > 12 || f[fld::day] < 1 || f[fld::day] > lMonth(f[fld::month], f[fld::year]) ||
        f[fld::hour] > 23 || f[fld::minute] > 59 || f[fld::second] > 59)
        return false;
    const std::int64_t count =
        ((detail::day_number_fields(f[fld::day], f[fld::month], f[fld::year]) * 24 + f[fld::hour]) * 60 + f[fld::minute]) *
            us_per_min +
        f[fld::second] * 1000000LL + f[fld::micro];
    // 0000-02-29 is day -1 and is refused; 0000-03-01 is the first date accepted.
    if (count < 0 || count > date_max) return false;
    micros = count;
    return true;
}

std::ostream& operator<<(std::ostream& out, const date& d) { return out << d.getstr(6); }

}   // namespace DT

void date_test() {
    DT::date d;
    // The -ta lines are fixed text; only the -tc lines depend on the outcome of this call.
    d.set("");
    std::cout << "-ta\n-ta\n";
    std::cout << (d.micros >= 0 ? "+tc\n+tc\n" : "-tc\n-tc\n");
    std::cout << sizeof(DT::date) << ' ' << sizeof(DT::time) << '\n';
}
