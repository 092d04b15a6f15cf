// miniSEED files into datasets, through libmseed (miniseed.h). The input is
// read twice: once for the records' headers (which stations, channels and
// rates, where each record falls), once for their samples, written at the
// indices their times give.
#include <libmseed.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>

#include "converter/blocks.h"
#include "converter/text.h"
#include "formats/miniseed.h"

namespace formats::miniseed {

namespace {

constexpr std::int64_t fastest = 100000;           // 10 Hz, in microseconds
constexpr std::int64_t slowest = DT::us_per_day;   // one a day

// The records of an input, one after another, read in blocks.
class record_stream {
public:
    explicit record_stream(const input_file& in) : in_(in.fd, 1 << 20, in.gzip) { quiet_log(); }
    ~record_stream() {
        if (msr_) msr_free(&msr_);
    }
    record_stream(const record_stream&) = delete;
    record_stream& operator=(const record_stream&) = delete;
    // The next record into record(), with its samples decoded when data:
    // 1, 0 at the end of the input, -1 with why.
    int next(bool data, std::string& why);
    const MSRecord& record() const { return *msr_; }
    std::int64_t offset() const { return at_; }   // of the last record, in the file
    bool rewind() { return in_.seek(0); }
    std::string failure() const { return in_.failure(); }

private:
    // Fills until n bytes are held or the input ends.
    void hold(std::size_t n) {
        while (in_.size() < n && !in_.at_end() && !in_.full())
            if (!in_.fill()) break;
    }
    block_reader in_;
    MSRecord* msr_ = nullptr;
    std::vector<char> rec_;
    std::int64_t at_ = 0;
};

// The bytes of one sample of the encodings that store samples side by side;
// 0 for those that pack them in frames (Steim) or that libmseed refuses.
int sample_size(int encoding) {
    // clang-format off
    static const struct { int encoding, bytes; } sizes[] = {
        {DE_ASCII, 1}, {DE_INT16, 2}, {DE_INT32, 4}, {DE_FLOAT32, 4}, {DE_FLOAT64, 8}, {DE_GEOSCOPE24, 3},
        {DE_GEOSCOPE163, 2}, {DE_GEOSCOPE164, 2}, {DE_CDSN, 2}, {DE_SRO, 2}, {DE_DWWSSN, 2},
    };
    // clang-format on
    for (const auto& r : sizes)
        if (r.encoding == encoding) return r.bytes;
    return 0;
}

int record_stream::next(bool data, std::string& why) {
    hold(256);
    if (in_.failed()) return why = in_.failure(), -1;
    if (in_.size() == 0) return 0;
    at_ = in_.offset();
    const std::string where = "the record at byte " + std::to_string(at_);
    const auto detect = [&] { return ms_detect(in_.data(), static_cast<int>(std::min<std::size_t>(in_.size(), INT_MAX))); };
    int length = detect();
    if (length == 0) {   // a record without blockette 1000: its end is the next record's start
        hold(in_.capacity());
        length = detect();
    }
    if (length < 0) return why = where + " is not a miniSEED record", -1;
    if (length == 0) return why = where + " has no length that libmseed can find", -1;
    hold(static_cast<std::size_t>(length));
    if (in_.failed()) return why = in_.failure(), -1;
    if (in_.size() < static_cast<std::size_t>(length))
        return why =
                   where + " is cut short (" + std::to_string(in_.size()) + " of its " + std::to_string(length) + " bytes)",
               -1;
    rec_.assign(in_.data(), in_.data() + length);
    in_.take(static_cast<std::size_t>(length));
    int e = msr_parse(rec_.data(), length, &msr_, length, 0, 0);
    if (e != MS_NOERROR) return why = where + ": " + ms_errorstr(e), -1;
    // The samples a record declares must lie within it before the decoder
    // reads them (Steim's frames bound themselves).
    const int size = sample_size(msr_->encoding);
    const std::int64_t room = msr_->fsdh ? std::int64_t(length) - msr_->fsdh->data_offset : 0;
    if (size > 0 && (room < 0 || msr_->samplecnt > room / size))
        return why = where + " declares " + std::to_string(msr_->samplecnt) + " samples of " + std::to_string(size) +
                     " bytes, which do not fit in its " + std::to_string(std::max<std::int64_t>(room, 0)) + " bytes of data",
               -1;
    if (data) {
        e = msr_parse(rec_.data(), length, &msr_, length, 1, 0);
        if (e != MS_NOERROR) return why = where + ": " + ms_errorstr(e), -1;
    }
    return 1;
}

// Whether libmseed decodes an encoding into int32 samples (the others give
// floats or text).
bool integer_encoding(int encoding) {
    static const int integers[] = {DE_INT16, DE_INT32, DE_STEIM1, DE_STEIM2, DE_CDSN, DE_SRO, DE_DWWSSN};
    return std::find(std::begin(integers), std::end(integers), encoding) != std::end(integers);
}

// Where a record falls: its group and channel, start and samples.
struct record_place {
    std::size_t group, channel;
    hptime_t start;
    std::int64_t samples;
};

struct seed_channel {
    std::string code;
    bool integers = true;   // every record holds int32 samples
};

// A network, station, location and sample rate: one dataset.
struct group {
    std::string net, sta, loc;
    std::int64_t step = 0;
    hptime_t t0 = std::numeric_limits<hptime_t>::max();
    std::int64_t length = 0;
    std::vector<seed_channel> chans;
    std::string codes() const {
        std::string all;
        for (const auto& c : chans) append_item(all, " ", net + "." + sta + "." + loc + "." + c.code);
        return all;
    }
};

// What the headers of an input's records tell.
struct survey {
    std::vector<group> groups;
    std::vector<record_place> records;   // in file order; records without samples are left out
    std::int64_t skipped = 0;            // records without samples (logs, text)
};

// The index of a record's start on its group's grid, to the nearest sample.
std::int64_t index_of(const group& g, hptime_t start) { return (start - g.t0 + g.step / 2) / g.step; }

std::string rate_text(double rate) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g Hz", rate);
    return buf;
}

// Whether a SEED code is ASCII letters, digits, '-' and '_' (it names datasets).
bool plain_code(const char* code) {
    for (const char* c = code; *c; ++c)
        if (!((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '-' || *c == '_'))
            return false;
    return true;
}

conversion_end survey_records(record_stream& in, const std::string& path, survey& s, convert_result& r) {
    std::map<std::string, std::size_t> by_key;
    std::string why;
    for (int got; (got = in.next(false, why)) != 0;) {
        if (got < 0) return r.why = path + ", " + why, conversion_end::malformed;
        const MSRecord& m = in.record();
        if (m.samplecnt <= 0 || m.samprate <= 0) {
            ++s.skipped;
            continue;
        }
        const double us = 1e6 / m.samprate;
        if (!(us >= fastest * 0.999 && us <= slowest * 1.001))
            return r.why = path + ", the record at byte " + std::to_string(in.offset()) + ": a sample rate of " +
                           rate_text(m.samprate) + ", outside 10 Hz to one a day",
                   conversion_end::malformed;
        if (!plain_code(m.network) || !plain_code(m.station) || !plain_code(m.location) || !plain_code(m.channel))
            return r.why = path + ", the record at byte " + std::to_string(in.offset()) +
                           ": its network, station, location or channel code holds characters other than letters, "
                           "digits, '-' and '_'",
                   conversion_end::malformed;
        const std::int64_t step = std::llround(us);
        const std::string key = std::string(m.network) + "." + m.station + "." + m.location + "/" + std::to_string(step);
        const auto [it, fresh] = by_key.emplace(key, s.groups.size());
        if (fresh) {
            group g;
            g.net = m.network;
            g.sta = m.station;
            g.loc = m.location;
            g.step = step;
            s.groups.push_back(std::move(g));
        }
        group& g = s.groups[it->second];
        std::size_t c = 0;
        while (c < g.chans.size() && g.chans[c].code != m.channel) ++c;
        if (c == g.chans.size()) g.chans.push_back({m.channel});
        g.chans[c].integers = g.chans[c].integers && integer_encoding(m.encoding);
        g.t0 = std::min(g.t0, m.starttime);
        s.records.push_back({it->second, c, m.starttime, m.samplecnt});
    }
    if (s.records.empty()) return r.why = path + ": no miniSEED record holds samples", conversion_end::malformed;
    for (const record_place& p : s.records) {
        group& g = s.groups[p.group];
        g.length = std::max(g.length, index_of(g, p.start) + p.samples);
    }
    for (const group& g : s.groups)
        if (g.length > max_index)
            return r.why = path + ": the records of " + g.net + "." + g.sta + "." + g.loc + " span " +
                           std::to_string(g.length) + " samples, more than a dataset holds",
                   conversion_end::window_too_long;
    return conversion_end::converted;
}

// Channel names: the orientation letters when the codes are one
// instrument's (the same band and instrument code), else the codes.
std::vector<std::string> channel_names(const group& g) {
    bool one = true;
    for (const auto& c : g.chans) one = one && c.code.size() == 3 && c.code.compare(0, 2, g.chans[0].code, 0, 2) == 0;
    std::vector<std::string> names;
    for (const auto& c : g.chans) names.push_back(one ? c.code.substr(2) : c.code);
    return names;
}

std::string note_of(const group& g) { return "miniseed.codes: " + g.codes(); }

// The samples of the last record as doubles; false for a sample type that
// holds no numbers.
bool samples_of(const MSRecord& m, std::vector<double>& v) {
    v.resize(static_cast<std::size_t>(m.numsamples));
    for (std::int64_t i = 0; i < m.numsamples; ++i) {
        switch (m.sampletype) {
        case 'i': v[i] = static_cast<const std::int32_t*>(m.datasamples)[i]; break;
        case 'f': v[i] = static_cast<const float*>(m.datasamples)[i]; break;
        case 'd': v[i] = static_cast<const double*>(m.datasamples)[i]; break;
        default: return false;
        }
    }
    return true;
}

// Writes the samples of group k: each record at the indices its start gives;
// where a record meets samples already written, they must agree.
conversion_end write_group(wqf& w, record_stream& in, const survey& s, std::size_t k, const input_file& input,
                           const convert_options& opt, convert_result& r) {
    const group& g = s.groups[k];
    std::vector<std::int64_t> written_end(g.chans.size(), 0), held(g.chans.size(), 0);
    std::vector<double> v, old;
    std::string why;
    if (!in.rewind()) return r.why = in.failure(), conversion_end::input_unreadable;
    std::size_t seq = 0;
    bool lossy = false;
    for (int got; (got = in.next(true, why)) != 0;) {
        if (got < 0) return r.why = input.path + ", " + why, conversion_end::malformed;
        const MSRecord& m = in.record();
        if (m.samplecnt <= 0 || m.samprate <= 0) continue;
        const record_place& p = s.records[seq++];
        if (p.group != k) continue;
        if (!samples_of(m, v))
            return r.why = input.path + ", the record at byte " + std::to_string(in.offset()) + ": samples of type '" +
                           std::string(1, m.sampletype) + "' are no numbers",
                   conversion_end::malformed;
        for (double& x : v) {
            if (m.sampletype == 'd' && static_cast<double>(static_cast<float>(x)) != x) lossy = true;
            for (double miss : opt.missing)
                if (x == miss) x = std::numeric_limits<double>::quiet_NaN();
        }
        const int channel = static_cast<int>(p.channel) + 1;
        const std::int64_t at = index_of(g, p.start), n = static_cast<std::int64_t>(v.size());
        std::int64_t& end = written_end[p.channel];
        // An overlap: what is written there already must be what this record holds.
        const std::int64_t overlap = std::min(end, at + n) - at;
        if (overlap > 0) {
            old.resize(static_cast<std::size_t>(overlap));
            w.read(channel, static_cast<int>(overlap), old.data(), static_cast<int>(at));
            for (std::int64_t i = 0; i < overlap; ++i) {
                if (std::isnan(old[i])) {
                    held[p.channel] += !std::isnan(v[i]);
                    continue;
                }
                if (std::isnan(v[i]) || old[i] == v[i]) continue;
                const DT::date t{w.date.micros + (at + i) * g.step};
                return r.why = input.path + ", the record at byte " + std::to_string(in.offset()) + ": " +
                               g.chans[p.channel].code + " at " + t.iso(6) + " is " + number_text(v[i]) +
                               ", an earlier record has " + number_text(old[i]) + ": overlapping records disagree",
                       conversion_end::malformed;
            }
        }
        const chan& c = *w.chans[p.channel];
        for (std::int64_t i = std::max<std::int64_t>(overlap, 0); i < n; ++i) held[p.channel] += !std::isnan(v[i]);
        held[p.channel] -= c.unstorable(n, v.data());
        if (w.rewrite(channel, static_cast<int>(n), v.data(), static_cast<int>(at)) > 0) {
            r.why = std::strerror(errno ? errno : EIO);
            return conversion_end::write_failed;
        }
        end = std::max(end, at + n);
    }
    for (std::size_t c = 0; c < g.chans.size(); ++c) r.missing.push_back(g.length - held[c]);
    if (lossy)
        r.warnings.push_back(input.path + ": " + g.codes() +
                             ": float64 samples kept as float32 (a dataset's channels hold four bytes)");
    return conversion_end::converted;
}

// The dataset of group k at path.
conversion_end convert_group(input_file& input, record_stream& in, const survey& s, std::size_t k, const std::string& path,
                             const convert_options& opt, convert_result& r) {
    const group& g = s.groups[k];
    r.dataset = path;
    r.start.micros = DT::unix_epoch + g.t0;
    r.sampling.micros = g.step;
    r.samples = g.length;
    return write_dataset(path, opt, r, [&](wqf& w) {
        w.date = r.start;
        w.sampling = r.sampling;
        w.length = static_cast<int>(g.length);
        w.site = opt.site.empty() ? g.sta : opt.site;
        w.latitude = opt.latitude;
        w.longitude = opt.longitude;
        w.height = opt.height;
        w.comment = note_of(g);
        if (!opt.missing.empty()) {
            std::string values;
            for (double m : opt.missing) append_item(values, " ", number_text(m));
            w.comment += "\nminiseed.missing: " + values;
        }
        const std::vector<std::string> names = channel_names(g);
        for (std::size_t c = 0; c < g.chans.size(); ++c) {
            chan* ch = w.add(static_cast<int>(c) + 1, g.chans[c].integers ? code_u4 : code_f4, 0);
            ch->name = names[c];
            ch->unit = opt.unit;
            r.channels.push_back(names[c]);
        }
        return write_group(w, in, s, k, input, opt, r);
    });
}

}   // namespace

void quiet_log() {
    static const bool once = (ms_loginit([](char*) {}, nullptr, [](char*) {}, nullptr), true);
    (void)once;
}

bool detect(const input_file& input) {
    quiet_log();
    return input.head.size() >= 48 && ms_detect(input.head.data(), static_cast<int>(input.head.size())) >= 0;
}

std::string dataset_path(const std::string& out_dir, const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return out_dir + (dot == std::string::npos || dot == 0 ? name : name.substr(0, dot));
}

conversion_end convert(input_file& input, const std::string& base, const convert_options& opt, convert_result& r) {
    r.dataset = base;
    if (!input.opened()) {
        r.why = input.error ? std::strerror(input.error) : "not a regular file";
        return conversion_end::input_unreadable;
    }
    if (!input.rewind()) return r.why = std::strerror(errno), conversion_end::input_unreadable;
    record_stream in(input);
    survey s;
    if (const conversion_end e = survey_records(in, input.path, s, r); e != conversion_end::converted) {
        if (e == conversion_end::malformed && !in.failure().empty())
            return r.why = in.failure(), conversion_end::input_unreadable;
        return e;
    }
    if (s.skipped > 0)
        r.warnings.push_back(input.path + ": " + std::to_string(s.skipped) +
                             " records without samples (logs, text) left out");
    // The first group into base, any other beside it.
    const conversion_end end = convert_group(input, in, s, 0, base, opt, r);
    for (std::size_t k = 1; end == conversion_end::converted && k < s.groups.size(); ++k) {
        const group& g = s.groups[k];
        const std::string other = base + "_" + g.net + "." + g.sta + "." + g.loc + "_" + DT::time{g.step}.get();
        convert_result rk;
        const conversion_end e = convert_group(input, in, s, k, other, opt, rk);
        if (e != conversion_end::converted) {
            r.why = other + ": " + rk.why;
            return e;
        }
        r.warnings.push_back(input.path + ": " + g.codes() + " went into the dataset " + other);
    }
    return end;
}

bool is_current(input_file& input, const iwqf& d, const convert_options& opt) {
    if (!input.rewind()) return false;
    record_stream in(input);
    survey s;
    convert_result r;
    if (survey_records(in, input.path, s, r) != conversion_end::converted || s.groups.size() != 1) return false;
    const group& g = s.groups[0];
    const std::vector<std::string> names = channel_names(g);
    if (d.site != (opt.site.empty() ? g.sta : opt.site) || d.sampling.micros != g.step ||
        d.date.micros != DT::unix_epoch + g.t0 || d.length != g.length || d.chans.size() != names.size() ||
        d.comment.rfind(note_of(g), 0) != 0)
        return false;
    for (std::size_t c = 0; c < names.size(); ++c)
        if (d.chans[c]->name != names[c]) return false;
    return true;
}

}   // namespace formats::miniseed
