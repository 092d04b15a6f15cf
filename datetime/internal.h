// What the date-time library's source files share; not part of its interface.
#pragma once

#include <cstdint>
#include <istream>
#include <string>

namespace DT::detail {

constexpr bool digit(char c) { return c >= '0' && c <= '9'; }
constexpr std::int64_t us_per_min = 60000000;

// Two's-complement arithmetic without signed overflow: the wrapped result.
constexpr std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
constexpr std::int64_t wrap_mul(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}
constexpr std::int32_t wrap32(std::int64_t v) { return static_cast<std::int32_t>(v); }

// Characters up to the next "}" (which stays in the stream). A read that hits
// the end appends the end-of-file value as a character, so the text is refused.
std::string read_to_brace(std::istream& in);

}   // namespace DT::detail
