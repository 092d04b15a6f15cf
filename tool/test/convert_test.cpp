// wqftool convert, the built binary on real files in a temporary directory:
// the datasets' bytes against corvane's, updates, appends (--into), the
// options, messages and exit statuses, interruptions. Each format's own
// cases are with the format (formats/test).
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "dataset/journal.h"
#include "dataset/stage.h"
#include "dataset/wqf.h"
#include "test/support.h"

namespace {

namespace fs = std::filesystem;

command_result convert(const std::string& args) { return run_command(std::string(WQFTOOL_BIN) + " convert " + args); }

// Every file under a directory, by name, with its bytes.
std::map<std::string, std::string> tree(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) files[e.path().filename().string()] = file_text(e.path().string());
    return files;
}

struct ConvertTool : input_folder {};

const std::string day = "abcdefg20230605_20230606";

}   // namespace

// A text input gives corvane's dataset, byte for byte, for every -j; the
// report line tells the window, sampling, samples and missing samples.
TEST_F(ConvertTool, SameBytesAsCorvaneForEveryJobCount) {
    const std::string by_corvane = dir / "corvane";
    fs::create_directory(by_corvane);
    for (const char* source : {EXAMPLES, REALDATA})
        ASSERT_EQ(run_command(std::string(CORVANE_BIN) + " " + q(std::string(source) + "/") + " " + q(by_corvane)).status,
                  0);
    const auto expected = tree(by_corvane);
    ASSERT_EQ(expected.size(), 20u);
    for (const char* jobs : {"1", "2", "7", "15"}) {
        const std::string o = dir / (std::string("j") + jobs);
        const command_result r = convert("-j " + std::string(jobs) + " " + q(EXAMPLES) + " " + q(REALDATA) + " -o " + q(o));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(tree(o) == expected) << "-j " << jobs;
        EXPECT_TRUE(has_line(r.out, std::string(REALDATA) + "/LLOvsec20200106_20200107.txt -> " + o +
                                        "/LLOvsec20200106_20200107: 2020-01-06T00:00:00Z to 2020-01-07T00:00:00Z, 1s "
                                        "sampling, 86401 samples of Hx Hy Hz, missing: Hx 72000, Hy 72000, Hz 72000"))
            << r.out;
        EXPECT_EQ(run_summary(r.out), "converted 5, skipped 0, failed 0, ignored 1");
        EXPECT_EQ(line_starting(r.err, "wqftool: warning: " + std::string(REALDATA) + "/README.md"),
                  "wqftool: warning: " + std::string(REALDATA) +
                      "/README.md: ignored: neither an IAGA-2002 file, a miniSEED file, an ImagCDF file nor a text file "
                      "named as corvane's inputs are");
    }
}

// The options: metadata, names, unit, values given as missing, and the odd
// lines of a text file reported.
TEST_F(ConvertTool, MetadataMissingValuesAndOddLines) {
    put(day + ".txt", "header\n1 99999 3\nx 2 3\n4 5 99999\n7 8 9\n");
    const command_result r = convert(
        "--site LLO --latitude 30.68 --longitude 269.2 --height 8 --names U,V,W "
        "--unit nT --missing 99999 --missing 7 " +
        q(in) + " -o " + q(out));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string base = out + "/" + day;
    const std::string header = file_text(base + ".wqf");
    EXPECT_EQ(info_value(header, "site"), "LLO");
    EXPECT_EQ(info_value(header, "latitude"), "30.68");
    EXPECT_EQ(info_value(header, "longitude"), "269.2");
    EXPECT_EQ(info_value(header, "height"), "8");
    iwqf d;
    ASSERT_TRUE(d.open(base));
    EXPECT_EQ(d.chans[0]->name + d.chans[1]->name + d.chans[2]->name + d.chans[2]->unit, "UVWnT");
    const float M = f4_marker;
    auto head = [&](int c) {
        std::vector<float> v = f4_records(base + "." + std::to_string(c));
        return std::vector<float>(v.begin(), v.begin() + 4);
    };
    EXPECT_EQ(head(1), (std::vector<float>{1, 0, 4, M}));
    EXPECT_EQ(head(2), (std::vector<float>{M, 2, 5, 8}));
    EXPECT_EQ(head(3), (std::vector<float>{3, 3, M, 9}));
    EXPECT_EQ(r.err, "wqftool: warning: " + in + "/" + day +
                         ".txt: 1 data line whose first three fields are not all "
                         "numbers, the first at line 3 (read as corvane reads it: a field that is no number as 0)\n"
                         "wqftool: warning: " +
                         in + "/" + day +
                         ".txt: the window of 86401 samples that its name gives "
                         "holds 4 data lines (under 1 %): the rest is stored as missing\n");
    EXPECT_EQ(lines_of(r.out).front().substr(lines_of(r.out).front().find(", missing: ")),
              ", missing: U 86398, V 86398, W 86398");
}

// Values beyond what f4 holds are a counted warning naming the first line,
// for every -j; info's figures leave out the infinities they became.
TEST_F(ConvertTool, ValuesBeyondSinglePrecisionAreCounted) {
    put(day + ".txt", "h\n1 2 3\n1e300 2 3\n4 -1e300 6\n7 8 3.5e38\n-3.5e38 1 1\n5 5 5\n");
    for (const char* jobs : {"1", "4"}) {
        const command_result r = convert("-j " + std::string(jobs) + " " + q(in) + " -o " + q(out));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has_line(r.err, "wqftool: warning: " + in + "/" + day +
                                        ".txt: 4 data lines hold a value that a four-byte float "
                                        "cannot store (above 1e38, or below -3.4e38), the first at line 3 (stored as "
                                        "corvane stores it: as missing, or as -3.4e38 or -inf)"))
            << "-j " << jobs << ": " << r.err;
    }
    const command_result info = run_command(std::string(WQFTOOL_BIN) + " info " + q(out + "/" + day));
    ASSERT_EQ(info.status, 0);
    EXPECT_EQ(info.out.find("inf\n"), std::string::npos) << info.out;
    EXPECT_EQ(info.out.find("nan"), std::string::npos) << info.out;
    EXPECT_TRUE(has_line(info.out, "  infinite  1 (left out of the minimum, maximum and mean)")) << info.out;
}

// --update converts what is missing or older than its input and says how
// many it skipped.
TEST_F(ConvertTool, UpdateSkipsDatasetsNewerThanTheirInput) {
    const std::string a = put("aaaaaaa20230605_20230606.txt", "h\n1 2 3\n");
    put("bbbbbbb20230605_20230606.txt", "h\n4 5 6\n");
    ASSERT_EQ(convert(q(in) + " -o " + q(out)).status, 0);
    command_result r = convert("--update " + q(in) + " -o " + q(out));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(run_summary(r.out), "converted 0, skipped 2 (up to date), failed 0");
    EXPECT_TRUE(has_line(r.out, a + " -> " + out + "/aaaaaaa20230605_20230606: up to date, skipped")) << r.out;
    put("aaaaaaa20230605_20230606.txt", "h\n7 8 9\n");
    const struct timeval earlier[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimes((out + "/aaaaaaa20230605_20230606.wqf").c_str(), earlier), 0);
    fs::remove(out + "/bbbbbbb20230605_20230606.wqf");
    r = convert("--update " + q(in) + " -o " + q(out));
    EXPECT_EQ(run_summary(r.out), "converted 2, skipped 0 (up to date), failed 0");
    EXPECT_EQ(f4_records(out + "/aaaaaaa20230605_20230606.1").front(), 7);
    r = convert("--update " + q(in) + " -o " + q(out));
    EXPECT_EQ(run_summary(r.out), "converted 0, skipped 2 (up to date), failed 0");
}

// --update compares what the run would write: a sample file gone, other
// options (site, names, values given as missing) or another input convert
// again; a hidden input is converted or named as ignored.
TEST_F(ConvertTool, UpdateComparesWhatTheRunWouldWrite) {
    put("aaaaaaa20230605_20230606.txt", "h\n1 2 3\n");
    put("t.sec", iaga_file(iaga_line("00:00:00.000", "1.00") + iaga_line("00:00:01.000", "2.00")));
    put(".hidden.sec", iaga_file(iaga_line("00:00:00.000", "1.00")));
    put(".notes", "not an input\n");
    command_result r = convert(q(in) + " -o " + q(out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(line_starting(r.err, "wqftool: warning: " + in + "/.notes"),
              "wqftool: warning: " + in +
                  "/.notes: ignored: neither an IAGA-2002 file, a miniSEED file, an ImagCDF file nor a text file named as "
                  "corvane's inputs are");
    EXPECT_TRUE(exists(out + "/.hidden.wqf"));
    const auto runs = [&](const std::string& options) {
        const command_result u = convert("--update " + options + " " + q(in) + " -o " + q(out));
        EXPECT_EQ(u.status, 0) << u.err;
        return u.out.substr(u.out.rfind("converted"));
    };
    EXPECT_EQ(runs("").substr(0, 31), "converted 0, skipped 3 (up to d");
    struct {
        const char* options;
        const char* before;
        const char* again;
    } rows[] = {
        {"--site XYZ", "", "converted 3, skipped 0"},
        {"--site XYZ", "", "converted 0, skipped 3"},
        {"--site XYZ --missing 2", "", "converted 3, skipped 0"},
        {"--site XYZ --missing 2", "", "converted 0, skipped 3"},
        {"--site XYZ --missing 2", "t.2", "converted 1, skipped 2"},
        {"--site XYZ --missing 2", "aaaaaaa20230605_20230606.3", "converted 1, skipped 2"},
        {"--site XYZ --missing 2 --unit pT", "", "converted 3, skipped 0"},
        {"--site XYZ --missing 2 --unit pT --names A,B,C", "", "converted 1, skipped 2"},
    };
    for (const auto& row : rows) {
        if (*row.before) fs::remove(out + "/" + row.before);
        EXPECT_EQ(runs(row.options).substr(0, 22), row.again) << row.options << " " << row.before;
    }
    EXPECT_TRUE(std::isnan(channel_values(out + "/t", 1)[1])) << "2 is missing now";
}

// An odd line after the window's last sample is not read, whatever the
// number of cores: the warning is the same for every -j.
TEST_F(ConvertTool, OddLinesCountTheSameForEveryJobCount) {
    std::string text = "header\n";
    for (int i = 0; i < 86401; ++i) text += std::to_string(i) + " 20000.125 -30.5 45000.25\n";
    text.insert(text.find("\n77777 ") + 1, "x 1 2\n");
    text += "y 1 2\nz 1 2\n";
    put(day + ".txt", text);
    for (const char* jobs : {"1", "2", "8"}) {
        const command_result r = convert("-j " + std::string(jobs) + " " + q(in) + " -o " + q(out));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "wqftool: warning: " + in + "/" + day +
                             ".txt: 1 data line whose first three fields are not all numbers, the first at line 77779 (read "
                             "as corvane reads it: a field that is no number as 0)\n")
            << "-j " << jobs;
    }
}

// Failures do not stop the others unless --fail-fast; exit status 1 for a
// failed input, 2 for a usage error.
TEST_F(ConvertTool, FailuresFailFastAndExitStatuses) {
    const std::string bad =
        put("a-bad.sec", iaga_file(iaga_line("00:00:01.000", "1.00") + iaga_line("00:00:00.000", "1.00")));
    put("zzzzzzz20230605_20230606.txt", "h\n1 2 3\n");
    command_result r = convert("-j 1 " + q(in) + " -o " + q(out));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(exists(out + "/zzzzzzz20230605_20230606.wqf"));
    EXPECT_EQ(run_summary(r.out), "converted 1, skipped 0, failed 1");
    fs::remove_all(out);
    r = convert("-j 1 --fail-fast " + q(in) + " -o " + q(out));
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists(out + "/zzzzzzz20230605_20230606.wqf")) << "nothing after the first failure";
    EXPECT_EQ(run_summary(r.out), "converted 0, skipped 0, failed 1, not started 1 (--fail-fast)");
    // Inputs that are refused before converting, and silence with --quiet.
    r = convert("-q " + q(dir / "nowhere") + " " + q(bad + "x") + " -o " + q(out));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has_line(r.err, "wqftool: " + dir / "nowhere" + ": No such file or directory")) << r.err;
    put("notes.txt", "just notes\n");
    r = convert(q(in + "/notes.txt") + " -o " + q(out));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "wqftool: " + in +
                         "/notes.txt: neither an IAGA-2002 file, a miniSEED file, an ImagCDF file nor a text file named as "
                         "corvane's inputs are (wqftool convert --help tells them)\n");
    const std::string usage_errors[] = {"",
                                        "-o x",
                                        q(in),
                                        "-j 0 x -o y",
                                        "-j many x -o y",
                                        "--names A,B x -o y",
                                        "--names A,,C x -o y",
                                        "--names A,B,C, x -o y",
                                        "--missing abc x -o y",
                                        "--bogus x -o y"};
    for (const std::string& args : usage_errors) {
        r = convert(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.err.find("Try 'wqftool convert --help'."), std::string::npos) << args;
    }
    r = convert("--help");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: wqftool convert", 0), 0u);
    EXPECT_EQ(run_command(std::string(WQFTOOL_BIN) + " --version").out, "wqftool 1.0.0\n");
}

// Inputs that would give one dataset, or a name the header cannot keep, are
// refused before anything is written.
TEST_F(ConvertTool, DatasetNamesThatClashOrCannotBeReopened) {
    put(day + ".txt", "h\n1 2 3\n");
    put(day + ".TXT", "h\n4 5 6\n");
    put(day + "_txt", "h\n7 8 9\n");
    command_result r = convert(q(in) + " -o " + q(out));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has_line(r.err, "wqftool: " + in + "/" + day + ".TXT and " + in + "/" + day + ".txt both give the dataset " +
                                    out + "/" + day + ": rename one of them (neither is converted)"))
        << r.err;
    std::size_t clashes = 0;
    for (std::size_t at = 0; (at = r.err.find("both give the dataset", at)) != std::string::npos; ++at) ++clashes;
    EXPECT_EQ(clashes, 2u) << "each clash once: the first input with each of the two others\n" << r.err;
    EXPECT_EQ(run_summary(r.out), "converted 0, skipped 0, failed 3");
    EXPECT_FALSE(exists(out + "/" + day + ".wqf"));
    fs::remove_all(in);
    fs::create_directory(in);
    const std::string blanks = "abc  ef20230605_20230606 x.txt";
    put(blanks, "h\n1 2 3\n");
    r = convert(q(in) + " -o " + q(out));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("has leading, trailing or repeated blanks"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(out));
}

// A full disk fails the input (exit 1) and leaves nothing; a missing output
// directory is made, with its parents.
TEST_F(ConvertTool, AFullDiskAndAMissingOutputDirectory) {
    put(day + ".txt", "h\n1 2 3\n");
    const std::string nested = dir / "a/b/out";
    command_result r = run_command(with_fail_io(FAIL_IO) + "FAIL_WRITE_SUFFIX=" + q("/" + day + ".2") + " " + WQFTOOL_BIN +
                                   " convert " + q(in) + " -o " + q(nested));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has_line(r.err, "wqftool: " + nested + "/" + day +
                                    ": the dataset cannot be written: No space left on device (nothing was left under its "
                                    "name)"))
        << r.err;
    EXPECT_TRUE(fs::is_empty(nested));
    r = convert(q(in) + " -o " + q(nested));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(exists(nested + "/" + day + ".wqf"));
}

// wqftool convert killed at many moments of a rerun leaves the older dataset
// whole (or the new one), never a mix; the next run leaves no temporary files.
// Two runs at once on the same dataset give one of the two.
TEST_F(ConvertTool, KilledAndConcurrentRuns) {
    const std::string name = "abcdefg20230605_20230615";
    std::string a = "h\n", b = "h\n";
    for (int k = 0; k < 600000; ++k) {
        a += "1 2 3\n";
        b += std::to_string(k % 1000) + ".5 -7 8\n";
    }
    const std::string base = out + "/" + name, file = in + "/" + name + ".txt";
    const std::string cmd = std::string(WQFTOOL_BIN) + " convert -j 4 " + q(file) + " -o " + q(out);
    put(name + ".txt", b);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(run_command(cmd).status, 0);
    const auto whole = (std::chrono::steady_clock::now() - t0) / 2;
    const std::string new_bytes = dataset_bytes(base, 3), new_view = dataset_view(base);
    put(name + ".txt", a);
    ASSERT_EQ(run_command(cmd).status, 0);
    const std::string old_view = dataset_view(base);
    int killed = 0, old_seen = 0;
    for (int moment = 0; moment < 30; ++moment) {
        put(name + ".txt", a);
        ASSERT_EQ(run_command(cmd).status, 0);
        put(name + ".txt", b);
        killed += run_and_kill(cmd, std::chrono::duration_cast<std::chrono::microseconds>(whole * moment / 26));
        if (!exists(base + ".wqf")) {
            EXPECT_TRUE(commit_interrupted(base)) << moment;   // the next run finishes the commit
            continue;
        }
        iwqf d;
        ASSERT_TRUE(d.open(base)) << "moment " << moment << ": status " << d.status;
        const std::string now = dataset_view(base);
        EXPECT_TRUE(now == old_view || now == new_view) << "moment " << moment;
        old_seen += now == old_view;
    }
    EXPECT_GT(killed, 8);
    EXPECT_GT(old_seen, 4);
    ASSERT_EQ(run_command(cmd).status, 0);
    EXPECT_EQ(dataset_bytes(base, 3), new_bytes);
    EXPECT_TRUE(staged_leftovers(out).empty());

    fs::create_directory(dir / "in2");
    std::ofstream(dir / ("in2/" + name + ".txt"), std::ios::binary) << a;
    const std::string other = std::string(WQFTOOL_BIN) + " convert -j 4 " + q(dir / "in2") + " -o " + q(out);
    ASSERT_EQ(run_command(other).status, 0);
    const std::string other_bytes = dataset_bytes(base, 3);
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(std::system(("(" + cmd + " & " + other + " & wait) >/dev/null 2>&1").c_str()), 0);
        const std::string now = dataset_bytes(base, 3);
        EXPECT_TRUE(now == other_bytes || now == new_bytes) << "round " << round;
        EXPECT_TRUE(staged_leftovers(out).empty());
    }
}

// Killed inside the commit: info names the cut-short commit, and the next
// run, of corvane or of wqftool convert, of any dataset, finishes it; with
// --sync the dataset is the same.
TEST_F(ConvertTool, ACommitCutShortIsNamedAndFinished) {
    const std::string sec = std::string(IAGA_DATA) + "/BOU20200101vsec.sec";
    ASSERT_EQ(convert("--sync " + q(sec) + " -o " + q(dir / "whole")).status, 0);
    const std::string whole = dataset_bytes(dir / "whole/BOU20200101vsec", 4);
    put("aaaaaaa20230605_20230606.txt", "h\n1 2 3\n");
    const std::string base = out + "/BOU20200101vsec", paused = dir / "paused";
    for (const std::string& finisher : {std::string(WQFTOOL_BIN) + " convert -q " + q(in) + " -o " + q(out),
                                        std::string(CORVANE_BIN) + " " + q(in) + " " + q(out)}) {
        // Without an older dataset: rename 5 moves the header, after one
        // for each of the four sample files.
        fs::remove_all(out);
        {
            background run(with_fail_io(FAIL_IO) + "PAUSE_BEFORE=rename:5 PAUSE_FILE=" + q(paused) + " " + WQFTOOL_BIN +
                           " convert " + q(sec) + " -o " + q(out));
            ASSERT_TRUE(wait_for_file(paused));
            run.kill();
        }
        fs::remove(paused);
        const command_result r = run_command(std::string(WQFTOOL_BIN) + " info " + q(base));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "wqftool: " + base +
                             ": a conversion was cut short while it replaced this dataset (the new "
                             "one is complete beside it); the next conversion into " +
                             out + "/ finishes it\n");
        ASSERT_EQ(run_command(finisher).status, 0);
        EXPECT_TRUE(dataset_bytes(base, 4) == whole) << finisher;
        EXPECT_TRUE(staged_leftovers(out).empty());
    }
}

// A read error part-way fails the input with its cause, for every -j, and
// leaves nothing under the dataset's name.
TEST_F(ConvertTool, AReadErrorFailsTheInput) {
    std::string text = "h\n";
    for (int k = 0; k < 400000; ++k) text += std::to_string(k) + " 2 3\n";
    const std::string file = put(day + ".txt", text);
    const std::string input = fs::canonical(file).string();
    for (const char* jobs : {"1", "4"})
        for (const long after : {0L, 100L, 500000L}) {   // the day ends after 86401 lines, 0.9 MB
            const command_result r = run_command(with_fail_io(FAIL_IO) + "FAIL_READ_PATH=" + q(input) +
                                                 " FAIL_READ_AFTER=" + std::to_string(after) + " " + WQFTOOL_BIN +
                                                 " convert -j " + jobs + " " + q(file) + " -o " + q(out));
            EXPECT_EQ(r.status, 1) << jobs << " " << after;
            EXPECT_TRUE(has_line(r.err, "wqftool: " + file + ": cannot be read: Input/output error")) << r.err;
            EXPECT_FALSE(exists(out + "/" + day + ".wqf")) << jobs << " " << after;
        }
    // An IAGA-2002 file: the read error is the file's, not a malformed line.
    std::string lines;
    for (int k = 0; k < 20000; ++k) {
        char line[80];
        std::snprintf(line, sizeof line, "2021-03-04 %02d:%02d:%02d.000 063     1.00  2.00  3.00  88888.00\n", k / 3600,
                      k / 60 % 60, k % 60);
        lines += line;
    }
    const std::string sec = put("eio.sec", iaga_file(lines));
    const command_result r = run_command(with_fail_io(FAIL_IO) + "FAIL_READ_PATH=" + q(fs::canonical(sec).string()) +
                                         " FAIL_READ_AFTER=1100000 " + WQFTOOL_BIN + " convert " + q(sec) + " -o " + q(out));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has_line(r.err, "wqftool: " + sec + ": cannot be read: Input/output error")) << r.err;
}

// What is not a regular file is counted and named, in a directory and when
// named directly, with its own cause.
TEST_F(ConvertTool, InputsThatAreNoFilesAreNamed) {
    put(day + ".txt", "h\n1 2 3\n");
    ASSERT_EQ(mkfifo((in + "/fifo" + day + ".txt").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", in + "/zero" + day + ".txt");
    fs::create_symlink("/dev/null", in + "/device.sec");
    fs::create_symlink(in + "/nothing", in + "/dangling.sec");
    const command_result r = convert(q(in) + " -o " + q(out));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run_summary(r.out), "converted 1, skipped 0, failed 0, ignored 4");
    for (const auto& [name, why] :
         std::vector<std::pair<std::string, std::string>>{{"fifo" + day + ".txt", "it is a FIFO, not a regular file"},
                                                          {"zero" + day + ".txt", "it is a device, not a regular file"},
                                                          {"device.sec", "it is a device, not a regular file"},
                                                          {"dangling.sec", "it is a link to nothing"}}) {
        EXPECT_TRUE(has_line(r.err, "wqftool: warning: " + in + "/" + name + ": ignored: " + why)) << r.err;
        const command_result named = convert(q(in + "/" + name) + " -o " + q(out));
        EXPECT_EQ(named.status, 1) << name;
        EXPECT_EQ(named.err, "wqftool: " + in + "/" + name + ": " +
                                 (name == "dangling.sec" ? "No such file or directory" : "cannot be read: " + why) + "\n");
    }
}

// More inputs than the process may hold open: those beyond the budget are
// parked after they are told apart and opened again for their conversion,
// which gives the same datasets; --update reads the parked ones too.
TEST_F(ConvertTool, MoreInputsThanOpenFilesAreAllConverted) {
    const std::string day_file = file_text(std::string(IAGA_DATA) + "/bou20141101vmin.min");
    for (int i = 1000; i < 1100; ++i) {
        std::string name = "m";
        put(name.append(std::to_string(i)).append(".min"), day_file);
    }
    const std::string limited = dir / "limited", free = dir / "free";
    const auto capped = [&](const std::string& args) {
        std::string cmd = "ulimit -n 48 && ";
        return run_command(cmd.append(WQFTOOL_BIN).append(" convert ").append(args));
    };
    const command_result a = capped("-j4 " + q(in) + " -o " + q(limited));
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(run_summary(a.out), "converted 100, skipped 0, failed 0");
    ASSERT_EQ(convert("-j1 " + q(in) + " -o " + q(free)).status, 0);
    EXPECT_TRUE(tree(limited) == tree(free));
    const command_result again = capped("--update " + q(in) + " -o " + q(limited));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(run_summary(again.out), "converted 0, skipped 100 (up to date), failed 0");
}

// A gzip input is read as the file it holds: a real IAGA-2002 file gives
// the dataset of the plain file, byte for byte, and a text file the same
// samples for every -j; damaged data is named as such and writes nothing.
TEST_F(ConvertTool, GzipInputsAreReadAsWhatTheyHold) {
    const std::string plain = dir / "plain", gz = dir / "gz";
    fs::create_directory(plain);
    fs::create_directory(gz);
    const std::string iaga_file = std::string(IAGA_DATA) + "/bou20141101vmin.min";
    const std::string text_file = std::string(REALDATA) + "/LLOvsec20200106_20200107.txt";
    for (const std::string& f : {iaga_file, text_file}) {
        fs::copy(f, plain);
        ASSERT_EQ(std::system(("gzip -c " + q(f) + " > " + q(gz + "/" + fs::path(f).filename().string() + ".gz")).c_str()),
                  0);
    }
    ASSERT_EQ(convert("-q " + q(plain) + " -o " + q(out + "/plain")).status, 0);
    for (const char* jobs : {"1", "8"}) {
        const std::string o = out + "/gz" + jobs;
        const command_result r = convert("-j " + std::string(jobs) + " " + q(gz) + " -o " + q(o));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(run_summary(r.out), "converted 2, skipped 0, failed 0");
        EXPECT_TRUE(dataset_bytes(o + "/bou20141101vmin", 4) == dataset_bytes(out + "/plain/bou20141101vmin", 4));
        EXPECT_TRUE(dataset_view(o + "/LLOvsec20200106_20200107") == dataset_view(out + "/plain/LLOvsec20200106_20200107"))
            << jobs;
    }
    // Cut short: zlib says so, and no dataset is left.
    const std::string whole = file_text(gz + "/bou20141101vmin.min.gz");
    std::ofstream(in + "/cut.min.gz", std::ios::binary) << whole.substr(0, whole.size() / 2);
    const command_result cut = convert(q(in + "/cut.min.gz") + " -o " + q(out + "/cut"));
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(line_starting(cut.err, "wqftool: "), "wqftool: " + in +
                                                       "/cut.min.gz: cannot be read: the gzip data is damaged (zlib: "
                                                       "unexpected end of file)");
    EXPECT_FALSE(exists(out + "/cut/cut.wqf"));
    // Two members are read one after the other, as gzip -d reads them; bytes
    // after the last that are no gzip data are refused, never dropped.
    const std::string day = file_text(iaga_file);
    const std::size_t half = day.find("2014-11-01 12:00");
    ASSERT_EQ(std::system(("head -c " + std::to_string(half) + " " + q(iaga_file) + " | gzip -c > " + q(in + "/two.min.gz") +
                           " && tail -c +" + std::to_string(half + 1) + " " + q(iaga_file) + " | gzip -c >> " +
                           q(in + "/two.min.gz"))
                              .c_str()),
              0);
    const command_result two = convert(q(in + "/two.min.gz") + " -o " + q(out + "/two"));
    ASSERT_EQ(two.status, 0) << two.err;
    for (int c = 1; c <= 4; ++c)
        EXPECT_TRUE(same_values(channel_values(out + "/two/two", c), channel_values(out + "/plain/bou20141101vmin", c)))
            << c;
    std::ofstream(in + "/trailing.min.gz", std::ios::binary) << whole << "garbage!";
    const command_result trailing = convert(q(in + "/trailing.min.gz") + " -o " + q(out + "/trailing"));
    EXPECT_EQ(trailing.status, 1);
    EXPECT_EQ(line_starting(trailing.err, "wqftool: "),
              "wqftool: " + in +
                  "/trailing.min.gz: cannot be read: the gzip data is followed by 8 bytes that are not "
                  "gzip data");
    EXPECT_FALSE(exists(out + "/trailing/trailing.wqf"));
}

namespace {

// The real one-minute day split at a line: the header and the data lines
// before (first) or from (second) it.
std::string half_of_day(bool first, int at = 700) {
    std::istringstream in(file_text(std::string(IAGA_DATA) + "/bou20141101vmin.min"));
    std::string out;
    int k = 0;
    for (std::string line; std::getline(in, line);) {
        const bool data = line.rfind("2014-", 0) == 0;
        if (!data || (first ? k < at : k >= at)) out += line + "\n";
        k += data;
    }
    return out;
}

}   // namespace

// The halves of the real one-minute day into one dataset, in either order,
// give the dataset of the whole day; an input again adds nothing; one that
// differs fails (naming the first value) unless --replace; a later day
// extends it with the gap missing; other channels are refused.
TEST_F(ConvertTool, IntoOneDatasetInEveryOrder) {
    const std::string a = put("a.min", half_of_day(true)), b = put("b.min", half_of_day(false));
    ASSERT_EQ(convert("-q " + q(std::string(IAGA_DATA) + "/bou20141101vmin.min") + " -o " + q(dir / "whole")).status, 0);
    const std::string whole = dataset_view(dir / "whole/bou20141101vmin");
    int n = 0;
    for (const std::string& order : {q(a) + " " + q(b), q(b) + " " + q(a)}) {
        const std::string d = dir / ("order" + std::to_string(++n) + "/BOU");
        const command_result r = convert("--into " + q(d) + " " + order);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(dataset_view(d) == whole) << order;
        EXPECT_TRUE(staged_leftovers(header_dir(d)).empty());
        EXPECT_EQ(lines_of(r.out).back(), "written into " + d + ": 2, failed 0");
    }
    const std::string d = dir / "into/BOU";
    ASSERT_EQ(convert("-q --into " + q(d) + " " + q(a)).status, 0);
    EXPECT_EQ(lines_of(convert("--into " + q(d) + " " + q(a)).out)[0],
              a + " -> " + d + ": 0 values added, 2800 already there, 0 replaced");
    // A value that differs.
    std::string changed = half_of_day(true);
    changed.replace(changed.find("2014-11-01 00:05:00.000 305     ") + 32, 8, "20999.99");
    const std::string c = put("c.min", changed);
    const std::string before = dataset_view(d);
    command_result r = convert("--into " + q(d) + " " + q(c));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "wqftool: " + c + " -> " + d +
                  ": H at 2014-11-01T00:05:00Z is 20874.51 in the dataset and 20999.99 in the input (a replacing append "
                  "writes the input's) (the dataset is as it was)\n");
    EXPECT_TRUE(dataset_view(d) == before);
    r = convert("--into " + q(d) + " --replace " + q(c));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out)[0], c + " -> " + d + ": 0 values added, 2799 already there, 1 replaced");
    EXPECT_EQ(channel_values(d, 1)[5], 20999.99);
    // Two days later: the length grows, the day between is missing.
    std::string later = half_of_day(false);
    for (std::size_t at = 0; (at = later.find("2014-11-01 ", at)) != std::string::npos; ++at)
        later.replace(at, 11, "2014-11-03 ");
    for (std::size_t at = 0; (at = later.find(" 305 ", at)) != std::string::npos; ++at) later.replace(at, 5, " 307 ");
    r = convert("--into " + q(d) + " " + q(put("later.min", later)));
    ASSERT_EQ(r.status, 0) << r.err;
    iwqf ds;
    ASSERT_TRUE(ds.open(d));
    EXPECT_EQ(ds.length, 3 * 1440);
    EXPECT_TRUE(std::isnan(channel_values(d, 1)[1440 + 600]));
    // Another sampling, and no inputs at all.
    r = convert("--into " + q(d) + " " + q(std::string(IAGA_DATA) + "/BOU20200101vsec.sec"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(line_starting(r.err, "wqftool: "), "wqftool: " + std::string(IAGA_DATA) + "/BOU20200101vsec.sec -> " + d +
                                                     ": its sampling is 1s, the dataset's 1m (the dataset is as it was)");
    EXPECT_EQ(convert("--into " + q(d)).out, "written into " + d + ": 0, failed 0\n");
    EXPECT_EQ(convert("--into " + q(d) + " -o " + q(out) + " " + q(a)).status, 2);
}

// killed one is all old or all new.
TEST_F(ConvertTool, IntoKilledAtEveryCallRollsBackBesideItsOwnHeader) {
    const std::string a = dir / "A", b = dir / "B";
    fs::create_directories(a + "/ds");
    fs::create_directories(b + "/ds");
    const std::string day1 = file_text(std::string(REALDATA) + "/LLOvsec20200106_20200107.txt");
    const std::string first = put("LLOvsec20200106_20200107.txt", day1);
    // The first day with every 5000th line changed, and a second day.
    std::string both;
    int line = 0;
    for (const std::string& l : lines_of(day1))
        both += (line++ % 5000 == 1 ? std::string("8000.5 -18000.25 39000") : l) + "\n";
    for (int k = 0; k < 86400; ++k)
        both += std::to_string(8000 + k % 977) + ".25 -18968.5 " + std::to_string(k % 313) + "\n";
    const std::string second = put("LLOvsec20200106_20200108.txt", both);
    const std::string tool = std::string(WQFTOOL_BIN) + " convert -q --replace --into ds/LLO ";
    ASSERT_EQ(run_command("cd " + q(a) + " && " + tool + q(first)).status, 0);
    std::string unrelated = "LLOU LLOV LLOW\n";
    for (int k = 0; k < 86401; ++k) unrelated += std::to_string(k % 1000) + " 1 2\n";
    std::ofstream(b + "/LLOvsec20200106_20200107.txt", std::ios::binary) << unrelated;
    ASSERT_EQ(run_command("cd " + q(b) + " && " + tool + "LLOvsec20200106_20200107.txt").status, 0);
    const std::string others = dataset_bytes(b + "/ds/LLO", 3), target = a + "/ds/LLO";
    const std::vector<std::string> files = {target + ".wqf", target + ".1", target + ".2", target + ".3"};
    std::vector<std::string> old_bytes;
    for (const auto& f : files) old_bytes.push_back(file_text(f));
    const std::string old_view = dataset_view(target);
    ASSERT_EQ(run_command("cd " + q(a) + " && " + tool + q(second)).status, 0);
    const std::string new_view = dataset_view(target);
    ASSERT_NE(old_view, new_view);
    const auto restore = [&] {
        for (std::size_t k = 0; k < files.size(); ++k)
            std::ofstream(files[k], std::ios::binary | std::ios::trunc) << old_bytes[k];
    };
    const std::string paused = dir / "paused";
    int killed = 0, rolled = 0, old_seen = 0, new_seen = 0;
    for (const char* call : {"write", "pwrite", "ftruncate", "linkat", "rename", "unlink"}) {
        for (int n = 1;; n += n < 8 ? 1 : n / 4) {
            restore();
            fs::remove(paused);
            bool stopped;
            {
                background run("-C " + q(a) + " " + with_fail_io(FAIL_IO) + "PAUSE_BEFORE=" + call + ":" +
                               std::to_string(n) + " PAUSE_FILE=" + q(paused) + " " + tool + q(second));
                while (!exists(paused) && ::waitpid(run.pid, nullptr, WNOHANG) == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                stopped = exists(paused);
                if (stopped) run.kill();
                else run.pid = -1;   // it ended: the call is not reached that often
            }
            if (!stopped) break;
            ++killed;
            const bool pending = exists(journal_path(target));
            if (pending) {   // until it is rolled back, readers are told
                EXPECT_EQ(run_command(std::string(WQFTOOL_BIN) + " info " + q(target)).err,
                          "wqftool: " + target + ".wqf: " + status_text(st_journal_pending) + "\n");
            }
            const command_result r =
                run_command("cd " + q(b) + " && " + std::string(WQFTOOL_BIN) + " convert --into ../A/ds/LLO");
            ASSERT_EQ(r.status, 0) << call << ":" << n << ": " << r.err;
            rolled += pending;
            EXPECT_EQ(r.out.find("an append cut short was rolled back") != std::string::npos, pending) << call << ":" << n;
            EXPECT_TRUE(dataset_bytes(b + "/ds/LLO", 3) == others) << call << ":" << n << ": the other dataset changed";
            const std::string now = dataset_view(target);
            EXPECT_TRUE(now == old_view || now == new_view) << call << ":" << n << ": a mixed dataset";
            old_seen += now == old_view;
            new_seen += now == new_view;
            EXPECT_FALSE(exists(journal_path(target)));
        }
    }
    EXPECT_GT(rolled, 3);
    EXPECT_GT(old_seen, 0);
    EXPECT_GT(new_seen, 0);
    std::cerr << "killed " << killed << ", rolled back " << rolled << ": old " << old_seen << ", new " << new_seen << "\n";
}

// A journal damaged after it was written: every command refuses the
// dataset, naming the journal and what to do; repair discards it only when
// told to, and the dataset then opens as the append left it.
TEST_F(ConvertTool, ADamagedJournalIsRefusedUntilRepaired) {
    const std::string d = dir / "into/LLO";
    ASSERT_EQ(convert("-q --into " + q(d) + " " + q(std::string(REALDATA) + "/LLOvsec20200106_20200107.txt")).status, 0);
    std::string journal;
    {
        iwqf t;
        ASSERT_TRUE(t.open(d));
        ::journal j;
        ASSERT_TRUE(j.begin(t, {{1, 0, 400}}));
        journal = file_text(journal_path(d));
    }   // left as a killed writer leaves it
    std::ofstream(journal_path(d), std::ios::binary | std::ios::trunc) << journal.substr(0, journal.size() - 1);
    const std::string refused = "wqftool: " + d + ".wqf: " + status_text(st_journal_damaged) + "\n";
    for (const std::string& cmd : {std::string("info "), std::string("dump "), std::string("convert --into ")}) {
        const command_result r = run_command(std::string(WQFTOOL_BIN) + " " + cmd + q(d));
        EXPECT_EQ(r.status, 1) << cmd;
        EXPECT_EQ(line_starting(r.err, "wqftool: "), refused.substr(0, refused.size() - 1)) << cmd;
    }
    command_result r = run_command(std::string(WQFTOOL_BIN) + " repair " + q(d));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "wqftool: " + journal_path(d) +
                         ": the journal is damaged or is not this dataset's, so it cannot be rolled back safely; "
                         "--discard-journal removes it and keeps the dataset as the append left it\n");
    EXPECT_TRUE(exists(journal_path(d)));
    r = run_command(std::string(WQFTOOL_BIN) + " repair --discard-journal " + q(d));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, d + ": the journal was discarded; the dataset is as the append left it\n");
    EXPECT_EQ(run_command(std::string(WQFTOOL_BIN) + " info " + q(d)).status, 0);
    EXPECT_EQ(run_command(std::string(WQFTOOL_BIN) + " repair " + q(d)).out, d + ": nothing to repair\n");
}

// Readers during appends: every open finds the header whole (old or new)
// and every value it reads is one the dataset holds.
TEST_F(ConvertTool, ReadersDuringAppendsSeeWholeDatasets) {
    std::vector<std::string> inputs;
    for (int k = 0; k < 40; ++k) {
        std::string lines;
        for (int s = 0; s < 60; ++s) {
            char t[16];
            std::snprintf(t, sizeof t, "%02d:%02d:%02d.000", k / 60, k % 60, s);
            lines += iaga_line(t, std::to_string(1000 + k) + ".00");
        }
        inputs.push_back(put(std::string("t") + std::to_string(k) + ".sec", iaga_file(lines)));
    }
    const std::string d = dir / "into/TST";
    ASSERT_EQ(convert("-q --into " + q(d) + " " + q(inputs[0])).status, 0);
    std::string rest;
    for (std::size_t k = 1; k < inputs.size(); ++k) rest += " " + q(inputs[k]);
    background appends("sh -c " + q("for f in" + rest + "; do " + WQFTOOL_BIN + " convert -q --into " + q(d) + " $f; done"));
    int opens = 0, failed = 0;
    while (::waitpid(appends.pid, nullptr, WNOHANG) == 0) {
        iwqf r;
        ++opens;
        if (!r.open(d)) {
            ++failed;
            ADD_FAILURE() << status_text(r.status);
            continue;
        }
        std::vector<double> h(static_cast<std::size_t>(r.length));
        ASSERT_EQ(r.find(1)->read(r.length, h.data(), 0), 0);
        for (int i = 0; i < r.length; ++i) ASSERT_EQ(h[static_cast<std::size_t>(i)], 1000 + i / 60) << i;
    }
    appends.pid = -1;
    EXPECT_EQ(failed, 0) << "of " << opens;
    EXPECT_GT(opens, 10);
    EXPECT_EQ(channel_values(d, 1).size(), 40u * 60);
}

// Whether the process pid has the file at path open.
bool has_open(pid_t pid, const std::string& path) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        if (fs::read_symlink(e.path(), ec).string().rfind(path, 0) == 0) return true;
    return false;
}

// A reader that opened the journal of an append about to commit, and locks
// it only once the append committed, reads the new dataset: a committed
// journal is never taken for one cut short (nor rolled back).
TEST_F(ConvertTool, AJournalCommittedWhileAReaderLooksIsNoPendingOne) {
    const std::string first = put("a.sec", iaga_file(iaga_line("00:00:00.000", "1.00") + iaga_line("00:00:01.000", "2.00")));
    const std::string second = put("b.sec", iaga_file(iaga_line("00:00:02.000", "3.00")));
    const std::string d = dir / "into/TST";
    const std::string appended = dir / "appended", reading = dir / "reading";
    const auto paused = [](background& run, const std::string& file) {
        while (!exists(file) && ::waitpid(run.pid, nullptr, WNOHANG) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (exists(file)) return true;
        run.pid = -1;
        return false;
    };
    bool raced = false;
    // The append paused while its journal is there, at each unlink in turn.
    for (int n = 1; n < 20 && !raced; ++n) {
        fs::remove_all(dir / "into");
        ASSERT_EQ(convert("-q --into " + q(d) + " " + q(first)).status, 0);
        fs::remove(appended);
        background append(with_fail_io(FAIL_IO) + "PAUSE_BEFORE=unlink:" + std::to_string(n) + " PAUSE_FILE=" + q(appended) +
                          " " + WQFTOOL_BIN + " convert -q --into " + q(d) + " " + q(second));
        if (!paused(append, appended)) break;
        if (!exists(journal_path(d))) continue;
        // A reader paused before the lock of each flock in turn, until one holds the journal open.
        for (int k = 1; k < 6 && !raced; ++k) {
            fs::remove(reading);
            background info(with_fail_io(FAIL_IO) + "PAUSE_BEFORE=flock:" + std::to_string(k) + " PAUSE_FILE=" + q(reading) +
                            " " + WQFTOOL_BIN + " info " + q(d));
            if (!paused(info, reading)) continue;
            if (!has_open(info.pid, journal_path(d))) continue;
            raced = true;
            fs::remove(appended);   // the append commits and ends
            EXPECT_EQ(append.wait(), 0);
            EXPECT_FALSE(exists(journal_path(d)));
            fs::remove(reading);   // the reader locks a journal no longer named
            EXPECT_EQ(info.wait(), 0);
        }
    }
    ASSERT_TRUE(raced) << "no moment found where a reader holds the journal";
    EXPECT_EQ(channel_values(d, 1), (std::vector<double>{1, 2, 3}));
}
