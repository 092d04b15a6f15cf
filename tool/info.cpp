// wqftool info: the header, and per channel how much holds values, their
// range and mean, and the gaps.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>

#include "tool/wqftool.h"

namespace tool {

namespace {

struct channel_stats {
    std::int64_t values = 0, missing = 0;
    double min = std::numeric_limits<double>::infinity(), max = -std::numeric_limits<double>::infinity();
    double sum = 0, carry = 0;   // compensated sum
    std::int64_t runs = 0, longest = 0, longest_start = -1;
    std::int64_t run_start = -1, run_length = 0;   // the gap being counted

    // n missing samples from index i on; they join a gap that ends at i.
    void add_missing(std::int64_t i, std::int64_t n) {
        if (n <= 0) return;
        missing += n;
        if (run_length > 0 && run_start + run_length == i) {
            run_length += n;
        } else {
            run_start = i;
            run_length = n;
            ++runs;
        }
        if (run_length > longest) {
            longest = run_length;
            longest_start = run_start;
        }
    }

    std::int64_t infinite = 0;   // values held as infinities: counted, left out of the figures

    void add(double v, std::int64_t i) {
        if (std::isnan(v)) return add_missing(i, 1);
        run_length = 0;
        ++values;
        if (std::isinf(v)) {
            ++infinite;
            return;
        }
        min = std::min(min, v);
        max = std::max(max, v);
        const double t = sum + v;
        carry += std::fabs(sum) >= std::fabs(v) ? (sum - t) + v : (v - t) + sum;
        sum = t;
    }
};

std::string percent(std::int64_t part, std::int64_t whole) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f%%",
                  whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0);
    return buf;
}

}   // namespace

namespace {

int info(const std::string& dataset) {
    iwqf d;
    if (!open_dataset(dataset, d)) return 1;
    std::cout << "dataset     " << d.file << "\n"
              << "version     " << d.version << "\n"
              << "first       " << time_text(d, 0) << "\n"
              << "last        " << (d.length > 0 ? time_text(d, d.length - 1) : "-") << "\n"
              << "sampling    " << d.sampling.get() << "\n"
              << "length      " << d.length << " samples\n"
              << "site        " << d.site << "\n"
              << "latitude    " << d.latitude << "\n"
              << "longitude   " << d.longitude << "\n"
              << "height      " << d.height << "\n"
              << "comment     " << d.comment << "\n"
              << "channels    " << d.chans.size() << "\n";
    std::vector<double> v(block);
    for (const auto& c : d.chans) {
        // Only the channel's data is read; the rest of the dataset's indices
        // are missing by definition, so the work follows the samples held.
        channel_stats s;
        const std::int64_t first = std::clamp<std::int64_t>(c->offset, 0, d.length);
        const std::int64_t last =
            std::clamp<std::int64_t>(static_cast<std::int64_t>(c->offset) + c->length, first, d.length);
        s.add_missing(0, first);
        for (std::int64_t i = first; i < last; i += block) {
            const int n = static_cast<int>(std::min<std::int64_t>(block, last - i));
            if (!read_block(*c, n, v.data(), i)) return 1;
            for (int k = 0; k < n; ++k) s.add(v[k], i + k);
        }
        s.add_missing(last, d.length - last);
        c->release();
        std::cout << "\nchannel " << c->channel << "   " << c->name << (c->unit.empty() ? "" : " [" + c->unit + "]")
                  << "\n  code      " << code_name(c->code) << "\n  offset    " << c->offset << "\n  length    " << c->length
                  << "\n  values    " << s.values << " (" << percent(s.values, d.length) << ")"
                  << "\n  missing   " << s.missing << " (" << percent(s.missing, d.length) << ")\n";
        if (s.values > s.infinite)
            std::cout << "  minimum   " << value_text(s.min) << "\n  maximum   " << value_text(s.max) << "\n  mean      "
                      << value_text((s.sum + s.carry) / static_cast<double>(s.values - s.infinite)) << "\n";
        if (s.infinite > 0) std::cout << "  infinite  " << s.infinite << " (left out of the minimum, maximum and mean)\n";
        std::cout << "  gaps      " << s.runs;
        if (s.runs > 0)
            std::cout << ", the longest " << s.longest << " samples from " << time_text(d, s.longest_start) << " to "
                      << time_text(d, s.longest_start + s.longest - 1);
        std::cout << "\n";
    }
    return 0;
}

const char* const info_help =
    "Usage: wqftool info DATASET\n"
    "The header of a dataset, and per channel its code, offset and length, how\n"
    "many samples hold values and how many are missing, their minimum, maximum\n"
    "and mean, and the gaps (how many, and the longest with its times).\n"
    "DATASET is the dataset's path, with or without \".wqf\".\n"
    "\n"
    "Exit status: 0 shown, 1 the dataset could not be read, 2 a usage error.\n";

int info_main(int argc, char** argv) {
    std::vector<std::string> args;
    if (const int st = read_arguments(argc, argv, args); st >= 0) return st;
    if (args.size() != 1) return usage_error("info: one DATASET expected");
    return info(args[0]);
}

}   // namespace

const command info_command = {"info", "DATASET",
                              "header, and per channel values, missing samples, minimum, "
                              "maximum, mean and gaps",
                              info_help, info_main};

}   // namespace tool
