// wqftool dump: one line per sample, its time and the values of every channel.
#include <cmath>
#include <cstdio>

#include "tool/wqftool.h"

namespace tool {

int dump(const std::string& dataset, const std::string& from, const std::string& to, bool csv) {
    DT::date a, b;
    if (!from.empty() && !a.set(from)) return usage_error("--from: not a date and time: '" + from + "'");
    if (!to.empty() && !b.set(to)) return usage_error("--to: not a date and time: '" + to + "'");
    iwqf d;
    if (!open_dataset(dataset, d)) return 1;

    // The indices whose times lie within [from, to].
    const std::int64_t step = d.sampling.micros > 0 ? d.sampling.micros : 1;
    std::int64_t first = 0, last = static_cast<std::int64_t>(d.length) - 1;
    if (!from.empty() && a.micros > d.date.micros) first = (a.micros - d.date.micros + step - 1) / step;
    if (!to.empty()) last = std::min(last, b.micros < d.date.micros ? -1 : (b.micros - d.date.micros) / step);

    const char sep = csv ? ',' : ' ';
    const std::string none = csv ? "" : "-";
    std::string out = csv ? "time" : "# time";
    for (const auto& c : d.chans) out += sep + c->name;
    out += '\n';
    // All channels side by side within a fixed budget; each sample file is
    // closed after its block, so that many channels hold no descriptors.
    const int rows = block_for(d.chans.size());
    std::vector<std::vector<double>> v(d.chans.size(), std::vector<double>(rows));
    for (std::int64_t i = first; i <= last; i += rows) {
        const int n = static_cast<int>(std::min<std::int64_t>(rows, last - i + 1));
        for (std::size_t c = 0; c < d.chans.size(); ++c) {
            if (!read_block(*d.chans[c], n, v[c].data(), i)) return 1;
            if (d.chans.size() > 1) release(*d.chans[c]);
        }
        for (int k = 0; k < n; ++k) {
            out += time_text(d, i + k);
            for (std::size_t c = 0; c < d.chans.size(); ++c) {
                out += sep;
                out += std::isnan(v[c][k]) ? none : value_text(v[c][k]);
            }
            out += '\n';
            if (out.size() > (1 << 20)) {
                if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return 1;   // main reports it
                out.clear();
            }
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

}  // namespace tool
