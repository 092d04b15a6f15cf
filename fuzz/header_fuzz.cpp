// Fuzz target: the header reader on any bytes after the magic.
#include <cstddef>
#include <cstdint>
#include <sstream>

#include "dataset/wqf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::stringbuf buf(std::string(reinterpret_cast<const char*>(data), size));
    std::ifstream in;
    in.imbue(std::locale::classic());
    in.std::ios::rdbuf(&buf);
    iwqf d;
    d.file = "/fuzz/A";
    d.mode = 0;
    d.init(in);
    // What was read must write back without trouble.
    wqf w;
    w.file = d.file;
    for (auto& c : d.chans) w.chans.push_back(std::move(c));
    (void)w.text(0);
    w.chans.clear();
    return 0;
}
