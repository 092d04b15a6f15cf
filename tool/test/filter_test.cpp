// wqftool filter, the built binary on the real files: products of a series
// of day datasets, their window and report, and what it refuses. (The
// values against independent computations are in the Python package's
// tests; the steps themselves in products/test.)
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "dataset/test/support.h"

namespace {

namespace fs = std::filesystem;

std::string q(const std::string& s) { return shell_quote(s); }
command_result wqftool(const std::string& args) { return run_command(std::string(WQFTOOL_BIN) + " " + args); }

struct Filter : testing::Test {
    tmpdir dir;
    std::string seconds = dir / "d/BOU20200101vsec", minutes = dir / "d/bou20141101vmin";
    void SetUp() override {
        for (const char* f : {"/BOU20200101vsec.sec", "/bou20141101vmin.min"})
            ASSERT_EQ(wqftool("convert -q " + q(std::string(IAGA_DATA) + f) + " -o " + q(dir / "d")).status, 0);
    }
};

}   // namespace

TEST_F(Filter, ProductsOfTheRealFilesAndTheirWindow) {
    command_result r = wqftool("filter " + q(seconds) + " --interval 1min -o " + q(dir / "p/min"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, dir / "p/min" +
                         ": 1min values from 2020-01-01T00:01:00Z to 2020-01-01T00:14:00Z, 14 samples, "
                         "missing 0 of 56\n");
    r = wqftool("info " + q(dir / "p/min"));
    EXPECT_TRUE(has_line(r.out, "sampling    1m"));
    EXPECT_TRUE(has_line(r.out, "site        BOU"));
    EXPECT_NE(line_containing(r.out, "INTERMAGNET Gaussian filter"), "");
    r = wqftool("filter " + q(minutes) + " --interval 1h --from 2014-11-01T03:00:00 --to 2014-11-01T06:00:00 -q -o " +
                q(dir / "p/hour"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    r = wqftool("dump " + q(dir / "p/hour"));
    ASSERT_EQ(lines_of(r.out).size(), 4u) << r.out;
    EXPECT_EQ(lines_of(r.out)[1].substr(0, 19), "01.11.2014 03:29:30");
    EXPECT_EQ(lines_of(r.out)[3].substr(0, 19), "01.11.2014 05:29:30");
    // The day of the minute file: 00:00 to 23:59, stamped at its middle.
    r = wqftool("filter " + q(minutes) + " --interval 1d -o " + q(dir / "p/day"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, dir / "p/day" +
                         ": 1d values from 2014-11-01T11:59:30Z to 2014-11-01T11:59:30Z, 1 samples, "
                         "missing 0 of 4\n");
}

TEST_F(Filter, WhatItRefuses) {
    struct row {
        std::string args;
        int status;
        std::string message;
    };
    const std::string p = dir / "p/x";
    const std::vector<row> rows = {
        {q(minutes) + " --interval 1min -o " + q(p), 1, minutes + " -> " + p + ": the input is at that sampling already"},
        {q(seconds) + " --interval 1d --from 2020-01-02 -o " + q(p), 1,
         seconds + " -> " + p + ": it holds no stretch long enough for a 1d value"},
        {q(seconds) + " --interval 1min --from 2020-01-02 -o " + q(p), 1,
         seconds + " -> " + p + ": the window holds no 1min value"},
        {q(seconds) + " --interval 1min -o " + q(seconds), 1, seconds + ": the product cannot replace its own input"},
        {q(seconds) + " --interval 2min -o " + q(p), 2, "filter: --interval: '2min' is none of 1s, 1min, 1h, 1d"},
        {q(seconds) + " -o " + q(p), 2, "filter: --interval 1s|1min|1h|1d is needed"},
        {q(seconds) + " --interval 1min", 2, "filter: -o DATASET is needed"},
        {q(seconds) + " --interval 1min --from yesterday -o " + q(p), 2, "filter: --from: 'yesterday' is no time"},
    };
    for (const row& r : rows) {
        const command_result got = wqftool("filter " + r.args);
        EXPECT_EQ(got.status, r.status) << r.args;
        EXPECT_EQ(line_starting(got.err, "wqftool: "), "wqftool: " + r.message) << r.args;
    }
    EXPECT_FALSE(fs::exists(p + ".wqf"));
    EXPECT_EQ(staged_leftovers(dir / "p"), std::vector<std::string>{});
}
