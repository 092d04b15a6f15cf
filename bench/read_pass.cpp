// The floor of a filter run: one read-only pass over every sample of a
// series, on all cores, as the filter reads it (each thread its own series,
// blocks of 2^14 outputs' worth of samples), adding the values up so that
// the reads are not left out.
//
//   read_pass THREADS SAMPLES_PER_BLOCK DATASET...
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dataset/series.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: read_pass THREADS SAMPLES_PER_BLOCK DATASET...\n");
        return 2;
    }
    const int threads = std::atoi(argv[1]);
    const std::int64_t per_block = std::atoll(argv[2]);
    std::vector<std::string> args(argv + 3, argv + argc), paths;
    std::string why;
    if (!expand_series(args, paths, why)) return std::fprintf(stderr, "%s\n", why.c_str()), 1;
    std::vector<std::unique_ptr<series>> each;
    for (int t = 0; t < threads; ++t) {
        each.push_back(std::make_unique<series>());
        if (!each.back()->open(paths, why)) return std::fprintf(stderr, "%s\n", why.c_str()), 1;
    }
    const std::int64_t length = each[0]->length();
    const std::size_t channels = each[0]->head().chans.size();
    std::atomic<std::int64_t> next{0};
    std::vector<double> sums(static_cast<std::size_t>(threads));
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            std::vector<double> v(static_cast<std::size_t>(per_block));
            std::string failure;
            double sum = 0;   // the thread's own: one shared cache line would be fought over
            for (std::int64_t at; (at = next.fetch_add(per_block)) < length;) {
                const int n = static_cast<int>(std::min(per_block, length - at));
                for (std::size_t c = 0; c < channels; ++c) {
                    if (!each[static_cast<std::size_t>(t)]->read(c, at, n, v.data(), failure)) std::abort();
                    for (int k = 0; k < n; ++k)
                        if (!std::isnan(v[static_cast<std::size_t>(k)])) sum += v[static_cast<std::size_t>(k)];
                }
            }
            sums[static_cast<std::size_t>(t)] = sum;
        });
    for (auto& r : running) r.join();
    double total = 0;
    for (double s : sums) total += s;
    std::printf("%.6g\n", total);
    return 0;
}
