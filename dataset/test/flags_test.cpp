// Flag files: written and read back to the same flags, every damage refused
// naming its line, and a series reading flagged samples as missing (or as
// recorded when told), a flag across datasets cut at their windows.
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "dataset/flags.h"
#include "dataset/series.h"
#include "test/support.h"

namespace {

const std::string good_line =
    "0123456789abcdef\t2020-01-01T00:00:05.000000Z\t2020-01-01T00:00:07.000000Z\tH,Z\tspike\tann\t"
    "2026-01-02T03:04:05.000006Z\ta car\\tpassing\\\\ by";
const std::string other_line = "fedcba9876543210" + good_line.substr(16);

flags::flag sample_flag() {
    flags::flag f;
    f.id = "0123456789abcdef";
    DT::date t;
    EXPECT_TRUE(t.set_iso("2020-01-01T00:00:05Z"));
    f.from = t.micros;
    EXPECT_TRUE(t.set_iso("2020-01-01T00:00:07Z"));
    f.to = t.micros;
    f.channels = {"H", "Z"};
    f.why = flags::reason::spike;
    f.who = "ann";
    EXPECT_TRUE(t.set_iso("2026-01-02T03:04:05.000006Z"));
    f.set = t.micros;
    f.comment = "a car\tpassing\\ by";
    return f;
}

}   // namespace

TEST(Flags, WrittenAndReadBack) {
    std::string text, why;
    ASSERT_TRUE(flags::text_of({sample_flag()}, text, why)) << why;
    EXPECT_EQ(text, "wqf-flags 1\n" + good_line + "\n");
    std::vector<flags::flag> back;
    ASSERT_TRUE(flags::parse(text, "f", back, why)) << why;
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].comment, "a car\tpassing\\ by");
    EXPECT_EQ(back[0].channels, (std::vector<std::string>{"H", "Z"}));
    EXPECT_TRUE(back[0].covers("Z") && !back[0].covers("E"));
    // Every reason of the table is written and read as itself.
    for (const flags::reason_row& row : flags::reasons()) {
        flags::reason r;
        ASSERT_TRUE(flags::reason_named(row.name, r));
        EXPECT_EQ(r, row.code);
        EXPECT_STREQ(flags::name_of(r), row.name);
    }
    EXPECT_TRUE(flags::valid_id(flags::new_id()));
    EXPECT_NE(flags::new_id(), flags::new_id());
}

TEST(Flags, DamagedOrForeignFilesAreRefusedNamingTheLine) {
    const std::string head = "wqf-flags 1\n";
    const auto with = [&](std::string field, int k) {
        std::vector<std::string> parts;
        std::string line = good_line;
        for (std::size_t at; (at = line.find('\t')) != std::string::npos; line.erase(0, at + 1))
            parts.push_back(line.substr(0, at));
        parts.push_back(line);
        parts[static_cast<std::size_t>(k)] = field;
        std::string out;
        for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "\t" : "") + parts[i];
        return head + out + "\n";
    };
    const struct {
        std::string text, says;
    } rows[] = {
        {"", "line 1: empty"},
        {"wqf-flags 2\n", "line 1: not 'wqf-flags 1'"},
        {head + good_line, "the last line has no line feed"},
        {head + good_line + "\tmore\n", "line 2: 9 fields where a flag has 8"},
        {head + "x\n", "line 2: 1 fields"},
        {with("0123456789ABCDEF", 0), "the ID '0123456789ABCDEF' is not 16 lower-case hex digits"},
        {with("2020-01-01T00:00:05Z", 1), "FROM is not an instant"},
        {with("2020-01-01T00:00:04.000000Z", 2), "FROM lies after TO"},
        {with("H,,Z", 3), "CHANNELS is neither"},
        {with("spikes", 4), "'spikes' is no reason"},
        {with("a\\x", 7), "COMMENT has a backslash that escapes nothing"},
        {head + good_line + "\n" + good_line + "\n", "line 3: the ID 0123456789abcdef a second time"},
        {head + good_line + "\n" + std::string(20000, 'a') + "\n", "line 3: longer than 16384 bytes"},
        // The first line that is wrong is named, whether its ID repeats or its fields are wrong.
        {head + good_line + "\n" + good_line + "\nx\n", "line 3: the ID 0123456789abcdef a second time"},
        {head + good_line + "\nx\n" + good_line + "\n", "line 3: 1 fields"},
        {head + good_line + "\n" + other_line + "\n" + other_line + "\n" + good_line + "\n",
         "line 4: the ID fedcba9876543210 a second time"},
    };
    for (const auto& row : rows) {
        std::vector<flags::flag> out;
        std::string why;
        EXPECT_FALSE(flags::parse(row.text, "d.wqf-flags", out, why)) << row.says;
        EXPECT_NE(why.find(row.says), std::string::npos) << why;
        EXPECT_EQ(why.rfind("d.wqf-flags: line ", 0), 0u) << why;
    }
}

TEST(Flags, ASeriesReadsFlaggedSamplesAsMissingAndAFlagIsCutAtItsDatasets) {
    tmpdir dir;
    // Two days of minutes, each its own dataset.
    std::vector<double> day(1440);
    for (std::size_t i = 0; i < day.size(); ++i) day[i] = static_cast<double>(i);
    const std::string a = make_dataset(dir / "a", "1.1.2020 0:0:0", 60000000, "TST", {"H", "Z"}, {day, day});
    const std::string b = make_dataset(dir / "b", "2.1.2020 0:0:0", 60000000, "TST", {"H", "Z"}, {day, day});
    series s;
    std::string why;
    ASSERT_TRUE(s.open({a, b}, why)) << why;
    flags::flag f = sample_flag();
    DT::date t;
    ASSERT_TRUE(t.set_iso("2020-01-01T23:58:30Z"));   // between samples: the first flagged is 23:59
    f.from = t.micros;
    ASSERT_TRUE(t.set_iso("2020-01-02T00:01:00Z"));
    f.to = t.micros;
    f.channels = {"H"};
    ASSERT_TRUE(add_flags(s, {f}, false, why)) << why;
    std::vector<flags::flag> in_a, in_b;
    ASSERT_TRUE(flags::read(a, in_a, why) && flags::read(b, in_b, why)) << why;
    ASSERT_EQ(in_a.size(), 1u);
    ASSERT_EQ(in_b.size(), 1u);
    EXPECT_EQ(in_a[0].id, in_b[0].id);
    EXPECT_EQ(in_a[0].to, s.head().date.micros + 1439 * 60000000LL);     // a's last sample
    EXPECT_EQ(in_b[0].from, s.head().date.micros + 1440 * 60000000LL);   // b's first
    // Read again: 23:59, 00:00 and 00:01 of H missing, Z as it was.
    series again;
    ASSERT_TRUE(again.open({a, b}, why)) << why;
    ASSERT_EQ(series_flags(again).size(), 1u);
    EXPECT_EQ(series_flags(again)[0].from, f.from);
    std::vector<double> h(6), z(6);
    ASSERT_TRUE(again.read(0, 1437, 6, h.data(), why) && again.read(1, 1437, 6, z.data(), why)) << why;
    EXPECT_EQ(h[0], 1437);
    EXPECT_EQ(h[1], 1438);
    EXPECT_TRUE(std::isnan(h[2]) && std::isnan(h[3]) && std::isnan(h[4]));
    EXPECT_EQ(h[5], 2);
    EXPECT_EQ(z[2], 1439);
    // A series opened again for another thread reads the same flags, and
    // holds them with the first (a file of many flags is held once).
    series helper;
    ASSERT_TRUE(again.reopen(helper, why)) << why;
    EXPECT_EQ(helper.at(0).flags.get(), again.at(0).flags.get());
    std::vector<double> h2(6);
    ASSERT_TRUE(helper.read(0, 1437, 6, h2.data(), why)) << why;
    EXPECT_TRUE(std::isnan(h2[2]) && std::isnan(h2[3]) && std::isnan(h2[4]) && h2[5] == 2);
    ASSERT_EQ(series_flags(helper).size(), 1u);
    again.honour_flags(false);
    ASSERT_TRUE(again.read(0, 1437, 6, h.data(), why)) << why;
    EXPECT_EQ(h[2], 1439);
    // Refusals name the flag; removal takes it from both.
    flags::flag unknown = f;
    unknown.id = flags::new_id();
    unknown.channels = {"Q"};
    EXPECT_FALSE(add_flags(again, {unknown}, false, why));
    EXPECT_NE(why.find("no channel named 'Q'"), std::string::npos) << why;
    ASSERT_TRUE(t.set_iso("2021-01-01T00:00:00Z"));
    unknown.channels.clear();
    unknown.from = unknown.to = t.micros;
    EXPECT_FALSE(add_flags(again, {unknown}, false, why));
    EXPECT_NE(why.find("no dataset of the series holds samples within its times"), std::string::npos) << why;
    EXPECT_FALSE(remove_flags(again, {"ffffffffffffffff"}, false, why));
    EXPECT_NE(why.find("no flag with the ID 'ffffffffffffffff'"), std::string::npos) << why;
    ASSERT_TRUE(remove_flags(again, {f.id}, false, why)) << why;
    EXPECT_FALSE(exists(flags::path_of(a)) || exists(flags::path_of(b)));
    // A damaged file refuses the series, naming it; so does one too large to read whole.
    std::ofstream(flags::path_of(b)) << "wqf-flags 1\nnonsense\n";
    series damaged;
    EXPECT_FALSE(damaged.open({a, b}, why));
    EXPECT_NE(why.find(flags::path_of(b) + ": line 2: "), std::string::npos) << why;
    std::filesystem::resize_file(flags::path_of(b), (std::uintmax_t{64} << 20) + 1);
    series huge;
    EXPECT_FALSE(huge.open({a, b}, why));
    EXPECT_EQ(why, flags::path_of(b) + ": larger than a flag file can be (64 MiB)");
    // A flag file that is no regular file is refused without being read.
    std::filesystem::remove(flags::path_of(b));
    ASSERT_EQ(::mkfifo(flags::path_of(b).c_str(), 0600), 0);
    series fifo;
    EXPECT_FALSE(fifo.open({a, b}, why));
    EXPECT_EQ(why, flags::path_of(b) + ": not a regular file");
}
