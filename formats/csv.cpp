// CSV out of a dataset (csv.h).
#include "formats/csv.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "dataset/stage.h"

namespace formats::csv {

// The quotes inside are doubled and the whole is wrapped, so a "b",c becomes "a ""b"",c". Text
// with none of the four characters, empty text included, comes back unchanged.
std::string field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string q = "\"";
    for (char c : text) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

namespace {

// The rows of n samples from first, appended to text.
void put_rows(const iwqf& d, const std::vector<const chan*>& chans, int digits, time_stamper& stamp, std::int64_t first,
              int n, const std::vector<std::vector<double>>& v, std::string& text) {
    for (int k = 0; k < n; ++k) {
        DT::date t;
        // Only a time that time_at gives goes through the stamper, which gets no zone and so needs
        // the Z here; the other path appends its text as it is.
        if (d.time_at(first + k, t)) {
            stamp.put(t, 'T', digits, text);
            text += 'Z';
        } else {
            text += iso_time_text(d, first + k);
        }
        for (std::size_t c = 0; c < chans.size(); ++c) {
            text += ',';
            // The comma is already out, so a NaN leaves an empty field and each row keeps as many
            // columns as the header.
            if (!std::isnan(v[c][k])) text += value_text(v[c][k]);
        }
        text += '\n';
    }
}

// Name and unit are joined before quoting, so a comma in either puts the whole label in one pair
// of quotes.
std::string head_row(const std::vector<const chan*>& chans) {
    std::string head = "time";
    for (const chan* c : chans) {
        std::string label = c->name;
        if (!c->unit.empty()) label.append(" [").append(c->unit).append("]");
        head += ',';
        head += field(label);
    }
    return head + "\n";
}

// The rows of s formatted by threads threads in chunks, written in order.
bool write_in_parallel(series_channels& src, const span& s, int threads, text_sink& out, std::string& error) {
    constexpr std::int64_t chunk = 1 << 16;
    // Rounded up, with s.last inclusive: from 0, a last index of 65535 gives 1 chunk and 65536
    // gives 2.
    const std::int64_t chunks = (s.last - s.first + chunk) / chunk;
    return write_in_order(
        src, static_cast<std::size_t>(chunks), threads,
        [&](series_channels& mine, std::size_t k, std::string& text, std::string& why) {
            // put_rows changes the stamper, so each chunk has its own and threads share none.
            time_stamper stamp;
            const int digits = iso_digits(mine.head());
            const auto at = static_cast<std::int64_t>(k);
            // Both ends are inclusive, hence the - 1; the last chunk stops at s.last. For samples
            // 0 to 149999, chunk 2 is 131072 to 149999.
            const span part{s.first + at * chunk, std::min(s.last, s.first + (at + 1) * chunk - 1)};
            return for_blocks(
                mine, part,
                [&](std::int64_t first, int n, const std::vector<std::vector<double>>& v) {
                    put_rows(mine.head(), mine.chans, digits, stamp, first, n, v, text);
                    return true;
                },
                why);
        },
        out, error);
}

}   // namespace

bool write(series_channels& src, const span& s, text_sink& out, std::string& error) {
    const iwqf& d = src.head();
    out.put(head_row(src.chans));
    std::string rows;
    time_stamper stamp;
    const int digits = iso_digits(d);
    return for_blocks(
        src, s,
        [&](std::int64_t first, int n, const std::vector<std::vector<double>>& v) {
            rows.clear();
            put_rows(d, src.chans, digits, stamp, first, n, v, rows);
            out.put(rows);
            // A failed sink ends the reading at this block instead of going through the rest of
            // the span.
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
    // Threads are used from 131073 samples up, which is at least three chunks.
    const bool many = set.threads > 1 && s.last - s.first + 1 > 2 * (1 << 16);
    // write_in_parallel puts out rows only, while write begins with the header itself.
    if (many) out.put(head_row(src.chans));
    const bool read = many ? write_in_parallel(src, s, set.threads, out, error) : write(src, s, out, error);
    // Checked before the read result, because a failed sink also makes write return false, and
    // this message names the output and its cause.
    if (!out.flush()) return r.fail(file.name() + ": cannot be written: " + std::strerror(out.error()));
    if (!read) return r.fail(error);
    // Reached only when both reading and writing succeeded; the earlier returns leave the staged
    // file uncommitted.
    if (!file.commit()) return r.fail(file.name() + ": cannot be written: " + std::strerror(errno));
    return r;
}

const format& row() {
    // Built on the first call and kept, so the reference stays valid. Members not named here keep
    // their null defaults, which makes this a format that is written but not imported.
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
