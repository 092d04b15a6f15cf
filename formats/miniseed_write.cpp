// miniSEED out of a dataset, through libmseed: one trace per channel,
// float32 samples in 4096-byte big-endian records with start times to the
// microsecond (blockette 1001), a new record sequence at
// every gap so that a missing sample is never written as a value.
#include <libmseed.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "dataset/stage.h"
#include "formats/miniseed.h"

namespace formats::miniseed {

namespace {

constexpr int record_length = 4096;
constexpr std::int64_t pack_at = 1 << 16;   // samples held before full records are packed

struct record_writer {
    text_sink* out;
    static void handler(char* record, int length, void* self) {
        static_cast<record_writer*>(self)->out->put(record, static_cast<std::size_t>(length));
    }
};

// The samples of one channel as traces split at gaps. The samples wait in
// pending; libmseed gets a copy of them to pack, whatever it then does with
// its buffer, and what it leaves unpacked comes back.
class trace_packer {
public:
    trace_packer(const export_settings& set, const std::string& code, double rate, std::int64_t step, text_sink& out)
        : writer_{&out}, step_(step) {
        quiet_log();
        mst_ = mst_init(nullptr);
        if (!mst_) return;
        std::snprintf(mst_->network, sizeof mst_->network, "%s", set.network.c_str());
        std::snprintf(mst_->station, sizeof mst_->station, "%s", set.station.c_str());
        std::snprintf(mst_->location, sizeof mst_->location, "%s", set.location.c_str());
        std::snprintf(mst_->channel, sizeof mst_->channel, "%s", code.c_str());
        mst_->dataquality = 'D';
        mst_->samprate = rate;
        mst_->sampletype = 'f';
        pending_.reserve(2 * pack_at);
        // Blockette 1001 carries each record's start time to the microsecond
        // (the fixed header alone holds 100 microseconds).
        // The records take their codes from the template.
        template_ = msr_init(nullptr);
        blkt_1001_s extension{};
        if (!template_ || !msr_addblockette(template_, reinterpret_cast<char*>(&extension), sizeof extension, 1001, 0)) {
            failed_ = true;
            return;
        }
        std::memcpy(template_->network, mst_->network, sizeof template_->network);
        std::memcpy(template_->station, mst_->station, sizeof template_->station);
        std::memcpy(template_->location, mst_->location, sizeof template_->location);
        std::memcpy(template_->channel, mst_->channel, sizeof template_->channel);
        template_->dataquality = mst_->dataquality;
    }
    ~trace_packer() {
        if (mst_) mst_free(&mst_);
        if (template_) msr_free(&template_);
    }
    trace_packer(const trace_packer&) = delete;
    trace_packer& operator=(const trace_packer&) = delete;

    bool ok() const { return mst_ && !failed_; }
    // A sample at time t (microseconds since 1970), or a gap.
    void sample(std::int64_t t, double v) {
        if (std::isnan(v)) {
            flush();
            return;
        }
        if (pending_.empty()) start_ = t;
        pending_.push_back(static_cast<float>(v));
        if (static_cast<std::int64_t>(pending_.size()) >= 2 * pack_at) pack(0);
    }
    // Writes what is held, the last record partly filled.
    void flush() {
        if (!pending_.empty()) pack(1);
    }

private:
    void pack(flag last) {
        if (failed_) return;
        const std::size_t n = pending_.size();
        mst_->datasamples = std::malloc(n * sizeof(float));
        if (!mst_->datasamples) {
            failed_ = true;
            return;
        }
        std::memcpy(mst_->datasamples, pending_.data(), n * sizeof(float));
        mst_->numsamples = mst_->samplecnt = static_cast<std::int64_t>(n);
        mst_->starttime = start_;
        std::int64_t packed = 0;
        if (mst_pack(mst_, &record_writer::handler, &writer_, record_length, DE_FLOAT32, 1, &packed, last, 0, template_) <
                0 ||
            packed < 0 || packed > static_cast<std::int64_t>(n) || (last && packed != static_cast<std::int64_t>(n)))
            failed_ = true;
        std::free(mst_->datasamples);
        mst_->datasamples = nullptr;
        mst_->numsamples = 0;
        if (failed_) return;
        pending_.erase(pending_.begin(), pending_.begin() + packed);
        start_ += packed * step_;
    }
    MSTrace* mst_ = nullptr;
    MSRecord* template_ = nullptr;
    record_writer writer_;
    std::int64_t step_;
    std::vector<float> pending_;
    std::int64_t start_ = 0;
    bool failed_ = false;
};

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

    staged_file file;
    if (!file.open(set.output)) return result.fail(file.name() + ": cannot be written: " + std::strerror(errno));
    text_sink out(file.fd());
    for (std::size_t k = 0; k < chans.size(); ++k) {
        trace_packer packer(set, codes[k], rate, d.sampling.micros, out);
        if (!packer.ok()) return result.fail("out of memory");
        series_channels one = src.only(k);
        // Only where the channel holds samples: the rest is a gap anyway.
        bool read = true;
        std::string read_error;
        for (const span& part : held_ranges(one, s)) {
            read =
                read && for_blocks(
                            one, part,
                            [&](std::int64_t first, int n, const std::vector<std::vector<double>>& v) {
                                for (int i = 0; i < n; ++i)
                                    packer.sample(d.date.micros - DT::unix_epoch + (first + i) * d.sampling.micros, v[0][i]);
                                return packer.ok() && out.error() == 0;
                            },
                            read_error);
            packer.flush();
        }
        if (!packer.ok()) return result.fail(set.output + ": libmseed could not pack the samples of " + chans[k]->name);
        if (!read && out.error() == 0) return result.fail(read_error);
        if (out.error()) break;
    }
    if (!out.flush()) return result.fail(file.name() + ": cannot be written: " + std::strerror(out.error()));
    if (!file.commit()) return result.fail(file.name() + ": cannot be written: " + std::strerror(errno));
    return result;
}

}   // namespace formats::miniseed
