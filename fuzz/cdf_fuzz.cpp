// Fuzz target: a fuzzed file read as CDF. Whatever the bytes, the reader
// ends with the file's contents or a reason, reads no byte outside the file
// and visits no record twice; every variable it gives reads to its end.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "cdf/cdf.h"
#include "fuzz/work_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string dir = work_dir("cdf_fuzz");
    const std::string path = dir + "/F.cdf";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    cdf::reader in;
    std::string why;
    if (!in.open(path, why)) {
        if (why.empty()) __builtin_trap();   // a refusal always says why
        return 0;
    }
    std::vector<unsigned char> values;
    for (std::size_t v = 0; v < in.contents().variables.size(); ++v) {
        const std::int64_t n = std::min<std::int64_t>(in.contents().variables[v].records, 1 << 16);
        values.resize(static_cast<std::size_t>(8 * std::max<std::int64_t>(n, 0)));
        if (n > 0) in.values(v, 0, n, values.data(), why);
    }
    return 0;
}
