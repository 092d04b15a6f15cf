// wqftool filter, the built binary on the real files: products of a series
// of day datasets, their window and report, and what it refuses. (The
// values against independent computations are in the Python package's
// tests; the steps themselves in products/test.)
#include <cairo.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "test/support.h"
#include "tool/wqftool.h"

namespace {

namespace fs = std::filesystem;

// Each test starts with day datasets of its own, one of seconds and one of minutes, converted into
// dir/d. The two paths are base names without an extension, the form in which wqftool takes a
// dataset. A failed conversion is fatal, so the test body does not go on to run without its input.
struct Filter : testing::Test {
    tmpdir dir;
    // These initialisers use dir, so they must stay declared after it: members are initialised in
    // the order of their declaration.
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
    // The seconds cover a quarter of an hour. A value at 00:00 or 00:15 would need samples from
    // outside it, which leaves the 14 minutes between; 14 samples in each of 4 channels make the
    // 56.
    EXPECT_EQ(r.out, dir / "p/min" +
                         ": 1min values from 2020-01-01T00:01:00Z to 2020-01-01T00:14:00Z, 14 samples, "
                         "missing 0 of 56\n");
    r = wqftool("info " + q(dir / "p/min"));
    EXPECT_TRUE(has_line(r.out, "sampling    1m"));
    EXPECT_TRUE(has_line(r.out, "site        BOU"));
    EXPECT_NE(line_containing(r.out, "INTERMAGNET Gaussian filter"), "");
    // The periodic Gaussian says so, and gives other values.
    ASSERT_EQ(wqftool("filter -q " + q(seconds) + " --interval 1min --gaussian periodic -o " + q(dir / "p/usgs")).status, 0);
    EXPECT_NE(line_containing(wqftool("info " + q(dir / "p/usgs")).out, "periodic window"), "");
    // The whole dumps are compared, so one differing value is enough; the header text alone would
    // not show that the other window was applied.
    EXPECT_NE(wqftool("dump " + q(dir / "p/usgs")).out, wqftool("dump " + q(dir / "p/min")).out);
    r = wqftool("filter " + q(minutes) + " --interval 1h --from 2014-11-01T03:00:00 --to 2014-11-01T06:00:00 -q -o " +
                q(dir / "p/hour"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // An hour value is stamped at the middle of its 60 minute samples: 03:00 to 03:59 gives
    // 03:29:30. The window therefore holds three values, since the next would be at 06:29:30, and
    // the dump puts one heading line before them, four lines in all.
    r = wqftool("dump " + q(dir / "p/hour"));
    ASSERT_EQ(lines_of(r.out).size(), 4u) << r.out;
    EXPECT_EQ(lines_of(r.out)[1].substr(0, 20), "2014-11-01T03:29:30Z");
    EXPECT_EQ(lines_of(r.out)[3].substr(0, 20), "2014-11-01T05:29:30Z");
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
    // Rows that name an output share this one, so a single look after the loop tells whether a
    // refused command left a product behind.
    const std::string p = dir / "p/x";
    // Status 2 is for a command line that is wrong in itself, status 1 for one that is well formed
    // but that these datasets cannot satisfy.
    const std::vector<row> rows = {
        {q(minutes) + " --interval 1min -o " + q(p), 1,
         minutes + " -> " + p + ": the input is at that sampling already (from it: 1h, 1d)"},
        {q(minutes) + " --interval 1s -o " + q(p), 1,
         minutes + " -> " + p + ": no chain of steps leads from its sampling to 1s (from it: 1h, 1d)"},
        {q(seconds) + " --interval 1d --from 2020-01-02 -o " + q(p), 1,
         seconds + " -> " + p + ": it holds no stretch long enough for a 1d value"},
        {q(seconds) + " --interval 1min --from 2020-01-02 -o " + q(p), 1,
         seconds + " -> " + p + ": the window holds no 1min value"},
        {q(seconds) + " --interval 1min -o " + q(seconds), 1, seconds + ": the product cannot replace its own input"},
        {q(seconds) + " --interval 2min -o " + q(p), 2, "filter: --interval: '2min' is none of 1s, 1min, 1h, 1d"},
        {q(seconds) + " -o " + q(p), 2, "filter: --interval 1s|1min|1h|1d is needed"},
        {q(seconds) + " --interval 1min", 2, "filter: -o DATASET is needed"},
        {q(seconds) + " --interval 1min --from yesterday -o " + q(p), 2, "filter: --from: 'yesterday' is no time"},
        {q(seconds) + " --interval 1min --gaussian hann -o " + q(p), 2,
         "filter: --gaussian: 'hann' is neither symmetric nor periodic"},
    };
    for (const row& r : rows) {
        const command_result got = wqftool("filter " + r.args);
        EXPECT_EQ(got.status, r.status) << r.args;
        // Only the line with the program's prefix is compared, and in full, so other lines on the
        // error output do not matter.
        EXPECT_EQ(line_starting(got.err, "wqftool: "), "wqftool: " + r.message) << r.args;
    }
    EXPECT_FALSE(fs::exists(p + ".wqf"));
    // A refusal must not leave a partly written file under a temporary name either.
    EXPECT_EQ(staged_leftovers(dir / "p"), std::vector<std::string>{});
}

// Hourly and daily products go out as IAGA-2002 files of a month or a year
// when asked; a format that cannot hold a period refuses the option.
TEST_F(Filter, ProductsInMonthAndYearFiles) {
    ASSERT_EQ(wqftool("filter -q " + q(minutes) + " --interval 1h -o " + q(dir / "p/hour")).status, 0);
    ASSERT_EQ(wqftool("filter -q " + q(minutes) + " --interval 1d -o " + q(dir / "p/day")).status, 0);
    command_result r = wqftool("export " + q(dir / "p/hour") + " -f iaga2002 --period month -o " + q(dir / "m"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, dir / "m/bou201411vhor.hor\n");
    std::size_t lines = 0;
    // A line counts when the date and a space are at its very start; the comparison adds 1 or 0.
    // The day of minutes gives one line for each of its 24 hours.
    for (const std::string& l : lines_of(file_text(dir / "m/bou201411vhor.hor"))) lines += l.rfind("2014-11-01 ", 0) == 0;
    EXPECT_EQ(lines, 24u);
    r = wqftool("export " + q(dir / "p/day") + " -f iaga2002 --period year -o " + q(dir / "y"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, dir / "y/bou2014vday.day\n");
    for (const std::string format : {"csv", "miniseed"}) {
        r = wqftool("export " + q(dir / "p/day") + " -f " + format + " --period year -o " + q(dir / "x"));
        EXPECT_EQ(r.status, 2) << format;
        EXPECT_EQ(line_starting(r.err, "wqftool: "),
                  "wqftool: export: --period is an option of iaga2002, imagcdf, not of " + format);
    }
}

// However the output is spelled (relative, with ".wqf", doubled slashes,
// through a linked folder, a link to the header), a product never replaces
// its own input.
TEST_F(Filter, TheOutputIsComparedWithTheInputAsFiles) {
    // The links lead to the input by two routes: fresh is another name for its folder, and
    // other/link.wqf another name for its header. Comparing the paths as text would catch neither.
    fs::create_directories(dir / "other");
    fs::create_directory_symlink(dir / "d", dir / "fresh");
    fs::create_symlink(seconds + ".wqf", dir / "other/link.wqf");
    const std::string before = dataset_bytes(seconds, 4);
    for (const std::string& out :
         {std::string("./d/BOU20200101vsec"), std::string("./d/BOU20200101vsec.wqf"), std::string(".//d//BOU20200101vsec"),
          std::string("other/../fresh/BOU20200101vsec"), seconds, std::string("other/link")}) {
        // The relative spellings mean the input only when the command runs inside the temporary
        // directory, hence the cd.
        const command_result r = run_command("cd " + q(dir.path) + " && " + WQFTOOL_BIN +
                                             " filter d/BOU20200101vsec --interval 1min -o " + q(out));
        EXPECT_EQ(r.status, 1) << out;
        EXPECT_NE(r.err.find("the product cannot replace its own input"), std::string::npos) << out << ": " << r.err;
    }
    // Compared inside EXPECT_TRUE so that a failure does not print the binary contents of the
    // dataset.
    EXPECT_TRUE(dataset_bytes(seconds, 4) == before);
}

// plot --over draws a product over the samples it came from: in red, from
// its first value's time to its last, in every panel.
TEST_F(Filter, PlotOverDrawsTheProductOverTheSamples) {
    ASSERT_EQ(wqftool("filter -q " + q(seconds) + " --interval 1min -o " + q(dir / "p/min")).status, 0);
    // Tells for each pixel column of a panel whether it has a red pixel at any height. The height
    // of the curve does not matter to the test, only where it begins and ends in time.
    const auto red_columns = [](const std::string& png, const tool::panel& p) {
        cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
        EXPECT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
        const unsigned char* data = cairo_image_surface_get_data(s);
        const int stride = cairo_image_surface_get_stride(s);
        std::vector<bool> red(static_cast<std::size_t>(p.w), false);
        for (int y = static_cast<int>(p.y); y < p.y + p.h; ++y)
            for (int x = static_cast<int>(p.x); x < p.x + p.w; ++x) {
                // Cairo keeps a pixel as a 32-bit word in the machine's own byte order, so the
                // colours are taken by shifting, not by byte position. The mask drops the top
                // byte, which is alpha or unused. Rows are stride bytes apart, which may be more
                // than 4 times the width.
                const std::uint32_t px = *reinterpret_cast<const std::uint32_t*>(data + y * stride + 4 * x) & 0xFFFFFF;
                // Red must exceed both green and blue by more than 80. Black, white and grey have
                // equal parts and fail, while a red line softened at its edge, such as 255, 160,
                // 160, still passes.
                if ((px >> 16 & 0xFF) > (px >> 8 & 0xFF) + 80 && (px >> 16 & 0xFF) > (px & 0xFF) + 80)
                    red[static_cast<std::size_t>(x - p.x)] = true;
            }
        cairo_surface_destroy(s);
        return red;
    };
    const std::string png = dir / "over.png";
    ASSERT_EQ(wqftool("plot " + q(seconds) + " --over " + q(dir / "p/min") + " -o " + q(png)).status, 0);
    // The layout must be asked for with the size of the picture that plot writes when no size is
    // given, and with the 4 channels of the dataset; otherwise the columns looked at would not be
    // those of the panels.
    for (const tool::panel& p : tool::plot_layout(1200, 690, 4)) {
        const std::vector<bool> red = red_columns(png, p);
        // minutes 1 to 14 of the quarter hour drawn
        const double per_minute = (p.w - 1) / 15.0;
        // In a panel 1051 pixels wide a minute takes 70 columns, so minute 1 is looked for in
        // column 70 and minute 14 in column 980.
        for (int m = 1; m <= 14; ++m) EXPECT_TRUE(red[static_cast<std::size_t>(m * per_minute)]) << "minute " << m;
        // Half a minute before the first value and 0.6 after the last, columns 35 and 1022 in that
        // example, nothing may be drawn: the product is not stretched to the edges.
        EXPECT_FALSE(red[static_cast<std::size_t>(0.5 * per_minute)]);
        EXPECT_FALSE(red[static_cast<std::size_t>(14.6 * per_minute)]);
    }
    // The counter-check: the same plot without --over has no red at all, so the red found above
    // came from the product.
    ASSERT_EQ(wqftool("plot " + q(seconds) + " -o " + q(png)).status, 0);
    const std::vector<bool> none = red_columns(png, tool::plot_layout(1200, 690, 4)[0]);
    EXPECT_EQ(std::count(none.begin(), none.end(), true), 0);
}
