// Writing 10 million f4 samples through wqf::write, beside writing the same
// 40 MB with one plain write() of a prepared buffer, in the same run.
//
//   cmake -S . -B build-bench -DCORVANE_BENCH=ON && cmake --build build-bench -j
//   build-bench/bench/write_bench [directory]      (default: the temp directory)
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <vector>

#include <benchmark/benchmark.h>

#include "dataset/wqf.h"

namespace {

constexpr int n = 10'000'000;
std::string where = std::filesystem::temp_directory_path().string();

// Values run from 20000.0 to 20099.9 in steps of 0.1 and repeat every 1000 samples, so both
// benchmarks work on the same input.
std::vector<double> samples() {
    std::vector<double> v(n);
    for (int i = 0; i < n; ++i) v[i] = 20000.0 + (i % 1000) * 0.1;
    return v;
}

// The samples are made before the loop, so the measured time covers creating the dataset,
// converting the doubles to f4, writing and closing, in each iteration.
void wqf_write(benchmark::State& state) {
    const std::vector<double> v = samples();
    const std::string path = where + "/bench-wqf";
    for (auto _ : state) {
        wqf w;
        w.create(path);
        w.add(1, code_f4, 0);
        if (w.write(1, n, v.data()) != 0) state.SkipWithError("write failed");
        if (!w.close(0)) state.SkipWithError("close failed");
    }
    state.SetItemsProcessed(state.iterations() * n);
    // Counts 4 bytes a sample, the stored f4 size and not the 8 bytes of the input doubles, so the
    // rate compares directly with plain_write.
    state.SetBytesProcessed(state.iterations() * n * 4);
    std::filesystem::remove(path + ".wqf");
    std::filesystem::remove(path + ".1");
}

void plain_write(benchmark::State& state) {
    const std::vector<double> v = samples();
    std::vector<unsigned char> buf(static_cast<std::size_t>(n) * 4);
    // Encoding to little-endian floats happens ahead of the timed loop, which leaves open, write
    // and close to be measured.
    for (int i = 0; i < n; ++i) {
        const auto w = std::bit_cast<std::uint32_t>(static_cast<float>(v[i]));
        for (int b = 0; b < 4; ++b) buf[4 * i + b] = static_cast<unsigned char>(w >> (8 * b));
    }
    const std::string path = where + "/bench-plain";
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::size_t done = 0;
        // write() may take fewer bytes than asked, so the loop goes on from done until the buffer
        // is out.
        while (done < buf.size()) {
            const ssize_t k = ::write(fd, buf.data() + done, buf.size() - done);
            if (k <= 0) {
                state.SkipWithError("write failed");
                break;
            }
            done += static_cast<std::size_t>(k);
        }
        ::close(fd);
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetBytesProcessed(state.iterations() * n * 4);
    std::filesystem::remove(path);
}

BENCHMARK(wqf_write)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(plain_write)->Unit(benchmark::kMillisecond)->MinTime(2);

}   // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has already taken its own flags out of argv, so what is left at argv[1] is the
    // directory. It must be set before the benchmarks run, since they build their paths from it.
    if (argc > 1) where = argv[1];
    benchmark::RunSpecifiedBenchmarks();
}
