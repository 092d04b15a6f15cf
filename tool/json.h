// JSON for scripts (info --json, coverage --json): strings escaped, numbers
// as the shortest text that reads back, what is no number as null.
#pragma once

#include <cstdint>
#include <string>

namespace tool {

std::string json_text(const std::string& s);
std::string json_number(double v);   // null for NaN and infinities
std::string json_number(std::int64_t v);
// A header field: a number as a number ("-12.5" gives -12.5), an empty
// field as null, other text as a string.
std::string json_field(const std::string& text);

}   // namespace tool
