// Fuzz target: a fuzzed header with fuzzed sample files. The input is the
// header text after the magic, then up to four sample files, separated by
// the byte sequence "\n#--\n". The dataset is opened read only and every
// channel read; then opened for update and read, which must create and
// change no file; closing it rewrites the header, which must open again.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dataset/wqf.h"
#include "fuzz/work_dir.h"

namespace {

// Reads every channel's data, at most limit samples each.
void read_all(iwqf& d, wqf* w) {
    std::vector<double> v(512);
    for (const auto& c : d.chans) {
        const std::int64_t first = c->offset, last = std::min<std::int64_t>(first + c->length, first + 2048);
        for (std::int64_t i = first; i < last; i += 512) {
            const int n = static_cast<int>(std::min<std::int64_t>(512, last - i));
            const int s =
                w ? w->read(c->channel, n, v.data(), static_cast<int>(i)) : c->read(n, v.data(), static_cast<int>(i));
            if (s > 0) break;
        }
        if (w) w->status = 0;   // go on with the next channel
    }
}

std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string dir = work_dir("dataset_fuzz");
    clear_dir(dir);
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
        const std::size_t sep = input.find("\n#--\n", at);
        parts.push_back(input.substr(at, sep == std::string::npos ? std::string::npos : sep - at));
        if (sep == std::string::npos || parts.size() == 5) break;
        at = sep + 5;
    }
    std::ofstream(dir + "/A.wqf", std::ios::binary) << "#wqfTXT0" << parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i)
        std::ofstream(dir + "/A." + std::to_string(i), std::ios::binary) << parts[i];

    {
        iwqf d;
        if (!d.open(dir + "/A")) return 0;
        read_all(d, nullptr);
    }
    const std::vector<std::string> before = listing(dir);
    std::vector<std::string> bytes;
    for (const auto& name : before)
        if (name != "A.wqf") {
            std::ifstream in(dir + "/" + name, std::ios::binary);
            bytes.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    {
        wqf w;
        if (!w.open(dir + "/A")) __builtin_trap();   // it opened read only
        read_all(w, &w);
        if (listing(dir) != before) __builtin_trap();   // reading created a file
        w.status = 0;
        if (!w.close(0)) __builtin_trap();
    }
    std::size_t k = 0;
    for (const auto& name : before)
        if (name != "A.wqf") {
            std::ifstream in(dir + "/" + name, std::ios::binary);
            if (std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) != bytes[k++])
                __builtin_trap();   // reading changed a sample file
        }
    iwqf again;
    if (!again.open(dir + "/A")) __builtin_trap();   // what was written reads back
    return 0;
}
