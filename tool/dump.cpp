// wqftool dump: one line per sample, its time and the values of every
// channel; with --csv the CSV of wqftool export.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "tool/wqftool.h"

namespace tool {

int dump(const std::string& dataset, const std::string& from, const std::string& to, bool csv) {
    iwqf d;
    if (!open_dataset(dataset, d)) return 1;
    span s;
    if (const int st = select_span(d, from, to, s); st != 0) return st;
    text_sink out(1);
    if (csv) {
        if (!write_csv(d, s, out)) return 1;
    } else {
        std::string head = "# time";
        for (const auto& c : d.chans) head += " " + c->name;
        out.put(head + "\n");
        std::vector<chan*> chans;
        for (auto& c : d.chans) chans.push_back(c.get());
        std::string row;
        const bool read = for_blocks(chans, s, [&](std::int64_t first, int n, const std::vector<std::vector<double>>& v) {
            for (int k = 0; k < n; ++k) {
                row = time_text(d, first + k);
                for (std::size_t c = 0; c < chans.size(); ++c) {
                    row += ' ';
                    row += std::isnan(v[c][k]) ? std::string("-") : value_text(v[c][k]);
                }
                row += '\n';
                out.put(row);
            }
            return out.error() == 0;
        });
        if (!read && out.error() == 0) return 1;
    }
    if (!out.flush()) return error(std::string("standard output: ") + std::strerror(out.error()));
    return 0;
}

}  // namespace tool
