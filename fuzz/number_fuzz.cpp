// Fuzz target: the number parsers against formatted stream input in the
// classic locale, and the scanner fed in pieces against the whole text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "converter/test/internal.h"
#include "converter/test/stream_oracle.h"
#include "converter/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 16;   // the first byte sets the scanner's piece size
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (!same_bits(str2double(text), by_stream<double>(text))) __builtin_trap();
    if (!same_bits(str2flo(text), by_stream<float>(text))) __builtin_trap();
    // A field (no blanks) fed to the scanner in pieces.
    std::size_t end = 0;
    while (end < text.size() && !(text[end] == ' ' || (text[end] >= '\t' && text[end] <= '\r'))) ++end;
    number_scanner scan;
    for (std::size_t at = 0; at < end; at += piece)
        if (scan.open()) scan.feed(text.data() + at, text.data() + std::min(end, at + piece));
    if (!same_bits(scan.value(), parse_double(text.data(), text.data() + end))) __builtin_trap();
    return 0;
}
