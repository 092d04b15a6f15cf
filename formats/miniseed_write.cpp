// miniSEED out of a dataset, through libmseed: one trace per channel,
// float32 samples in 4096-byte big-endian records with start times to the
// microsecond (blockette 1001), a new record sequence at
// every gap so that a missing sample is never written as a value.
#include <libmseed.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "dataset/stage.h"
#include "formats/miniseed.h"

namespace formats::miniseed {

namespace {

constexpr int record_length = 4096;
// float32 samples a record holds: what follows its 48-byte fixed header and
// blockettes 1000 and 1001 (8 bytes each).
constexpr std::int64_t per_record = (record_length - 64) / 4;
// Samples packed in one call: a trace is packed 130 full records at a time
// while at least 2^17 samples are left, and what is left in a last call.
// Each call starts at an exact time (libmseed adds up the records' times
// within one), so the calls fix the bytes: every thread cuts traces there.
constexpr std::int64_t whole_calls_from = 1 << 17;
constexpr std::int64_t per_call = (whole_calls_from / per_record) * per_record;
constexpr std::int64_t block = 1 << 16;   // samples a job reads when looking for gaps

// A pack call: the samples [first, last] of a channel, none missing, and
// how many records of the channel come before.
struct piece {
    std::int64_t first, last, records_before;
};

// The records of pieces of one channel, packed into a text.
class piece_packer {
public:
    piece_packer(const export_settings& set, const std::string& code, double rate, std::int64_t date, std::int64_t step)
        : date_(date), step_(step) {
        quiet_log();
        mst_ = mst_init(nullptr);
        template_ = msr_init(nullptr);
        if (!mst_ || !template_) return;
        std::snprintf(mst_->network, sizeof mst_->network, "%s", set.network.c_str());
        std::snprintf(mst_->station, sizeof mst_->station, "%s", set.station.c_str());
        std::snprintf(mst_->location, sizeof mst_->location, "%s", set.location.c_str());
        std::snprintf(mst_->channel, sizeof mst_->channel, "%s", code.c_str());
        mst_->dataquality = 'D';
        mst_->samprate = rate;
        mst_->sampletype = 'f';
        // Blockette 1001 carries each record's start time to the microsecond
        // (the fixed header alone holds 100 microseconds). The records take
        // their codes from the template.
        blkt_1001_s extension{};
        if (!msr_addblockette(template_, reinterpret_cast<char*>(&extension), sizeof extension, 1001, 0)) return;
        std::memcpy(template_->network, mst_->network, sizeof template_->network);
        std::memcpy(template_->station, mst_->station, sizeof template_->station);
        std::memcpy(template_->location, mst_->location, sizeof template_->location);
        std::memcpy(template_->channel, mst_->channel, sizeof template_->channel);
        template_->dataquality = mst_->dataquality;
        ok_ = true;
    }
    ~piece_packer() {
        if (mst_) mst_free(&mst_);
        if (template_) msr_free(&template_);
    }
    piece_packer(const piece_packer&) = delete;
    piece_packer& operator=(const piece_packer&) = delete;

    bool ok() const { return ok_; }
    // The records of p, whose samples are in samples, appended to out.
    bool pack(const piece& p, std::vector<float>& samples, std::string& out) {
        const auto n = static_cast<std::int64_t>(samples.size());
        // libmseed moves what it leaves unpacked within its buffer, and
        // may reallocate it: a copy of ours.
        mst_->datasamples = std::malloc(samples.size() * sizeof(float));
        if (!mst_->datasamples) return false;
        std::memcpy(mst_->datasamples, samples.data(), samples.size() * sizeof(float));
        mst_->numsamples = mst_->samplecnt = n;
        mst_->starttime = date_ + p.first * step_;
        template_->sequence_number = static_cast<std::int32_t>(1 + p.records_before % 999999);
        std::int64_t packed = 0;
        const auto handler = [](char* record, int length, void* text) {
            static_cast<std::string*>(text)->append(record, static_cast<std::size_t>(length));
        };
        const bool done =
            mst_pack(mst_, handler, &out, record_length, DE_FLOAT32, 1, &packed, 1, 0, template_) >= 0 && packed == n;
        std::free(mst_->datasamples);
        mst_->datasamples = nullptr;
        mst_->numsamples = 0;
        return done;
    }

private:
    MSTrace* mst_ = nullptr;
    MSRecord* template_ = nullptr;
    std::int64_t date_, step_;
    bool ok_ = false;
};

// The runs of samples present of each channel within s, as traces: a run
// ends at a missing sample and where what the channel holds ends. The
// channels' blocks are read on threads.
bool find_traces(series_channels& src, const span& s, int threads, std::vector<std::vector<span>>& traces,
                 std::string& why) {
    struct job {
        std::size_t channel;
        span part, reads;   // the held range, and the block of it
    };
    std::vector<job> jobs;
    for (std::size_t k = 0; k < src.chans.size(); ++k)
        for (const span& part : held_ranges(src.only(k), s))
            for (std::int64_t a = part.first; a <= part.last; a += block)
                jobs.push_back({k, part, {a, std::min(part.last, a + block - 1)}});
    std::vector<std::vector<span>> runs(jobs.size());   // a block's own
    std::mutex failure;
    const bool read = write_each(
        src, jobs.size(), threads,
        [&](series_channels& mine, int, std::size_t j) {
            std::vector<span>& found = runs[j];
            std::string error;
            thread_local std::vector<double> v;   // kept from block to block
            const span& r = jobs[j].reads;
            v.resize(static_cast<std::size_t>(r.last - r.first + 1));
            const bool done =
                mine.data.read(mine.positions[jobs[j].channel], r.first, static_cast<int>(v.size()), v.data(), error);
            for (std::size_t i = 0; done && i < v.size(); ++i) {
                if (std::isnan(v[i])) continue;
                const std::int64_t at = r.first + static_cast<std::int64_t>(i);
                if (!found.empty() && found.back().last + 1 == at) ++found.back().last;
                else found.push_back({at, at});
            }
            if (!done) {
                const std::lock_guard<std::mutex> hold(failure);
                why = error;
            }
            return done;
        },
        why);
    if (!read) return false;
    traces.assign(src.chans.size(), {});
    for (std::size_t j = 0; j < jobs.size(); ++j)
        for (const span& r : runs[j]) {
            std::vector<span>& t = traces[jobs[j].channel];
            // Blocks of one held range join; held ranges do not.
            if (!t.empty() && t.back().last + 1 == r.first && r.first != jobs[j].part.first) t.back().last = r.last;
            else t.push_back(r);
        }
    return true;
}

}   // namespace

export_result export_samples(series_channels& src, const span& s, const export_settings& given) {
    const iwqf& d = src.head();
    const std::vector<const chan*>& chans = src.chans;
    export_result result;
    export_settings set = given;
    if (set.network.empty()) set.network = "XX";
    if (set.station.empty()) {
        std::string named;
        set.station = station_code(d, 5, "--station-code", named);
        if (!named.empty()) result.notes.push_back(named);
    }
    if (set.station.empty())
        return result.fail(d.file +
                           ": no station code (the dataset's site is empty and its name starts with no 3 to 5 "
                           "capitals): give --station-code");
    const double rate = 1e6 / static_cast<double>(d.sampling.micros);
    const std::vector<std::string> codes = set.channel_codes.empty() ? channel_codes(chans, rate) : set.channel_codes;
    if (codes.size() != chans.size())
        return result.fail("export: --channel-codes: " + std::to_string(chans.size()) + " codes expected, one per channel",
                           2);
    // A code given as an option is a usage error; one the dataset gives is the dataset's fault.
    // clang-format off
    struct { const std::string& text; std::size_t most; const char* what; bool given; } limits[] = {
        {set.network, 2, "network", true}, {set.station, 5, "station", !given.station.empty()},
        {set.location, 2, "location", true}};
    // clang-format on
    for (const auto& l : limits)
        if (l.text.size() > l.most) {
            const std::string why = "the " + std::string(l.what) + " code '" + l.text + "' has more than " +
                                    std::to_string(l.most) + " characters";
            if (l.given) return result.fail(why, 2);
            return result.fail(d.file + ": " + why + " (the dataset's site): give --station-code");
        }
    for (const auto& c : codes)
        if (c.size() != 3) return result.fail("the channel code '" + c + "' is not three characters", 2);

    // The pack calls of every channel, and jobs of whole calls of one
    // channel, about one call's samples each, made on threads and written
    // in order.
    std::vector<std::vector<span>> traces;
    std::string why;
    if (!find_traces(src, s, set.threads, traces, why)) return result.fail(why);
    struct job {
        std::size_t channel;
        std::vector<piece> pieces;
    };
    std::vector<job> jobs;
    for (std::size_t k = 0; k < chans.size(); ++k) {
        std::int64_t records = 0, samples = per_call;
        for (const span& t : traces[k])
            for (std::int64_t a = t.first; a <= t.last;) {
                const std::int64_t left = t.last - a + 1, n = left >= whole_calls_from ? per_call : left;
                if (samples + n > per_call) jobs.push_back({k, {}}), samples = 0;
                jobs.back().pieces.push_back({a, a + n - 1, records});
                samples += n, records += (n + per_record - 1) / per_record, a += n;
            }
    }
    staged_file file;
    if (!file.open(set.output)) return result.fail(file.name() + ": cannot be written: " + std::strerror(errno));
    text_sink out(file.fd());
    const std::int64_t date = d.date.micros - DT::unix_epoch;
    const bool made = write_in_order(
        src, jobs.size(), set.threads,
        [&](series_channels& mine, std::size_t j, std::string& text, std::string& failed) {
            const job& b = jobs[j];
            piece_packer packer(set, codes[b.channel], rate, date, d.sampling.micros);
            if (!packer.ok()) return failed = "out of memory", false;
            series_channels one = mine.only(b.channel);
            std::size_t records = 0;
            for (const piece& p : b.pieces)
                records += static_cast<std::size_t>((p.last - p.first + per_record) / per_record);
            text.reserve(records * record_length);
            // Buffers of the thread's, kept from job to job: a piece's
            // samples are many, and fresh pages for each cost more than
            // reading them.
            thread_local std::vector<float> samples;
            thread_local std::vector<double> values;
            for (const piece& p : b.pieces) {
                samples.clear();
                for (std::int64_t at = p.first; at <= p.last; at += block) {
                    const int n = static_cast<int>(std::min(block, p.last - at + 1));
                    values.resize(static_cast<std::size_t>(n));
                    if (!one.data.read(one.positions[0], at, n, values.data(), failed)) return false;
                    for (int i = 0; i < n; ++i) samples.push_back(static_cast<float>(values[static_cast<std::size_t>(i)]));
                }
                if (samples.size() != static_cast<std::size_t>(p.last - p.first + 1) ||
                    std::any_of(samples.begin(), samples.end(), [](float x) { return std::isnan(x); }))
                    return failed = set.output + ": the samples of " + chans[b.channel]->name +
                                    " changed while they were written",
                           false;
                if (!packer.pack(p, samples, text))
                    return failed = set.output + ": libmseed could not pack the samples of " + chans[b.channel]->name, false;
            }
            return true;
        },
        out, why);
    if (!out.flush()) return result.fail(file.name() + ": cannot be written: " + std::strerror(out.error()));
    if (!made) return result.fail(why);
    if (!file.commit()) return result.fail(file.name() + ": cannot be written: " + std::strerror(errno));
    return result;
}

}   // namespace formats::miniseed
