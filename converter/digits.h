// Numbers of the common shape read eight characters at a time, for the
// line readers' innermost loop: a 64-bit load (little-endian order), a
// mask that finds where the digits stop, and three multiplications that
// give their value (the first character the most significant digit).
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "datetime/dts.h"

namespace digits {

inline std::uint64_t load8(const char* p) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
    return x;
}

// How many of the eight characters in x, from the first, are digits. A
// byte is one when its high nibble is 3 and stays 3 with 6 added; a carry
// out of a byte (0xFA and above, no digit) only reaches later bytes.
constexpr int leading(std::uint64_t x) {
    constexpr std::uint64_t high = 0xF0F0F0F0F0F0F0F0, threes = 0x3030303030303030, sixes = 0x0606060606060606;
    const std::uint64_t other = ((x & high) ^ threes) | (((x + sixes) & high) ^ threes);
    return other ? std::countr_zero(other) / 8 : 8;
}

// The value of the first n (0 to 8) characters of x, all digits. The
// borrows of the subtraction only reach later bytes, which the shift drops.
constexpr std::uint64_t value(std::uint64_t x, int n) {
    if (n == 0) return 0;
    std::uint64_t t = (x - 0x3030303030303030) << (8 * (8 - n));   // the digits last, zeros before them
    t = t * 10 + (t >> 8);                                         // pairs
    return (((t & 0x000000FF000000FF) * (100 + (1000000ULL << 32))) +
            (((t >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32)))) >>
           32;   // fours, then the eight
}
static_assert(std::endian::native != std::endian::little || value(0x3837363534333231, 8) == 12345678);
static_assert(std::endian::native != std::endian::little || value(0x2020203330322E39, 1) == 9);

inline constexpr double power[9] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
inline constexpr std::uint64_t whole_power[8] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

// The field at p (not a blank) when it is [sign] digits [. digits] with at
// most 7 digits on either side, ended by a blank or by end: value as
// parse_field gives it (the same integer, one correctly rounded division),
// p moved to the field's end. False for any other field, left to
// parse_field. Memory up to readable (at least end) may be read.
inline bool short_number(const char*& p, const char* end, const char* readable, double& v) {
    const char* q = p;
    const bool negative = *q == '-';
    q += negative || *q == '+';
    if (readable - q < 8) return false;
    const std::uint64_t a = load8(q);
    const int n = static_cast<int>(std::min<std::ptrdiff_t>(leading(a), end - q));
    if (n == 8) return false;
    std::uint64_t mantissa = value(a, n);
    const char* r = q + n;
    int fraction = 0;
    if (r < end && *r == '.') {
        const char* f = r + 1;
        if (readable - f < 8) return false;
        const std::uint64_t b = load8(f);
        fraction = static_cast<int>(std::min<std::ptrdiff_t>(leading(b), end - f));
        if (fraction == 8) return false;
        mantissa = mantissa * whole_power[fraction] + value(b, fraction);
        r = f + fraction;
    }
    if (n + fraction == 0 || (r < end && !DT::blank(*r))) return false;   // no digit; an exponent or no number
    const double x = fraction ? static_cast<double>(mantissa) / power[fraction] : static_cast<double>(mantissa);
    v = negative ? -x : x;
    p = r;
    return true;
}

}   // namespace digits
