/*
 * Writes computed channels into a staged dataset using several threads. write_source opens one
 * worker per thread, takes the plan from the first worker's source, creates the header and channel
 * files, and lets run_jobs hand out chunk numbers. Each worker reads, encodes and writes its chunk
 * with buffers of its own, while the channel descriptions and file writers are shared. After the
 * threads are joined, the files are closed, then the header, and only then is the staged dataset
 * committed. The remaining functions fill plans, select channels and handle the data type note in
 * comments.
 */
#include "products/output.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "dataset/lines.h"
#include "dataset/stage.h"

namespace products {

namespace {

// One thread's own series and source: it takes chunks of the outputs in
// turn, computes each channel's, encodes them as the dataset stores them
// and writes them at their places.
struct worker {
    // Declared before parts, so it is destroyed after them: sources built over this series may
    // still refer to it.
    series s;
    std::vector<std::unique_ptr<source>> parts;
    std::vector<double> values;
    std::vector<unsigned char> records;
    std::int64_t missing = 0;
    bool ok = true;
    std::string why;

    // The series at paths, or (after the first thread's) that one opened
    // again, which keeps its flags instead of parsing them once more.
    bool open(const std::vector<std::string>& paths, const series* first, const output_settings& settings,
              const build_fn& build) {
        if (first ? !first->reopen(s, why) : !s.open(paths, why)) return false;
        // The preference and flag handling are set before build runs, so sources that read while
        // being built already see them.
        s.set_prefer(settings.prefer);
        s.honour_flags(settings.honour_flags);
        return build(s, parts, why) && !parts.empty();
    }
    source& out() { return *parts.back(); }
    // Outputs [index, index + n), the records [index - k0, ...) of each file.
    bool run(std::int64_t index, int n, std::int64_t k0, const std::vector<const chan*>& channels,
             const std::vector<std::unique_ptr<sample_writer>>& files) {
        values.resize(static_cast<std::size_t>(n));
        for (std::size_t c = 0; c < channels.size(); ++c) {
            const chan& ch = *channels[c];
            // Channel c of the source must be channel c of the plan, since the same index picks
            // the description and the file.
            if (!out().read(c, index, n, values.data(), why)) return ok = false;
            std::int64_t nans = 0, markers = 0;
            for (int i = 0; i < n; ++i) nans += std::isnan(values[static_cast<std::size_t>(i)]);
            records.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(chan::lSize[ch.code]));
            // With 3 NaNs in the chunk and 5 markers written, two real values did not fit and the
            // chunk is refused. Equal counts mean that only the missing values became markers.
            ch.encode(n, values.data(), records.data(), &markers);
            // Every marker not written for a NaN is a value the encoding
            // cannot hold; in f4, so is an infinity.
            bool infinite = false;
            if (ch.code == code_f4)
                for (int i = 0; i < n && !infinite; ++i) {
                    // Infinity in f4 has all exponent bits set and no fraction bits. The mask
                    // drops the sign, so both infinities match, while a NaN has a fraction bit set
                    // and does not.
                    std::uint32_t w;
                    std::memcpy(&w, records.data() + 4 * static_cast<std::size_t>(i), 4);
                    infinite = (w & 0x7FFFFFFFu) == 0x7F800000u;
                }
            if (markers > nans || infinite) {
                why = "channel " + ch.name + ": values lie outside what its encoding holds";
                return ok = false;
            }
            missing += nans;
            // Records count from the first output written: with k0 = 100, the chunk at index 356
            // starts at record 256.
            if (!files[c]->write(index - k0, n, records.data())) {
                why = ch.file + ": cannot be written: " + std::strerror(errno);
                return ok = false;
            }
        }
        return true;
    }
};

}   // namespace

// Keeps a reference to in, which must outlive this object. The loop reads positions_, because the
// parameter has been moved from. With positions {2, 0}, extent[0] is in's extent[2].
picked::picked(source& in, std::vector<std::size_t> positions) : in_(in), positions_(std::move(positions)) {
    first = in.first;
    sampling = in.sampling;
    for (const std::size_t p : positions_) extent.push_back(in.extent[p]);
}

bool picked::read(std::size_t c, std::int64_t index, int n, double* out, std::string& why) {
    return in_.read(positions_[c], index, n, out, why);
}

// Both k0 and k1 are included. The comment and the channels are left for the caller to fill.
void plan_window(const iwqf& head, const source& made, std::int64_t k0, std::int64_t k1, dataset_plan& plan) {
    plan.first = made.first;
    plan.sampling = made.sampling;
    plan.k0 = k0;
    plan.k1 = k1;
    take_place(head, plan);
}

void take_place(const iwqf& head, dataset_plan& plan) {
    plan.site = head.site;
    plan.latitude = head.latitude;
    plan.longitude = head.longitude;
    plan.height = head.height;
}

bool run_jobs(int threads, std::int64_t jobs, const std::function<bool(int t, std::int64_t k)>& job,
              const std::function<void(double)>& progress) {
    // next gives each job number to one thread only and may run past jobs, as every thread takes
    // one number too many before it stops. done counts finished jobs, for the progress share.
    std::atomic<std::int64_t> next{0}, done{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> running;
    for (int t = 0; t < std::max(1, threads); ++t)
        running.emplace_back([&, t] {
            for (std::int64_t k; !failed && (k = next++) < jobs;) {
                if (!job(t, k)) {
                    // Other threads finish the job they hold and see the flag before taking
                    // another.
                    failed = true;
                    return;
                }
                ++done;
            }
        });
    if (progress)
        while (done < jobs && !failed) {
            progress(static_cast<double>(done) / static_cast<double>(jobs));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    // The threads use this function's locals by reference, so they must all end before it returns,
    // also after a failure.
    for (auto& r : running) r.join();
    return !failed;
}

bool write_source(const std::vector<std::string>& paths, const build_fn& build, const plan_fn& make_plan,
                  const std::string& out, const output_settings& settings, output_result& result, std::string& why) {
    const int threads = std::max(1, settings.threads);
    std::vector<std::unique_ptr<worker>> workers;
    for (int t = 0; t < threads; ++t) {
        // Held by pointer so that a worker keeps its address when the vector grows: sources may
        // refer to its series, and later workers reopen the first one's.
        workers.push_back(std::make_unique<worker>());
        if (!workers.back()->open(paths, t ? &workers.front()->s : nullptr, settings, build))
            return why = workers.back()->why, false;
    }
    dataset_plan plan;
    if (!make_plan(workers.front()->s, workers.front()->out(), plan, why)) return false;
    // The plan's default range, 0 to -1, is empty and ends here.
    if (plan.k1 < plan.k0) return why = "there is nothing to write", false;
    // The count is checked in 64 bits before it is narrowed to int.
    if (plan.k1 - plan.k0 + 1 > max_index) return why = "the output would be longer than a dataset holds", false;
    const int length = static_cast<int>(plan.k1 - plan.k0 + 1);
    const std::size_t channels = plan.channels.size();

    staged_dataset staged;
    if (!staged.begin(out, settings.sync))
        return why = out + ": a staging folder cannot be made: " + std::strerror(errno), false;
    wqf w;
    if (!w.create(staged.path())) return why = out + iwqf::ext + ": " + status_text(w.status), false;
    // Index 0 lies at plan.first, so with k0 = 3 and one-minute sampling the dataset starts three
    // minutes later.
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
        // A channel modelled on another keeps that one's scale and base; the defaults in spec must
        // not overwrite them.
        if (!spec.like) {
            ch->scale = spec.scale;
            ch->base = spec.base;
        }
        if (!spec.like || !spec.name.empty()) ch->name = spec.name;
        if (!spec.like || !spec.unit.empty()) ch->unit = spec.unit;
    }
    // Chunks small enough that every thread has one, as long as they are long;
    // the threads take them in turn and write each at its place.
    const int chunk = static_cast<int>(std::max<std::int64_t>(
        1, std::min<std::int64_t>(settings.chunk, std::max<std::int64_t>(256, (length + threads - 1) / threads))));
    std::vector<const chan*> described;
    std::vector<std::unique_ptr<sample_writer>> files;
    for (const auto& c : w.chans) {
        described.push_back(c.get());
        files.push_back(std::make_unique<sample_writer>());
        if (!files.back()->open(*c, length)) return why = c->file + ": cannot be written: " + std::strerror(errno), false;
    }
    // Rounded up so that a short last chunk is counted. A length of 1000 on 4 threads with the
    // default setting gives chunks of 256, so 4 of them, the last starting at 768 with 232
    // outputs.
    const std::int64_t chunks = (length + chunk - 1) / chunk;
    run_jobs(
        threads, chunks,
        [&](int t, std::int64_t k) {
            const std::int64_t at = plan.k0 + k * chunk;
            const int n = static_cast<int>(std::min<std::int64_t>(chunk, plan.k1 - at + 1));
            return workers[static_cast<std::size_t>(t)]->run(at, n, plan.k0, described, files);
        },
        settings.progress);
    // The result of run_jobs is not needed, as every failing run clears its worker's ok and leaves
    // the reason there.
    for (const auto& wk : workers)
        if (!wk->ok) return why = wk->why, false;
    for (std::size_t c = 0; c < channels; ++c)
        if (!files[c]->close(settings.sync))
            return why = w.chans[c]->file + ": cannot be written: " + std::strerror(errno), false;
    for (const auto& wk : workers) result.missing += wk->missing;
    result.values = static_cast<std::int64_t>(length) * static_cast<std::int64_t>(channels);
    for (const auto& c : w.chans) c->length = length;
    // The polling in run_jobs stops once all jobs are done, so the full share is reported here.
    if (settings.progress) settings.progress(1.0);
    w.length = length;
    if (!w.close(0)) return why = out + iwqf::ext + ": " + status_text(w.status), false;
    if (!staged.commit()) return why = out + ": cannot be written: " + std::strerror(errno), false;
    result.first = plan.first + plan.k0 * plan.sampling;
    result.length = length;
    return true;
}

std::string data_type_of(const std::string& comment) {
    std::string type;
    // The key, with its colon and space, must match what data_type_line writes, as in
    // "product.data-type: definitive".
    line_value(comment, std::string(data_type_note) + ": ", type);
    return type;
}

std::string data_type_line(const std::string& type) { return std::string(data_type_note) + ": " + type + "\n"; }

}   // namespace products
