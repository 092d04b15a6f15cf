// Reference bytes of every encoding at and beyond its limits, written through
// the dataset into a real sample file. The f4 patterns are IEEE 754 binary32
// little-endian, computed outside this code.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "dataset/wqf.h"
#include "test/support.h"

namespace {

using bytes = std::vector<unsigned char>;
const double nan_ = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// One sample value and the bytes expected for it on disk, lowest byte first.
struct Case {
    double value;
    bytes stored;
};

// Writes the values with one block write and returns the sample file's bytes.
bytes written(int code, const std::vector<double>& values, double base = 0, double scale = 1) {
    // Checks here are EXPECT, not ASSERT, since a fatal assertion returns without a value and this
    // function has a result.
    tmpdir dir;
    wqf w;
    EXPECT_TRUE(w.create(dir / "A"));
    chan* c = w.add(1, code, 0);
    // The channel pointer stays valid inside w, and base and scale are set before the write
    // because they take part in encoding each value.
    c->base = base;
    c->scale = scale;
    EXPECT_EQ(w.write(1, static_cast<int>(values.size()), values.data()), 0);
    // The dataset is closed before the sample file is read, so the bytes compared are those of a
    // finished file.
    EXPECT_TRUE(w.close(0));
    return file_bytes(dir / "A.1");
}

// Encodes all cases in one go and compares them record by record. The cases must not be empty and
// all stored entries need the same length, because the first one sets the record width.
void check(int code, const std::vector<Case>& cases, double base = 0, double scale = 1) {
    std::vector<double> values;
    bytes expected;
    for (const auto& c : cases) {
        values.push_back(c.value);
        expected.insert(expected.end(), c.stored.begin(), c.stored.end());
    }
    const bytes got = written(code, values, base, scale);
    // A fatal check on the total size, since the slices below would run past the end of a short
    // result.
    ASSERT_EQ(got.size(), expected.size());
    const std::size_t size = cases[0].stored.size();
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(bytes(got.begin() + i * size, got.begin() + (i + 1) * size), cases[i].stored)
            << chan::cod[code] << " value " << cases[i].value;
}

// The word is the value plus 32767.5, rounded down: 0 gives 32767 (FF 7F), 0.5 gives 32768 (00
// 80), and -32767.5 gives 0. At 32767.5 the sum reaches 65535, which is the marker, so the largest
// storable word is 65534. Below -32767.5 the sum is negative and the marker is stored instead of a
// wrapped number.
TEST(Encoding, U2) {
    check(0, {
                 {0, {0xFF, 0x7F}},
                 {0.5, {0x00, 0x80}},
                 {-0.5, {0xFF, 0x7F}},
                 {-1, {0xFE, 0x7F}},
                 {1, {0x00, 0x80}},
                 {32767.49, {0xFE, 0xFF}},
                 {-32767.5, {0x00, 0x00}},
                 {32767.5, {0xFF, 0xFF}},
                 {-32767.51, {0xFF, 0xFF}},
                 {nan_, {0xFF, 0xFF}},
                 {2e38, {0xFF, 0xFF}},
                 {inf, {0xFF, 0xFF}},
                 {-inf, {0xFF, 0xFF}},
                 {1.5e38f, {0xFF, 0xFF}},
                 {1e30, {0xFF, 0xFF}},
             });
}

// Same rule with 8388607.5 added: 8388606.49 gives 16777213 (FD FF FF), 8388606.5 gives 16777214,
// the last word that is still a value.
TEST(Encoding, U3) {
    check(1, {
                 {0, {0xFF, 0xFF, 0x7F}},
                 {1, {0x00, 0x00, 0x80}},
                 {8388606.49, {0xFD, 0xFF, 0xFF}},
                 {8388606.5, {0xFE, 0xFF, 0xFF}},
                 {8388607.5, {0xFF, 0xFF, 0xFF}},
                 {-8388607.5, {0x00, 0x00, 0x00}},
                 {-8388607.51, {0xFF, 0xFF, 0xFF}},
                 {nan_, {0xFF, 0xFF, 0xFF}},
                 {2e38, {0xFF, 0xFF, 0xFF}},
             });
}

// With 2147483647.5 added, -1 gives 2147483646 (FE FF FF 7F). The limits lie half a unit from
// whole numbers, so they fail if the sum is formed in single precision.
TEST(Encoding, U4) {
    check(2, {
                 {0, {0xFF, 0xFF, 0xFF, 0x7F}},
                 {-1, {0xFE, 0xFF, 0xFF, 0x7F}},
                 {2147483646.5, {0xFE, 0xFF, 0xFF, 0xFF}},
                 {2147483647.5, {0xFF, 0xFF, 0xFF, 0xFF}},
                 {-2147483647.5, {0x00, 0x00, 0x00, 0x00}},
                 {-2147483647.6, {0xFF, 0xFF, 0xFF, 0xFF}},
                 {nan_, {0xFF, 0xFF, 0xFF, 0xFF}},
                 {2e38, {0xFF, 0xFF, 0xFF, 0xFF}},
             });
}

// The double 1e38 lies slightly above 1e38f and would round to it, so the marker shows that the
// limit is tested before narrowing to float. Negative zero keeps its sign bit, and 1e-46 is too
// small even for a subnormal and becomes zero.
TEST(Encoding, F4) {
    check(3, {
                 {1.0, {0x00, 0x00, 0x80, 0x3F}},
                 {0.1, {0xCD, 0xCC, 0xCC, 0x3D}},
                 {-0.0, {0x00, 0x00, 0x00, 0x80}},
                 {9e37, {0xBD, 0x6A, 0x87, 0x7E}},
                 {1e38f, {0x99, 0x76, 0x96, 0x7E}},   // the output limit itself is a value
                 {1e38, {0x99, 0x76, 0x16, 0x7F}},    // just above it: the marker
                 {1.4e38, {0x99, 0x76, 0x16, 0x7F}},
                 {2e38, {0x99, 0x76, 0x16, 0x7F}},
                 {nan_, {0x99, 0x76, 0x16, 0x7F}},
                 {inf, {0x99, 0x76, 0x16, 0x7F}},
                 {-1e38, {0x99, 0x76, 0x96, 0xFE}},
                 {-5e38, {0x00, 0x00, 0x80, 0xFF}},   // no lower limit: negative infinity
                 {-inf, {0x00, 0x00, 0x80, 0xFF}},
                 {-3.4028235e38, {0xFF, 0xFF, 0x7F, 0xFF}},
                 {1e-46, {0x00, 0x00, 0x00, 0x00}},
             });
}

// Base is subtracted before dividing by scale. In u2, 10 / 2 = 5 and 5 + 32767.5 rounds down to
// 32772 (04 80). With scale 0, -1 becomes negative infinity, which f4 can hold, while 0 / 0 is NaN
// and becomes the marker.
TEST(Encoding, ScaleAndBase) {
    check(3, {{1.5, {0x00, 0x00, 0x00, 0x3F}}}, 0.5, 2);         // (1.5 - 0.5) / 2
    check(0, {{10, {0x04, 0x80}}, {-10, {0xFA, 0x7F}}}, 0, 2);   // 5 and -5 scaled
    check(0, {{1, {0xFF, 0xFF}}}, 0, 0);                         // scale 0: infinite
    check(3, {{-1, {0x00, 0x00, 0x80, 0xFF}}, {0, {0x99, 0x76, 0x16, 0x7F}}}, 0, 0);
}

TEST(Encoding, MarkerWords) {
    // The marker words are all ones in the record's width; f4's is 2e38f.
    EXPECT_EQ(record_word(0, nan_, 1, 0), 65535u);
    EXPECT_EQ(record_word(1, nan_, 1, 0), 16777215u);
    EXPECT_EQ(record_word(2, nan_, 1, 0), 4294967295u);
    EXPECT_EQ(record_word(3, nan_, 1, 0), 0x7F167699u);
    // The 0xAA in the fourth byte is a sentinel: it must survive, or packing a u3 record would
    // overwrite the start of its neighbour.
    unsigned char out[4] = {0, 0, 0, 0xAA};
    // The top byte 0x12 does not fit in three bytes and is dropped; the rest is stored lowest byte
    // first.
    pack_record(1, 0x12345678u, out);
    EXPECT_EQ(bytes(out, out + 4), (bytes{0x78, 0x56, 0x34, 0xAA})) << "u3 packs three bytes only";
}

}   // namespace
