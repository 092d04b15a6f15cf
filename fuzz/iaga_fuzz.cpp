// Fuzz target: a fuzzed IAGA-2002 file converted into a dataset. Whatever
// the text, the conversion ends with a result and no undefined behaviour; a
// file that converts gives a dataset that opens and whose channels read, one
// that does not leaves nothing under the dataset's name. Files are capped at
// 1 MB (a larger one is a failed write), so that a fuzzed time far from
// the first does not fill the disk with the gap between them.
#include <sys/resource.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "converter/pipeline.h"
#include "dataset/wqf.h"
#include "formats/iaga2002.h"
#include "fuzz/work_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool capped = [] {
        std::signal(SIGXFSZ, SIG_IGN);   // a write past the cap fails with EFBIG instead
        const rlimit cap{1 << 20, 1 << 20};
        return setrlimit(RLIMIT_FSIZE, &cap) == 0;
    }();
    (void)capped;
    const std::string dir = work_dir("iaga_fuzz");
    clear_dir(dir);
    const std::string input = dir + "/F.sec";
    std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    input_file file = open_input_file(input, "F.sec");
    if (!iaga2002::detect(file)) return 0;
    convert_result result;
    const conversion_end end = iaga2002::convert(file, dir + "/F", convert_options{}, result);
    if (end != conversion_end::converted) {
        if (std::filesystem::exists(dir + "/F.wqf")) __builtin_trap();   // a failed conversion left a dataset
        return 0;
    }
    iwqf d;
    if (!d.open(dir + "/F")) __builtin_trap();   // what was converted opens
    std::vector<double> v(4096);
    for (const auto& c : d.chans)
        if (c->read(static_cast<int>(std::min<std::int64_t>(c->length, 4096)), v.data(), c->offset) > 0 && c->length > 0 &&
            c->status != st_sample_short)
            __builtin_trap();   // and its channels read
    return 0;
}
