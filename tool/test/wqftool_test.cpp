// wqftool on real datasets in a temporary directory: its output, exit status
// and files.
#include <cairo.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "dataset/test/support.h"
#include "dataset/wqf.h"
#include "tool/wqftool.h"

namespace {

const double nan_ = std::numeric_limits<double>::quiet_NaN();

command_result wqftool(const std::string& args) { return run_command(std::string(WQFTOOL_BIN) + " " + args); }

// A dataset with known gaps: channel 1 (u2, nT) holds 1 - - 4 - 6 from index
// 0 and the dataset runs to index 7; channel 2 (f4) holds 0.5 at index 7.
std::string small(const tmpdir& dir) {
    const std::string path = dir / "S";
    wqf w;
    EXPECT_TRUE(w.create(path));
    w.date.set("31.12.2019 23:59:58");
    chan* a = w.add(1, 0, 0);
    a->name = "Hx";
    a->unit = "nT";
    const double v[6] = {1, nan_, nan_, 4, nan_, 6};
    EXPECT_EQ(w.write(1, 6, v), 0);
    w.add(2, 3, 7)->name = "Hy";
    const double h = 0.5;
    EXPECT_EQ(w.write(2, 1, &h), 0);
    w.length = 8;
    EXPECT_TRUE(w.close(0));
    return path;
}

TEST(Tool, InfoGivesTheFiguresAndGaps) {
    tmpdir dir;
    const std::string path = small(dir);
    const command_result r = wqftool("info " + shell_quote(path + ".wqf"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const char* line : {
             "first       31.12.2019 23:59:58\n", "last        01.01.2020 00:00:05\n", "length      8 samples\n",
             "sampling    1s\n", "channels    2\n",
             "channel 1   Hx [nT]\n  code      u2\n  offset    0\n  length    6\n"
             "  values    3 (37.50%)\n  missing   5 (62.50%)\n  minimum   1\n  maximum   6\n"
             "  mean      3.6666666666666665\n"
             "  gaps      3, the longest 2 samples from 31.12.2019 23:59:59 to 01.01.2020 00:00:00\n",
             "channel 2   Hy\n  code      f4\n  offset    7\n  length    1\n  values    1 (12.50%)\n"
             "  missing   7 (87.50%)\n  minimum   0.5\n  maximum   0.5\n  mean      0.5\n"
             "  gaps      1, the longest 7 samples from 31.12.2019 23:59:58 to 01.01.2020 00:00:04\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\nin\n" << r.out;
}

TEST(Tool, DumpLinesAndCsv) {
    tmpdir dir;
    const std::string path = small(dir);
    command_result r = wqftool("dump " + shell_quote(path));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "# time Hx Hy\n"
              "31.12.2019 23:59:58 1 -\n31.12.2019 23:59:59 - -\n01.01.2020 00:00:00 - -\n"
              "01.01.2020 00:00:01 4 -\n01.01.2020 00:00:02 - -\n01.01.2020 00:00:03 6 -\n"
              "01.01.2020 00:00:04 - -\n01.01.2020 00:00:05 - 0.5\n");
    r = wqftool("dump --csv " + shell_quote(path) + " --from '1 jan 2020 0:0:0.5' --to '01.01.2020 00:00:03.9'");
    EXPECT_EQ(r.out, "time,Hx,Hy\n01.01.2020 00:00:01,4,\n01.01.2020 00:00:02,,\n01.01.2020 00:00:03,6,\n");
    r = wqftool("dump --csv " + shell_quote(path) + " --from '1.1.2021 0:0:0'");
    EXPECT_EQ(r.out, "time,Hx,Hy\n");
    EXPECT_EQ(r.status, 0);
}

TEST(Tool, UsageAndReadErrors) {
    tmpdir dir;
    const std::string path = small(dir);
    struct { std::string args; int status; const char* err; } rows[] = {
        {"", 2, "wqftool: a subcommand is needed\n"},
        {"frobnicate x", 2, "wqftool: unknown subcommand 'frobnicate'\n"},
        {"info", 2, "wqftool: info: one DATASET expected\n"},
        {"info a b", 2, "wqftool: info: one DATASET expected\n"},
        {"info --csv " + shell_quote(path), 2, "wqftool: info: unknown or incomplete option '--csv'\n"},
        {"dump " + shell_quote(path) + " --from", 2, "wqftool: dump: unknown or incomplete option '--from'\n"},
        {"dump " + shell_quote(path) + " --to 'tomorrow'", 2, "wqftool: --to: not a date and time: 'tomorrow'\n"},
        {"plot " + shell_quote(path), 2, "wqftool: plot: -o FILE.png or FILE.svg is needed\n"},
        {"plot " + shell_quote(path) + " -o x.gif", 2, "wqftool: -o: the output must end in .png or .svg\n"},
        {"plot " + shell_quote(path) + " -o x.png --width 0", 2, "wqftool: --width: not a size in pixels: '0'\n"},
        {"verify " + shell_quote(path), 2, "wqftool: verify: DATASET and SOURCE.txt expected\n"},
        {"info " + shell_quote(dir / "none"), 1,
         "wqftool: NONE.wqf: the header file cannot be opened: No such file or directory\n"},
    };
    for (auto& r : rows) {
        const command_result c = wqftool(r.args);
        EXPECT_EQ(c.status, r.status) << r.args;
        std::string err = r.err;
        if (err.find("NONE") != std::string::npos) err.replace(err.find("NONE"), 4, dir / "none");
        EXPECT_EQ(c.err.substr(0, err.size()), err) << r.args;
        EXPECT_EQ(c.out, "") << r.args;
    }
    const command_result help = wqftool("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: wqftool SUBCOMMAND"), std::string::npos);
    EXPECT_EQ(wqftool("dump -h").status, 0);

    std::ofstream(dir / "bad.wqf") << "#wqfTXT0\n[info]\n";
    EXPECT_EQ(wqftool("info " + shell_quote(dir / "bad")).err,
              "wqftool: " + dir / "bad.wqf" + ": syntax error in the header\n");
    std::filesystem::remove(path + ".1");
    const command_result missing = wqftool("dump " + shell_quote(path));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "wqftool: " + path + ".1: the sample file cannot be opened: No such file or directory\n");
}

// Converts the real recordings and the examples, then verifies each.
struct Verify : testing::Test {
    tmpdir dir;
    std::string in = dir / "in", out = dir / "out";
    void SetUp() override {
        std::filesystem::create_directory(in);
        std::filesystem::create_directory(out);
        for (const char* source : {REALDATA, EXAMPLES})
            for (const auto& e : std::filesystem::directory_iterator(source))
                if (e.path().extension() == ".txt") std::filesystem::copy_file(e.path(), in + "/" + e.path().filename().string());
        ASSERT_EQ(run_command(std::string(CORVANE_BIN) + " " + shell_quote(in) + " " + shell_quote(out)).status, 0);
    }
    command_result verify(const std::string& base) {
        return wqftool("verify " + shell_quote(out + "/" + base) + " " + shell_quote(in + "/" + base + ".txt"));
    }
};

TEST_F(Verify, EveryConvertedFileIsIdentical) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(in)) {
        const std::string base = e.path().stem().string();
        const command_result r = verify(base);
        EXPECT_EQ(r.status, 0) << base << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(": identical\n"), std::string::npos) << r.out;
        ++n;
    }
    EXPECT_EQ(n, 5);
}

TEST_F(Verify, AChangedRecordIsFoundAtItsIndex) {
    const std::string base = "BOUvsec20200101_20200102";
    {
        std::fstream f(out + "/" + base + ".2", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4 * 123);
        const float x = 1.25f;
        f.write(reinterpret_cast<const char*>(&x), 4);
        f.seekp(4 * 5000);   // a marker position now holds a value
        f.write(reinterpret_cast<const char*>(&x), 4);
    }
    const command_result r = verify(base);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "difference: Hy index 123 (01.01.2020 00:02:03): dataset 1.25, source -86.56\n"
              "difference: Hy index 5000 (01.01.2020 01:23:20): dataset 1.25, source missing\n"
              "verify: " + in + "/" + base + ".txt against " + out + "/" + base +
              ": 86401 samples of 3 channels, 901 from data lines: 2 differences\n");
}

TEST_F(Verify, ATruncatedSampleFileIsAnError) {
    const std::string base = "LLOvsec20200106_20200107";
    std::filesystem::resize_file(out + "/" + base + ".3", 4 * 70000);
    const command_result r = verify(base);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "wqftool: " + out + "/" + base + ".3: the sample file ends at index 70000, the channel's data at 86401\n");
}

TEST_F(Verify, AHeaderThatDisagreesIsADifference) {
    const std::string base = "BOUvsec20200101_20200102";
    const std::string h = out + "/" + base + ".wqf";
    std::string text = file_text(h);
    text.replace(text.find(" date{01.01.2020"), 16, " date{02.01.2020");
    for (std::size_t at; (at = text.find(" length{86401}")) != std::string::npos;) text.replace(at, 14, " length{86400}");
    std::ofstream(h, std::ios::binary) << text;
    const command_result r = verify(base);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("difference: header length 86400, the file name gives 86401\n"
                          "difference: header date 02.01.2020 00:00:00.000000, the file name gives 01.01.2020 00:00:00.000000\n"
                          "difference: Hx: offset 0 and length 86400, expected 0 and 86401\n", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find(" index "), std::string::npos)
        << "the records past the shortened data read as missing, as the source has them";
    EXPECT_NE(r.out.find(": 5 differences\n"), std::string::npos) << r.out;
}

TEST_F(Verify, PlotIsAPngOfTheSizeWithTheLineInsideItsPanels) {
    const std::string base = "LLOvsec20200106_20200107";
    const std::string png = dir / "llo.png";
    const command_result r = wqftool("plot " + shell_quote(out + "/" + base) + " -o " + shell_quote(png) + " --width 900 --height 500");
    ASSERT_EQ(r.status, 0) << r.err;
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS) << "a valid PNG";
    EXPECT_EQ(cairo_image_surface_get_width(s), 900);
    EXPECT_EQ(cairo_image_surface_get_height(s), 500);
    const auto panels = tool::plot_layout(900, 500, 3);
    const unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    std::vector<int> inside(3, 0);
    int outside = 0;
    for (int y = 0; y < 500; ++y)
        for (int x = 0; x < 900; ++x) {
            const std::uint32_t px = *reinterpret_cast<const std::uint32_t*>(data + y * stride + 4 * x) & 0xFFFFFF;
            const int r8 = px >> 16 & 0xFF, g8 = px >> 8 & 0xFF, b8 = px & 0xFF;
            if (!(b8 > r8 + 60 && b8 > g8 + 30)) continue;   // the data line's blue, antialiased or not
            bool in = false;
            for (int p = 0; p < 3; ++p)
                if (x >= panels[p].x && x < panels[p].x + panels[p].w && y >= panels[p].y && y < panels[p].y + panels[p].h) {
                    ++inside[p];
                    in = true;
                }
            if (!in) ++outside;
        }
    cairo_surface_destroy(s);
    EXPECT_EQ(outside, 0);
    // Four hours of data over a two-day window: the line covers about a sixth of each panel.
    for (int p = 0; p < 3; ++p) EXPECT_GT(inside[p], 100) << "panel " << p;
    const std::string svg = dir / "llo.svg";
    ASSERT_EQ(wqftool("plot " + shell_quote(out + "/" + base) + " -o " + shell_quote(svg)).status, 0);
    EXPECT_EQ(file_text(svg).rfind("<?xml", 0), 0u);
}

}  // namespace
