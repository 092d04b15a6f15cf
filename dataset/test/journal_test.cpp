// Rollback journals: a writer that stops after changing a dataset in place
// leaves it pending; the next open for update gives it back as it was,
// wherever the dataset now lies; a journal damaged or planted is refused,
// with the dataset, and touches nothing until it is discarded.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "dataset/journal.h"
#include "dataset/wqf.h"
#include "test/support.h"

namespace {

namespace fs = std::filesystem;

// A dataset of one f4 channel holding values.
std::string make(const std::string& base, const std::vector<double>& values) {
    wqf w;
    EXPECT_TRUE(w.create(base));
    EXPECT_TRUE(w.date.set("1.1.2020 0:0:0"));
    w.sampling.micros = 1000000;
    w.length = static_cast<int>(values.size());
    w.add(1, code_f4, 0)->name = std::string(1, 'X');
    EXPECT_EQ(w.write(1, static_cast<int>(values.size()), values.data()), 0);
    EXPECT_TRUE(w.close(0));
    return base;
}

// Changes the dataset as an append with a replaced value would, without
// committing the journal: what a writer killed just before its end leaves.
void change_in_place(const std::string& base, bool commit, bool sync = false) {
    journal j;
    {
        iwqf d;
        ASSERT_TRUE(d.open(base));
        ASSERT_TRUE(j.begin(d, {{1, 4, 8}}, sync));   // records 1 and 2
    }
    wqf w;
    ASSERT_TRUE(w.open(base));   // its own journal is locked: left alone
    const double changed[] = {9, 9, 9, 9};
    ASSERT_LE(w.rewrite(1, 4, changed, 1), 0);
    w.length = 5;
    ASSERT_TRUE(w.close(0));
    if (commit) { ASSERT_TRUE(j.commit()); }
}

void put_u(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A journal as anyone who can write into the folder could make one, with a
// valid check sum: the header text, the files (channel, size) and one
// region (file, offset, bytes) when bytes is not empty.
std::string journal_text(const std::string& magic, const std::string& header,
                         const std::vector<std::pair<std::uint32_t, std::int64_t>>& files, std::uint32_t file = 0,
                         std::int64_t offset = 0, const std::string& bytes = "") {
    std::string t = magic;
    put_u(t, header.size(), 8);
    t += header;
    put_u(t, files.size(), 4);
    for (const auto& [channel, size] : files) {
        put_u(t, channel, 4);
        put_u(t, static_cast<std::uint64_t>(size), 8);
    }
    put_u(t, bytes.empty() ? 0 : 1, 4);
    if (!bytes.empty()) {
        put_u(t, file, 4);
        put_u(t, static_cast<std::uint64_t>(offset), 8);
        put_u(t, bytes.size(), 8);
        t += bytes;
    }
    t += "END!";
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : t) h = (h ^ c) * 1099511628211ull;
    put_u(t, h, 8);
    return t;
}

void put_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}   // namespace

TEST(Journal, AWriterThatStoppedIsRolledBack) {
    tmpdir dir;
    const std::string base = make(dir / "d", {1, 2, 3});
    const std::string before = dataset_bytes(base, 1);
    change_in_place(base, false, true);   // made durable too: the same roll back
    EXPECT_TRUE(exists(journal_path(base)));
    EXPECT_EQ(journal_status(base), journal_state::pending);
    iwqf reader;
    EXPECT_FALSE(reader.open(base));
    EXPECT_EQ(reader.status, st_journal_pending);
    wqf writer;
    ASSERT_TRUE(writer.open(base)) << writer.status;   // rolls it back
    writer.clear_chans();
    EXPECT_TRUE(dataset_bytes(base, 1) == before);
    EXPECT_FALSE(exists(journal_path(base)));
    // Committed, the changes stay and the journal goes.
    change_in_place(base, true);
    EXPECT_FALSE(exists(journal_path(base)));
    EXPECT_EQ(channel_values(base, 1), (std::vector<double>{1, 9, 9, 9, 9}));
}

// A journal names its files by channel: moved with its folder, and reached
// from elsewhere, it rolls back beside its own header, never at the path its
// writer used (where another dataset of the same name now lies).
TEST(Journal, ARollbackRestoresOnlyBesideItsHeader) {
    tmpdir dir;
    fs::create_directories(dir / "A/ds");
    const std::string a = make(dir / "A/ds/BOU", {1, 2, 3});
    const std::string before = dataset_bytes(a, 1);
    change_in_place(a, false);
    fs::rename(dir / "A", dir / "moved");
    fs::create_directories(dir / "A/ds");
    const std::string other = make(dir / "A/ds/BOU", {7, 7, 7, 7, 7, 7});
    const std::string others = dataset_bytes(other, 1);
    const std::string moved = dir / "moved/ds/BOU";
    wqf w;
    ASSERT_TRUE(w.open(moved)) << w.status;
    w.clear_chans();
    EXPECT_TRUE(dataset_bytes(moved, 1) == before);
    EXPECT_TRUE(dataset_bytes(other, 1) == others);
    EXPECT_FALSE(exists(journal_path(moved)));
}

// The writer gives the journal its name only once it is whole: a journal
// under its name that does not read whole was damaged afterwards, and the
// dataset, in mid-change, is refused until the journal is discarded.
TEST(Journal, ADamagedJournalRefusesTheDataset) {
    struct damage {
        const char* what;
        std::string (*apply)(std::string);
    };
    const damage cases[] = {
        {"cut to half", [](std::string t) { return t.substr(0, t.size() / 2); }},
        {"cut by one byte", [](std::string t) { return t.substr(0, t.size() - 1); }},
        {"emptied", [](std::string) { return std::string(); }},
        {"a byte of the header flipped", [](std::string t) { return t[20] ^= 1, t; }},
        {"a byte of a size flipped", [](std::string t) { return t[t.size() - 30] ^= 0x10, t; }},
        {"one byte more", [](std::string t) { return t + "x"; }},
    };
    for (const damage& c : cases) {
        tmpdir dir;
        const std::string base = make(dir / "d", {1, 2, 3});
        change_in_place(base, false);
        const std::string mixed = dataset_bytes(base, 1);
        put_file(journal_path(base), c.apply(file_text(journal_path(base))));
        EXPECT_EQ(journal_status(base), journal_state::damaged) << c.what;
        iwqf reader;
        EXPECT_FALSE(reader.open(base)) << c.what;
        EXPECT_EQ(reader.status, st_journal_damaged) << c.what;
        wqf writer;
        EXPECT_FALSE(writer.open(base)) << c.what;
        EXPECT_EQ(writer.status, st_journal_damaged) << c.what;
        EXPECT_EQ(roll_back_journal(base), st_journal_damaged) << c.what;
        EXPECT_TRUE(dataset_bytes(base, 1) == mixed) << c.what;
        EXPECT_TRUE(exists(journal_path(base))) << c.what;
        // The owner decides: discarded, the dataset opens as it stands.
        ASSERT_TRUE(discard_journal(base)) << c.what;
        EXPECT_TRUE(reader.open(base)) << c.what;
        EXPECT_EQ(reader.length, 5) << c.what;
    }
}

// A journal planted by anyone who can write into the folder, with a valid
// check sum, is rolled back only within the dataset's own sample files and
// their sizes; anything else refuses it and changes no file.
TEST(Journal, APlantedJournalTouchesNothingElse) {
    tmpdir dir;
    const std::string base = make(dir / "d", {1, 2, 3});
    const std::string header = file_text(base + ".wqf");
    put_file(dir / "keep.txt", "keep");
    std::string other_header = header;
    other_header.replace(other_header.find("d.1"), 3, "keep.txt");
    std::string v1 = "wqfJRNL1";   // the paths its writer used, as the first journals had them
    put_u(v1, header.size(), 8);
    v1 += header;
    put_u(v1, 1, 4);
    const std::string victim = dir / "keep.txt";
    put_u(v1, victim.size(), 2);
    v1 += victim;
    put_u(v1, static_cast<std::uint64_t>(-1), 8);
    put_u(v1, 0, 4);
    v1 += "END!";
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : v1) h = (h ^ c) * 1099511628211ull;
    put_u(v1, h, 8);
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"a first-version journal naming another file", v1},
        {"a channel the dataset lacks", journal_text("wqfJRNL2", header, {{2, 0}})},
        {"a file of a terabyte", journal_text("wqfJRNL2", header, {{1, std::int64_t(1) << 40}})},
        {"a size below -1", journal_text("wqfJRNL2", header, {{1, -5}})},
        {"a region past the size", journal_text("wqfJRNL2", header, {{1, 12}}, 0, 10, "xxxx")},
        {"a channel twice", journal_text("wqfJRNL2", header, {{1, 12}, {1, 0}})},
        {"a saved header naming another file", journal_text("wqfJRNL2", other_header, {{1, 0}})},
        {"a saved header that is none", journal_text("wqfJRNL2", "#wqfTXT0\n[info]\n garbage", {{1, 12}})},
    };
    const std::string samples = dataset_bytes(base, 1);
    for (const auto& c : cases) {
        put_file(journal_path(base), c.text);
        EXPECT_EQ(roll_back_journal(base), st_journal_damaged) << c.what;
        EXPECT_TRUE(dataset_bytes(base, 1) == samples) << c.what;
        EXPECT_EQ(file_text(dir / "keep.txt"), "keep") << c.what;
        EXPECT_EQ(fs::file_size(base + ".1"), 12u) << c.what;
    }
    // A sample file that is a link is never written through.
    ASSERT_TRUE(discard_journal(base));
    fs::rename(base + ".1", dir / "real.1");
    fs::create_symlink("keep.txt", base + ".1");
    put_file(journal_path(base), journal_text("wqfJRNL2", header, {{1, 0}}));
    EXPECT_EQ(roll_back_journal(base), st_journal_failed);
    EXPECT_EQ(file_text(dir / "keep.txt"), "keep");
    // A journal that is a link or a FIFO is refused, never read through.
    fs::remove(journal_path(base));
    fs::create_symlink("keep.txt", journal_path(base));
    EXPECT_EQ(journal_status(base), journal_state::damaged);
    fs::remove(journal_path(base));
    ASSERT_EQ(::mkfifo(journal_path(base).c_str(), 0600), 0);
    EXPECT_EQ(journal_status(base), journal_state::damaged);
    EXPECT_EQ(roll_back_journal(base), st_journal_damaged);
    EXPECT_TRUE(discard_journal(base));
    EXPECT_EQ(journal_status(base), journal_state::none);
}

// A reader that meets an append at work waits for it: it sees the dataset
// before the append or after it, never "shorter than its magic"; the header
// is moved into place, not rewritten where it stands.
TEST(Journal, AReaderWaitsForAnAppendAtWork) {
    tmpdir dir;
    const std::string base = make(dir / "d", {1, 2, 3});
    struct stat before;
    ASSERT_EQ(::stat((base + ".wqf").c_str(), &before), 0);
    journal j;
    {
        iwqf d;
        ASSERT_TRUE(d.open(base));
        ASSERT_TRUE(j.begin(d, {}, false));
    }
    EXPECT_EQ(journal_status(base), journal_state::at_work);
    EXPECT_EQ(journal_status_after(base, 20), journal_state::at_work);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        wqf w;
        ASSERT_TRUE(w.open(base));
        const double more[] = {4, 5};
        ASSERT_EQ(w.write(1, 2, more), 0);
        w.length = 5;
        ASSERT_TRUE(w.close(0));
        ASSERT_TRUE(j.commit());
    });
    iwqf reader;
    EXPECT_TRUE(reader.open(base)) << reader.status;   // after the append
    EXPECT_EQ(reader.length, 5);
    writer.join();
    struct stat after;
    ASSERT_EQ(::stat((base + ".wqf").c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);
}
