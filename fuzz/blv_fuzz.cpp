// Fuzz target: a fuzzed text read as an INTERMAGNET baseline file. Whatever
// the bytes, the reader ends with a file or a reason; a file it reads writes
// back, and what it writes reads again as the same file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "formats/blv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    blv::file f;
    std::string why;
    if (!blv::read(text, "fuzz.blv", f, why)) {
        if (why.empty()) __builtin_trap();   // a refusal always says why
        return 0;
    }
    std::string written;
    if (!blv::write(f, written, why)) return 0;   // a comment too long for a line is refused
    blv::file again;
    std::string rewritten;
    if (!blv::read(written, "again.blv", again, why) || !blv::write(again, rewritten, why) || rewritten != written)
        __builtin_trap();
    return 0;
}
