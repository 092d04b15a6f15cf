// wqftool export, the built binary, whatever the format: times in options,
// interruptions, outputs that are streams and write errors. Each format's
// own cases are with the format (formats/test).
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "dataset/wqf.h"
#include "test/support.h"

namespace {

namespace fs = std::filesystem;

}   // namespace

// --from and --to: ISO 8601 and day-first give the same window; an inverted
// window or one outside the dataset is an error, a text that is no time a
// usage error.
TEST(Export, TimesInOptions) {
    tmpdir dir;
    const std::string base = make_dataset(dir / "W", "1.3.2024 0:0:0", 1000000, "W", {"H"}, {{1, 2, 3, 4, 5, 6}});
    const std::string day_first = wqftool("dump " + q(base) + " --from '01.03.2024 00:00:01' --to '1.3.2024 0:0:3'").out;
    EXPECT_EQ(day_first, "# time H\n2024-03-01T00:00:01Z 2\n2024-03-01T00:00:02Z 3\n2024-03-01T00:00:03Z 4\n");
    for (const char* iso : {"--from 2024-03-01T00:00:01 --to 2024-03-01T00:00:03",
                            "--from 2024-03-01T00:00:00.5Z --to '2024-03-01 00:00:03.9'"})
        EXPECT_EQ(wqftool("dump " + q(base) + " " + iso).out, day_first) << iso;
    EXPECT_EQ(wqftool("dump " + q(base) + " --from 2024-03-01 --to 2024-03-01T00:00:00").out,
              "# time H\n2024-03-01T00:00:00Z 1\n");
    struct {
        std::string args;
        int status;
        const char* says;
    } rows[] = {
        {"--from 2024-03-01T00:00:03 --to 2024-03-01T00:00:01", 1, "the window is inverted"},
        {"--from 2024-03-02", 1, "holds no sample of"},
        {"--to 2024-02-29T23:59:59", 1, "holds no sample of"},
        {"--from 2024-13-01", 2, "--from: not a time"},
        {"--to 'yesterday'", 2, "--to: not a time"},
    };
    for (const auto& row : rows)
        for (const char* sub : {"dump ", "export -f csv -o - "}) {
            const command_result r = wqftool(sub + q(base) + " " + row.args);
            EXPECT_EQ(r.status, row.status) << sub << row.args;
            EXPECT_NE(r.err.find(row.says), std::string::npos) << sub << row.args << ": " << r.err;
            EXPECT_EQ(r.out, "") << sub << row.args;
        }
    // Usage errors of export.
    for (const char* args : {"", "X -o y", "X -f tiff -o y", "X -f csv", "-f csv -o z", "X -f csv -o y --bogus"}) {
        const command_result r = wqftool(std::string("export ") + args);
        EXPECT_EQ(r.status, 2) << args;
    }
    EXPECT_EQ(wqftool("export --help").out.rfind("Usage: wqftool export", 0), 0u);
}

namespace {

// The temporary files an output to path may leave: ".NAME.part-XXXXXX".
std::vector<std::string> temporaries(const std::string& dir, const std::string& name) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("." + name + ".part-", 0) == 0) found.push_back(e.path().string());
    return found;
}

}   // namespace

// An export killed part-way leaves no file under its name, and no temporary
// file once the next export to the same place ran; SIGTERM and SIGINT remove
// it at once. Both with and without unnamed temporary files.
TEST(Export, KilledExportsLeaveNoTemporaryFile) {
    tmpdir dir;
    std::vector<double> v(400000);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i % 1000) + 0.25;
    const std::string base = make_dataset(dir / "K", "1.1.2020 0:0:0", 1000000, "KRV", {"H", "Z"}, {v, v});
    const std::string paused = dir / "paused";
    // Runs the export paused before its n-th write; whether it got there
    // (then it is left paused, for the caller to end).
    const auto paused_at = [&](background& run) {
        while (!exists(paused) && ::waitpid(run.pid, nullptr, WNOHANG) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (exists(paused)) return true;
        run.pid = -1;   // it ended before that write
        return false;
    };
    for (const std::string env : {"", "FAIL_TMPFILE=1 "}) {
        const std::string export_cmd = std::string(WQFTOOL_BIN) + " export " + q(base) + " -f csv -o ";
        const std::string cmd = with_fail_io(FAIL_IO) + env + export_cmd + q(dir / "k.csv");
        ASSERT_EQ(run_command(cmd).status, 0);
        const std::string complete = file_text(dir / "k.csv");
        int killed = 0;
        for (int n = 1;; ++n) {   // killed before the n-th write, from the first to the last
            fs::remove(paused);
            background run(with_fail_io(FAIL_IO) + env + "PAUSE_BEFORE=write:" + std::to_string(n) +
                           " PAUSE_FILE=" + q(paused) + " " + export_cmd + q(dir / "k.csv"));
            if (!paused_at(run)) break;
            run.kill();
            ++killed;
            EXPECT_TRUE(file_text(dir / "k.csv") == complete) << env << n << ": the older file stays whole";
            if (env.empty()) { EXPECT_TRUE(temporaries(dir.path, "k.csv").empty()) << "unnamed: nothing is ever left"; }
        }
        EXPECT_GT(killed, 3) << env;
        ASSERT_EQ(run_command(cmd).status, 0);
        EXPECT_TRUE(temporaries(dir.path, "k.csv").empty()) << env << "the next export removes what kills left";
        for (int signal : {SIGTERM, SIGINT}) {
            fs::remove(paused);
            background run(with_fail_io(FAIL_IO) + env + "PAUSE_BEFORE=write:3 PAUSE_FILE=" + q(paused) + " " + export_cmd +
                           q(dir / "s.csv"));
            ASSERT_TRUE(paused_at(run));
            ::kill(run.pid, signal);
            EXPECT_EQ(run.wait(), -1) << "ended by the signal";
            EXPECT_TRUE(temporaries(dir.path, "s.csv").empty()) << env << " signal " << signal;
            EXPECT_FALSE(exists(dir / "s.csv"));
        }
    }
}

// A FIFO, a character device and "-" are written as streams, also behind a
// link, which stays; a link to a file is replaced, never written through;
// plot follows the same rule.
TEST(Export, OutputsThatAreNoFilesAreStreams) {
    tmpdir dir;
    const std::string base = make_dataset(dir / "O", "1.1.2020 0:0:0", 1000000, "KRV", {"H"}, {{1, 2, 3}});
    const std::string csv = "time,H [nT]\n2020-01-01T00:00:00Z,1\n2020-01-01T00:00:01Z,2\n2020-01-01T00:00:02Z,3\n";
    fs::create_symlink("/dev/null", dir / "null");
    fs::create_symlink("/proc/self/fd/1", dir / "stdout");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::ofstream(dir / "target") << "keep";
    fs::create_symlink(dir / "target", dir / "link.csv");
    fs::create_symlink(dir / "target", dir / "link.png");
    EXPECT_EQ(wqftool("export " + q(base) + " -f csv -o " + q(dir / "null")).status, 0);
    EXPECT_TRUE(fs::is_symlink(dir / "null")) << "the link to a device stays";
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    // Standard output a pipe: the link leads to it.
    const command_result out = run_command(
        "sh -c " + q(std::string(WQFTOOL_BIN) + " export " + q(base) + " -f csv -o " + q(dir / "stdout") + " | cat"));
    EXPECT_EQ(out.out, csv) << "a link to standard output writes to it";
    EXPECT_TRUE(fs::is_symlink(dir / "stdout"));
    EXPECT_EQ(wqftool("export " + q(base) + " -f csv -o -").out, csv);
    {
        // Run once (run_command runs twice): the FIFO has one reader.
        background reader("sh -c " + q("cat " + q(dir / "fifo") + " > " + q(dir / "from-fifo")));
        EXPECT_EQ(std::system((std::string(WQFTOOL_BIN) + " export " + q(base) + " -f csv -o " + q(dir / "fifo")).c_str()),
                  0);
        EXPECT_EQ(reader.wait(), 0);
    }
    EXPECT_EQ(file_text(dir / "from-fifo"), csv);
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    EXPECT_EQ(wqftool("export " + q(base) + " -f csv -o " + q(dir / "link.csv")).status, 0);
    EXPECT_EQ(wqftool("plot " + q(base) + " -o " + q(dir / "link.png")).status, 0);
    EXPECT_EQ(file_text(dir / "target"), "keep") << "a link's target is never written";
    EXPECT_FALSE(fs::is_symlink(dir / "link.csv"));
    EXPECT_EQ(file_text(dir / "link.csv"), csv);
    EXPECT_EQ(file_text(dir / "link.png").substr(1, 3), "PNG");
}

// Every write error names the output and its cause.
TEST(Export, WriteErrorsNameTheOutput) {
    if (!exists("/dev/full")) GTEST_SKIP();
    tmpdir dir;
    const std::string base = make_dataset(dir / "W", "1.1.2020 0:0:0", 1000000, "KRV", {"H"}, {{1, 2, 3}});
    struct {
        std::string cmd;
        std::string says;
    } rows[] = {
        {std::string(WQFTOOL_BIN) + " export " + q(base) + " -f csv -o - >/dev/full",
         "wqftool: standard output: cannot be written: No space left on device\n"},
        {std::string(WQFTOOL_BIN) + " dump --csv " + q(base) + " >/dev/full",
         "wqftool: standard output: No space left on device\n"},
        {std::string(WQFTOOL_BIN) + " dump " + q(base) + " >/dev/full",
         "wqftool: standard output: No space left on device\n"},
        // the unnamed temporary file is "#N (deleted)" in /proc
        {with_fail_io(FAIL_IO) + "FAIL_WRITE_SUFFIX=" + q(" (deleted)") + " " + WQFTOOL_BIN + " export " + q(base) +
             " -f csv -o " + q(dir / "w.csv"),
         "wqftool: " + dir / "w.csv" + ": cannot be written: No space left on device\n"},
        {std::string(WQFTOOL_BIN) + " export " + q(base) + " -f csv -o /dev/full",
         "wqftool: /dev/full: cannot be written: No space left on device\n"},
    };
    for (const auto& row : rows) {
        const command_result r = run_command("sh -c " + q(row.cmd));
        EXPECT_EQ(r.status, 1) << row.cmd;
        EXPECT_EQ(r.err, row.says) << row.cmd;
    }
}
