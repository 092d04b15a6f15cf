// Channels, sample files and the life of a dataset on real files.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "dataset/wqf.h"
#include "test/support.h"

namespace {

using bytes = std::vector<unsigned char>;

// What the tests expect in records skipped by a write beyond the end. It is compared with ==, so
// it must equal itself.
constexpr float M = f4_marker;

// dir stands before w and is therefore destroyed after it: w may still write its header and close
// its files while the directory exists. A is built from dir and needs it first as well.
struct Dataset : testing::Test {
    tmpdir dir;
    wqf w;
    std::string A = dir / "A";
    void SetUp() override { ASSERT_TRUE(w.create(A)); }
};

TEST(Life, FreshDatasetIsClosedAndWritesNothing) {
    tmpdir dir;
    {
        // The inner block ends the dataset before the directory is examined, so its destructor is
        // part of the test.
        wqf w;
        EXPECT_EQ(w.status, 1);
        EXPECT_TRUE(w.close(0));
        // A file name alone must not make the destructor write a header.
        w.file = dir / "A";
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

TEST(Life, CreateLeavesAnEmptyHeaderAndDefaults) {
    tmpdir dir;
    std::ofstream(dir / "A.wqf") << "old header";
    wqf w;
    ASSERT_TRUE(w.create(dir / "A"));
    EXPECT_EQ(w.status, 0);
    EXPECT_EQ(w.mode, 2);
    EXPECT_EQ(w.version, 100);
    EXPECT_EQ(w.length, 0);
    EXPECT_EQ(w.date.getstr(0), "01.01.2000 00:00:00");
    EXPECT_EQ(w.sampling.micros, 1000000);
    EXPECT_EQ(w.file, dir / "A");
    EXPECT_EQ(file_text(dir / "A.wqf"), "") << "an existing header is emptied";
    // The header is the one entry in the directory: creating a dataset makes no sample file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
}

TEST(Life, CreateInAMissingDirectoryIsRefused) {
    tmpdir dir;
    wqf w;
    EXPECT_FALSE(w.create(dir / "none/A"));
    // The error stays in the dataset, so the add and close after it are refused too.
    EXPECT_EQ(w.status, 16);
    EXPECT_EQ(w.mode, 2);
    EXPECT_EQ(w.add(1, code_f4, 0), nullptr);
    EXPECT_FALSE(w.close(0));
}

TEST_F(Dataset, AddMakesAChannelAndNoFile) {
    chan* c = w.add(1, code_f4, 0);
    ASSERT_NE(c, nullptr);
    // The dataset's path, a dot and the channel's number make the name of the sample file.
    EXPECT_EQ(c->file, A + ".1");
    EXPECT_EQ(c->code, 3);
    EXPECT_EQ(c->offset, 0);
    EXPECT_EQ(c->length, 0);
    EXPECT_EQ(c->status, -8);
    EXPECT_EQ(c->mode, 2);
    EXPECT_FALSE(exists(A + ".1"));
    // A taken number gives no channel and a negative status. Negative ones are warnings, and the
    // next add goes through in spite of it.
    EXPECT_EQ(w.add(1, 0, 0), nullptr);
    EXPECT_EQ(w.status, -23);
    EXPECT_EQ(w.chans.size(), 1u);
    c->name = "Hx";
    c->scale = 3;
    c->comment = "c";
    chan* copy = w.add(c, 5);
    ASSERT_NE(copy, nullptr) << "a warning blocks nothing";
    EXPECT_EQ(copy->channel, 5);
    EXPECT_EQ(copy->file, A + ".5");
    EXPECT_EQ(copy->name, "Hx");
    EXPECT_EQ(copy->scale, 3);
    EXPECT_EQ(copy->code, 3);
    EXPECT_EQ(copy->status, -8);
    // Cleared by hand so that the -23 checked below can only come from the next add.
    w.status = 0;
    // Here -1 asks for the number of the channel copied from, while -4 further down is a number
    // like any other.
    EXPECT_EQ(w.add(c, -1), nullptr) << "channel 1 is taken";
    EXPECT_EQ(w.status, -23);
    EXPECT_EQ(w.add(-4, code_f4, 0)->file, A + ".-4");
}

TEST_F(Dataset, WriteAppendsBlocks) {
    w.add(1, code_f4, 0);
    const double v[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(w.write(1, 0, v), -8) << "an empty block opens nothing";
    EXPECT_FALSE(exists(A + ".1"));
    // The first block must empty this file: if the records were appended to the old text, the
    // comparison at the end would show it.
    std::ofstream(A + ".1") << "stale data that is longer";
    EXPECT_EQ(w.write(1, 5, v), 0);
    EXPECT_EQ(w.chans[0]->length, 5);
    EXPECT_EQ(w.write(1, 3, v), 0);
    EXPECT_EQ(w.chans[0]->length, 8);
    EXPECT_EQ(w.length, 0) << "the dataset's length is the owner's";
    // The records are still in the stream's buffer, and f4_records reads the file by its name.
    w.chans[0]->stream.flush();
    EXPECT_EQ(f4_records(A + ".1"), (std::vector<float>{1, 2, 3, 4, 5, 1, 2, 3}));
}

TEST_F(Dataset, RewriteInPlaceAndAcrossAGap) {
    w.add(1, code_f4, 0);
    const double v[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(w.write(1, 5, v), 0);
    const double x = 9;
    // Index 3 lies within the 5 records, so the length stays. Index 7 then leaves 5 and 6 as a gap
    // filled with the marker, and the length becomes 7 + 1 = 8.
    EXPECT_EQ(w.rewrite(1, 1, &x, 3), 0);
    EXPECT_EQ(w.chans[0]->length, 5);
    EXPECT_EQ(w.rewrite(1, 1, &x, 7), 0);
    EXPECT_EQ(w.chans[0]->length, 8);
    EXPECT_EQ(w.chans[0]->pos, 8);
    ASSERT_TRUE(w.close(0));
    EXPECT_EQ(f4_records(A + ".1"), (std::vector<float>{1, 2, 3, 9, 5, M, M, 9}));
}

// A channel never written before: the first rewrite lands at its own index,
// the records before it hold the marker.
TEST_F(Dataset, FirstRewriteOfAFreshChannelKeepsItsIndex) {
    w.add(1, code_f4, 0);
    const double v[2] = {7, 8};
    // On an empty channel: five markers for records 0 to 4, then 7 and 8, so the length is 5 + 2 =
    // 7.
    EXPECT_EQ(w.rewrite(1, 2, v, 5), 0);
    EXPECT_EQ(w.chans[0]->length, 7);
    ASSERT_TRUE(w.close(0));
    EXPECT_EQ(f4_records(A + ".1"), (std::vector<float>{M, M, M, M, M, 7, 8}));
}

// A channel as the header reader leaves it: described, its file on disk,
// not opened, in update mode.
TEST(Samples, FirstRewriteOfAChannelReadFromAHeaderKeepsItsIndex) {
    tmpdir dir;
    {
        // The end of this block closes the file with its ten records, before a channel of its own
        // opens it below.
        wqf w;
        ASSERT_TRUE(w.create(dir / "A"));
        w.add(1, code_f4, 0);
        const std::vector<double> v = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        ASSERT_EQ(w.write(1, 10, v.data()), 0);
    }
    // The arguments are the dataset's path, the channel's number, its code, its offset and the
    // mode. Mode 1 updates an existing file where mode 2 starts an empty one, and the length has
    // to be set by hand.
    chan c(dir / "A", 1, 3, 0, 1);
    c.length = 10;
    const double x = 42;
    EXPECT_EQ(c.rewrite(1, &x, 4), 0);
    EXPECT_EQ(c.length, 10);
    EXPECT_EQ(c.mode, 1) << "the file existed";
    // Closing brings the buffered record to the disk before the file is read back.
    c.stream.close();
    EXPECT_EQ(f4_records(dir / "A.1"), (std::vector<float>{0, 1, 2, 3, 42, 5, 6, 7, 8, 9}));
}

TEST(Samples, ValuesBeforeTheFirstSampleAreDropped) {
    tmpdir dir;
    // Offset 4, so index 4 is record 0 of the file.
    chan c(dir / "A", 1, 3, 4, 2);
    const double v[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(c.rewrite(2, v, 0), -8) << "nothing remains, nothing is opened";
    // The five values stand for indices 2 to 6. Those for 2 and 3 are dropped, and 3, 4, 5 become
    // records 0 to 2.
    EXPECT_EQ(c.rewrite(5, v, 2), -13);
    EXPECT_EQ(c.length, 3);
    // Nothing is left to write, so the warning of the call before stands.
    EXPECT_EQ(c.rewrite(2, v, 0), -13);
    // Index 9 is record 5; records 3 and 4 are the gap, and the length is 6.
    EXPECT_EQ(c.rewrite(1, v, 9), 0) << "the next good write clears the warning";
    EXPECT_EQ(c.length, 6);
    c.status = 14;
    EXPECT_EQ(c.rewrite(2, v, 0), 14) << "errors are kept";
    c.stream.close();
    EXPECT_EQ(f4_records(dir / "A.1"), (std::vector<float>{3, 4, 5, M, M, 1}));
}

TEST(Samples, OpenAndErrase) {
    tmpdir dir;
    chan c(dir / "A", 1, 3, 0, 2);
    EXPECT_EQ(c.open(), 0);
    EXPECT_EQ(c.open(), 10) << "already open";
    EXPECT_TRUE(c.stream.is_open());

    // Update mode on a file that does not exist: open creates it and the mode turns to 2.
    chan missing(dir / "B", 1, 3, 0, 1);
    EXPECT_EQ(missing.open(), 0);
    EXPECT_EQ(missing.mode, 2);
    EXPECT_TRUE(exists(dir / "B.1"));

    chan none(dir / "nowhere/C", 1, 3, 0, 1);
    EXPECT_EQ(none.open(), 9);
    chan readonly(dir / "D", 1, 3, 0, 0);
    EXPECT_EQ(readonly.open(), 9) << "read only needs the file";

    // Eight bytes, as many as two f4 records; they have to be the same after the refused rewrite
    // and errase.
    std::ofstream(dir / "E.1") << "12345678";
    chan ro(dir / "E", 1, 3, 0, 0);
    EXPECT_EQ(ro.open(), 0);
    const double x = 1;
    EXPECT_EQ(ro.rewrite(1, &x, 0), 14) << "a read-only file takes no records";
    EXPECT_EQ(ro.errase(5), 25);
    EXPECT_EQ(file_text(dir / "E.1"), "12345678");

    const double v[3] = {1, 2, 3};
    // c still carries the 10 of its second open.
    EXPECT_EQ(c.rewrite(3, v, 0), 10) << "the error blocks writing";
    EXPECT_EQ(c.errase(0), 0) << "but not errase";
    ASSERT_EQ(c.rewrite(3, v, 0), 0);
    // Empties the file and moves the channel's first index to 10, so index 11 below is record 1
    // behind one marker.
    EXPECT_EQ(c.errase(10), 0);
    EXPECT_EQ(c.offset, 10);
    EXPECT_EQ(c.length, 0);
    EXPECT_EQ(file_bytes(dir / "A.1").size(), 0u);
    EXPECT_EQ(c.rewrite(1, v, 11), 0);
    EXPECT_EQ(c.length, 2);
    c.stream.close();
    EXPECT_EQ(f4_records(dir / "A.1"), (std::vector<float>{M, 1}));
    // errase tries the missing directory again and reports that failure in place of the status set
    // here.
    none.status = 14;
    EXPECT_EQ(none.errase(0), 9) << "the old status plays no part";
}

TEST_F(Dataset, CodesWithoutALayoutAreRefused) {
    // Code 4 is txt, which is known but has no fixed record size.
    w.add(1, 4, 0);
    std::ofstream(A + ".1") << "old";
    const double v[1] = {1};
    EXPECT_EQ(w.write(1, 1, v), 11);
    EXPECT_EQ(file_bytes(A + ".1").size(), 0u) << "the txt file is opened (emptied) first";
    EXPECT_EQ(w.status, 11);
    EXPECT_EQ(w.write(1, 1, v), 11);
    chan c(dir / "B", 1, -1, 0, 2);
    EXPECT_EQ(c.rewrite(1, v, 0), 11);
    // Cleared first, as an error left from the rewrite could pass for the result of wri.
    c.status = 0;
    c.wri(3);
    EXPECT_EQ(c.status, 11);
}

TEST_F(Dataset, AnErrorBlocksEverything) {
    w.add(1, code_f4, 0);
    const double v[1] = {1};
    // There is no channel 9. The error is kept by the dataset and turns away the calls that
    // follow, even those for channel 1.
    EXPECT_EQ(w.write(9, 1, v), 2);
    EXPECT_EQ(w.status, 2);
    EXPECT_EQ(w.add(2, code_f4, 0), nullptr);
    EXPECT_EQ(w.add(w.chans[0].get(), 3), nullptr);
    EXPECT_EQ(w.write(1, 1, v), 2);
    EXPECT_EQ(w.rewrite(1, 1, v, 0), 2);
    EXPECT_FALSE(w.remove(1));
    EXPECT_EQ(w.chans.size(), 1u);
    EXPECT_FALSE(exists(A + ".1"));
    EXPECT_FALSE(w.close(0));
    // Runs the destructor in the middle of the test to see what it writes; the new object in its
    // place gives the fixture something valid to destroy later.
    w.~wqf();
    new (&w) wqf;
    EXPECT_EQ(file_text(A + ".wqf"), "") << "a dataset in error gets no header";
}

TEST_F(Dataset, RemoveKeepsOrderAndFile) {
    const double v[1] = {1};
    for (int i = 1; i <= 3; ++i) {
        w.add(i, code_f4, 0);
        ASSERT_EQ(w.write(i, 1, v), 0);
    }
    EXPECT_EQ(open_count(A + ".2"), 1);
    // The sample file is closed (open_count falls to 0) but stays on the disk.
    EXPECT_TRUE(w.remove(2));
    EXPECT_EQ(open_count(A + ".2"), 0);
    EXPECT_TRUE(exists(A + ".2"));
    ASSERT_EQ(w.chans.size(), 2u);
    EXPECT_EQ(w.chans[0]->channel, 1);
    EXPECT_EQ(w.chans[1]->channel, 3);
    EXPECT_FALSE(w.remove(7));
    EXPECT_EQ(w.status, -24);
    // The result reflects the dataset's status, still -24 from the call before, and not whether
    // the channel went.
    EXPECT_FALSE(w.remove(3)) << "removed, but the dataset carries a warning";
    EXPECT_EQ(w.chans.size(), 1u);
}

TEST_F(Dataset, LookupsRunFromTheLastChannel) {
    w.add(1, code_f4, 0);
    w.add(2, code_f4, 0);
    // add refuses a number that is taken, so the duplicate is made through the field.
    w.chans[1]->channel = 1;   // two channels numbered 1: the later one is found
    const double v[1] = {5};
    ASSERT_EQ(w.write(1, 1, v), 0);
    EXPECT_EQ(w.chans[0]->length, 0);
    EXPECT_EQ(w.chans[1]->length, 1);
}

TEST_F(Dataset, CloseWritesTheHeaderAndClosesEveryFile) {
    const double v[2] = {1, 2};
    for (int i = 1; i <= 3; ++i) {
        // Codes 0, 1 and 2 are u2, u3 and u4. Two records each make the 4, 6 and 8 bytes checked
        // at the end.
        w.add(i, i - 1, 0);
        ASSERT_EQ(w.write(i, 2, v), 0);
    }
    // Leaves a warning on the dataset, so that close is tested with one present.
    EXPECT_EQ(w.add(2, code_f4, 0), nullptr);
    EXPECT_EQ(w.status, -23);
    EXPECT_EQ(open_count(A + ".1"), 1);
    EXPECT_TRUE(w.close(0)) << "a warning does not stop the header";
    EXPECT_EQ(w.status, 1);
    EXPECT_TRUE(w.chans.empty());
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(open_count(A + "." + std::to_string(i)), 0) << i;
    const std::string h = file_text(A + ".wqf");
    // rfind with position 0 can match just at the start, so this says that the header begins with
    // the text.
    EXPECT_EQ(h.rfind("#wqfTXT0\n[info]\n", 0), 0u);
    EXPECT_NE(h.find(" channels{3}\n"), std::string::npos);
    // The channels stand in the header in the order in which they were added.
    EXPECT_LT(h.find(" code{u2}"), h.find(" code{u3}"));
    EXPECT_LT(h.find(" code{u3}"), h.find(" code{u4}"));
    EXPECT_EQ(file_bytes(A + ".1").size(), 4u);
    EXPECT_EQ(file_bytes(A + ".2").size(), 6u);
    EXPECT_EQ(file_bytes(A + ".3").size(), 8u);
}

TEST(Life, DestructionClosesEveryFile) {
    tmpdir dir;
    for (bool error : {false, true}) {
        std::string path = dir / (error ? "E" : "A");
        {
            wqf w;
            ASSERT_TRUE(w.create(path));
            w.add(1, code_f4, 0);
            const double v[1] = {1};
            ASSERT_EQ(w.write(1, 1, v), 0);
            // Puts the dataset in error after its samples were written: they must survive, while
            // the header stays empty.
            if (error) w.write(9, 1, v);
            EXPECT_EQ(open_count(path + ".1"), 1);
        }
        EXPECT_EQ(open_count(path + ".1"), 0);
        EXPECT_EQ(file_bytes(path + ".1").size(), 4u);
        EXPECT_EQ(file_text(path + ".wqf").empty(), error) << "header only without an error";
    }
}

TEST_F(Dataset, OtherHeaderTypesAreRefused) {
    w.add(1, code_f4, 0);
    EXPECT_FALSE(w.close(1));
    EXPECT_EQ(w.status, 5);
    // A refused close keeps the channels, unlike the failed header write in the test of the full
    // disk.
    EXPECT_EQ(w.chans.size(), 1u);
    wqf u;
    ASSERT_TRUE(u.create(dir / "B"));
    EXPECT_FALSE(u.close(7));
    EXPECT_EQ(u.status, 6);
    // Both datasets are in error now, so their destructors must leave the headers empty as well.
    u.~wqf();
    new (&u) wqf;
    w.~wqf();
    new (&w) wqf;
    EXPECT_EQ(file_text(A + ".wqf"), "");
    EXPECT_EQ(file_text(dir / "B.wqf"), "");
}

TEST_F(Dataset, CreateAgainClosesTheFirstDataset) {
    w.add(1, code_f4, 0);
    // A second create first closes the open dataset, which writes its header with the one channel.
    ASSERT_TRUE(w.create(dir / "B"));
    EXPECT_TRUE(w.chans.empty());
    EXPECT_NE(file_text(A + ".wqf").find(" channels{1}\n"), std::string::npos);

    const double v[1] = {1};
    w.add(1, code_f4, 0);
    ASSERT_EQ(w.write(1, 1, v), 0);
    w.write(9, 1, v);
    EXPECT_EQ(open_count(dir / "B.1"), 1);
    ASSERT_TRUE(w.create(dir / "C"));
    EXPECT_EQ(open_count(dir / "B.1"), 0) << "the channels of a dataset in error are released";
    EXPECT_EQ(file_text(dir / "B.wqf"), "");
}

// A header that cannot be written completely is reported, and the channels
// are still released.
TEST(Life, AFullDiskIsReportedWhenTheHeaderIsWritten) {
    // A Linux device on which writes fail as on a full disk; where it is missing the test is
    // skipped.
    if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    tmpdir dir;
    wqf w;
    ASSERT_TRUE(w.create(dir / "A"));
    // create has just made a regular header file. A link takes its place, so that the header
    // written by close goes to the device.
    std::filesystem::remove(dir / "A.wqf");
    std::filesystem::create_symlink("/dev/full", dir / "A.wqf");
    w.add(1, code_f4, 0);
    const double v[1] = {1};
    ASSERT_EQ(w.write(1, 1, v), 0);
    EXPECT_FALSE(w.close(0));
    EXPECT_EQ(w.status, 17);
    EXPECT_TRUE(w.chans.empty());
    EXPECT_EQ(open_count(dir / "A.1"), 0);
}

// Samples still buffered when the disk is full are lost: the dataset must not
// be closed as if they had been saved.
TEST(Life, AFullDiskIsReportedForBufferedSamples) {
    if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    tmpdir dir;
    // Set up before the channel exists, so its first write opens the device as the sample file.
    std::filesystem::create_symlink("/dev/full", dir / "A.1");
    wqf w;
    ASSERT_TRUE(w.create(dir / "A"));
    w.add(1, code_f4, 0);
    const double v[3] = {1, 2, 3};
    // Twelve bytes fit into the stream's buffer, so the failure shows only when close flushes
    // them.
    ASSERT_EQ(w.write(1, 3, v), 0) << "the records are still in the buffer";
    EXPECT_FALSE(w.close(0));
    EXPECT_EQ(w.status, 14);
    EXPECT_EQ(file_text(dir / "A.wqf"), "") << "no header for lost samples";
}

// Every status has a text of its own; a value that is none says its number.
// A header field that its text would not give back is refused when the
// dataset is closed, with the field named, and no header is written.
TEST(Life, FieldsThatWouldNotReadBackAreRefused) {
    // field is the name that field_not_read_back must give after spoil has changed the dataset.
    // The lambdas capture nothing and so convert to plain function pointers.
    struct row {
        const char* field;
        void (*spoil)(wqf&);
    } rows[] = {
        {"date", [](wqf& w) { w.date.micros = DT::date_max + 1; }},
        {"date", [](wqf& w) { w.date.micros = -1; }},
        {"site", [](wqf& w) { w.site = "Two  blanks"; }},
        {"height", [](wqf& w) { w.height = " 12"; }},
        {"channel 1 scale", [](wqf& w) { w.chans[0]->scale = 1.0 / 3; }},
        {"channel 1 base", [](wqf& w) { w.chans[0]->base = std::nan(""); }},
        {"channel 1 sensitivity", [](wqf& w) { w.chans[0]->sensitivity = INFINITY; }},
        {"channel 1 unit", [](wqf& w) { w.chans[0]->unit = "n\tT"; }},
        {"channel 1 name", [](wqf& w) { w.chans[0]->name = "X "; }},
    };
    for (const auto& r : rows) {
        // A new directory and dataset for every row, so that the error of one does not reach the
        // next.
        tmpdir dir;
        wqf w;
        ASSERT_TRUE(w.create(dir / "A"));
        w.add(1, code_f4, 0);
        // Passing before the change shows that the refusal after it is due to the spoiled field.
        EXPECT_EQ(field_not_read_back(w), "");
        r.spoil(w);
        EXPECT_EQ(field_not_read_back(w), r.field);
        EXPECT_FALSE(w.close(0)) << r.field;
        EXPECT_EQ(w.status, st_field_unreadable) << r.field;
        w.clear_chans();
        EXPECT_EQ(file_text(dir / "A.wqf"), "") << r.field;
    }
    // At the ends of what reads back.
    wqf w;
    // init gives valid defaults without touching a file, which is enough because nothing is closed
    // to disk here.
    w.init();
    w.date.micros = DT::date_max;
    w.site = "a b";
    w.sampling.micros = -4500000;
    w.chans.push_back(std::make_unique<chan>("A", 1, code_u2, 0, 2));
    w.chans[0]->scale = 0.001;
    // Six significant digits read back; 46874.25 below would need a seventh.
    w.chans[0]->base = 46874.2;
    EXPECT_EQ(field_not_read_back(w), "");
    w.chans[0]->base = 46874.25;
    EXPECT_EQ(field_not_read_back(w), "channel 1 base") << "seven significant digits";
}

TEST(Statuses, EveryStatusHasItsText) {
    std::set<std::string> seen;
    for (const int st : all_statuses) {
        const std::string text = status_text(st);
        EXPECT_FALSE(text.empty()) << st;
        // The fallback of status_text begins with this word, so finding it betrays a status
        // without a row.
        EXPECT_EQ(text.find("status "), std::string::npos) << st << ": " << text;
        // insert reports a text seen before. One repetition is allowed, and it passes just because
        // st_no_such_channel comes after the status it shares its text with.
        EXPECT_TRUE(seen.insert(text).second || st == st_no_such_channel) << st << " shares its text: " << text;
    }
    EXPECT_EQ(seen.size() + 1, std::size(all_statuses)) << "no channel (2) and no such channel (-24) say the same";
    EXPECT_EQ(status_text(99), "status 99");
    EXPECT_EQ(status_text(-1), "status -1");
}

// Opening and emptying a channel restart its write position; a read ends
// the warning of dropped values.
TEST(Samples, PositionAndWarningsAfterOpenErraseAndRead) {
    tmpdir dir;
    wqf w;
    ASSERT_TRUE(w.create(dir / "A"));
    chan* c = w.add(1, code_f4, 4);
    // A value that open has to reset.
    c->pos = 9;
    ASSERT_EQ(c->open(), st_ok);
    EXPECT_EQ(c->pos, 0);
    const double v[3] = {1, 2, 3};
    // Index 3 lies before the offset 4 and its value is dropped; 2 and 3 go to indices 4 and 5.
    // pos is then 6, an index and not a record number, which would be 2.
    EXPECT_EQ(c->rewrite(3, v, 3), st_values_dropped);
    EXPECT_EQ(c->pos, 6);
    double back[2];
    EXPECT_EQ(c->read(2, back, 4), st_ok) << "a read that succeeds clears the warning";
    EXPECT_EQ(back[0], 2);
    c->pos = 7;
    EXPECT_EQ(c->errase(10), st_ok);
    EXPECT_EQ(c->pos, 0);
    EXPECT_EQ(c->offset, 10);
    EXPECT_EQ(c->length, 0);
}

// Blocks that would reach before record 0 of a sample file or past the
// largest index are refused with 14 and touch no file.
TEST(Samples, IndexLimits) {
    constexpr int top = 2147483647;
    // As long as the longest block in the table, so one array serves all rows.
    const std::vector<double> v(1000, 1.0);
    // op chooses the call: w write, r rewrite, g read, f the gap fill through wri. For example,
    // top - 7 plus 8 values passes the limit by one, while 7 values end on it and leave 28 bytes.
    struct {
        const char* what;
        int offset, length;
        char op;
        int index, n;
        int status;
        std::size_t bytes;
    } rows[] = {
        {"write: record count past the limit", -2000000000, 2147483000, 'w', 0, 1000, 14, 0},
        {"write: index past the limit", top - 7, 0, 'w', 0, 8, 14, 0},
        {"write: up to the limit", top - 7, 0, 'w', 0, 7, 0, 28},
        {"write: a negative length", 0, -5, 'w', 0, 1, 14, 0},
        {"rewrite: a gap past the record limit", -2000000000, 0, 'r', 1000000000, 1, 14, 0},
        {"rewrite: index past the limit", top - 2, 0, 'r', top - 1, 2, 14, 0},
        {"rewrite: up to the limit", top - 2, 0, 'r', top - 1, 1, 0, 8},
        {"rewrite: a negative length", 0, -5, 'r', 0, 1, 14, 0},
        {"read: past the limit", top - 7, 7, 'g', top - 7, 8, 14, 0},
        {"gap fill: past the record limit", -2000000000, 0, 'f', top - 2000000000, 1, 14, 0},
        {"gap fill: before record 0", 10, 0, 'f', 9, 1, 14, 0},
    };
    for (const auto& r : rows) {
        tmpdir dir;
        wqf w;
        ASSERT_TRUE(w.create(dir / "A"));
        chan* c = w.add(1, code_f4, r.offset);
        // Set by hand, so that lengths of billions need no such files.
        c->length = r.length;
        int got = 0;
        std::vector<double> back(r.n);
        switch (r.op) {
        case 'w': got = w.write(1, r.n, v.data()); break;
        case 'r': got = w.rewrite(1, r.n, v.data(), r.index); break;
        case 'g': got = w.read(1, r.n, back.data(), r.index); break;
        case 'f':
            // wri is called on the channel directly here, so the file has to be opened and pos set
            // beforehand, which write and rewrite otherwise see to.
            ASSERT_EQ(c->open(), 0);
            c->pos = r.index;
            c->wri(r.n);
            got = c->status;
            break;
        }
        EXPECT_EQ(got, r.status) << r.what;
        w.chans.clear();   // closes the file; no header for these
        // A file that was not created counts as 0 bytes, the same as an empty one.
        EXPECT_EQ(exists(dir / "A.1") ? file_bytes(dir / "A.1").size() : 0u, r.bytes) << r.what;
    }
}

TEST(Life, InitKeepsChannelsFileAndMode) {
    iwqf d;
    d.file = "/x/A";
    d.mode = 1;
    d.chans.push_back(std::make_unique<chan>("/x/A", 1, 3, 0, 1));
    // init and clear_chans have to cope with an empty pointer in the list.
    d.chans.push_back(nullptr);
    d.init();
    EXPECT_EQ(d.status, 15);
    EXPECT_EQ(d.file, "/x/A");
    EXPECT_EQ(d.mode, 1);
    EXPECT_EQ(d.chans.size(), 2u);
    d.clear_chans();
    EXPECT_TRUE(d.chans.empty());
    // clear_chans leaves the dataset in the closed state, the status a fresh one starts with.
    EXPECT_EQ(d.status, 1);
    chan c;
    EXPECT_EQ(c.status, 15);
    EXPECT_EQ(c.code, -1);
    EXPECT_EQ(c.channel, -1);
    EXPECT_EQ(c.scale, 1.0);
}

}   // namespace
