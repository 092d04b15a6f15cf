// CSV out of a dataset (csv.h).
#include "formats/csv.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "dataset/stage.h"

namespace formats::csv {

std::string field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string q = "\"";
    for (char c : text) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

bool write(series_channels& src, const span& s, text_sink& out, std::string& error) {
    const iwqf& d = src.head();
    const std::vector<const chan*>& chans = src.chans;
    std::string head = "time";
    for (const chan* c : chans) {
        std::string label = c->name;
        if (!c->unit.empty()) label.append(" [").append(c->unit).append("]");
        head += ',';
        head += field(label);
    }
    out.put(head + "\n");
    std::string row;
    time_stamper stamp;
    const int digits = iso_digits(d);
    return for_blocks(
        src, s,
        [&](std::int64_t first, int n, const std::vector<std::vector<double>>& v) {
            for (int k = 0; k < n; ++k) {
                row.clear();
                DT::date t;
                if (d.time_at(first + k, t)) {
                    stamp.put(t, 'T', digits, row);
                    row += 'Z';
                } else {
                    row = iso_time_text(d, first + k);
                }
                for (std::size_t c = 0; c < chans.size(); ++c) {
                    row += ',';
                    if (!std::isnan(v[c][k])) row += value_text(v[c][k]);
                }
                row += '\n';
                out.put(row);
            }
            return out.error() == 0;
        },
        error);
}

export_result export_samples(series_channels& src, const span& s, const export_settings& set) {
    export_result r;
    staged_file file;
    if (!file.open(set.output)) return r.fail(file.name() + ": cannot be written: " + std::strerror(errno));
    text_sink out(file.fd());
    std::string error;
    const bool read = write(src, s, out, error);
    if (!out.flush()) return r.fail(file.name() + ": cannot be written: " + std::strerror(out.error()));
    if (!read) return r.fail(error);
    if (!file.commit()) return r.fail(file.name() + ": cannot be written: " + std::strerror(errno));
    return r;
}

const format& row() {
    static const format f{.name = "csv",
                          .label = "CSV",
                          .summary = "CSV with ISO 8601 UTC times",
                          .export_samples = export_samples,
                          .writes =
                              "the file PATH (\"-\": standard output), a header\n"
                              "row with channel names and units, ISO 8601 UTC\n"
                              "times, empty fields for missing samples.",
                          .media_type = "text/csv",
                          .stream_name = [](const iwqf&, std::int64_t) { return std::string("window.csv"); }};
    return f;
}

}   // namespace formats::csv
