// The floor of a filter run: one read-only pass over every sample of a
// series, on all cores, as the filter reads it (each thread its own series,
// blocks of 2^14 outputs' worth of samples), adding the values up so that
// the reads are not left out. With --write DIR, the floor of a command that
// writes a dataset of as many samples: each block is also encoded as its
// channel stores it and written at its place in DIR/N (one file a channel),
// as the derived datasets are written.
//
//   read_pass [--write DIR] THREADS SAMPLES_PER_BLOCK DATASET...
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
    std::string into;
    if (argc > 2 && std::string(argv[1]) == "--write") into = argv[2], argv += 2, argc -= 2;
    if (argc < 4) {
        std::fprintf(stderr, "usage: read_pass [--write DIR] THREADS SAMPLES_PER_BLOCK DATASET...\n");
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
    std::vector<std::unique_ptr<sample_writer>> files;
    std::vector<chan> outs;
    if (!into.empty()) {
        outs.resize(channels);
        for (std::size_t c = 0; c < channels; ++c) {
            copy_description(*each[0]->head().chans[c], outs[c]);
            outs[c].code = each[0]->head().chans[c]->code;
            outs[c].file = into + "/" + std::to_string(c);
            files.push_back(std::make_unique<sample_writer>());
            if (!files.back()->open(outs[c], length)) return std::perror(outs[c].file.c_str()), 1;
        }
    }
    std::atomic<std::int64_t> next{0};
    std::vector<double> sums(static_cast<std::size_t>(threads));
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            std::vector<double> v(static_cast<std::size_t>(per_block));
            std::vector<unsigned char> records(static_cast<std::size_t>(per_block) * 4);
            std::string failure;
            double sum = 0;   // the thread's own: one shared cache line would be fought over
            for (std::int64_t at; (at = next.fetch_add(per_block)) < length;) {
                const int n = static_cast<int>(std::min(per_block, length - at));
                for (std::size_t c = 0; c < channels; ++c) {
                    if (!each[static_cast<std::size_t>(t)]->read(c, at, n, v.data(), failure)) std::abort();
                    for (int k = 0; k < n; ++k)
                        if (!std::isnan(v[static_cast<std::size_t>(k)])) sum += v[static_cast<std::size_t>(k)];
                    if (files.empty()) continue;
                    if (!outs[c].encode(n, v.data(), records.data()) || !files[c]->write(at, n, records.data()))
                        std::abort();
                }
            }
            sums[static_cast<std::size_t>(t)] = sum;
        });
    for (auto& r : running) r.join();
    for (auto& f : files)
        if (!f->close(false)) return std::perror(into.c_str()), 1;
    double total = 0;
    for (double s : sums) total += s;
    std::printf("%.6g\n", total);
    return 0;
}
