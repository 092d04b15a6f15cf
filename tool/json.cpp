// JSON text (json.h).
#include "tool/json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "formats/writing.h"

namespace tool {

// Turns values into JSON text and JSON text back into values. The writing functions return
// finished fragments, which callers join into a document themselves. Reading starts at parse_json,
// which runs a recursive descent: value() picks a branch from one character and calls itself for
// members and items, while a single shared position moves forward through the text. The first
// failure stops the whole descent, and its message goes back to the caller.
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

std::string json_number(double v) {
    char buf[32];
    return std::string(buf, static_cast<std::size_t>(json_number_into(v, buf)));
}

// JSON has no text for NaN or infinity, so both become null. Those four letters are copied without
// a terminating zero, so a caller must go by the returned length, as json_number does.
int json_number_into(double v, char* out) {
    if (std::isfinite(v)) return formats::value_into(v, out);
    std::memcpy(out, "null", 4);
    return 4;
}

// Whole numbers do not pass through double, which would round some of them above 2^53.
std::string json_number(std::int64_t v) { return std::to_string(v); }

std::string json_field(const std::string& text) {
    if (text.empty()) return "null";
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod accepts more than a plain number, hence the extra tests: "12 m" stops before the end
    // of the text, "1e999" overflows to infinity, "0x10" would read as 16, and a leading blank
    // would be skipped. Each of these is kept as a string, while "1e3" counts as a number.
    const bool number =
        end && *end == '\0' && std::isfinite(v) && text.find_first_of("xXnN") == std::string::npos && text.front() != ' ';
    return number ? json_number(v) : json_text(text);
}

// A linear search in the order of the text, so the first of duplicate names wins. The pointer
// leads into members and is valid only while that vector stays unchanged.
const json_value* json_value::find(const std::string& name) const {
    for (const auto& [key, v] : members)
        if (key == name) return &v;
    return nullptr;
}

namespace {

struct json_reader {
    const std::string& s;
    std::size_t at = 0;
    std::string why;

    // Returns false so that callers can fail in one statement. Only the first message is kept,
    // with the position at the time of the call.
    bool fail(const std::string& what) {
        if (why.empty()) why = "at byte " + std::to_string(at) + ": " + what;
        return false;
    }
    void blanks() {
        while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r')) ++at;
    }
    // compare() clips at the end of the text, so "tru" is unequal rather than read past. In
    // "truex" the word matches, and the caller then refuses the x.
    bool word(const char* w) {
        const std::size_t n = std::strlen(w);
        if (s.compare(at, n, w) != 0) return fail("not a JSON value");
        at += n;
        return true;
    }
    bool string(std::string& out) {
        ++at;   // the opening quote
        while (at < s.size() && s[at] != '"') {
            const char c = s[at++];
            if (static_cast<unsigned char>(c) < 0x20) return fail("a control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at >= s.size()) break;
            const char e = s[at++];
            const char* from = "\"\\/bfnrt";
            const char* to = "\"\\/\b\f\n\r\t";
            // The two strings run in parallel: 'n' is at index 5 of from, and to[5] is the
            // newline. strchr also finds the terminating zero, so e is tested to keep a zero byte
            // from matching.
            if (const char* p = std::strchr(from, e); p && e) {
                out += to[p - from];
                continue;
            }
            if (e != 'u' || at + 4 > s.size()) return fail("an escape that is none of JSON's");
            const unsigned long code = std::strtoul(s.substr(at, 4).c_str(), nullptr, 16);
            at += 4;
            if (code < 0x80) out += static_cast<char>(code);
            else if (code < 0x800)
                out += static_cast<char>(0xC0 | code >> 6), out += static_cast<char>(0x80 | (code & 0x3F));
            else
                out += static_cast<char>(0xE0 | code >> 12), out += static_cast<char>(0x80 | ((code >> 6) & 0x3F)),
                    out += static_cast<char>(0x80 | (code & 0x3F));
        }
        if (at >= s.size()) return fail("a string that does not end");
        ++at;
        return true;
    }
    bool value(json_value& v, int depth) {
        // The outermost value has depth 0 and each nesting adds one. The limit bounds the
        // recursion, so a deeply nested text cannot exhaust the stack.
        if (depth > 64) return fail("nested deeper than 64 levels");
        blanks();
        if (at >= s.size()) return fail("the text ends where a value should be");
        const char c = s[at];
        if (c == '{') {
            v.type = json_value::object;
            ++at;
            blanks();
            // The empty object is settled here because the loop demands a member on every pass;
            // that is also why a '}' straight after a comma is refused.
            if (at < s.size() && s[at] == '}') return ++at, true;
            for (;;) {
                blanks();
                if (at >= s.size() || s[at] != '"') return fail("an object's member without a name in quotes");
                std::string key;
                if (!string(key)) return false;
                blanks();
                if (at >= s.size() || s[at] != ':') return fail("no ':' after a member's name");
                ++at;
                json_value member;
                if (!value(member, depth + 1)) return false;
                v.members.emplace_back(std::move(key), std::move(member));
                blanks();
                if (at < s.size() && s[at] == ',') {
                    ++at;
                    continue;
                }
                if (at < s.size() && s[at] == '}') return ++at, true;
                return fail("no ',' or '}' after an object's member");
            }
        }
        if (c == '[') {
            v.type = json_value::array;
            ++at;
            blanks();
            if (at < s.size() && s[at] == ']') return ++at, true;
            for (;;) {
                json_value item;
                if (!value(item, depth + 1)) return false;
                v.items.push_back(std::move(item));
                blanks();
                if (at < s.size() && s[at] == ',') {
                    ++at;
                    continue;
                }
                if (at < s.size() && s[at] == ']') return ++at, true;
                return fail("no ',' or ']' after an array's item");
            }
        }
        if (c == '"') return v.type = json_value::string, string(v.text);
        if (c == 't') return v.type = json_value::boolean, v.flag = true, word("true");
        if (c == 'f') return v.type = json_value::boolean, word("false");
        if (c == 'n') return v.type = json_value::null, word("null");
        // A number as JSON writes it.
        const std::size_t begin = at;
        // The number's extent is scanned by hand first, since strtod alone would also take forms
        // such as "inf" or hexadecimal.
        if (s[at] == '-') ++at;
        const auto digits = [&] {
            const std::size_t from = at;
            while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
            return at > from;
        };
        if (!digits()) return at = begin, fail("not a JSON value");
        if (at < s.size() && s[at] == '.' && (++at, !digits())) return fail("a number without digits after its point");
        if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
            ++at;
            if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
            if (!digits()) return fail("a number without digits in its exponent");
        }
        v.type = json_value::number;
        v.value = std::strtod(s.substr(begin, at - begin).c_str(), nullptr);
        return true;
    }
};

}   // namespace

bool parse_json(const std::string& text, json_value& out, std::string& why) {
    json_reader r{text, 0, {}};
    // Clears what an earlier parse left, as value() only adds members and items. After a failure
    // out may be partly filled.
    out = json_value();
    if (!r.value(out, 0)) return why = r.why, false;
    r.blanks();
    if (r.at != text.size()) return why = "at byte " + std::to_string(r.at) + ": more after the value", false;
    return true;
}

}   // namespace tool
