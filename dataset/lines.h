// The lines of a text one at a time, as views into it: nothing is copied,
// and a dataset's comment may be long.
#pragma once

#include <string>
#include <string_view>

// Calls fn(line) for each line of text, without its "\n" or "\r\n"; a last
// line without "\n" counts, an empty text has none. fn returns false to stop.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(at, nl - at);
        at = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!fn(line)) return;
    }
}

// The rest of the first line of text that begins with start, into value;
// false when no line does.
inline bool line_value(std::string_view text, std::string_view start, std::string& value) {
    bool found = false;
    for_each_line(text, [&](std::string_view line) {
        if (line.substr(0, start.size()) != start) return true;
        value.assign(line.substr(start.size()));
        found = true;
        return false;
    });
    return found;
}
