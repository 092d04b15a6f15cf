// The interval type: microseconds in unit notation ("1d 2h 3m 4.5s") and as
// a clock time.
#include <algorithm>
#include <iomanip>
#include <iterator>
#include <limits>
#include <sstream>

#include "datetime/dts.h"
#include "datetime/internal.h"

namespace DT {

using detail::digit;
using detail::us_per_min;

namespace {

// The sum of the terms of unit notation at text, at most limit; false for a
// text that is not unit notation or a sum beyond limit.
bool unit_sum(const char* text, std::uint64_t limit, std::uint64_t& out) {
    int pos = 0;
    std::uint64_t sum = 0;
    bool any = false;
    auto add = [&sum, limit](std::uint64_t n, std::uint64_t unit) {
        std::uint64_t term;
        return !__builtin_mul_overflow(n, unit, &term) && !__builtin_add_overflow(sum, term, &sum) && sum <= limit;
    };
    for (;;) {
        while (text[pos] == ' ') ++pos;
        if (text[pos] == '\0') break;
        const bool int_digits = digit(text[pos]);
        int n = ird(pos, text, false);
        if (n == -2) return false;
        if (n == -1) n = 0;
        const bool dot = text[pos] == '.';
        const bool frac_digits = dot && digit(text[pos + 1]);
        const int f = dot ? frd(pos, text) : 0;
        if (!int_digits && !frac_digits) return false;
        any = true;
        while (text[pos] == ' ') ++pos;
        const char u = text[pos];
        if (u == '\0' || digit(u) || u == 's') {
            if (!add(static_cast<std::uint64_t>(n), us_per_second) || !add(static_cast<std::uint64_t>(f), 1)) return false;
            if (u == 's') ++pos;
            continue;
        }
        if (dot) return false;   // a fraction only with seconds
        const unit* found = std::find_if(std::begin(units), std::end(units), [u](const unit& x) { return x.letter == u; });
        if (found == std::end(units)) return false;
        if (!add(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(found->micros))) return false;
        ++pos;
    }
    out = sum;
    return any;
}

}   // namespace

bool time::set(const std::string& str) {
    std::uint64_t m;
    if (!unit_sum(str.c_str(), static_cast<std::uint64_t>(INT64_MAX), m)) {
        micros = 0;
        return false;
    }
    micros = static_cast<std::int64_t>(m);
    return true;
}

bool time::setSigned(const std::string& str) {
    const char* text = str.c_str();
    int pos = 0;
    while (text[pos] == ' ') ++pos;
    if (text[pos] != '-') return set(str);
    // The magnitude of the most negative count is one more than the largest.
    std::uint64_t m;
    if (!unit_sum(text + pos + 1, static_cast<std::uint64_t>(INT64_MAX) + 1, m)) {
        micros = 0;
        return false;
    }
    micros = static_cast<std::int64_t>(0 - m);
    return true;
}

std::string time::get() const {
    if (micros == 0) return "0s";
    // The magnitude of the most negative count only fits unsigned.
    std::uint64_t m = micros < 0 ? 0 - static_cast<std::uint64_t>(micros) : static_cast<std::uint64_t>(micros);
    const std::uint64_t us = m % us_per_second;
    std::string out = micros < 0 ? "-  " : "";
    bool written = false, seconds = false;
    for (const unit& u : units) {
        // Days take the whole count; each smaller unit what the larger left.
        const std::uint64_t part = m / static_cast<std::uint64_t>(u.micros);
        m -= part * static_cast<std::uint64_t>(u.micros);
        if (part == 0) continue;
        if (written) out += ' ';
        out += std::to_string(part);
        seconds = u.letter == 's';
        if (!seconds || us == 0) out += u.letter;   // "4.5s": the fraction carries the seconds' letter
        written = true;
    }
    if (us != 0) {
        std::string frac = std::to_string(us + 1000000).substr(1);   // six digits
        frac.erase(frac.find_last_not_of('0') + 1);
        if (written && !seconds) out += ' ';
        out += '.' + frac + 's';
    }
    return out;
}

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
    s.imbue(std::locale::classic());
    s << days << ' ' << minutes / 60 - days * 24 << ':' << minutes % 60 << ':' << seconds;
    if (digits > 0) {
        const int p = digits < 6 ? digits : 6;
        s << '.' << std::setfill('0') << std::setw(p) << us / pwd[p - 1];
    }
    return s.str();
}

std::istream& operator>>(std::istream& in, time& t) {
    if (!t.set(detail::read_to_brace(in))) in.clear(std::ios::badbit);
    return in;
}

std::istream& readSigned(std::istream& in, time& t) {
    if (!t.setSigned(detail::read_to_brace(in))) in.clear(std::ios::badbit);
    return in;
}

std::ostream& operator<<(std::ostream& out, const time& t) { return out << t.get(); }

}   // namespace DT
