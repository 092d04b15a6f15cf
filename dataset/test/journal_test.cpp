// Rollback journals: a writer that stops after changing a dataset in place
// leaves it pending; the next open for update gives it back as it was; a
// journal cut short before its end is removed and changes nothing.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "dataset/journal.h"
#include "dataset/test/support.h"
#include "dataset/wqf.h"

namespace {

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
    const std::string samples = base + ".1";
    journal j;
    ASSERT_TRUE(j.begin(base, {samples}, {{samples, 4, 8}}, sync));   // records 1 and 2
    wqf w;
    ASSERT_TRUE(w.open(base));   // its own journal is locked: left alone
    const double changed[] = {9, 9, 9, 9};
    ASSERT_LE(w.rewrite(1, 4, changed, 1), 0);
    w.length = 5;
    ASSERT_TRUE(w.close(0));
    if (commit) { ASSERT_TRUE(j.commit()); }
}

}   // namespace

TEST(Journal, AWriterThatStoppedIsRolledBack) {
    tmpdir dir;
    const std::string base = make(dir / "d", {1, 2, 3});
    const std::string before = dataset_bytes(base, 1);
    change_in_place(base, false, true);   // made durable too: the same roll back
    EXPECT_TRUE(exists(journal_path(base)));
    EXPECT_TRUE(journal_pending(base));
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

TEST(Journal, AJournalCutShortChangesNothing) {
    tmpdir dir;
    const std::string base = make(dir / "d", {1, 2, 3});
    const std::string before = dataset_bytes(base, 1);
    {
        journal j;
        ASSERT_TRUE(j.begin(base, {base + ".1"}, {}));
    }
    // Cut inside its end mark: a journal without its end was written before
    // anything changed.
    const std::string text = file_text(journal_path(base));
    std::ofstream(journal_path(base), std::ios::binary | std::ios::trunc) << text.substr(0, text.size() - 5);
    EXPECT_FALSE(journal_pending(base));
    wqf w;
    ASSERT_TRUE(w.open(base));
    w.clear_chans();
    EXPECT_FALSE(exists(journal_path(base)));
    EXPECT_TRUE(dataset_bytes(base, 1) == before);
}
