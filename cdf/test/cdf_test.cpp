// CDF 3: TT2000 on the worked examples and around leap seconds, the
// reference file byte for byte, a file of many values records read back,
// and the damaged files the reader refuses.
#include "cdf/cdf.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "test/support.h"

namespace {

// Takes day-first text such as "30.06.2012 23:59:00". A parse failure is recorded with EXPECT,
// because ASSERT needs a function returning void, so the test goes on with whatever d holds.
DT::date utc(const char* day_first) {
    DT::date d;
    EXPECT_TRUE(d.set(day_first)) << day_first;
    return d;
}

// The inverse of cdf::le64: byte b gets bits 8b to 8b+7 by shifting, so the result does not depend
// on the byte order of the host.
void put_le(unsigned char* out, std::uint64_t v) {
    for (int b = 0; b < 8; ++b) out[b] = static_cast<unsigned char>(v >> (8 * b));
}

// The reference file: FormatDescription, GeomagneticVectorTimes (3 minute
// stamps of 2020-01-01) and GeomagneticFieldX (20000.0, 20000.5, 99999.0)
// with DEPEND_0.
cdf::file reference() {
    cdf::file f;
    cdf::attribute g{"FormatDescription", true, {}};
    cdf::entry e;
    e.text = "INTERMAGNET CDF Format";
    g.entries.push_back(e);
    cdf::attribute dep{"DEPEND_0", false, {}};
    // Entry 1 of a variable attribute describes variable 1, GeomagneticFieldX in the order {t, x}
    // below. The entry e can be reused because push_back stored a copy in g.
    e.num = 1;
    e.text = "GeomagneticVectorTimes";
    dep.entries.push_back(e);
    f.attributes = {g, dep};
    cdf::variable t, x;
    t.name = "GeomagneticVectorTimes";
    t.type = cdf::tt2000;
    t.records = 3;
    x.name = "GeomagneticFieldX";
    x.type = cdf::float8;
    x.records = 3;
    f.variables = {t, x};
    return f;
}

// Has the shape of cdf::values_fn, so it feeds the writer and also gives the expected bytes on
// reading back. The range first to first + n must stay within the 3 records, since x is indexed
// unchecked, and out needs 8 * n bytes.
bool reference_values(std::size_t v, std::int64_t first, std::int64_t n, unsigned char* out) {
    const double x[] = {20000.0, 20000.5, 99999.0};
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t k = first + i;
        std::uint64_t bits;
        // The record number serves as the minute: record 1 is 00:01, 631108869184000000 +
        // 60000000000 = 631108929184000000.
        if (v == 0) bits = static_cast<std::uint64_t>(cdf::tt2000_of(2020, 1, 1, 0, static_cast<int>(k), 0, 0));
        else std::memcpy(&bits, &x[k], 8);
        put_le(out + 8 * i, bits);
    }
    return true;
}

std::string write_file(const std::string& path, const cdf::file& f, const cdf::values_fn& values) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string why;
    EXPECT_TRUE(cdf::write(fd, f, values, why)) << why;
    ::close(fd);
    return why;
}

}   // namespace

TEST(Cdf, Tt2000OfTheWorkedExamples) {
    struct row {
        int y, mo, d, h, mi, s;
        std::int64_t ns, tt;
    };
    // Each tt is the distance from 11:58:55.816 plus the leap seconds between. Noon is 64.184 s
    // later, hence 64184000000. For 2020, 7305 days less 43135.816 s give 631108864.184 s, and the
    // 5 leap seconds since 2000 make it 631108869.184 s. The 1965 value has digits below the
    // millisecond because TAI - UTC came from a formula then.
    const row rows[] = {
        {2000, 1, 1, 0, 0, 0, 0, -43135816000000},
        {2000, 1, 1, 11, 58, 55, 816000000, 0},
        {2000, 1, 1, 12, 0, 0, 0, 64184000000},
        {2020, 1, 1, 0, 0, 0, 0, 631108869184000000},
        {2016, 12, 31, 23, 59, 59, 0, 536500867184000000},
        {2016, 12, 31, 23, 59, 60, 0, 536500868184000000},   // the leap second itself
        {2017, 1, 1, 0, 0, 0, 0, 536500869184000000},
        {2019, 1, 1, 0, 0, 0, 0, 599572869184000000},
        {1983, 1, 1, 0, 0, 0, 0, -536500746816000000},
        {1983, 1, 1, 0, 1, 0, 0, -536500686816000000},
        {1972, 1, 1, 0, 0, 0, 0, -883655957816000000},
        {2014, 10, 8, 12, 19, 6, 88000000, 466042813272000000},
        {1965, 6, 15, 18, 0, 0, 0, -1090173563961382000},
    };
    for (const row& r : rows) EXPECT_EQ(cdf::tt2000_of(r.y, r.mo, r.d, r.h, r.mi, r.s, r.ns), r.tt) << r.y << "-" << r.mo;
    // Around the leap seconds of 2012, 2015 and 2016: stamps a minute apart
    // differ by 61 s across one, and go back to the same UTC.
    for (const char* before : {"30.06.2012 23:59:00", "30.06.2015 23:59:00", "31.12.2016 23:59:00"}) {
        const DT::date a = utc(before);
        DT::date b = a;
        // The micros of a date count no leap second, so 60000000 more is 00:00:00 of the next day,
        // although 61 s pass in TT2000.
        b.micros += 60000000;
        EXPECT_EQ(cdf::tt2000_of(b) - cdf::tt2000_of(a), 61000000000) << before;
        for (const DT::date& t : {a, b}) {
            DT::date back;
            bool leap;
            ASSERT_TRUE(cdf::utc_of(cdf::tt2000_of(t), back, leap));
            EXPECT_EQ(back.micros, t.micros);
            EXPECT_FALSE(leap);
        }
        DT::date back;
        bool leap;
        // One second before midnight in TT2000 is second 60, which a DT::date cannot hold. It
        // comes back as 23:59:59, and only the leap flag tells it from the real second 59.
        ASSERT_TRUE(cdf::utc_of(cdf::tt2000_of(b) - 1000000000, back, leap));   // 23:59:60
        EXPECT_TRUE(leap) << before;
        EXPECT_EQ(back.iso(0).substr(11, 8), "23:59:59");
    }
    DT::date back;
    bool leap;
    EXPECT_FALSE(cdf::utc_of(cdf::tt2000_fill, back, leap));
}

TEST(Cdf, TheReferenceFileByteForByteAndReadBack) {
    tmpdir dir;
    const std::string path = dir / "ref.cdf";
    write_file(path, reference(), reference_values);
    // Checked apart from the digest, so that a change of length shows as such; the digest then
    // covers each byte. Any intended change to the writer's output or to reference() needs both
    // values renewed.
    EXPECT_EQ(file_text(path).size(), 2072u);
    const command_result sum = run_command("sha256sum " + shell_quote(path));
    EXPECT_EQ(sum.out.substr(0, 64), "0bbb549749428f0348d54f22ed2277fa19672df9cc64116b09d98eb84305135d");
    cdf::reader r;
    std::string why;
    ASSERT_TRUE(r.open(path, why)) << why;
    const cdf::file& f = r.contents();
    ASSERT_EQ(f.variables.size(), 2u);
    EXPECT_EQ(f.variables[1].name, "GeomagneticFieldX");
    EXPECT_EQ(f.variables[1].records, 3);
    ASSERT_NE(f.find("DEPEND_0"), nullptr);
    EXPECT_EQ(f.find("DEPEND_0")->entries.at(0).text, "GeomagneticVectorTimes");
    EXPECT_EQ(f.find("FormatDescription")->entries.at(0).text, "INTERMAGNET CDF Format");
    unsigned char got[24], want[24];
    ASSERT_TRUE(r.values(1, 0, 3, got, why)) << why;
    reference_values(1, 0, 3, want);
    EXPECT_EQ(std::memcmp(got, want, 24), 0);
}

// A variable of more records than one values record holds, and more values
// records than one index record: chained index records, read back whole.
TEST(Cdf, ManyValuesRecordsInChainedIndexRecords) {
    tmpdir dir;
    cdf::file f;
    cdf::variable x;
    x.name = "GeomagneticFieldZ";
    // 65536 * 12 + 5 = 786437 records: 12 full values records and one of 5. At 10 entries per
    // index record, the first index holds 10 of them and the second 3.
    x.records = cdf::records_per_vvr * 12 + 5;   // 13 values records, two index records
    f.variables = {x};
    const auto values = [](std::size_t, std::int64_t first, std::int64_t n, unsigned char* out) {
        for (std::int64_t i = 0; i < n; ++i) {
            // Each record gets its own value, exact in a double, so a block read from the wrong
            // place cannot compare equal.
            const double v = static_cast<double>(first + i) * 0.5;
            std::uint64_t bits;
            std::memcpy(&bits, &v, 8);
            put_le(out + 8 * i, bits);
        }
        return true;
    };
    write_file(dir / "big.cdf", f, values);
    cdf::reader r;
    std::string why;
    ASSERT_TRUE(r.open(dir / "big.cdf", why)) << why;
    ASSERT_EQ(r.contents().variables[0].pieces.size(), 13u);
    std::vector<unsigned char> got(8 * 100), want(8 * 100);
    // The ranges are the start, records 65486 to 65585 with 50 on each side of the first boundary,
    // and the last 100, of which 95 lie in the twelfth values record and 5 in the thirteenth.
    for (std::int64_t at : {std::int64_t{0}, cdf::records_per_vvr - 50, x.records - 100}) {
        ASSERT_TRUE(r.values(0, at, 100, got.data(), why)) << why;
        values(0, at, 100, want.data());
        EXPECT_EQ(got, want) << at;
    }
}

// Damaged files are refused naming the record, never read past their end or looped on.
TEST(Cdf, DamagedFilesAreRefused) {
    tmpdir dir;
    const std::string good = dir / "good.cdf";
    write_file(good, reference(), reference_values);
    const std::string bytes = file_text(good);
    const auto be = [](std::string& s, std::size_t at, std::int64_t v, int n) {
        // Big-endian, as record headers are: filled from the last byte backwards. Writing 404
        // (0x194) in 8 bytes at 416 leaves 0x01 at 422 and 0x94 at 423.
        for (int k = n - 1; k >= 0; --k, v >>= 8) s[at + static_cast<std::size_t>(k)] = static_cast<char>(v & 0xFF);
    };
    struct row {
        const char* what;
        std::function<void(std::string&)> damage;
        std::string says;
    };
    // The offsets hold only for the layout of the reference file, so a change to reference() or to
    // the writer moves them. The loop row makes the ADR at 404 name itself as the next one. The
    // type row points the head of the variable chain at 1560, where the index record lies. A
    // stored 1000000 is reported as 1000001 records because the field holds the last record
    // number, counted from 0.
    const std::vector<row> rows = {
        {"cut short", [](std::string& s) { s.resize(1500); }, "runs past the end of the file"},
        {"no CDF", [](std::string& s) { s[0] = 'x'; }, "not a CDF 3 file (its magic number)"},
        {"compressed", [&](std::string& s) { be(s, 4, 0xCCCC0001, 4); }, "a compressed CDF file"},
        {"an ADR chain that loops", [&](std::string& s) { be(s, 404 + 12, 404, 8); }, "is reached twice (a loop)"},
        {"a record size past the end", [&](std::string& s) { be(s, 1604, 100000, 8); }, "has a size of 100000 bytes"},
        {"a VXR pointing outside", [&](std::string& s) { be(s, 1596, 900000, 8); }, "points outside the file"},
        {"a VXR of 11 entries", [&](std::string& s) { be(s, 1560 + 20, 11, 4); }, "has 11 entries"},
        {"counts that disagree", [&](std::string& s) { be(s, 320 + 60, 3, 4); }, "lies outside the file"},
        {"a wrong record type", [&](std::string& s) { be(s, 320 + 20, 1560, 8); }, "is of type 6, not the zVDR"},
        {"more records than the index holds", [&](std::string& s) { be(s, 1640 + 24, 1000000, 4); },
         "counts 1000001 records and its index holds 3"},
        {"records out of order", [&](std::string& s) { be(s, 1560 + 28, 2, 4), be(s, 1560 + 32, 1, 4); },
         "gives records 2 to 1"},
    };
    for (const row& r : rows) {
        // A fresh copy per row, so that each refusal comes from one damage alone.
        std::string damaged = bytes;
        r.damage(damaged);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the reader opens it.
        std::ofstream(dir / "bad.cdf", std::ios::binary | std::ios::trunc) << damaged;
        cdf::reader rd;
        std::string why;
        EXPECT_FALSE(rd.open(dir / "bad.cdf", why)) << r.what;
        EXPECT_NE(why.find(r.says), std::string::npos) << r.what << ": " << why;
        // With position 0, rfind matches only at the front: the message has to begin with the
        // path.
        EXPECT_EQ(why.rfind(dir / "bad.cdf", 0), 0u) << why;
    }
}
