// Reading samples back: every encoding at and beyond its limits, the range
// outside a channel's data, short files and read-only datasets.
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "dataset/wqf.h"
#include "test/support.h"

namespace {

const double nan_ = std::numeric_limits<double>::quiet_NaN();

// Writes values to channel 1 of a new dataset with the code, reopens it read
// only and reads them back.
std::vector<double> round_trip(int code, const std::vector<double>& values, double scale = 1, double base = 0) {
    tmpdir dir;
    {
        wqf w;
        EXPECT_TRUE(w.create(dir / "A"));
        chan* c = w.add(1, code, 0);
        c->scale = scale;
        c->base = base;
        EXPECT_EQ(w.write(1, static_cast<int>(values.size()), values.data()), 0);
    }
    wqf r;
    EXPECT_TRUE(r.open(dir / "A"));
    std::vector<double> back(values.size(), -1);
    EXPECT_EQ(r.read(1, static_cast<int>(back.size()), back.data(), 0), 0);
    return back;
}

void expect_same(const std::vector<double>& got, const std::vector<double>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i])) EXPECT_TRUE(std::isnan(got[i])) << what << " #" << i << " " << got[i];
        else EXPECT_EQ(got[i], want[i]) << what << " #" << i;
    }
}

TEST(Read, EveryEncodingAtAndBeyondItsLimits) {
    expect_same(round_trip(0, {0, 0.5, -0.5, -1, 32767.49, -32767.5, 32767.5, -32767.51, nan_, 2e38}),
                {0, 1, 0, -1, 32767, -32767, nan_, nan_, nan_, nan_}, "u2");
    expect_same(round_trip(1, {0, 1, 8388606.49, -8388607.5, 8388607.5, 1e30}), {0, 1, 8388606, -8388607, nan_, nan_}, "u3");
    expect_same(round_trip(2, {0, -1, 2147483646.5, -2147483647.5, 2147483647.5, nan_}),
                {0, -1, 2147483647, -2147483647, nan_, nan_}, "u4");
    expect_same(round_trip(3, {1, 0.1, 9e37, 1e38f, 1e38, 2e38, nan_, -5e38}),
                {1, double(0.1f), double(9e37f), double(1e38f), nan_, nan_, nan_, -INFINITY}, "f4");
    expect_same(round_trip(0, {10, -10, 11}, 2, 0.5), {10.5, -9.5, 10.5}, "u2 scaled");
    expect_same(round_trip(3, {1.5}, 2, 0.5), {1.5}, "f4 scaled");
}

TEST(Read, OutsideTheDataAndShortFiles) {
    tmpdir dir;
    wqf w;
    ASSERT_TRUE(w.create(dir / "A"));
    chan* c = w.add(1, code_f4, 10);
    std::vector<double> v = {1, 2, 3, 4};
    ASSERT_EQ(w.write(1, 4, v.data()), 0);
    std::vector<double> back(8);
    EXPECT_EQ(w.read(1, 8, back.data(), 8), 0) << "a dataset being written reads its own samples";
    expect_same(back, {nan_, nan_, 1, 2, 3, 4, nan_, nan_}, "around the data");
    EXPECT_EQ(w.read(9, 1, back.data(), 0), 2);
    EXPECT_EQ(w.status, 0) << "a read that finds nothing changes nothing";
    w.add(2, 4, 0)->length = 3;
    EXPECT_EQ(w.read(2, 1, back.data(), 0), 11);
    EXPECT_TRUE(std::isnan(back[0]));
    EXPECT_EQ(w.status, 0);
    chan* fresh = w.add(3, code_f4, 0);
    EXPECT_EQ(w.read(3, 2, back.data(), 0), -8) << "nothing to read, nothing opened";
    EXPECT_FALSE(fresh->stream.is_open());
    c->length = 6;   // two records more than the file holds
    EXPECT_EQ(w.read(1, 8, back.data(), 10), 26);
    expect_same(back, {1, 2, 3, 4, nan_, nan_, nan_, nan_}, "short file");
    EXPECT_EQ(w.read(1, 8, back.data(), 10), 26) << "read again, not blocked";
    expect_same(back, {1, 2, 3, 4, nan_, nan_, nan_, nan_}, "short file again");
    EXPECT_EQ(w.status, 0);
    EXPECT_EQ(c->status, 0);
}

// Whatever a read finds (a missing sample file in update mode, a short one,
// no such channel, a block beyond the indices), the writes after it land
// where they would have landed without it.
TEST(Read, ReadingChangesNoLaterWrite) {
    const std::vector<double> v = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const auto make = [&](const std::string& path) {
        wqf w;
        ASSERT_TRUE(w.create(path));
        w.add(1, code_f4, 0);
        ASSERT_EQ(w.write(1, 10, v.data()), 0);
        w.length = 10;
        ASSERT_TRUE(w.close(0));
    };
    const std::vector<double> more = {11, 12, 13};
    const float M = f4_marker;
    for (bool with_reads : {false, true}) {
        for (const char* damage : {"missing", "short"}) {
            tmpdir dir;
            const std::string A = dir / "A";
            make(A);
            if (std::string(damage) == "missing") std::filesystem::remove(A + ".1");
            else std::filesystem::resize_file(A + ".1", 12);
            wqf w;
            ASSERT_TRUE(w.open(A));
            if (with_reads) {
                std::vector<double> r(10);
                EXPECT_EQ(w.read(1, 10, r.data(), 0), 26) << damage;
                EXPECT_EQ(w.read(7, 1, r.data(), 0), 2);
                EXPECT_EQ(w.read(1, 2, r.data(), static_cast<int>(max_index) - 1), 14);
                EXPECT_FALSE(exists(A + ".1") && std::string(damage) == "missing") << "reading creates nothing";
            }
            EXPECT_EQ(w.write(1, 3, more.data()), 0) << damage << " " << with_reads;
            ASSERT_TRUE(w.close(0));
            std::vector<float> want(10, M);
            if (std::string(damage) == "short") want[0] = 1, want[1] = 2, want[2] = 3;
            for (double x : more) want.push_back(static_cast<float>(x));
            EXPECT_EQ(f4_records(A + ".1"), want) << damage << " with reads " << with_reads;
        }
    }
}

// A factor 1/k decodes the stored count n as the double nearest n / k: the
// two-decimal values of IAGA-2002 in u4 at scale 0.01 read back as the
// numbers their text says.
TEST(Read, HundredthsReadBackAsTheDecimals) {
    std::vector<double> v;
    for (long long n = -999999999; n <= 999999999; n += 9973) v.push_back(static_cast<double>(n) / 100);
    for (double x : {0.01, -0.01, 20826.85, 131072.01, 999999.99, 9999999.99, -999999.99}) v.push_back(x);
    const std::vector<double> back = round_trip(code_u4, v, 0.01);
    expect_same(back, v, "u4 at 0.01");
    expect_same(round_trip(code_u3, {1.234, -8388.607}, 0.001), {1.234, -8388.607}, "u3 at 0.001");
}

// Every two-byte word, and three-byte words across their range, read back
// as they were written, divided by a whole k (0.01) or times a factor with
// a base, missing ones NaN, over counts that end a read's block with one
// record and with many.
TEST(Read, EveryTwoAndThreeByteWordReadsBack) {
    for (const int code : {code_u2, code_u3}) {
        const long long top = code == code_u2 ? 32767 : 8388607, stride = code == code_u2 ? 1 : 253;
        std::vector<long long> n;
        for (long long k = -top; k <= top; k += stride) n.push_back(k);
        n.push_back(top);
        for (const std::size_t count : {n.size(), std::size_t{16384 * 2 + 1}}) {
            for (const auto& [scale, base] : {std::pair{0.01, 0.0}, std::pair{2.5, 0.5}}) {
                std::vector<double> values, want;
                for (std::size_t i = 0; i < count; ++i) {
                    const long long k = n[i % n.size()];
                    const bool missing = i % 1001 == 7;
                    values.push_back(missing ? nan_ : scale == 0.01 ? static_cast<double>(k) / 100 : k * scale + base);
                    want.push_back(values.back());
                }
                expect_same(round_trip(code, values, scale, base), want, chan::cod[code].c_str());
            }
        }
    }
}

// The range a channel holds, what it cannot store, and the scale that fits.
TEST(Read, StorableRangeAndFittedScales) {
    chan c;
    c.code = code_u2;
    c.scale = 0.5;
    c.base = 100;
    double lo, hi;
    ASSERT_TRUE(c.storable_range(lo, hi));
    EXPECT_EQ(lo, 100 - 32767 * 0.5);
    EXPECT_EQ(hi, 100 + 32767 * 0.5);
    const double probe[] = {lo, hi, nan_, lo - 0.5, hi + 0.5, 2e38, INFINITY};
    EXPECT_EQ(c.unstorable(7, probe), 4) << "NaN is missing, not unstorable";
    c.code = code_f4;
    c.scale = 1;
    c.base = 0;
    const double f4_values[] = {3e38, -1e300, 9e37, -3e38, 1e300, 1e38};
    EXPECT_EQ(c.unstorable(6, f4_values), 4) << "above the f4 limit, and -1e300 would be -inf";
    c.code = code_txt;
    EXPECT_FALSE(c.storable_range(lo, hi));

    // clang-format off
    struct { int code; double lo, hi, sensitivity; } rows[] = {
        {code_u2, 46800, 46900, 1}, {code_u3, 46874.0, 46873.5 + 1, 1}, {code_u3, -5, 5, 2},
        {code_u4, -1e6, 1e7, 1}, {code_u2, 7, 7, 1}, {code_f4, 46000, 47000, 1}};
    for (const auto& r : rows) {
        const fitted_scale f = fit_scale(r.code, r.lo, r.hi, r.sensitivity);
        ASSERT_TRUE(f.ok) << r.code << " " << r.lo;
        wqf w;
        w.init();
        w.chans.push_back(std::make_unique<chan>("A", 1, r.code, 0, 2));
        chan& k = *w.chans.back();
        k.scale = f.scale;
        k.sensitivity = r.sensitivity;
        k.base = f.base;
        EXPECT_EQ(field_not_read_back(w), "") << "the header keeps scale " << f.scale << " and base " << f.base;
        std::vector<double> x;
        for (int i = 0; i <= 1000; ++i) x.push_back(r.lo + (r.hi - r.lo) * i / 1000);
        EXPECT_EQ(k.unstorable(static_cast<std::int64_t>(x.size()), x.data()), 0) << r.code << " " << r.lo;
        std::vector<unsigned char> rec(x.size() * 4);
        ASSERT_TRUE(k.encode(static_cast<int>(x.size()), x.data(), rec.data()));
        if (r.code != code_f4 && r.lo < r.hi) {
            EXPECT_EQ(f.resolution, f.scale * r.sensitivity);
            // The finest step: half of it would not hold the range.
            k.scale = f.scale / 2;
            EXPECT_GT(k.unstorable(static_cast<std::int64_t>(x.size()), x.data()), 0) << r.code << " " << r.lo;
        }
    }
    // clang-format on
    EXPECT_EQ(fit_scale(code_u2, 46800, 46900).resolution, fit_scale(code_u2, 46800, 46900).scale);
    EXPECT_LT(fit_scale(code_u2, 46800, 46900).resolution, 0.0016);
    EXPECT_FALSE(fit_scale(code_u2, 0, INFINITY).ok);
    EXPECT_FALSE(fit_scale(code_f4, -1e40, 1e40).ok) << "values from 1.5e38 on are the marker";
    EXPECT_FALSE(fit_scale(code_txt, 0, 1).ok);
}

TEST(Read, LongBlocksAcrossChunks) {
    std::vector<double> v(100000);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = i % 7 == 0 ? 2e38 : static_cast<double>(i % 60000) - 30000;
    std::vector<double> want(v);
    for (double& x : want)
        if (x == 2e38) x = nan_;
    expect_same(round_trip(0, v), want, "u2");
    expect_same(round_trip(3, v), want, "f4");
}

}   // namespace

// Writes and encodings count the markers they store: the values given as
// missing, NaN, and what the code cannot hold.
TEST(Read, WritesCountTheMarkersTheyStore) {
    tmpdir dir;
    wqf w;
    ASSERT_TRUE(w.create(dir / "A"));
    chan* c = w.add(1, code_u2, 0);
    const double v[] = {1, nan_, 2e38, 40000, -40000, 7};
    std::int64_t markers = 0;
    EXPECT_EQ(w.write(1, 6, v, markers), 0);
    EXPECT_EQ(markers, 4);
    std::vector<unsigned char> records(6 * 2);
    std::int64_t encoded = 0;
    ASSERT_TRUE(c->encode(6, v, records.data(), &encoded));
    EXPECT_EQ(encoded, 4);
    EXPECT_EQ(count_markers(code_u2, records.data(), 6), 4);
    EXPECT_EQ(count_markers(code_u2, records.data(), 2), 1);
    c->release();
    EXPECT_EQ(c->status, st_not_opened);
    EXPECT_EQ(w.write(1, 1, v, markers), 0) << "a released channel opens again";
    ASSERT_TRUE(w.close(0));
}

// The time of an index and the index of a time, whole steps and between
// them, before the first sample and at the ends of the date range.
TEST(Read, TimesAndIndices) {
    iwqf d;
    d.init();
    d.date.set("1.1.2000 0:0:0");
    d.sampling.micros = 60000000;
    DT::date t;
    ASSERT_TRUE(d.time_at(2, t));
    EXPECT_EQ(t.getstr(0), "01.01.2000 00:02:00");
    EXPECT_FALSE(d.time_at(static_cast<std::int64_t>(1) << 62, t));
    EXPECT_FALSE(d.time_at(-static_cast<std::int64_t>(1) << 50, t));
    // clang-format off
    struct { const char* when; bool up; std::int64_t index; } rows[] = {
        {"1.1.2000 0:2:0", true, 2},   {"1.1.2000 0:2:0", false, 2}, {"1.1.2000 0:2:30", true, 3},
        {"1.1.2000 0:2:30", false, 2}, {"31.12.1999 23:59:30", true, 0}, {"31.12.1999 23:59:30", false, -1},
        {"31.12.1999 23:58:00", true, -2}};
    for (const auto& r : rows) {
        ASSERT_TRUE(t.set(r.when));
        std::int64_t i;
        ASSERT_TRUE(d.index_at(t, r.up, i));
        EXPECT_EQ(i, r.index) << r.when << " " << r.up;
    }
    // clang-format on
    d.sampling.micros = 0;
    std::int64_t i;
    EXPECT_FALSE(d.index_at(t, true, i));
}
