// The built converter on real files in a temporary directory: messages on
// each stream and in order, exit status, header bytes and sample records.
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "converter/test/internal.h"
#include "corvane/corvane.h"
#include "corvane/program.h"
#include "dataset/stage.h"
#include "dataset/wqf.h"
#include "test/support.h"

namespace {

using result = command_result;

result run_corvane(const std::string& args) { return run_command(std::string(CORVANE_BIN) + " " + args); }

constexpr float M = f4_marker;

// The header the converter writes for a window of count samples.
std::string header(const std::string& date, long count, const std::string& input, const std::string& name) {
    std::ostringstream s;
    s << "#wqfTXT0\n[info]\n version{100}\n date{" << date << " 00:00:00.000000}\n sampling{1s}\n length{" << count
      << "}\n channels{3}\n site{}\n latitude{}\n longitude{}\n height{}\n comment*{Raw data file -> " << input
      << "}\n file{" << name << "}\n";
    const char* names[3] = {"Hx", "Hy", "Hz"};
    for (int c = 1; c <= 3; ++c)
        s << "[channel]\n offset{0}\n length{" << count << "}\n channel{" << c << "}\n name{" << names[c - 1]
          << "}\n unit{}\n sensitivity{1}\n scale{1}\n base{0}\n rotation{0}\n delay{0s}\n code{f4}\n"
          << " comment*{}\n file{" << name << "." << c << "}\n";
    s << "[]\n";
    return s.str();
}

struct Convert : testing::Test {
    tmpdir dir;
    std::string in = dir / "in", out = dir / "out";
    void SetUp() override {
        std::filesystem::create_directory(in);
        std::filesystem::create_directory(out);
    }
    void put(const std::string& name, const std::string& content) {
        std::ofstream(in + "/" + name, std::ios::binary) << content;
    }
    result go() { return run_corvane(q(in) + " " + q(out)); }
    std::vector<float> channel(const std::string& base, int c) {
        return f4_records(out + "/" + base + "." + std::to_string(c));
    }
};

const std::string day = "abcdefg20230605_20230606";

// stdout, stderr and their interleaving for one file converted completely.
void expect_success_messages(const result& r, const std::string& input, const std::string& base, const std::string& start,
                             const std::string& end, long count) {
    const std::string o1 = "Reading: " + input + "\nDone!\n---------------------\n";
    const std::string e = "Start time : " + start + " 00:00:00.00\nEnd time: " + end + " 00:00:00.00\n";
    const std::string o2 =
        "Sampling: 1s\nNumber of samples: " + std::to_string(count) + "\nOutput WQF: " + base + "\nDone!\n";
    EXPECT_EQ(r.out, o1 + o2);
    EXPECT_EQ(r.err, e);
    EXPECT_EQ(r.both, o1 + e + o2);
    EXPECT_EQ(r.status, 0);
}

TEST_F(Convert, ThreeLinesIntoADayDataset) {
    put(day + ".txt", "Hx Hy Hz\n1 2 3\n4 5 6\n7 8 9\n");
    const result r = go();
    expect_success_messages(r, in + "/" + day + ".txt", out + "/" + day, "05.06.2023", "06.06.2023", 86401);
    EXPECT_EQ(file_text(out + "/" + day + ".wqf"), header("05.06.2023", 86401, in + "/" + day + ".txt", day));
    for (int c = 1; c <= 3; ++c) {
        std::vector<float> expected(86401, M);
        for (int k = 0; k < 3; ++k) expected[k] = static_cast<float>(3 * k + c);
        EXPECT_EQ(channel(day, c), expected) << c;
    }
}

TEST_F(Convert, LinesAreReadAsThePartsSay) {
    // The header line holds numbers but is no data; a short line closes up;
    // CRLF ends; a word reads 0; a fourth field is ignored; values at the
    // marker limit are stored as the marker.
    put(day + ".txt",
        "10 20 30\r\n"
        "1 2 3\r\n"
        "only two\r\n"
        "\r\n"
        "1.5 abc 2.5 extra\r\n"
        "  \t4e0\t5.\t-6  \r\n"
        "2e38 1e38 9e37\r\n"
        "nan -5e38 1.5e38\r\n"
        "7 8 9");
    const result r = go();
    EXPECT_EQ(r.err, "Start time : 05.06.2023 00:00:00.00\nEnd time: 06.06.2023 00:00:00.00\n");
    const float hx[] = {1, 1.5f, 4, M, 0, 7};
    const float hy[] = {2, 0, 5, M, -INFINITY, 8};
    const float hz[] = {3, 2.5f, -6, 9e37f, M, 9};
    const float* want[3] = {hx, hy, hz};
    for (int c = 1; c <= 3; ++c) {
        const auto v = channel(day, c);
        ASSERT_EQ(v.size(), 86401u);
        for (int k = 0; k < 6; ++k) EXPECT_EQ(v[k], want[c - 1][k]) << "channel " << c << " index " << k;
        EXPECT_EQ(v[6], M);
        EXPECT_EQ(v.back(), M);
    }
}

TEST_F(Convert, FirstLineWithTwoWordsIsStillTheHeader) {
    put(day + ".txt", "two words\n1 2 3\n");
    go();
    EXPECT_EQ(channel(day, 1)[0], 1);
    EXPECT_EQ(channel(day, 1)[1], M);
}

TEST_F(Convert, SurplusLinesAreDropped) {
    std::string text = "header\n";
    for (int k = 0; k < 86402; ++k) text += std::to_string(k) + " 0 0\n";
    put(day + ".txt", text);
    go();
    const auto v = channel(day, 1);
    ASSERT_EQ(v.size(), 86401u);
    for (int k = 0; k < 86401; ++k)
        if (v[k] != static_cast<float>(k)) FAIL() << "index " << k << " holds " << v[k];
}

TEST_F(Convert, AnEmptyFileGivesAnInvalidDataset) {
    put(day + ".txt", "");
    const result r = go();
    expect_success_messages(r, in + "/" + day + ".txt", out + "/" + day, "05.06.2023", "06.06.2023", 86401);
    for (int c = 1; c <= 3; ++c) EXPECT_EQ(channel(day, c), std::vector<float>(86401, M));
}

TEST_F(Convert, LongLinesAndBlockBoundaries) {
    // Lines across the reading blocks, one line longer than a block.
    std::string text = "h\n" + std::string(3 << 20, ' ') + "1 2 3\n";
    for (int k = 0; k < 40000; ++k) text += "  " + std::to_string(k) + ".25   -" + std::to_string(k) + "   0.5\n";
    put(day + ".txt", text);
    go();
    const auto hx = channel(day, 1), hy = channel(day, 2);
    EXPECT_EQ(hx[0], 1);
    for (int k = 0; k < 40000; ++k) {
        if (hx[k + 1] != k + 0.25f || hy[k + 1] != -k) FAIL() << "index " << k + 1;
    }
    EXPECT_EQ(hx[40001], M);
}

// Samples of a window named by its two days, by the standard calendar.
long window(const std::string& base) {
    using namespace std::chrono;
    const auto day_of = [&](std::size_t at) {
        const int y = std::stoi(base.substr(at, 4));
        const unsigned m = std::stoul(base.substr(at + 4, 2)), d = std::stoul(base.substr(at + 6, 2));
        return sys_days(std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d));
    };
    return static_cast<long>((day_of(16) - day_of(7)).count()) * 86400 + 1;
}

// Every record of the real recordings and of the bundled examples is the
// single-precision value of its source line, read by the standard stream.
TEST_F(Convert, RealRecordingsAndExamplesKeepEveryValue) {
    for (const char* source : {REALDATA, EXAMPLES})
        for (const auto& e : std::filesystem::directory_iterator(source)) {
            const std::string name = e.path().filename().string();
            if (name.size() > 4 && name.substr(name.size() - 4) == ".txt")
                std::filesystem::copy_file(e.path(), in + "/" + name);
        }
    const result r = go();
    EXPECT_EQ(r.status, 0);
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(in)) {
        const std::string name = e.path().filename().string();
        const std::string base = name.substr(0, name.size() - 4);
        const long count = window(base);
        ++files;
        EXPECT_NE(r.out.find("Reading: " + e.path().string() + "\n"), std::string::npos);
        const auto lines = read(e.path().c_str());
        std::vector<std::vector<float>> expected(3, std::vector<float>(count, M));
        int k = 0;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            std::istringstream s(lines[i]);
            double x[3];
            if (!(s >> x[0] >> x[1] >> x[2])) continue;
            for (int c = 0; c < 3; ++c) expected[c][k] = static_cast<float>(x[c]);
            ++k;
        }
        EXPECT_GT(k, 900);
        for (int c = 1; c <= 3; ++c) EXPECT_EQ(channel(base, c), expected[c - 1]) << name << " " << c;
        const std::string date = base.substr(13, 2) + "." + base.substr(11, 2) + "." + base.substr(7, 4);
        EXPECT_EQ(file_text(out + "/" + base + ".wqf"), header(date, count, e.path().string(), base));
    }
    EXPECT_EQ(files, 5);
}

TEST(Command, WrongArgumentCountsShowTheUsage) {
    const std::string usage =
        "corvane, V1.0.0 (C) 2023\nLast modification: 2023-06-05\n\n"
        "Usage: corvane /home/ulmik/txt/ /home/ulmik/wqf/\n"
        "  /home/ulmik/txt/ - input TXT directory\n"
        "  /home/ulmik/wqf/ - output WQF directory\n";
    for (const char* args : {"", "a", "a b c", "a b c d"}) {
        const result r = run_corvane(args);
        EXPECT_EQ(r.out, "") << args;
        EXPECT_EQ(r.err, usage) << args;
        EXPECT_EQ(r.status, 0);
    }
}

TEST_F(Convert, NothingToDo) {
    put("readme.txt", "x");
    put(day + ".Txt", "x");
    for (const std::string& args : {q(in) + " " + q(out), q(dir / "missing") + " " + q(out), "'' " + q(out)}) {
        const result r = run_corvane(args);
        EXPECT_EQ(r.both, "") << args;
        EXPECT_EQ(r.status, 0);
    }
    EXPECT_TRUE(std::filesystem::is_empty(out));
}

TEST_F(Convert, DirectoryArgumentsGetASlash) {
    put(day + ".txt", "h\n1 2 3\n");
    const result r = run_corvane(q(in + "/") + " " + q(out));
    EXPECT_EQ(r.out.rfind("Reading: " + in + "/" + day + ".txt\n", 0), 0u);
    EXPECT_NE(r.out.find("Output WQF: " + out + "/" + day + "\n"), std::string::npos);
    EXPECT_NE(file_text(out + "/" + day + ".wqf").find("comment*{Raw data file -> " + in + "/" + day + ".txt}"),
              std::string::npos);
}

TEST_F(Convert, AMisnamedFileEndsTheRun) {
    const std::string good = "abcdefg20230605_20230606.txt", bad = "abcdefg2023O605_20230606.txt";
    put(good, "h\n1 2 3\n");
    put(bad, "h\n1 2 3\n");
    const result r = go();
    const std::string message = "Error, not correct name of txt file -> " + in + "/" + bad + "\n";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.substr(r.err.size() - message.size()), message);
    const auto order = read_dir(in + "/");
    const bool good_first = order[0] == good;
    EXPECT_EQ(std::filesystem::exists(out + "/abcdefg20230605_20230606.wqf"), good_first);
    if (!good_first) EXPECT_EQ(r.both, message);
    else EXPECT_EQ(r.both.substr(r.both.size() - message.size() - 6), "Done!\n" + message);

    // 26 characters ending in "txt" are listed, but position 23 is no digit.
    std::filesystem::remove_all(in);
    std::filesystem::create_directory(in);
    put("abcdefg20230605_2023060txt", "h\n");
    const result short_name = go();
    EXPECT_EQ(short_name.both, "Error, not correct name of txt file -> " + in + "/abcdefg20230605_2023060txt\n");
}

TEST_F(Convert, AFileThatCannotBeOpened) {
    std::filesystem::create_symlink(dir / "nothing", in + "/" + day + ".txt");
    const result r = go();
    EXPECT_EQ(r.out, "Reading: " + in + "/" + day + ".txt\n");
    EXPECT_EQ(r.err, "\n  Error opening txt file \n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::filesystem::is_empty(out));
}

TEST_F(Convert, WindowsThatAreRefused) {
    struct {
        const char* name;
        const char* start;
        const char* end;
        const char* error;
    } rows[] = {
        {"abcdefg20230605_20230605.txt", "05.06.2023 00:00:00.00", "05.06.2023 00:00:00.00", "End time <= start time!\n"},
        {"abcdefg20230606_20230605.txt", "06.06.2023 00:00:00.00", "05.06.2023 00:00:00.00", "End time <= start time!\n"},
        {"abcdefg20230605_20231301.txt", "05.06.2023 00:00:00.00", "", "End time <= start time!\n"},
        {"abcdefg20231301_20231302.txt", "", "", "End time <= start time!\n"},
        {"abcdefg20231301_20230605.txt", "", "05.06.2023 00:00:00.00",
         "Error, not correct start date in name of txt file -> IN/abcdefg20231301_20230605.txt\n"},
        {"abcdefg00000101_20230605.txt", "", "05.06.2023 00:00:00.00",
         "Error, not correct start date in name of txt file -> IN/abcdefg00000101_20230605.txt\n"},
        {"abcdefg19540101_20230605.txt", "01.01.1954 00:00:00.00", "05.06.2023 00:00:00.00",
         "Error, too long time window in name of txt file -> IN/abcdefg19540101_20230605.txt\n"},
        {"abcdefg19700101_20380120.txt", "01.01.1970 00:00:00.00", "20.01.2038 00:00:00.00",
         "Error, too long time window in name of txt file -> IN/abcdefg19700101_20380120.txt\n"},
    };
    for (auto row : rows) {
        std::filesystem::remove_all(in);
        std::filesystem::create_directory(in);
        put(row.name, "h\n1 2 3\n");
        const result r = go();
        std::string error = row.error;
        if (error.find("IN/") != std::string::npos) error.replace(error.find("IN/"), 2, in);
        EXPECT_EQ(r.out, "Reading: " + in + "/" + row.name + "\nDone!\n---------------------\n") << row.name;
        EXPECT_EQ(r.err, std::string("Start time : ") + row.start + "\nEnd time: " + row.end + "\n" + error) << row.name;
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(std::filesystem::is_empty(out)) << row.name;
    }
    // A day less fits: 2147472001 samples are still taken.
    std::filesystem::remove_all(in);
    std::filesystem::create_directory(in);
    put("abcdefg19700101_20380119.txt", "h\n");
    const result r = run_corvane(q(in) + " " + q(dir / "none"));
    EXPECT_NE(r.out.find("Number of samples: 2147472001\n"), std::string::npos);
}

TEST_F(Convert, AMissingOutputDirectory) {
    put(day + ".txt", "h\n1 2 3\n");
    const result r = run_corvane(q(in) + " " + q(dir / "none"));
    EXPECT_EQ(r.err,
              "Start time : 05.06.2023 00:00:00.00\nEnd time: 06.06.2023 00:00:00.00\n"
              "Blad utworzenia zbioru wqf : " +
                  dir / "none/" + day + "\n");
    EXPECT_EQ(r.out, "Reading: " + in + "/" + day +
                         ".txt\nDone!\n---------------------\nSampling: 1s\n"
                         "Number of samples: 86401\n");
    EXPECT_EQ(r.status, 0);
}

// A full disk is reported instead of "Done!", for samples and for the header,
// and leaves nothing under the dataset's name.
TEST_F(Convert, AFullDiskIsAWritingError) {
    put(day + ".txt", "h\n1 2 3\n");
    for (const std::string& file : {day + ".2", day + ".wqf"}) {
        std::filesystem::remove_all(out);
        std::filesystem::create_directory(out);
        const result r = run_command(with_fail_io(FAIL_IO) + "FAIL_WRITE_SUFFIX=" + q("/" + file) + " " + CORVANE_BIN + " " +
                                     q(in) + " " + q(out));
        EXPECT_EQ(r.err,
                  "Start time : 05.06.2023 00:00:00.00\nEnd time: 06.06.2023 00:00:00.00\n"
                  "Data writing error\n")
            << file;
        EXPECT_EQ(r.out.find("Done!\n", r.out.find("Output WQF")), std::string::npos) << file;
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(std::filesystem::is_empty(out)) << file << ": nothing is left behind";
    }
}

// What stands in the way of the dataset's files (a link, a FIFO) is replaced,
// never written through or waited on.
TEST_F(Convert, EntriesInTheWayAreReplaced) {
    put(day + ".txt", "h\n1 2 3\n");
    std::ofstream(dir / "target", std::ios::binary) << "keep me";
    std::filesystem::create_symlink(dir / "target", out + "/" + day + ".2");
    std::filesystem::create_symlink("/dev/full", out + "/" + day + ".3");
    ASSERT_EQ(mkfifo((out + "/" + day + ".wqf").c_str(), 0600), 0);
    const result r = run_command("timeout 20 " + std::string(CORVANE_BIN) + " " + q(in) + " " + q(out));
    expect_success_messages(r, in + "/" + day + ".txt", out + "/" + day, "05.06.2023", "06.06.2023", 86401);
    EXPECT_EQ(file_text(dir / "target"), "keep me") << "a link's target is not written";
    for (const char* ext : {".wqf", ".1", ".2", ".3"})
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(out + "/" + day + ext))) << ext;
    EXPECT_EQ(channel(day, 2).front(), 2);
}

// A rerun killed at any moment leaves the older dataset whole (or the new
// one, once it is in place); the next run clears what the killed one left.
TEST_F(Convert, AKilledRerunLeavesTheOlderDataset) {
    const std::string name = "abcdefg20230605_20230615";   // ten days: 864001 samples
    std::string a = "h\n", b = "h\n";
    for (int k = 0; k < 600000; ++k) {
        a += "1 2 3\n";
        b += std::to_string(k % 1000) + ".5 -7 8\n";
    }
    const std::string base = out + "/" + name;
    put(name + ".txt", a);
    ASSERT_EQ(go().status, 0);
    const std::string old_bytes = dataset_bytes(base, 3), old_view = dataset_view(base);
    put(name + ".txt", b);
    const std::string cmd = std::string(CORVANE_BIN) + " " + q(in) + " " + q(out);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(run_command(cmd).status, 0);   // twice: run_command gathers both ways
    const auto whole = (std::chrono::steady_clock::now() - t0) / 2;
    const std::string new_bytes = dataset_bytes(base, 3), new_view = dataset_view(base);
    ASSERT_NE(old_bytes, new_bytes);

    int killed = 0, old_seen = 0;
    for (int moment = 0; moment < 40; ++moment) {
        put(name + ".txt", a);
        ASSERT_EQ(go().status, 0);   // the older dataset again
        put(name + ".txt", b);
        killed += run_and_kill(cmd, std::chrono::duration_cast<std::chrono::microseconds>(whole * moment / 36));
        iwqf d;
        if (!exists(base + ".wqf")) {
            // Killed within the few system calls of the commit: the dataset
            // says so, and the next run finishes the move.
            EXPECT_TRUE(commit_interrupted(base)) << moment;
            continue;
        }
        ASSERT_TRUE(d.open(base)) << "moment " << moment << ": status " << d.status;
        const std::string now = dataset_view(base);
        EXPECT_TRUE(now == old_view || now == new_view) << "moment " << moment << ": a mixed dataset";
        old_seen += now == old_view;
    }
    EXPECT_GT(killed, 10) << "most runs were killed part-way";
    EXPECT_GT(old_seen, 5);
    ASSERT_EQ(go().status, 0);
    EXPECT_EQ(dataset_bytes(base, 3), new_bytes);
    EXPECT_TRUE(staged_leftovers(out).empty()) << "the next run clears what killed runs left";
}

// The commit moves no file onto an existing one (the file system would write
// the new file's data back inside the commit): it takes a few system calls
// whatever the dataset's size.
TEST_F(Convert, TheCommitMovesNoFileOntoAnother) {
    put(day + ".txt", "h\n1 2 3\n");
    ASSERT_EQ(go().status, 0);
    put(day + ".txt", "h\n4 5 6\n");
    const std::string log = dir / "renames";
    ASSERT_EQ(
        run_command(with_fail_io(FAIL_IO) + "RENAME_LOG=" + q(log) + " " + CORVANE_BIN + " " + q(in) + " " + q(out)).status,
        0);
    // Only headers move onto headers (the aside header, then the new one):
    // never a sample file onto another.
    std::istringstream moves(file_text(log));
    for (std::string line; std::getline(moves, line);) EXPECT_EQ(line.substr(line.size() - 4), ".wqf") << line;
    EXPECT_EQ(channel(day, 1).front(), 4);
}

// Killed at any moment of the commit over an older dataset, the dataset
// reads as the older one until the next run into the directory (of any
// dataset) finishes the commit; without an older dataset, a kill before the
// new header came leaves none, which says its commit was cut short.
TEST_F(Convert, AKillInsideTheCommitIsFinishedByTheNextRun) {
    put(day + ".txt", "h\n1 2 3\n");
    ASSERT_EQ(go().status, 0);
    const std::string base = out + "/" + day, old_view = dataset_view(base);
    put(day + ".txt", "h\n4 5 6\n");
    std::filesystem::create_directory(dir / "fresh");
    ASSERT_EQ(run_corvane(q(in) + " " + q(dir / "fresh")).status, 0);
    const std::string new_bytes = dataset_bytes(dir / ("fresh/" + day), 3);
    const std::string other = dir / "other";
    std::filesystem::create_directory(other);
    std::ofstream(other + "/zzzzzzz20230605_20230606.txt") << "h\n7 8 9\n";
    // renames over an older dataset: 1 the aside header, 2 to 10 the sample
    // files (each new one tried in place, the old one moved into the folder,
    // the new one in), 11 the new header;
    // then unlinks 1 to 3 of the second names and 4 on of the folder's files
    for (const char* moment :
         {"rename:1", "rename:2", "rename:5", "rename:8", "rename:11", "unlink:1", "unlink:4", "unlink:8"}) {
        const std::string paused = dir / "paused";
        std::filesystem::remove(paused);
        background run(with_fail_io(FAIL_IO) + "PAUSE_BEFORE=" + moment + " PAUSE_FILE=" + q(paused) + " " + CORVANE_BIN +
                       " " + q(in) + " " + q(out));
        ASSERT_TRUE(wait_for_file(paused)) << moment;
        run.kill();
        const bool committed = std::string(moment).find("unlink") == 0;
        EXPECT_TRUE(committed ? dataset_bytes(base, 3) == new_bytes : dataset_view(base) == old_view) << moment;
        EXPECT_FALSE(commit_interrupted(base));
        ASSERT_EQ(run_corvane(q(other) + " " + q(out)).status, 0);
        EXPECT_TRUE(dataset_bytes(base, 3) == new_bytes) << moment;
        EXPECT_TRUE(staged_leftovers(out).empty()) << moment;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out), {}), 8) << "two datasets, nothing else";
        put(day + ".txt", "h\n1 2 3\n");
        ASSERT_EQ(go().status, 0);
        put(day + ".txt", "h\n4 5 6\n");
    }
    // Without an older dataset: renames 1 to 3 move the sample files in, 4 the header.
    for (const std::string ext : {".wqf", ".1", ".2", ".3"}) std::filesystem::remove(base + ext);
    const std::string paused = dir / "paused";
    std::filesystem::remove(paused);
    {
        background run(with_fail_io(FAIL_IO) + "PAUSE_BEFORE=rename:4 PAUSE_FILE=" + q(paused) + " " + CORVANE_BIN + " " +
                       q(in) + " " + q(out));
        ASSERT_TRUE(wait_for_file(paused));
        run.kill();
    }
    EXPECT_FALSE(exists(base + ".wqf"));
    EXPECT_TRUE(commit_interrupted(base));
    ASSERT_EQ(run_corvane(q(other) + " " + q(out)).status, 0);
    EXPECT_FALSE(commit_interrupted(base));
    EXPECT_TRUE(dataset_bytes(base, 3) == new_bytes);
}

// A staging folder is never seen unlocked: another run's sweep between its
// making and its locking leaves it alone, and both runs convert.
TEST_F(Convert, AFolderJustMadeIsNotSweptBeforeItIsLocked) {
    put(day + ".txt", "h\n1 2 3\n");
    const std::string other = dir / "other";
    std::filesystem::create_directory(other);
    std::ofstream(other + "/zzzzzzz20230605_20230606.txt") << "h\n7 8 9\n";
    for (int round = 0; round < 3; ++round) {
        const std::string paused = dir / ("paused" + std::to_string(round));
        // The first flock of the run locks its new folder.
        background run(with_fail_io(FAIL_IO) + "PAUSE_BEFORE=flock:1 PAUSE_SECONDS=1 PAUSE_FILE=" + q(paused) + " " +
                       CORVANE_BIN + " " + q(in) + " " + q(out));
        ASSERT_TRUE(wait_for_file(paused));
        const result r = run_corvane(q(other) + " " + q(out));
        EXPECT_EQ(r.err.find("Blad"), std::string::npos) << r.err;
        EXPECT_EQ(run.wait(), 0);
        EXPECT_EQ(channel(day, 1).front(), 1) << "round " << round;
        EXPECT_EQ(channel("zzzzzzz20230605_20230606", 1).front(), 7);
        std::filesystem::remove(out + "/" + day + ".wqf");
    }
}

// A sweep removes every stale staging folder of this program in the output
// directory, whatever dataset it was for, and nothing else: not a user's
// folder that only looks like one.
TEST_F(Convert, TheSweepRemovesItsOwnStaleFoldersOnly) {
    const std::string user = out + "/.notes.part-2024";
    std::filesystem::create_directory(user);
    std::ofstream(user + "/todo.txt") << "keep";
    put(day + ".txt", "h\n1 2 3\n");
    const std::string paused = dir / "paused";
    {
        background run(with_fail_io(FAIL_IO) + "PAUSE_BEFORE=rename:1 PAUSE_FILE=" + q(paused) + " " + CORVANE_BIN + " " +
                       q(in) + " " + q(out));
        ASSERT_TRUE(wait_for_file(paused));
        run.kill();
    }
    // And what a run killed before it marked its folder leaves: an empty one.
    std::filesystem::create_directory(out + "/.abcdefg20230605_20230606.part-Xy12Zw");
    const std::string user_empty = out + "/.notes.part-empty";
    std::filesystem::create_directory(user_empty);
    ASSERT_EQ(staged_leftovers(out).size(), 4u) << "the killed runs' folders, and the user's";
    const std::string other = dir / "other";
    std::filesystem::create_directory(other);
    std::ofstream(other + "/zzzzzzz20230605_20230606.txt") << "h\n7 8 9\n";
    ASSERT_EQ(run_corvane(q(other) + " " + q(out)).status, 0);
    EXPECT_EQ(staged_leftovers(out), (std::vector<std::string>{user, user_empty}));
    EXPECT_EQ(file_text(user + "/todo.txt"), "keep");
    // Killed while its folder is removed after the commit, whichever file
    // goes first, a run leaves a folder the next sweep knows for its own.
    for (int moment = 4; moment <= 9; ++moment) {   // after the three second names
        put(day + ".txt", "h\n" + std::to_string(moment) + " 5 6\n");
        const std::string at = dir / ("removing" + std::to_string(moment));
        background run(with_fail_io(FAIL_IO) + "PAUSE_BEFORE=unlink:" + std::to_string(moment) + " PAUSE_FILE=" + q(at) +
                       " " + CORVANE_BIN + " " + q(in) + " " + q(out));
        ASSERT_TRUE(wait_for_file(at)) << moment;
        run.kill();
        ASSERT_EQ(run_corvane(q(other) + " " + q(out)).status, 0);
        EXPECT_EQ(staged_leftovers(out), (std::vector<std::string>{user, user_empty})) << "unlink " << moment;
        EXPECT_EQ(channel(day, 1).front(), moment);
    }
}

// A backslash is an ordinary character of a file name.
TEST_F(Convert, ABackslashIsAnOrdinaryCharacter) {
    const std::string name = "ab\\defg20230605_20230606";
    put(name + ".txt", "h\n1 2 3\n");
    const result r = go();
    EXPECT_EQ(r.err.find("Blad"), std::string::npos) << r.err;
    EXPECT_EQ(channel(name, 3).front(), 3);
    iwqf d;
    EXPECT_TRUE(d.open(out + "/" + name)) << d.status;
    EXPECT_TRUE(staged_leftovers(out).empty());
}

// Two runs on the same dataset at once take turns: it is one or the other.
TEST_F(Convert, ConcurrentRunsOnOneDatasetTakeTurns) {
    std::filesystem::create_directory(dir / "in2");
    std::string a = "h\n", b = "h\n";
    for (int k = 0; k < 100000; ++k) {
        a += "1 2 3\n";
        b += "4 5 6\n";
    }
    put(day + ".txt", a);
    std::ofstream(dir / ("in2/" + day + ".txt"), std::ios::binary) << b;
    const std::string base = out + "/" + day;
    ASSERT_EQ(go().status, 0);
    const std::string bytes_a = dataset_bytes(base, 3);
    ASSERT_EQ(run_corvane(q(dir / "in2") + " " + q(out)).status, 0);
    const std::string bytes_b = dataset_bytes(base, 3);
    for (int round = 0; round < 5; ++round) {
        const std::string both = "(" + std::string(CORVANE_BIN) + " " + q(in) + " " + q(out) + " & " + CORVANE_BIN + " " +
                                 q(dir / "in2") + " " + q(out) + " & wait)";
        ASSERT_EQ(std::system((both + " >/dev/null 2>&1").c_str()), 0);
        iwqf d;
        ASSERT_TRUE(d.open(base));
        const std::string now = dataset_bytes(base, 3);
        EXPECT_TRUE(now == bytes_a || now == bytes_b) << "round " << round << ": a mix of both";
        EXPECT_TRUE(staged_leftovers(out).empty());
    }
}

// Parsing in parallel chunks gives the datasets and counts that one thread
// gives, on the real recordings, the examples and inputs made to cross the
// chunks' edges; the options change only what they name.
TEST_F(Convert, ParallelChunksGiveTheSameDataset) {
    std::vector<std::pair<std::string, std::string>> inputs;   // directory, name
    for (const char* source : {REALDATA, EXAMPLES})
        for (const auto& e : std::filesystem::directory_iterator(source))
            if (e.path().extension() == ".txt") inputs.push_back({source, e.path().filename().string()});
    std::string edges = "first line 1 2 3\n";
    for (int k = 0; k < 120000; ++k) {
        edges += k % 997 == 0 ? "x 2 3\r\n" : std::to_string(k) + " " + std::to_string(k % 13) + ".5 -1e1\n";
        if (k == 50000) edges += std::string(3 << 20, '7') + " 1 2 " + std::string(1 << 20, ' ') + "\n";
        if (k == 90000) edges += std::string(1 << 20, ' ') + "\n";
    }
    edges += "9 9 9";   // no final line feed
    put("edgesxx20230601_20230603.txt", edges);
    inputs.push_back({in, "edgesxx20230601_20230603.txt"});
    for (const auto& [source, name] : inputs) {
        std::vector<std::string> bytes;
        std::vector<std::int64_t> odd;
        for (const int threads : {1, 2, 5}) {
            const std::string o = dir / ("j" + std::to_string(threads));
            std::filesystem::create_directories(o);
            convert_options opt;
            opt.threads = threads;
            convert_result r;
            ASSERT_EQ(convert_file(
                          source + "/" + name, o + "/", name, [](bool, const std::string&) {}, opt, &r),
                      conversion_end::converted)
                << name << " " << r.why;
            bytes.push_back(dataset_bytes(o + "/" + name.substr(0, name.size() - 4), 3));
            odd.push_back(r.odd_lines.count * 1000000000 + r.odd_lines.first);
            odd.push_back(r.beyond_lines.count * 1000000000 + r.beyond_lines.first);
        }
        EXPECT_EQ(bytes[0], bytes[1]) << name;
        EXPECT_EQ(bytes[0], bytes[2]) << name;
        EXPECT_EQ(odd[0], odd[2]) << name;
        EXPECT_EQ(odd[0], odd[4]) << name;
        EXPECT_EQ(odd[1], odd[3]) << name;
        EXPECT_EQ(odd[1], odd[5]) << name;
    }
    convert_result r;
    convert_options opt;
    opt.threads = 3;
    opt.missing = {0.5};
    ASSERT_EQ(convert_file(
                  in + "/edgesxx20230601_20230603.txt", out + "/", "edgesxx20230601_20230603.txt",
                  [](bool, const std::string&) {}, opt, &r),
              conversion_end::converted);
    EXPECT_EQ(r.odd_lines.count, 121);
    EXPECT_EQ(r.odd_lines.first, 2) << "the first data line is line 2";
    EXPECT_EQ(r.beyond_lines.count, 1) << "the field too large for f4";
    EXPECT_EQ(r.samples, 172801);
    // Past the data 172801 - 120002; in Hx the 3 MB field too large for f4;
    // in Hy the 0.5 of every 13th line but those that are "x 2 3" (10 of them).
    EXPECT_EQ(r.missing, (std::vector<std::int64_t>{52799 + 1, 52799 + 9231 - 10, 52799}));
}

// The conversion keeps names that the header cannot record; the check is
// there for callers that refuse them.
TEST(ConvertNames, DatasetNamesThatCannotBeReopened) {
    EXPECT_EQ(dataset_path("/o/", "abcdefg20230605_20230606.txt"), "/o/abcdefg20230605_20230606");
    EXPECT_TRUE(name_reads_back(dataset_path("/o/", "abc efg20230605_20230606.txt")));
    for (const char* name : {" bcdefg20230605_20230606.txt", "ab  efg20230605_20230606.txt", "ab\tefg20230605_20230606.txt",
                             "abcdefg20230605 20230606 .txt"})
        EXPECT_FALSE(name_reads_back(dataset_path("/o/", name))) << name;
}

// A read error in the middle of the input is an error of the file, not its
// end: no "Done!" and no header.
TEST_F(Convert, AReadErrorIsNotTheEndOfTheFile) {
    std::string text = "h\n";
    for (int k = 0; k < 50000; ++k) text += std::to_string(k) + " 2 3\n";
    put(day + ".txt", text);
    const std::string input = std::filesystem::canonical(in + "/" + day + ".txt").string();
    for (const long after : {0L, 100L, 300000L}) {
        const result r =
            run_command(with_fail_io(FAIL_IO) + "FAIL_READ_PATH=" + q(input) + " FAIL_READ_AFTER=" + std::to_string(after) +
                        " " + CORVANE_BIN + " " + q(in) + " " + q(out));
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.err.find("\n  Error opening txt file \n"), std::string::npos) << after << r.err;
        EXPECT_EQ(r.out.find("Done!\n", r.out.find("Output WQF")), std::string::npos) << after;
        EXPECT_EQ(file_text(out + "/" + day + ".wqf"), "") << "no header after a read error at " << after;
    }
}

// A sample file whose close fails has lost its last records: a writing error.
TEST_F(Convert, AFailingCloseIsAWritingError) {
    put(day + ".txt", "h\n1 2 3\n");
    const result r = run_command(with_fail_io(FAIL_IO) + "FAIL_CLOSE_SUFFIX=" + q(day + ".2") + " " + CORVANE_BIN + " " +
                                 q(in) + " " + q(out));
    EXPECT_EQ(r.err, "Start time : 05.06.2023 00:00:00.00\nEnd time: 06.06.2023 00:00:00.00\nData writing error\n");
    EXPECT_EQ(r.out.find("Done!\n", r.out.find("Output WQF")), std::string::npos);
    EXPECT_EQ(file_text(out + "/" + day + ".wqf"), "");
}

// Only the first three fields of a line matter: a line of 150 MB, and a
// field of 50 MB, pass in bounded memory with the stream's values.
TEST_F(Convert, HugeLinesInBoundedMemory) {
    {
        std::ofstream f(in + "/" + day + ".txt", std::ios::binary);
        f << "h\n1";
        const std::string zeros(1 << 20, '0');
        for (int i = 0; i < 50; ++i) f << zeros;   // 1e52428800: the largest double, stored as missing
        f << " -2." << zeros << "5e-1 3";
        for (int i = 0; i < 50; ++i) f << std::string(1 << 20, ' ') << "9 9 9";
        f << "\n4 5 6\n";
    }
    const std::string run = std::string(CORVANE_BIN) + " " + q(in) + " " + q(out) + " >/dev/null 2>&1";
    const long kb = peak_rss_kb(run);
    const tmpdir small;
    std::filesystem::create_directory(small / "in");
    std::ofstream(small / ("in/" + day + ".txt")) << "h\n1 2 3\n";
    const long base = peak_rss_kb(std::string(CORVANE_BIN) + " " + q(small / "in") + " " + q(small.path) + " >/dev/null");
    EXPECT_GT(base, 0);
    EXPECT_LT(kb - base, 16 * 1024) << "kB more than for a one-line file";
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(kb, 64 * 1024) << "peak resident memory in kB";
#endif
    const auto hx = channel(day, 1), hy = channel(day, 2), hz = channel(day, 3);
    ASSERT_EQ(hx.size(), 86401u);
    EXPECT_EQ(hx[0], M);
    EXPECT_EQ(hy[0], -0.2f);
    EXPECT_EQ(hz[0], 3);
    EXPECT_EQ(hx[1], 4);
    EXPECT_EQ(hz[1], 6);
    EXPECT_EQ(hx[2], M);
}

}   // namespace
