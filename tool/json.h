// JSON for scripts (info --json, coverage --json): strings escaped, numbers
// as the shortest text that reads back, what is no number as null. And a
// reader of small JSON files (adjust --matrix), bounded in depth.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tool {

std::string json_text(const std::string& s);
std::string json_number(double v);           // null for NaN and infinities
int json_number_into(double v, char* out);   // the same into out (room for 32): its length
std::string json_number(std::int64_t v);
// A header field: a number as a number ("-12.5" gives -12.5), an empty
// field as null, other text as a string.
std::string json_field(const std::string& text);

struct json_value {
    enum kind { null, boolean, number, string, array, object } type = null;
    bool flag = false;
    double value = 0;
    std::string text;
    std::vector<json_value> items;                             // an array's
    std::vector<std::pair<std::string, json_value>> members;   // an object's, in order
    // An object's member of that name; null for none.
    const json_value* find(const std::string& name) const;
};
// Reads a JSON text (RFC 8259; at most 64 levels deep); false with why
// ("at byte N: ...").
bool parse_json(const std::string& text, json_value& out, std::string& why);

}   // namespace tool
