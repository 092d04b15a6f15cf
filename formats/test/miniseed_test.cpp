// miniSEED out and in, the built wqftool: its records read back by libmseed,
// imported back to the same values, and records of other encodings, gaps,
// overlaps and damaged counts read or refused.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <random>

#ifdef CORVANE_HAVE_MSEED
#include <libmseed.h>
#endif

#include <gtest/gtest.h>

#include "test/support.h"

#ifdef CORVANE_HAVE_MSEED

namespace {

namespace fs = std::filesystem;
const double nan_ = std::numeric_limits<double>::quiet_NaN();

}   // namespace

// miniSEED read back with libmseed: one trace per stretch of samples between
// gaps, the exact start times and rate, every value as the dataset's float.
TEST(Miniseed, ReadBackWithLibmseed) {
    tmpdir dir;
    const int n = 300000;   // runs longer than what is packed at a time
    std::vector<std::vector<double>> v(2, std::vector<double>(n));
    for (int i = 0; i < n; ++i) {
        v[0][i] = 20000 + 0.01 * (i % 977) - (i % 13) * 0.5;
        v[1][i] = i % 7 == 0 ? -1.5 : 3.25 * (i % 100);
    }
    v[0][0] = nan_;
    for (int i = 10000; i < 10010; ++i) v[0][i] = nan_;
    v[0][n - 1] = nan_;
    v[1][200000] = nan_;
    const std::string base = make_dataset(dir / "M", "1.1.2020 0:0:0.5", 1000000, "BOU", {"H", "Z"}, v);
    const command_result r = wqftool("export " + q(base) + " --format miniseed -o " + q(dir / "m.mseed") + " --network US");
    ASSERT_EQ(r.status, 0) << r.err;
    MSTraceGroup* group = nullptr;
    ASSERT_EQ(ms_readtraces(&group, (dir / "m.mseed").c_str(), 0, -1.0, -1.0, 0, 1, 1, 0), MS_NOERROR);
    const hptime_t start = 1577836800000000LL + 500000;   // 2020-01-01T00:00:00.5Z
    struct piece {
        const char* channel;
        int from, to;
    };   // samples [from, to)
    const piece expected[] = {{"LFH", 1, 10000}, {"LFH", 10010, n - 1}, {"LFZ", 0, 200000}, {"LFZ", 200001, n}};
    std::vector<MSTrace*> traces;
    for (MSTrace* t = group->traces; t; t = t->next) traces.push_back(t);
    ASSERT_EQ(traces.size(), 4u);
    std::sort(traces.begin(), traces.end(), [](MSTrace* a, MSTrace* b) {
        return std::string(a->channel) != b->channel ? std::string(a->channel) < b->channel : a->starttime < b->starttime;
    });
    for (std::size_t k = 0; k < 4; ++k) {
        MSTrace* t = traces[k];
        const piece& p = expected[k];
        EXPECT_STREQ(t->network, "US");
        EXPECT_STREQ(t->station, "BOU");
        EXPECT_STREQ(t->channel, p.channel);
        EXPECT_EQ(t->samprate, 1.0);
        EXPECT_EQ(t->starttime, start + static_cast<hptime_t>(p.from) * 1000000) << k;
        ASSERT_EQ(t->numsamples, p.to - p.from) << k;
        ASSERT_EQ(t->sampletype, 'f');
        const float* s = static_cast<const float*>(t->datasamples);
        const int c = p.channel[2] == 'H' ? 0 : 1;
        for (int i = 0; i < p.to - p.from; ++i) ASSERT_EQ(s[i], static_cast<float>(v[c][p.from + i])) << k << " " << i;
    }
    mst_freegroup(&group);
    // Record by record: each channel's sequence numbers run on from 1, every
    // record but a trace's last is full, and each starts where the one before
    // it ended or where a trace begins.
    std::string bytes = file_text(dir / "m.mseed");
    ASSERT_EQ(bytes.size() % 4096, 0u);
    std::map<std::string, int> sequence;
    std::map<std::string, hptime_t> next;
    for (std::size_t at = 0; at < bytes.size(); at += 4096) {
        MSRecord* msr = nullptr;
        ASSERT_EQ(msr_parse(bytes.data() + at, 4096, &msr, 4096, 0, 0), MS_NOERROR) << at;
        const std::string channel = msr->channel;
        EXPECT_EQ(msr->sequence_number, ++sequence[channel]) << at;
        const int from = static_cast<int>((msr->starttime - start) / 1000000), to = from + static_cast<int>(msr->samplecnt);
        const bool begins = std::any_of(std::begin(expected), std::end(expected),
                                        [&](const piece& p) { return p.channel == channel && p.from == from; });
        const bool ends = std::any_of(std::begin(expected), std::end(expected),
                                      [&](const piece& p) { return p.channel == channel && p.to == to; });
        EXPECT_TRUE(begins || msr->starttime == next[channel]) << at;
        EXPECT_TRUE(ends || msr->samplecnt == 1008) << at;
        next[channel] = msr->starttime + msr->samplecnt * 1000000;
        msr_free(&msr);
    }
    EXPECT_EQ(sequence["LFH"], 298);   // ceil(9999 / 1008) + ceil(289989 / 1008)
    // Start times to the microsecond, the first and those after a gap.
    const std::string micro = make_dataset(dir / "U", "1.1.2020 0:0:0.000050", 1000000, "BOU", {"H"}, {{1, 2, nan_, 4, 5}});
    ASSERT_EQ(wqftool("export " + q(micro) + " -f miniseed -o " + q(dir / "u.mseed")).status, 0);
    ASSERT_EQ(ms_readtraces(&group, (dir / "u.mseed").c_str(), 0, -1.0, -1.0, 0, 1, 1, 0), MS_NOERROR);
    ASSERT_EQ(group->numtraces, 2);
    EXPECT_EQ(group->traces->starttime, 1577836800000050LL);
    EXPECT_EQ(group->traces->next->starttime, 1577836803000050LL);
    mst_freegroup(&group);
    // One-minute samples: the rate 1/60 Hz and the band code U.
    const std::string minute = make_dataset(dir / "Min", "1.1.2020 0:0:0", 60000000, "BOU", {"Hx"}, {{1, 2, 3}});
    ASSERT_EQ(wqftool("export " + q(minute) + " -f miniseed -o " + q(dir / "min.mseed")).status, 0);
    ASSERT_EQ(ms_readtraces(&group, (dir / "min.mseed").c_str(), 0, -1.0, -1.0, 0, 1, 1, 0), MS_NOERROR);
    ASSERT_EQ(group->numtraces, 1);
    EXPECT_STREQ(group->traces->channel, "UFX");
    EXPECT_NEAR(group->traces->samprate, 1.0 / 60, 1e-12);
    EXPECT_EQ(group->traces->numsamples, 3);
    mst_freegroup(&group);
    // Without a site, the station code from the dataset's name; with neither, an error.
    const std::string named = make_dataset(dir / "LLOvsec20200106_20200107", "6.1.2020 0:0:0", 1000000, "", {"U"}, {{1, 2}});
    const command_result k = wqftool("export " + q(named) + " -f miniseed -o " + q(dir / "llo.mseed"));
    ASSERT_EQ(k.status, 0) << k.err;
    EXPECT_EQ(k.err, "wqftool: " + named + " has no site: station code LLO taken from its name (--station-code sets it)\n");
    ASSERT_EQ(ms_readtraces(&group, (dir / "llo.mseed").c_str(), 0, -1.0, -1.0, 0, 1, 1, 0), MS_NOERROR);
    EXPECT_STREQ(group->traces->station, "LLO");
    mst_freegroup(&group);
    const std::string unnamed = make_dataset(dir / "site-less", "6.1.2020 0:0:0", 1000000, "", {"U"}, {{1, 2}});
    const command_result e = wqftool("export " + q(unnamed) + " -f miniseed -o " + q(dir / "none.mseed"));
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.err, "wqftool: " + unnamed +
                         ": no station code (the dataset's site is empty and its name starts with no 3 to 5 capitals): "
                         "give --station-code\n");
    EXPECT_FALSE(fs::exists(dir / "none.mseed"));
    // A site too long for a station code is the dataset's fault; the option's, a usage error.
    const std::string long_site = make_dataset(dir / "L", "6.1.2020 0:0:0", 1000000, "LONGSITE", {"U"}, {{1, 2}});
    const command_result l = wqftool("export " + q(long_site) + " -f miniseed -o " + q(dir / "l.mseed"));
    EXPECT_EQ(l.status, 1);
    EXPECT_EQ(l.err, "wqftool: " + long_site +
                         ": the station code 'LONGSITE' has more than 5 characters (the dataset's site): give "
                         "--station-code\n");
    EXPECT_EQ(wqftool("export " + q(long_site) + " -f miniseed --station-code TOOLONG -o " + q(dir / "l.mseed")).status, 2);
    EXPECT_EQ(wqftool("export " + q(long_site) + " -f miniseed --station-code LONG -o " + q(dir / "l.mseed")).status, 0);
}

// What export writes imports back: every value as the float32 it was
// written as, missing where it was missing, at the same times.
TEST(Miniseed, ImportsBackToTheSameValues) {
    tmpdir dir;
    const int n = 100000;
    std::vector<std::vector<double>> v(2, std::vector<double>(n));
    for (int i = 0; i < n; ++i) {
        v[0][i] = 20000 + 0.01 * (i % 977) - (i % 13) * 0.5;
        v[1][i] = i % 7 == 0 ? -1.5 : 3.25 * (i % 100);
    }
    for (int i = 10000; i < 10010; ++i) v[0][i] = nan_;
    v[1][0] = v[1][n - 1] = nan_;
    const std::string base = make_dataset(dir / "M", "1.1.2020 0:0:0.5", 1000000, "BOU", {"H", "Z"}, v);
    ASSERT_EQ(wqftool("export " + q(base) + " -f miniseed -o " + q(dir / "m.mseed")).status, 0);
    const command_result r = wqftool("convert " + q(dir / "m.mseed") + " -o " + q(dir / "back"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out)[0], dir / "m.mseed -> " + dir / "back/m" +
                                      ": 2020-01-01T00:00:00.500000Z to 2020-01-02T03:46:39.500000Z, 1s sampling, "
                                      "100000 samples of H Z, missing: H 10, Z 2");
    for (int c = 0; c < 2; ++c) {
        std::vector<double> expected(v[c]);
        for (double& x : expected) x = static_cast<float>(x);
        if (c == 1) expected.erase(expected.begin());   // the dataset starts where Z's first value is
        std::vector<double> got = channel_values(dir / "back/m", c + 1);
        if (c == 1) got.erase(got.begin());
        EXPECT_TRUE(same_values(got, expected)) << c;
    }
    iwqf d;
    ASSERT_TRUE(d.open(dir / "back/m"));
    EXPECT_EQ(d.site, "BOU");
    EXPECT_EQ(d.comment, "miniseed.codes: XX.BOU..LFH XX.BOU..LFZ");
    EXPECT_EQ(code_name(d.chans[0]->code), "f4");
}

// The SEED tools' own files: integer samples in Steim-2 and in int32, a gap
// between records, a second station, records that overlap; written by
// libmseed, read back as libmseed decodes them.
// A record whose sample count says more than it holds is refused, naming
// its offset, before any decoder reads past it; mutants of the headers
// of the counts never crash the reader (1 is their status when refused).
TEST(Miniseed, RecordsThatDeclareTooManySamplesAreRefused) {
    tmpdir dir;
    std::vector<std::vector<double>> v(1, std::vector<double>(20000));
    for (int i = 0; i < 20000; ++i) v[0][i] = 0.25 * (i % 400);
    const std::string base = make_dataset(dir / "M", "1.1.2020 0:0:0", 1000000, "BOU", {"H"}, v);
    ASSERT_EQ(wqftool("export " + q(base) + " -f miniseed -o " + q(dir / "m.mseed")).status, 0);
    const std::string good = file_text(dir / "m.mseed");
    const std::size_t reclen = 4096;
    ASSERT_GT(good.size(), 3 * reclen);
    for (const std::size_t record : {std::size_t(0), std::size_t(2)}) {
        std::string bad = good;
        bad[record * reclen + 30] = static_cast<char>(0xFF);
        std::ofstream(dir / "bad.mseed", std::ios::binary | std::ios::trunc) << bad;
        const command_result r = wqftool("convert " + q(dir / "bad.mseed") + " -o " + q(dir / "back"));
        EXPECT_EQ(r.status, 1) << record;
        EXPECT_NE(r.err.find("the record at byte " + std::to_string(record * reclen) + " declares "), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("which do not fit in its"), std::string::npos) << r.err;
    }
    // Codes name datasets: a station "B/U" would reach outside the output folder.
    std::string slash = good;
    slash.replace(8, 5, "../U ");
    std::ofstream(dir / "bad.mseed", std::ios::binary | std::ios::trunc) << slash;
    command_result r = wqftool("convert " + q(dir / "bad.mseed") + " -o " + q(dir / "back"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "wqftool: " + dir / "bad.mseed" +
                         ", the record at byte 0: its network, station, location or channel code holds characters "
                         "other than letters, digits, '-' and '_' (no dataset written)\n");
    std::mt19937 rng(7);
    for (int k = 0; k < 100; ++k) {   // the counts, rates, flags and blockette 1000 (a start time moved by
        std::string bad = good;       // decades is a valid record, and a dataset of decades of markers)
        for (int m = 0; m < 3; ++m) bad[(rng() % 4) * reclen + 30 + rng() % 34] = static_cast<char>(rng());
        std::ofstream(dir / "bad.mseed", std::ios::binary | std::ios::trunc) << bad;
        r = wqftool("convert -q " + q(dir / "bad.mseed") + " -o " + q(dir / "back"));
        ASSERT_TRUE(r.status == 0 || r.status == 1) << k << ": status " << r.status;
        for (const std::string& l : lines_of(r.err))   // libmseed prints nothing of its own
            EXPECT_EQ(l.compare(0, 9, "wqftool: "), 0) << k << ": " << l;
        fs::remove_all(dir / "back");
    }
}

TEST(Miniseed, OtherEncodingsGapsAndOverlaps) {
    tmpdir dir;
    struct piece {
        const char *sta, *cha;
        hptime_t start;   // microseconds since 1970
        std::vector<std::int32_t> samples;
    };
    const hptime_t t0 = 1577836800000000LL;   // 2020-01-01T00:00:00Z
    const auto file = [&](const std::string& name, const std::vector<piece>& pieces, int encoding) {
        std::ofstream out(dir / name, std::ios::binary);
        for (const piece& p : pieces) {
            MSTrace* t = mst_init(nullptr);
            std::snprintf(t->network, sizeof t->network, "IU");
            std::snprintf(t->station, sizeof t->station, "%s", p.sta);
            std::snprintf(t->channel, sizeof t->channel, "%s", p.cha);
            t->starttime = p.start;
            t->samprate = 10.0;
            t->sampletype = 'i';
            t->numsamples = t->samplecnt = static_cast<std::int64_t>(p.samples.size());
            t->datasamples = std::malloc(p.samples.size() * sizeof(std::int32_t));
            std::memcpy(t->datasamples, p.samples.data(), p.samples.size() * sizeof(std::int32_t));
            std::int64_t packed = 0;
            const auto handler = [](char* rec, int len, void* self) { static_cast<std::ofstream*>(self)->write(rec, len); };
            EXPECT_GT(mst_pack(t, handler, &out, 512, static_cast<flag>(encoding), 1, &packed, 1, 0, nullptr), 0);
            mst_free(&t);
        }
        return dir / name;
    };
    std::vector<std::int32_t> ramp(3000), more(1000);
    for (int i = 0; i < 3000; ++i) ramp[i] = i * 37 - 50000;
    for (int i = 0; i < 1000; ++i) more[i] = 123456 - i * i;
    for (int encoding : {DE_STEIM2, DE_INT32}) {
        // Two channels; the second piece of BHZ after a gap of 500 samples.
        const std::string f =
            file("e" + std::to_string(encoding) + ".mseed",
                 {{"ANMO", "BHN", t0, ramp}, {"ANMO", "BHZ", t0, ramp}, {"ANMO", "BHZ", t0 + 350000000, more}}, encoding);
        const command_result r = wqftool("convert " + q(f) + " -o " + q(dir / "out"));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string base = dir / ("out/e" + std::to_string(encoding));
        EXPECT_EQ(lines_of(r.out)[0], f + " -> " + base +
                                          ": 2020-01-01T00:00:00.000000Z to 2020-01-01T00:07:29.900000Z, .1s sampling, 4500 "
                                          "samples of N Z, missing: N 1500, Z 500");
        const std::vector<double> z = channel_values(base, 2);
        ASSERT_EQ(z.size(), 4500u);
        for (int i = 0; i < 3000; ++i) ASSERT_EQ(z[i], ramp[i]) << i;
        for (int i = 3000; i < 3500; ++i) ASSERT_TRUE(std::isnan(z[i])) << i;
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(z[3500 + i], more[i]) << i;
        iwqf d;
        ASSERT_TRUE(d.open(base));
        EXPECT_EQ(code_name(d.chans[1]->code), "u4");
    }
    // Two stations: one dataset each.
    const std::string two = file("two.mseed", {{"ANMO", "BHZ", t0, ramp}, {"COLA", "BHZ", t0, more}}, DE_STEIM2);
    const command_result r2 = wqftool("convert " + q(two) + " -o " + q(dir / "two"));
    ASSERT_EQ(r2.status, 0) << r2.err;
    EXPECT_EQ(r2.err, "wqftool: warning: " + two + ": IU.COLA..BHZ went into the dataset " + dir / "two/two_IU.COLA._.1s\n");
    EXPECT_EQ(channel_values(dir / "two/two_IU.COLA._.1s", 1).size(), 1000u);
    // Overlapping records: agreeing ones read as one, others are refused.
    const std::vector<std::int32_t> head(ramp.begin(), ramp.begin() + 2000), tail(ramp.begin() + 1000, ramp.end());
    const std::string agree =
        file("agree.mseed", {{"ANMO", "BHZ", t0, head}, {"ANMO", "BHZ", t0 + 100000000, tail}}, DE_INT32);
    ASSERT_EQ(wqftool("convert " + q(agree) + " -o " + q(dir / "o")).status, 0);
    EXPECT_EQ(channel_values(dir / "o/agree", 1), std::vector<double>(ramp.begin(), ramp.end()));
    std::vector<std::int32_t> other(tail);
    other[500] += 1;
    const std::string clash =
        file("clash.mseed", {{"ANMO", "BHZ", t0, head}, {"ANMO", "BHZ", t0 + 100000000, other}}, DE_INT32);
    const command_result c = wqftool("convert " + q(clash) + " -o " + q(dir / "o"));
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(line_starting(c.err, "wqftool: "), "wqftool: " + clash +
                                                     ", the record at byte 11264: BHZ at 2020-01-01T00:02:30.000000Z is "
                                                     "5501, an earlier record has 5500: overlapping records disagree (no "
                                                     "dataset written)");
    EXPECT_FALSE(exists(dir / "o/clash.wqf"));
    // Compressed, the same.
    ASSERT_EQ(std::system(("gzip -c " + q(agree) + " > " + q(dir / "agree2.mseed.gz")).c_str()), 0);
    ASSERT_EQ(wqftool("convert " + q(dir / "agree2.mseed.gz") + " -o " + q(dir / "o")).status, 0);
    EXPECT_TRUE(dataset_view(dir / "o/agree2") == dataset_view(dir / "o/agree"));
}

#endif
