// The definition the number parsers follow: formatted stream input in the
// classic locale. Shared by the number tests and the number fuzz target.
#pragma once

#include <cstring>
#include <locale>
#include <sstream>
#include <string>

template <class T>
T by_stream(const std::string& text) {
    std::istringstream s(text);
    s.imbue(std::locale::classic());
    T v = 0;
    s >> v;
    return v;
}

template <class T>
bool same_bits(T a, T b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}
