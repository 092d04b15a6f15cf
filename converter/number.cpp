// Numbers as formatted stream input reads them in the classic locale, fast.
//
// The stream collects the longest prefix of the form
//     [+|-] digits [. digits] [(e|E) [+|-] digits]
// (an exponent only after a digit, at most one "." and one exponent) and
// hands it to strtod: a prefix that strtod does not take whole ("", "-",
// ".", "1e", "1e+") gives 0, an overflow the largest finite value with its
// sign, an underflow what strtod rounds it to. Here the prefix is found in
// one pass; a short mantissa with a small exponent is converted exactly by
// one correctly rounded multiplication or division (both operands are exact
// in the type), other prefixes by std::from_chars, and out-of-range ones by
// strtod itself.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "converter/text.h"
#include "datetime/dts.h"

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::int64_t exponent_cap = 100000000000000000;   // 1e17: times 10 plus 9 still fits

template <class T>
struct exact;
template <>
struct exact<double> {
    static constexpr std::uint64_t max_mantissa = std::uint64_t{1} << 53;
    static constexpr int max_power = 22;
    static constexpr double power[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    static double slow(const char* s) { return std::strtod(s, nullptr); }
};
template <>
struct exact<float> {
    static constexpr std::uint64_t max_mantissa = std::uint64_t{1} << 24;
    static constexpr int max_power = 10;
    static constexpr float power[11] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
    static float slow(const char* s) { return std::strtof(s, nullptr); }
};

// The number at the start of [p, end) as the stream reads it. *stop becomes
// the end of the number's text, or null when there is no number (the value
// is then 0, as the stream gives it).
template <class T>
T parse_general(const char* p, const char* end, const char** stop);

// The common case first: [sign] digits [. digits] of at most 19 significant
// digits and no exponent, ended by a blank or the end, converted by one
// correctly rounded operation; everything else goes to parse_general.
template <class T>
inline T parse(const char* p, const char* end, const char** stop) {
    const char* const at = p;
    while (p < end && DT::blank(*p)) ++p;
    const char* q = p;
    const bool negative = q < end && *q == '-';
    if (q < end && (*q == '-' || *q == '+')) ++q;
    const char* const digits = q;
    while (q < end && *q == '0') ++q;   // leading zeros
    std::uint64_t mantissa = 0;
    const char* const first = q;
    while (q < end && digit(*q)) mantissa = mantissa * 10 + static_cast<unsigned>(*q++ - '0');
    int significant = static_cast<int>(q - first), scale = 0;
    bool any = q > digits;
    if (q < end && *q == '.') {
        const char* const point = ++q;
        if (significant == 0)
            while (q < end && *q == '0') ++q;   // zeros after the point, before any significant digit
        const char* const f = q;
        while (q < end && digit(*q)) mantissa = mantissa * 10 + static_cast<unsigned>(*q++ - '0');
        significant += static_cast<int>(q - f);
        scale = -static_cast<int>(q - point);
        any = any || q > point;
    }
    if (!any || significant > 19 || (q < end && !DT::blank(*q)) || mantissa > exact<T>::max_mantissa ||
        -scale > exact<T>::max_power)
        return parse_general<T>(at, end, stop);
    *stop = q;
    const T value = scale == 0 ? static_cast<T>(mantissa) : static_cast<T>(mantissa) / exact<T>::power[-scale];
    return negative ? -value : value;
}

template <class T>
T parse_general(const char* p, const char* end, const char** stop) {
    *stop = nullptr;
    while (p < end && DT::blank(*p)) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    const char* const start = p;   // the prefix without its sign

    std::uint64_t mantissa = 0;   // up to 19 significant digits
    int significant = 0;          // digits after the leading zeros
    int scale = 0;                // decimal exponent from the digits' position
    bool any_digit = false;
    for (; p < end && digit(*p); ++p) {
        any_digit = true;
        if (mantissa == 0 && *p == '0') continue;
        if (significant < 19) mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
        else ++scale;
        ++significant;
    }
    if (p < end && *p == '.') {
        for (++p; p < end && digit(*p); ++p) {
            any_digit = true;
            if (mantissa == 0 && *p == '0') {
                --scale;
                continue;
            }
            if (significant < 19) {
                mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
                --scale;
            }
            ++significant;
        }
    }
    if (!any_digit) return T(0);   // "", a sign alone, "." and letters
    std::int64_t exponent = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
        const char* e = p + 1;
        bool eneg = false;
        if (e < end && (*e == '+' || *e == '-')) eneg = *e++ == '-';
        if (e == end || !digit(*e)) return T(0);   // "1e", "1e+": strtod stops short, no number
        // Saturating far beyond any digit count a text can have, so that the
        // position of the digits can never bring a saturated exponent back.
        for (; e < end && digit(*e); ++e)
            if (exponent < exponent_cap) exponent = exponent * 10 + (*e - '0');
        if (eneg) exponent = -exponent;
        p = e;
    }

    *stop = p;
    T value;
    const std::int64_t power = exponent + scale;
    if (significant <= 19 && mantissa <= exact<T>::max_mantissa && power >= -exact<T>::max_power &&
        power <= exact<T>::max_power) {
        value = static_cast<T>(mantissa);
        value = power < 0 ? value / exact<T>::power[-power] : value * exact<T>::power[power];
    } else {
        const auto r = std::from_chars(start, p, value, std::chars_format::general);
        if (r.ec != std::errc()) {
            // Out of range: strtod decides between zero, a subnormal and infinity.
            value = exact<T>::slow(std::string(start, p).c_str());
            if (std::isinf(value)) value = std::numeric_limits<T>::max();
        }
    }
    return negative ? -value : value;
}

}   // namespace

double parse_double(const char* begin, const char* end) {
    const char* stop;
    return parse<double>(begin, end, &stop);
}
float parse_float(const char* begin, const char* end) {
    const char* stop;
    return parse<float>(begin, end, &stop);
}

const char* parse_field(const char* p, const char* end, double& value, bool& number) {
    const char* stop;
    value = parse<double>(p, end, &stop);
    // The rest of the field, after the number's text, in the same pass.
    const char* f = stop ? stop : p;
    while (f < end && !DT::blank(*f)) ++f;
    number = stop == f && f != p;
    return f;
}

// ---- number_scanner ----

void number_scanner::feed(const char* p, const char* end) {
    for (; p < end && state_ != done; ++p) {
        const char c = *p;
        switch (state_) {
        case start:
            if (c == '+' || c == '-') {
                negative_ = c == '-';
                state_ = integer;
                continue;
            }
            [[fallthrough]];
        case integer:
            if (digit(c)) {
                mantissa_digit(c, false);
                state_ = integer;
            } else if (c == '.') state_ = fraction;
            else if ((c == 'e' || c == 'E') && any_digit_) state_ = exponent_start;
            else state_ = done;
            break;
        case fraction:
            if (digit(c)) mantissa_digit(c, true);
            else if ((c == 'e' || c == 'E') && any_digit_) state_ = exponent_start;
            else state_ = done;
            break;
        case exponent_start:
            if (c == '+' || c == '-') {
                exponent_negative_ = c == '-';
                state_ = exponent_sign;
                break;
            }
            [[fallthrough]];
        case exponent_sign:
            if (digit(c)) {
                exponent_digit(c);
                state_ = exponent_digits;
            } else {
                bad_exponent_ = true;
                state_ = done;
            }
            break;
        case exponent_digits:
            if (digit(c)) exponent_digit(c);
            else state_ = done;
            break;
        case done: break;
        }
    }
}

void number_scanner::mantissa_digit(char c, bool after_point) {
    any_digit_ = true;
    if (digits_.empty() && c == '0') {
        if (after_point) --scale_;   // a leading zero of the fraction
        return;
    }
    if (digits_.size() < kept) {
        digits_ += c;
        if (after_point) --scale_;
    } else {
        // Beyond the kept digits only their position and whether any is
        // not zero matter for the correctly rounded value.
        if (!after_point) ++scale_;
        sticky_ = sticky_ || c != '0';
    }
}

void number_scanner::exponent_digit(char c) {
    if (exponent_ < exponent_cap) exponent_ = exponent_ * 10 + (c - '0');
}

std::string number_scanner::text() const {
    if (!any_digit_ || bad_exponent_ || state_ == exponent_start || state_ == exponent_sign) return "0";
    std::string t = negative_ ? "-" : "";
    if (digits_.empty()) return t + "0";
    t += digits_;
    std::int64_t power = scale_;
    if (sticky_) {
        t += '1';   // stands for the dropped digits: above the kept value, below the next
        --power;
    }
    const std::int64_t e = exponent_negative_ ? -exponent_ : exponent_;
    return t + "e" + std::to_string(power + e);
}

bool number_scanner::complete() const {
    return any_digit_ && !bad_exponent_ && (state_ == integer || state_ == fraction || state_ == exponent_digits);
}

double number_scanner::value() const {
    const std::string t = text();
    return parse_double(t.data(), t.data() + t.size());
}

double str2double(const std::string& text) { return parse_double(text.data(), text.data() + text.size()); }
float str2flo(const std::string& text) { return parse_float(text.data(), text.data() + text.size()); }
