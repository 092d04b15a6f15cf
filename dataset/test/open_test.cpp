// Opening datasets, templates, and the write-then-read round trip.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "dataset/wqf.h"
#include "test/support.h"

namespace {

TEST(Open, DatasetPathFromName) {
    // clang-format off
    struct { const char* name; const char* file; } rows[] = {
        {"/d/A.wqf", "/d/A"}, {"/d/A.WQF", "/d/A"}, {"/d/A.Wqf", "/d/A"}, {"/d/A", "/d/A"},
        {".wqf", ".wqf"},     {"/d/A.wq", "/d/A.wq"}, {"x.wqf", "x"}, {"", ""},
    };
    // clang-format on
    for (auto r : rows) {
        iwqf d;
        d.wqffile(r.name);
        EXPECT_EQ(d.file, r.file) << r.name;
    }
}

TEST(Open, HeaderFilesThatAreRefused) {
    tmpdir dir;
    // clang-format off
    struct { const char* what; const char* content; int status; } rows[] = {
        {"empty", "", 4}, {"seven bytes", "#wqfTXT", 4}, {"compressed type", "#wqfBZ20\n[]\n", 5},
        {"unknown type", "#wqfTXT1\n[]\n", 6}, {"no magic", "hello, world", 6},
        {"text type, bad body", "#wqfTXT0\n[info]\n", 18},
    };
    // clang-format on
    for (auto r : rows) {
        std::ofstream(dir / "A.wqf", std::ios::binary) << r.content;
        iwqf d;
        EXPECT_FALSE(d.open(dir / "A")) << r.what;
        EXPECT_EQ(d.status, r.status) << r.what;
        EXPECT_TRUE(d.chans.empty());
        EXPECT_EQ(d.mode, 0);
        EXPECT_EQ(open_count(dir / "A.wqf"), 0) << "the header is closed in every case";
    }
    iwqf d;
    EXPECT_FALSE(d.open(dir / "missing"));
    EXPECT_EQ(d.status, 3);
}

// Writes a dataset A with channels 1 and 2 of 3 f4 samples each; closes it.
void write_a(const tmpdir& dir) {
    wqf w;
    ASSERT_TRUE(w.create(dir / "A"));
    w.length = 3;
    w.site = "Krv";
    for (int c = 1; c <= 2; ++c) {
        w.add(c, code_f4, 0)->name = "H" + std::to_string(c);
        const double v[3] = {1.0 * c, 2.0 * c, 3.0 * c};
        ASSERT_EQ(w.write(c, 3, v), 0);
    }
    ASSERT_TRUE(w.close(0));
}

TEST(Open, ReadOnlyAndForUpdate) {
    tmpdir dir;
    write_a(dir);
    const std::string header = file_text(dir / "A.wqf");
    {
        iwqf d;
        ASSERT_TRUE(d.open(dir / "A.WQF"));
        EXPECT_EQ(d.status, 0);
        EXPECT_EQ(d.mode, 0);
        EXPECT_EQ(d.site, "Krv");
        ASSERT_EQ(d.chans.size(), 2u);
        EXPECT_EQ(d.chans[1]->file, dir / "A.2");
        EXPECT_EQ(d.chans[1]->mode, 0);
        const double x = 9;
        EXPECT_EQ(d.chans[0]->rewrite(1, &x, 0), 14) << "read only";
        EXPECT_EQ(d.chans[0]->errase(0), 25);
    }
    EXPECT_EQ(file_bytes(dir / "A.1").size(), 12u);

    std::filesystem::remove(dir / "A.2");
    {
        wqf w;
        ASSERT_TRUE(w.open(dir / "A"));
        EXPECT_EQ(w.mode, 1);
        const double x = 9;
        EXPECT_EQ(w.rewrite(1, 1, &x, 1), 0);
        EXPECT_EQ(w.rewrite(2, 1, &x, 4), 0) << "a missing sample file is created";
        EXPECT_EQ(w.chans[1]->mode, 2);
        EXPECT_EQ(w.chans[1]->length, 5);
    }
    EXPECT_EQ(f4_records(dir / "A.1"), (std::vector<float>{1, 9, 3})) << "written in place at its index";
    EXPECT_EQ(f4_records(dir / "A.2"), (std::vector<float>{2e38f, 2e38f, 2e38f, 2e38f, 9}));
    EXPECT_NE(file_text(dir / "A.wqf"), header) << "closing rewrote the header";
    EXPECT_NE(file_text(dir / "A.wqf").find(" length{5}\n"), std::string::npos);
}

// Update mode keeps the indices the header records, whatever the sample
// files hold: what they lack reads as missing, never as zeros, and new
// samples go after the recorded data.
TEST(Open, UpdateKeepsTheRecordedIndices) {
    constexpr float M = f4_marker;
    tmpdir dir;
    write_a(dir);
    std::filesystem::remove(dir / "A.2");
    std::filesystem::resize_file(dir / "A.1", 5);   // one record and a piece of the next
    {
        wqf w;
        ASSERT_TRUE(w.open(dir / "A"));
        double back[3] = {7, 7, 7};
        EXPECT_EQ(w.chans[1]->read(3, back, 0), 26) << "a missing file reads as missing";
        EXPECT_TRUE(std::isnan(back[0]) && std::isnan(back[2]));
        EXPECT_FALSE(exists(dir / "A.2")) << "reading creates nothing";
        EXPECT_EQ(w.chans[1]->status, -8);
        const double v[2] = {8, 9};
        EXPECT_EQ(w.write(2, 2, v), 0);
        EXPECT_EQ(w.chans[1]->offset, 0);
        EXPECT_EQ(w.chans[1]->length, 5);
        EXPECT_EQ(w.write(1, 1, v), 0);
        EXPECT_EQ(w.chans[0]->length, 4);
    }
    EXPECT_EQ(f4_records(dir / "A.2"), (std::vector<float>{M, M, M, 8, 9}));
    EXPECT_EQ(f4_records(dir / "A.1"), (std::vector<float>{1, M, M, 8}));

    // Rewriting inside the recorded data of a short file leaves no hole either.
    std::filesystem::resize_file(dir / "A.1", 4);
    {
        wqf w;
        ASSERT_TRUE(w.open(dir / "A"));
        const double x = 6;
        EXPECT_EQ(w.rewrite(1, 1, &x, 2), 0);
        EXPECT_EQ(w.chans[0]->length, 4);
    }
    EXPECT_EQ(f4_records(dir / "A.1"), (std::vector<float>{1, M, 6}));
}

// Every interval the writer writes reads back through a whole header,
// negative ones in the writer's "-  4.5s" form included.
TEST(Open, IntervalsReadBackThroughAHeader) {
    const std::int64_t s = 1000000, m = 60 * s, h = 60 * m, d = 24 * h;
    const std::int64_t delays[] = {
        0, 1, s, m, h, d, 4 * s + s / 2, d + 2 * h + 3 * m + 4 * s + 5, m + s / 4, INT64_MAX, INT64_MIN, 3 * d + s};
    tmpdir dir;
    {
        wqf w;
        ASSERT_TRUE(w.create(dir / "A"));
        w.sampling.micros = -s / 2;
        int number = 1;
        for (const std::int64_t x : delays) {
            w.add(number++, code_f4, 0)->delay.micros = x;
            if (x != 0 && x != INT64_MIN) w.add(number++, code_f4, 0)->delay.micros = -x;
        }
    }
    EXPECT_NE(file_text(dir / "A.wqf").find(" delay{-  4.5s}\n"), std::string::npos);
    iwqf r;
    ASSERT_TRUE(r.open(dir / "A")) << r.status;
    EXPECT_EQ(r.sampling.micros, -s / 2);
    std::size_t k = 0;
    for (const std::int64_t x : delays) {
        ASSERT_LT(k, r.chans.size());
        EXPECT_EQ(r.chans[k++]->delay.micros, x);
        if (x != 0 && x != INT64_MIN) { EXPECT_EQ(r.chans[k++]->delay.micros, -x); }
    }
    EXPECT_EQ(k, r.chans.size());
}

TEST(Open, OpeningAnotherDatasetClosesTheCurrentOne) {
    tmpdir dir;
    write_a(dir);
    wqf w;
    ASSERT_TRUE(w.create(dir / "B"));
    w.add(1, 0, 0);
    ASSERT_TRUE(w.open(dir / "A"));
    EXPECT_NE(file_text(dir / "B.wqf").find(" code{u2}\n"), std::string::npos);
    EXPECT_EQ(w.chans.size(), 2u);
    iwqf d;
    ASSERT_TRUE(d.open(dir / "A"));
    ASSERT_TRUE(d.open(dir / "A")) << "reopening drops the old channels";
    EXPECT_EQ(d.chans.size(), 2u);
}

TEST(Open, Templates) {
    tmpdir dir;
    write_a(dir);
    iwqf t;
    ASSERT_TRUE(t.open(dir / "A"));
    t.chans[0]->offset = 100;
    t.chans[0]->code = 0;
    {
        wqf w;
        ASSERT_TRUE(w.create(dir / "B", t, false));
        EXPECT_EQ(w.status, 0);
        EXPECT_EQ(w.mode, 2);
        EXPECT_EQ(w.file, dir / "B");
        EXPECT_EQ(w.site, "Krv");
        EXPECT_EQ(w.length, 3);
        EXPECT_TRUE(w.chans.empty());
        EXPECT_FALSE(exists(dir / "B.wqf")) << "nothing is written before closing";
        ASSERT_TRUE(w.create(dir / "C", t, true));
        ASSERT_EQ(w.chans.size(), 2u);
        const chan& c = *w.chans[0];
        EXPECT_EQ(c.offset, 0);
        EXPECT_EQ(c.length, 0);
        EXPECT_EQ(c.code, 0);
        EXPECT_EQ(c.file, dir / "C.1");
        EXPECT_EQ(c.name, "H1");
        EXPECT_EQ(c.status, -8);
        EXPECT_EQ(c.mode, 2);
    }
    EXPECT_TRUE(exists(dir / "B.wqf")) << "B was closed when C was created";
    EXPECT_TRUE(exists(dir / "C.wqf"));

    for (auto [status, ok] : {std::pair{18, false}, {1, false}, {-23, true}}) {
        wqf u;
        t.status = status;
        EXPECT_EQ(u.create(dir / "D", t, true), ok) << "template status " << status;
        EXPECT_EQ(u.status, ok ? 0 : 16);
        if (!ok) { EXPECT_FALSE(u.create(dir / "D", t, true)) << "a dataset in error is refused too"; }
    }

    wqf w;
    ASSERT_TRUE(w.create(dir / "E", dir / "A.wqf", true));
    EXPECT_EQ(w.chans.size(), 2u);
    EXPECT_EQ(w.chans[1]->file, dir / "E.2");
    EXPECT_FALSE(w.create(dir / "F", dir / "missing", true));
    EXPECT_EQ(w.status, 0) << "the open dataset is left as it was";
    EXPECT_EQ(w.file, dir / "E");
    EXPECT_EQ(w.chans.size(), 2u);
}

// Random datasets written, closed and read back: every field as written.
TEST(Open, EverythingWrittenIsReadBack) {
    tmpdir dir;
    std::mt19937_64 rng(4083);
    const std::string pieces[] = {"a", " ", "  ", "\n", "\t", "}", "{", "}}", "x y", "\r\n", "\\", "*", "é"};
    const auto text = [&] {
        std::string s;
        for (int i = static_cast<int>(rng() % 8); i > 0; --i) s += pieces[rng() % std::size(pieces)];
        return s;
    };
    const auto collapsed = [](const std::string& s) {
        std::string out;
        bool after = true;
        for (char c : s) {
            if (c == ' ' || (c >= '\t' && c <= '\r')) {
                if (!after) out += ' ';
                after = true;
            } else {
                out += c;
                after = false;
            }
        }
        if (after && !out.empty()) out.pop_back();
        return out;
    };
    const auto number = [&] {
        const double m = static_cast<double>(rng() % 2000001) / 1000.0 - 1000.0;
        return m * std::pow(10.0, static_cast<int>(rng() % 80) - 40);
    };
    const auto as_written = [](double v) {
        std::ostringstream s;
        s << v;
        return std::stod(s.str());
    };
    for (int round = 0; round < 200; ++round) {
        const std::string path = dir / ("D" + std::to_string(round));
        wqf w;
        ASSERT_TRUE(w.create(path));
        w.version = static_cast<int>(rng() % 1000) - 500;
        w.date.micros = static_cast<std::int64_t>(rng() % DT::date_max);
        w.sampling.micros = 1 + static_cast<std::int64_t>(rng() % 100000000000);
        // Only what reads back is written: close refuses the rest.
        w.site = collapsed(text());
        w.latitude = collapsed(text());
        w.longitude = collapsed(text());
        w.height = collapsed(text());
        w.comment = text();
        const int n = static_cast<int>(rng() % 5);
        for (int i = 0; i < n; ++i) {
            chan* c = w.add(static_cast<int>(rng() % 100) - 10, static_cast<int>(rng() % 5),
                            static_cast<int>(rng() % 100000) - 50000);
            if (!c) continue;
            c->length = static_cast<int>(rng() % 100000);
            c->scale = as_written(number());
            c->sensitivity = as_written(number());
            c->base = as_written(number());
            c->rotation = as_written(number());
            c->delay.micros = static_cast<std::int64_t>(rng() % 1000000000000);
            c->name = collapsed(text());
            c->unit = collapsed(text());
            c->comment = text();
        }
        w.status = 0;
        // Keep copies of what was written, then close.
        struct saved {
            int code, offset, length, channel;
            double scale, sens, base, rot;
            std::int64_t delay;
            std::string name, unit, comment;
        };
        std::vector<saved> chans;
        std::int64_t longest = 0;
        for (const auto& c : w.chans) {
            chans.push_back({c->code, c->offset, c->length, c->channel, c->scale, c->sensitivity, c->base, c->rotation,
                             c->delay.micros, c->name, c->unit, c->comment});
            longest = std::max(longest, static_cast<std::int64_t>(c->offset) + c->length);
        }
        const int version = w.version;
        const std::int64_t date = w.date.micros, sampling = w.sampling.micros;
        const std::string site = w.site, lat = w.latitude, lon = w.longitude, height = w.height, comment = w.comment;
        ASSERT_TRUE(w.close(0));

        iwqf r;
        ASSERT_TRUE(r.open(path)) << file_text(path + ".wqf");
        EXPECT_EQ(r.version, version);
        EXPECT_EQ(r.date.micros, date);
        EXPECT_EQ(r.sampling.micros, sampling);
        EXPECT_EQ(r.site, site);
        EXPECT_EQ(r.latitude, lat);
        EXPECT_EQ(r.longitude, lon);
        EXPECT_EQ(r.height, height);
        EXPECT_EQ(r.comment, comment) << "free text is kept verbatim";
        EXPECT_EQ(r.length, longest);
        ASSERT_EQ(r.chans.size(), chans.size());
        for (std::size_t i = 0; i < chans.size(); ++i) {
            const chan& c = *r.chans[i];
            const saved& s = chans[i];
            EXPECT_EQ(c.code, s.code);
            EXPECT_EQ(c.offset, s.offset);
            EXPECT_EQ(c.length, s.length);
            EXPECT_EQ(c.channel, s.channel);
            EXPECT_EQ(c.file, path + "." + std::to_string(s.channel));
            EXPECT_EQ(c.scale, s.scale);
            EXPECT_EQ(c.sensitivity, s.sens);
            EXPECT_EQ(c.base, s.base);
            EXPECT_EQ(c.rotation, s.rot);
            EXPECT_EQ(c.delay.micros, s.delay);
            EXPECT_EQ(c.name, s.name);
            EXPECT_EQ(c.unit, s.unit);
            EXPECT_EQ(c.comment, s.comment);
            EXPECT_EQ(c.status, -8);
        }
        if (HasFailure()) break;
    }
}

}   // namespace
