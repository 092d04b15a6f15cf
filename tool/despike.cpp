// wqftool despike: spikes found by a Hampel filter, listed or flagged.
#include <getopt.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "formats/writing.h"
#include "products/despike.h"
#include "products/output.h"
#include "tool/json.h"
#include "tool/wqftool.h"

namespace tool {

namespace {

const std::string despike_help = std::string(
                                     "Usage: wqftool despike DATASET... [--window N] [--threshold K] [--apply] [OPTIONS]\n"
                                     "Finds spikes in a dataset or a series with a Hampel filter: a sample is a\n"
                                     "spike when it lies further from the median of the N samples centred on it\n"
                                     "than K times their median absolute deviation (scaled by 1.4826, and at\n"
                                     "least the channel's resolution), over the samples present (at least half\n"
                                     "the window). Consecutive spikes of a channel are one. Without --apply they\n"
                                     "are listed (a dry run); with it each is stored as a flag with the reason\n"
                                     "spike (see wqftool flag), which every command then reads as missing.\n"
                                     "Samples flagged already take no part.\n"
                                     "\n"
                                     "      --window N        samples in the moving window, odd (default 61)\n"
                                     "      --threshold K     in scaled MADs (default 5)\n"
                                     "      --apply           store the spikes as flags\n"
                                     "      --dry-run         only list them (the default)\n"
                                     "      --json            list as JSON: spikes, each with from, to (ISO 8601),\n"
                                     "                        channel, samples, deviation (from the median, in\n"
                                     "                        the channel's unit) and mads; the samples tested\n"
                                     "                        and the spikes' samples\n") +
                                 reading_help +
                                 "  -j, --jobs N          cores to use (default: all)\n"
                                 "      --sync            make the flag files durable\n"
                                 "  -q, --quiet           no progress\n"
                                 "\n"
                                 "Exit status: 0 done, 1 the input could not be read or flagged, 2 a usage\n"
                                 "error.\n";

int despike_main(int argc, char** argv) {
    enum { o_window = 256, o_threshold, o_apply, o_dry_run, o_json, o_sync };
    std::vector<option> long_options = {
        {"window", required_argument, nullptr, o_window}, {"threshold", required_argument, nullptr, o_threshold},
        {"apply", no_argument, nullptr, o_apply},         {"dry-run", no_argument, nullptr, o_dry_run},
        {"json", no_argument, nullptr, o_json},           {"jobs", required_argument, nullptr, 'j'},
        {"sync", no_argument, nullptr, o_sync},           {"quiet", no_argument, nullptr, 'q'}};
    add_reading_options(long_options);
    reading r;
    std::string window = "61", threshold = "5", jobs;
    bool apply = false, dry_run = false, json = false, sync = false, quiet = false;
    std::vector<std::string> args;
    const int st = read_options(
        argc, argv, "j:q", long_options,
        [&](int c, const char* value) {
            if (take_reading_option(c, value, r)) return -1;
            switch (c) {
            case o_window: window = value; break;
            case o_threshold: threshold = value; break;
            case o_apply: apply = true; break;
            case o_dry_run: dry_run = true; break;
            case o_json: json = true; break;
            case 'j': jobs = value; break;
            case o_sync: sync = true; break;
            case 'q': quiet = true; break;
            }
            return -1;
        },
        args);
    if (st >= 0) return st;
    if (args.empty()) return usage_error("despike: a DATASET is needed");
    if (apply && dry_run) return usage_error("despike: --apply and --dry-run: one or the other");
    products::despike_settings settings;
    char* end = nullptr;
    const long w = std::strtol(window.c_str(), &end, 10);
    if (*end || w < 3 || w > 100001 || w % 2 == 0)
        return usage_error("despike: --window: '" + window + "' is no odd number of samples from 3 to 100001");
    settings.window = static_cast<int>(w);
    settings.threshold = std::strtod(threshold.c_str(), &end);
    if (*end || !(settings.threshold > 0) || !std::isfinite(settings.threshold))
        return usage_error("despike: --threshold: '" + threshold + "' is no number above 0");
    settings.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    if (!jobs.empty()) {
        const long n = std::strtol(jobs.c_str(), &end, 10);
        if (*end || n < 1 || n > 1024)
            return usage_error("despike: -j: '" + jobs + "' is no number of cores from 1 to 1024");
        settings.threads = static_cast<int>(n);
    }
    selection sel;
    if (const int s = select(args, r, sel); s != 0) return s;
    settings.prefer = r.prefer == "newer"   ? series::prefer::newer
                      : r.prefer == "older" ? series::prefer::older
                                            : series::prefer::none;
    settings.honour_flags = !r.ignore_flags;
    const bool show = !quiet && ::isatty(2);
    if (show) settings.progress = [](double done) { std::fprintf(stderr, "\rdespike: %3.0f %%", 100 * done); };
    std::vector<std::string> paths;
    std::string why;
    if (!expand_series(args, paths, why)) return error(why);
    std::vector<products::spike> found;
    std::int64_t tested = 0;
    const bool ok = products::find_spikes(paths, sel.positions, sel.s.first, sel.s.last, settings, found, tested, why);
    if (show) std::fprintf(stderr, "\r%*s\r", 16, "");
    if (!ok) return error(series_name(sel.data) + ": " + why);
    const iwqf& h = sel.data.head();
    std::int64_t samples = 0;
    for (const auto& s : found) samples += s.last - s.first + 1;
    // " nT" after a value, nothing for a channel without a unit.
    const auto unit_of = [&](std::size_t c) {
        const std::string& u = h.chans[sel.positions[c]]->unit;
        return u.empty() ? u : " " + u;
    };
    if (json) {
        std::string o = "{\"series\": " + json_text(series_name(sel.data)) + ", \"window\": " + json_number(w) +
                        ", \"threshold\": " + json_number(settings.threshold) + ", \"tested\": " + json_number(tested) +
                        ", \"spike_samples\": " + json_number(samples) + ", \"applied\": " + (apply ? "true" : "false") +
                        ", \"spikes\": [";
        for (std::size_t i = 0; i < found.size(); ++i) {
            const auto& s = found[i];
            o += std::string(i ? ",\n  " : "\n  ") + "{\"from\": " + json_text(iso_time_text(h, s.first)) +
                 ", \"to\": " + json_text(iso_time_text(h, s.last)) +
                 ", \"channel\": " + json_text(h.chans[sel.positions[s.channel]]->name) +
                 ", \"samples\": " + json_number(s.last - s.first + 1) + ", \"deviation\": " + json_number(s.deviation) +
                 ", \"mads\": " + json_number(s.scaled) + "}";
        }
        std::cout << o << (found.empty() ? "]}\n" : "\n]}\n");
    } else {
        // A year's listing has tens of thousands of lines: pieces of it
        // written on all cores, then out at once.
        std::vector<std::string> units;
        for (std::size_t c = 0; c < sel.positions.size(); ++c) units.push_back(unit_of(c));
        const std::int64_t pieces =
            std::min<std::int64_t>(static_cast<std::int64_t>(found.size()) / 512 + 1, 4 * settings.threads);
        std::vector<std::string> text(static_cast<std::size_t>(pieces));
        products::run_jobs(
            static_cast<int>(std::min<std::int64_t>(settings.threads, pieces)), pieces, [&](int, std::int64_t k) {
                const std::size_t a = found.size() * static_cast<std::size_t>(k) / static_cast<std::size_t>(pieces),
                                  b = found.size() * static_cast<std::size_t>(k + 1) / static_cast<std::size_t>(pieces);
                std::string& o = text[static_cast<std::size_t>(k)];
                o.reserve((b - a) * 80);
                // each line's times and numbers put in place, no string made for them
                char line[160];
                for (std::size_t i = a; i < b; ++i) {
                    const auto& s = found[i];
                    int n = formats::iso_time_into(h, s.first, line);
                    line[n++] = ' ', line[n++] = ' ';
                    n += formats::iso_time_into(h, s.last, line + n);
                    line[n++] = ' ', line[n++] = ' ';
                    o.append(line, static_cast<std::size_t>(n)).append(h.chans[sel.positions[s.channel]]->name);
                    n = 0;
                    line[n++] = ' ', line[n++] = ' ';
                    n += json_number_into(s.deviation, line + n);
                    o.append(line, static_cast<std::size_t>(n)).append(units[s.channel]);
                    n = 0;
                    line[n++] = ' ', line[n++] = ' ';
                    n += json_number_into(std::round(s.scaled * 10) / 10, line + n);
                    std::memcpy(line + n, " MADs\n", 6);
                    o.append(line, static_cast<std::size_t>(n + 6));
                }
                return true;
            });
        for (const std::string& o : text) std::cout << o;
    }
    if (apply && !found.empty()) {
        std::vector<flags::flag> list;
        const std::int64_t t0 = h.date.micros, step = h.sampling.micros;
        DT::date now;
        now.micros = DT::unix_epoch + std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count();
        for (const auto& s : found) {
            flags::flag f;
            f.id = flags::new_id();
            f.from = t0 + s.first * step;
            f.to = t0 + s.last * step;
            f.channels = {h.chans[sel.positions[s.channel]]->name};
            f.why = flags::reason::spike;
            const char* user = std::getenv("USER");
            f.who = std::string("despike") + (user && *user ? std::string(" (") + user + ")" : std::string());
            f.set = now.micros;
            f.comment = json_number(s.deviation) + unit_of(s.channel) + " from the median (" +
                        json_number(std::round(s.scaled * 10) / 10) + " MADs), window " + std::to_string(w) +
                        ", threshold " + json_number(settings.threshold);
            list.push_back(std::move(f));
        }
        if (!add_flags(sel.data, list, sync, why)) return error(series_name(sel.data) + ": " + why);
    }
    if (!json && !quiet)
        std::fprintf(stderr, "despike: %zu spikes (%lld of %lld samples tested) %s\n", found.size(),
                     static_cast<long long>(samples), static_cast<long long>(tested),
                     apply ? "flagged" : "found (a dry run: --apply flags them)");
    return 0;
}

}   // namespace

const command despike_command = {"despike", "DATASET... [--window N] [--threshold K] [--apply|--dry-run] [--json]",
                                 "spikes found by a Hampel filter, listed or flagged", despike_help.c_str(), despike_main};

}   // namespace tool
