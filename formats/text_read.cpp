// The streaming sample reader: the data lines of an input file, read in
// blocks of fixed size whatever the length of its lines.
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "converter/digits.h"
#include "converter/text.h"
#include "dataset/wqf.h"
#include "datetime/dts.h"
#include "formats/text.h"

int sample_reader::next(double* const x[3], int max) {
    int got = 0;
    while (got < max && !done_) {
        const char* p = in_.data();
        const char* e = p + in_.size();
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)));
        if (!nl && !in_.at_end()) {
            if (in_.full()) {
                // A line longer than the block: its fields are streamed.
                count(stream_line(x, got), x, got);
            } else {
                in_.fill();
            }
            continue;
        }
        if (in_.failed()) {
            done_ = true;
            break;
        }                                                                       // the cut-off line is no data
        if (nl || p < e) count(take_line(p, nl ? nl : e, e, x, got), x, got);   // the last line needs no line feed
        if (nl) in_.take(static_cast<std::size_t>(nl + 1 - p));
        else done_ = true;
    }
    return got;
}

void sample_reader::count(line_kind kind, double* const x[3], int& got) {
    ++lines_;
    if (first_) {   // the header line is never data
        first_ = false;
        return;
    }
    if (kind == line_none) return;
    if (kind == line_odd) odd_.add(lines_);
    if (beyond_f4(x[0][got]) || beyond_f4(x[1][got]) || beyond_f4(x[2][got])) beyond_.add(lines_);
    ++got;
}

void sample_reader::resume(bool header_read, std::int64_t lines) {
    first_ = !header_read;
    lines_ = lines;
}

int sample_reader::peek_char() {
    if (in_.size() == 0 && !in_.fill()) return -1;
    return static_cast<unsigned char>(*in_.data());
}

line_kind sample_reader::stream_line(double* const x[3], int at) {
    double v[3];
    bool all_numbers = true;
    int fields = 0;
    for (; fields < 3; ++fields) {
        int c;
        while ((c = peek_char()) >= 0 && c != '\n' && DT::blank(c)) in_.take(1);
        if (c < 0 || c == '\n') break;   // fewer than three fields
        // The field: parsed in place when it ends inside the block, else fed
        // to the scanner block by block.
        number_scanner scan;
        bool streamed = false;
        for (;;) {
            const char* p = in_.data();
            const char* e = p + in_.size();
            const char* f = p;
            while (f < e && !DT::blank(*f)) ++f;
            const bool ends = f < e || in_.at_end();   // a blank, or the end of the input, ends it
            if (ends || (!streamed && in_.size() < in_.capacity())) {
                if (!ends && in_.fill()) continue;   // room for more of it: read on
                bool number = true;
                if (!streamed) {
                    parse_field(p, f, v[fields], number);
                } else {
                    if (scan.open()) scan.feed(p, f);
                    v[fields] = scan.value();
                    number = scan.complete();
                }
                all_numbers = all_numbers && number;
                in_.take(static_cast<std::size_t>(f - p));
                break;
            }
            if (scan.open()) scan.feed(p, e);
            streamed = true;
            in_.take(in_.size());
            if (!in_.fill()) {
                v[fields] = scan.value();
                all_numbers = all_numbers && scan.complete();
                break;
            }
        }
    }
    // The rest of the line does not matter: skip to its line feed.
    for (;;) {
        const char* p = in_.data();
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', in_.size()));
        if (nl) {
            in_.take(static_cast<std::size_t>(nl + 1 - p));
            break;
        }
        in_.take(in_.size());
        if (!in_.fill()) {
            done_ = true;
            break;
        }
    }
    if (fields < 3 || in_.failed()) return line_none;
    for (int c = 0; c < 3; ++c) x[c][at] = v[c];
    return all_numbers ? line_data : line_odd;
}

namespace {

// The first three fields of a line, one at a time.
line_kind fields_of(const char* p, const char* end, const char* readable, double* const x[3], int at) {
    double v[3];
    bool all_numbers = true;
    for (int f = 0; f < 3; ++f) {
        while (p < end && DT::blank(*p)) ++p;
        if (p == end) return line_none;   // fewer than three fields: no sample position
        if (digits::short_number(p, end, readable, v[f])) continue;
        bool number;
        p = parse_field(p, end, v[f], number);
        all_numbers = all_numbers && number;
    }
    for (int c = 0; c < 3; ++c) x[c][at] = v[c];
    return all_numbers ? line_data : line_odd;
}

#if defined(__x86_64__) && defined(__GNUC__)
// ---- lines of one layout ----
//
// The data lines of a file mostly repeat one layout: the same bytes but
// for the digits ("20826.033 -80.068 46873.943"). A line's layout is
// worked out once; each line after it is compared with it 16 bytes at a
// time, and its three fields' digits are moved into place by shuffles and
// summed by multiply-adds, 8 digits a field: the value is the integer of
// the field's digits divided by the power of ten of its fraction, as the
// field-by-field reading gives it.
struct layout {
    bool valid = false;
    bool ends_line = false;                         // the third field ends the line, else a blank after it is compared too
    int reach = 0;                                  // bytes compared, at most 32
    std::uint32_t required = 0;                     // bit i: byte i is compared
    alignas(16) std::uint8_t want[32] = {};         // the bytes that are no digit
    alignas(16) std::uint8_t other[32] = {};        // 0xFF where such a byte is
    alignas(16) std::uint8_t digit[32] = {};        // 0xFF where a digit must be
    alignas(16) std::uint8_t from[2][2][16] = {};   // [output][half of the line]: where each digit comes from, 0x80 none
    bool negative[3] = {};
    int fraction[3] = {};
    std::uint32_t misses = 0;   // lines in a row that did not match (wrapping: a file may have billions)
};

// The layout of the line [p, p + n); false when it has none (a field that
// is no short number, fewer than three fields, more than 32 bytes).
bool layout_of(const char* p, std::size_t n, layout& t) {
    const std::uint32_t misses = t.misses;
    t = layout{};
    t.misses = misses;
    std::memset(t.from, 0x80, sizeof t.from);
    const auto fixed = [&](std::size_t i) {
        if (i >= 32) return false;
        t.want[i] = static_cast<std::uint8_t>(p[i]), t.other[i] = 0xFF;
        return true;
    };
    std::size_t i = 0;
    for (int f = 0; f < 3; ++f) {
        for (; i < n && DT::blank(p[i]); ++i)
            if (!fixed(i)) return false;
        if (i == n) return false;
        if (p[i] == '-' || p[i] == '+') {
            t.negative[f] = p[i] == '-';
            if (!fixed(i++)) return false;
        }
        std::size_t at[8];
        int count = 0, fraction = 0;
        bool point = false;
        for (; i < n; ++i) {
            if (p[i] >= '0' && p[i] <= '9') {
                if (count == 8 || i >= 32) return false;
                at[count++] = i;
                fraction += point;
                t.digit[i] = 0xFF;
            } else if (p[i] == '.' && !point) {
                point = true;
                if (!fixed(i)) return false;
            } else {
                break;
            }
        }
        if (count == 0 || (i < n && !DT::blank(p[i]))) return false;
        t.fraction[f] = fraction;
        // Right-aligned in 8 bytes: field 0 and 1 in the first output, 2 in the second.
        const int out = f / 2, lane = 8 * (f % 2);
        for (int k = 0; k < count; ++k)
            t.from[out][at[k] / 16][lane + 8 - count + k] = static_cast<std::uint8_t>(at[k] % 16);
    }
    t.ends_line = i == n;
    if (!t.ends_line && !fixed(i++)) return false;
    t.reach = static_cast<int>(i);
    for (int k = 0; k < t.reach; ++k)
        if (t.other[k] | t.digit[k]) t.required |= std::uint32_t{1} << k;
    return t.valid = true;
}

// The fields of the line [p, end) when it has the layout t (memory to
// readable may be read): false when it has not.
__attribute__((target("ssse3"))) bool fields_in_layout(const layout& t, const char* p, const char* end, const char* readable,
                                                       double* const x[3], int at) {
    const std::ptrdiff_t n = end - p;
    if ((t.ends_line ? n != t.reach : n < t.reach) || readable - p < 32) return false;
    const __m128i zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9);
    __m128i half[2];
    std::uint32_t matched = 0;
    for (int h = 0; h < 2; ++h) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * h));
        const __m128i d = _mm_sub_epi8(v, zero);
        const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(d, nine), d);
        const __m128i same = _mm_cmpeq_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i*>(t.want + 16 * h)));
        const __m128i ok =
            _mm_or_si128(_mm_and_si128(same, _mm_load_si128(reinterpret_cast<const __m128i*>(t.other + 16 * h))),
                         _mm_and_si128(is_digit, _mm_load_si128(reinterpret_cast<const __m128i*>(t.digit + 16 * h))));
        matched |= static_cast<std::uint32_t>(_mm_movemask_epi8(ok)) << (16 * h);
        half[h] = d;
    }
    if (matched != t.required) return false;
    alignas(16) std::int32_t quads[2][4];
    for (int o = 0; o < 2; ++o) {
        const __m128i digits_in_place =
            _mm_or_si128(_mm_shuffle_epi8(half[0], _mm_load_si128(reinterpret_cast<const __m128i*>(t.from[o][0]))),
                         _mm_shuffle_epi8(half[1], _mm_load_si128(reinterpret_cast<const __m128i*>(t.from[o][1]))));
        const __m128i pairs = _mm_maddubs_epi16(digits_in_place, _mm_set1_epi16(0x010A));   // 10 a + b
        const __m128i fours = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010064));            // 100 ab + cd
        _mm_store_si128(reinterpret_cast<__m128i*>(quads[o]), fours);
    }
    for (int f = 0; f < 3; ++f) {
        const std::int32_t* q = quads[f / 2] + 2 * (f % 2);
        const auto mantissa = static_cast<double>(std::int64_t{q[0]} * 10000 + q[1]);
        const double v = t.fraction[f] ? mantissa / digits::power[t.fraction[f]] : mantissa;
        x[f][at] = t.negative[f] ? -v : v;
    }
    return true;
}
#endif

}   // namespace

// A line's first three fields: this is the converter's innermost loop.
line_kind take_line(const char* p, const char* end, const char* readable, double* const x[3], int at) {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (ssse3) {
        thread_local layout last;   // of the reader on this thread
        if (last.valid && fields_in_layout(last, p, end, readable, x, at)) {
            last.misses = 0;
            return line_data;
        }
        const line_kind kind = fields_of(p, end, readable, x, at);
        // A file whose lines keep changing their layout is not asked again at every line.
        if (kind == line_data && (++last.misses < 16 || last.misses % 256 == 0))
            layout_of(p, static_cast<std::size_t>(end - p), last);
        return kind;
    }
#endif
    return fields_of(p, end, readable, x, at);
}
