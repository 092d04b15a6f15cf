// Paths, fields and number texts.
#include <charconv>

#include "converter/text.h"
#include "datetime/dts.h"

// Stateless string helpers: append_item alone edits its argument in place, the others return a new
// value.
std::string slash(const char* path) {
    std::string s = path;
    // An empty path must not turn into "/", the root directory.
    if (!s.empty() && s.back() != '/') s += '/';
    return s;
}

std::vector<std::string> spliter(const std::string& line) {
    std::vector<std::string> fields;
    for (std::size_t i = 0; i < line.size();) {
        while (i < line.size() && DT::blank(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !DT::blank(line[i])) ++i;
        // After trailing blanks start is already the line's end, so "1 2 " gives two fields, not
        // an empty third.
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

bool is_digits(const std::string& text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string number_text(double x) {
    char buf[32];
    // to_chars writes no terminating null, so the returned end bounds the text; the longest
    // shortest form of a double has 24 characters.
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, x).ptr);
}

std::vector<std::string> comma_list(const std::string& text) {
    std::vector<std::string> out;
    std::string item;
    for (char c : text) {
        if (c == ',') out.push_back(item), item.clear();
        else item += c;
    }
    // No comma follows the last item: "A," gives "A" and "", and "" gives one empty item.
    out.push_back(item);
    return out;
}

void append_item(std::string& list, const char* separator, const std::string& item) {
    // Emptiness stands for "no items yet", so an empty first item leaves no trace: "" then "B"
    // gives "B".
    if (!list.empty()) list += separator;
    list += item;
}
