#include "products/output.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include "dataset/lines.h"
#include "dataset/stage.h"

namespace products {

namespace {

// One thread's own series and source, and its chunk of outputs.
struct worker {
    series s;
    std::vector<std::unique_ptr<source>> parts;
    std::vector<std::vector<double>> values;   // per channel, the chunk's outputs
    std::string why;
    bool ok = true;

    bool open(const std::vector<std::string>& paths, series::prefer rule, const build_fn& build) {
        if (!s.open(paths, why)) return false;
        s.set_prefer(rule);
        return build(s, parts, why) && !parts.empty();
    }
    source& out() { return *parts.back(); }
    void run(std::int64_t index, int n, std::size_t channels) {
        values.resize(channels);
        for (std::size_t c = 0; c < channels && ok; ++c) {
            values[c].resize(static_cast<std::size_t>(n));
            ok = out().read(c, index, n, values[c].data(), why);
        }
    }
};

}   // namespace

picked::picked(source& in, std::vector<std::size_t> positions) : in_(in), positions_(std::move(positions)) {
    first = in.first;
    sampling = in.sampling;
    for (const std::size_t p : positions_) extent.push_back(in.extent[p]);
}

bool picked::read(std::size_t c, std::int64_t index, int n, double* out, std::string& why) {
    return in_.read(positions_[c], index, n, out, why);
}

void take_place(const iwqf& head, dataset_plan& plan) {
    plan.site = head.site;
    plan.latitude = head.latitude;
    plan.longitude = head.longitude;
    plan.height = head.height;
}

bool write_source(const std::vector<std::string>& paths, const build_fn& build, const plan_fn& make_plan,
                  const std::string& out, const output_settings& settings, output_result& result, std::string& why) {
    const int threads = std::max(1, settings.threads);
    std::vector<std::unique_ptr<worker>> workers;
    for (int t = 0; t < threads; ++t) {
        workers.push_back(std::make_unique<worker>());
        if (!workers.back()->open(paths, settings.prefer, build)) return why = workers.back()->why, false;
    }
    dataset_plan plan;
    if (!make_plan(workers.front()->s, workers.front()->out(), plan, why)) return false;
    if (plan.k1 < plan.k0) return why = "there is nothing to write", false;
    if (plan.k1 - plan.k0 + 1 > max_index) return why = "the output would be longer than a dataset holds", false;
    const int length = static_cast<int>(plan.k1 - plan.k0 + 1);
    const std::size_t channels = plan.channels.size();

    staged_dataset staged;
    if (!staged.begin(out, settings.sync))
        return why = out + ": a staging folder cannot be made: " + std::strerror(errno), false;
    wqf w;
    if (!w.create(staged.path())) return why = out + iwqf::ext + ": " + status_text(w.status), false;
    w.date.micros = plan.first + plan.k0 * plan.sampling;
    w.sampling.micros = plan.sampling;
    w.length = length;
    w.site = plan.site;
    w.latitude = plan.latitude;
    w.longitude = plan.longitude;
    w.height = plan.height;
    w.comment = plan.comment;
    for (std::size_t c = 0; c < channels; ++c) {
        const channel_spec& spec = plan.channels[c];
        const int number = static_cast<int>(c) + 1;
        chan* ch = spec.like ? w.add(spec.like, number) : w.add(number, spec.code, 0);
        if (!ch) return why = out + iwqf::ext + ": " + status_text(w.status), false;
        if (!spec.like) {
            ch->scale = spec.scale;
            ch->base = spec.base;
        }
        if (!spec.like || !spec.name.empty()) ch->name = spec.name;
        if (!spec.like || !spec.unit.empty()) ch->unit = spec.unit;
    }
    // Chunks small enough that every thread has one, as long as they are long.
    const int chunk = static_cast<int>(std::max<std::int64_t>(
        1, std::min<std::int64_t>(settings.chunk, std::max<std::int64_t>(256, (length + threads - 1) / threads))));
    for (std::int64_t at = plan.k0; at <= plan.k1;) {
        std::vector<std::thread> running;
        std::vector<std::pair<std::int64_t, int>> jobs;
        for (int t = 0; t < threads && at <= plan.k1; ++t) {
            const int n = static_cast<int>(std::min<std::int64_t>(chunk, plan.k1 - at + 1));
            jobs.emplace_back(at, n);
            at += n;
        }
        for (std::size_t t = 0; t < jobs.size(); ++t)
            running.emplace_back([&, t] { workers[t]->run(jobs[t].first, jobs[t].second, channels); });
        for (auto& r : running) r.join();
        for (std::size_t t = 0; t < jobs.size(); ++t) {
            worker& done = *workers[t];
            if (!done.ok) return why = done.why, false;
            for (std::size_t c = 0; c < channels; ++c) {
                chan& ch = *w.chans[c];
                const int n = jobs[t].second;
                const double* v = done.values[c].data();
                if (ch.unstorable(n, v) > 0)
                    return why = "channel " + ch.name + ": values lie outside what its encoding holds", false;
                for (int i = 0; i < n; ++i) result.missing += std::isnan(v[i]);
                w.write(ch.channel, n, v);
                if (w.status > 0) return why = out + ": " + status_text(w.status), false;
            }
            result.values += static_cast<std::int64_t>(jobs[t].second) * static_cast<std::int64_t>(channels);
        }
        if (settings.progress) settings.progress(static_cast<double>(at - plan.k0) / static_cast<double>(length));
    }
    w.length = length;
    if (!w.close(0)) return why = out + iwqf::ext + ": " + status_text(w.status), false;
    if (!staged.commit()) return why = out + ": cannot be written: " + std::strerror(errno), false;
    result.first = plan.first + plan.k0 * plan.sampling;
    result.length = length;
    return true;
}

std::string data_type_of(const std::string& comment) {
    std::string type;
    line_value(comment, std::string(data_type_note) + ": ", type);
    return type;
}

std::string data_type_line(const std::string& type) { return std::string(data_type_note) + ": " + type + "\n"; }

}   // namespace products
