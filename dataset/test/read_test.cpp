// Reading samples back: every encoding at and beyond its limits, the range
// outside a channel's data, short files and read-only datasets.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "dataset/test/support.h"
#include "dataset/wqf.h"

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
    expect_same(round_trip(1, {0, 1, 8388606.49, -8388607.5, 8388607.5, 1e30}),
                {0, 1, 8388606, -8388607, nan_, nan_}, "u3");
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
    w.status = 0;
    w.add(2, 4, 0)->length = 3;
    EXPECT_EQ(w.read(2, 1, back.data(), 0), 11);
    EXPECT_TRUE(std::isnan(back[0]));
    w.status = 0;
    chan* fresh = w.add(3, code_f4, 0);
    EXPECT_EQ(w.read(3, 2, back.data(), 0), -8) << "nothing to read, nothing opened";
    EXPECT_FALSE(fresh->stream.is_open());
    c->length = 6;   // two records more than the file holds
    w.status = 0;
    c->status = 0;
    EXPECT_EQ(w.read(1, 8, back.data(), 10), 26);
    expect_same(back, {1, 2, 3, 4, nan_, nan_, nan_, nan_}, "short file");
    EXPECT_EQ(w.read(1, 1, back.data(), 10), 26) << "an error blocks";
}

TEST(Read, LongBlocksAcrossChunks) {
    std::vector<double> v(100000);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = i % 7 == 0 ? 2e38 : static_cast<double>(i % 60000) - 30000;
    std::vector<double> want(v);
    for (double& x : want) if (x == 2e38) x = nan_;
    expect_same(round_trip(0, v), want, "u2");
    expect_same(round_trip(3, v), want, "f4");
}

}  // namespace
