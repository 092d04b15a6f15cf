// JSON text (json.h).
#include "tool/json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "formats/writing.h"

namespace tool {

std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;   // UTF-8 passes as it is
        }
    }
    return out + "\"";
}

std::string json_number(double v) { return std::isfinite(v) ? formats::value_text(v) : "null"; }

std::string json_number(std::int64_t v) { return std::to_string(v); }

std::string json_field(const std::string& text) {
    if (text.empty()) return "null";
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    const bool number =
        end && *end == '\0' && std::isfinite(v) && text.find_first_of("xXnN") == std::string::npos && text.front() != ' ';
    return number ? json_number(v) : json_text(text);
}

}   // namespace tool
