// wqftool on real datasets in a temporary directory: its output, exit status
// and files.
#include <cairo.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "dataset/wqf.h"
#include "formats/format.h"
#include "test/support.h"
#include "tool/wqftool.h"

namespace {

// Runs the built wqftool, and corvane for conversions, as child processes on datasets made in a
// fresh temporary directory, then compares exit status, standard output, standard error and the
// files left behind. Datasets come from the wqf writer (create, add a channel, write its samples,
// set the length, end the writer), from hand-written header text with sample files beside it, or
// from converting recordings. A dataset must be complete on disk before a command reads it, so
// writers and streams sit in inner blocks or are temporaries. Plots are judged by reading the PNG
// back and looking for the line's blue within the panels that tool::plot_layout gives for the same
// size.
const double nan_ = std::numeric_limits<double>::quiet_NaN();

// A dataset with known gaps: channel 1 (u2, nT) holds 1 - - 4 - 6 from index
// 0 and the dataset runs to index 7; channel 2 (f4) holds 0.5 at index 7.
std::string small(const tmpdir& dir) {
    const std::string path = dir / "S";
    wqf w;
    EXPECT_TRUE(w.create(path));
    // Two seconds before the year ends, so that the indices cross a change of day and year: index
    // 1 is 23:59:59 and index 2 is 2020-01-01T00:00:00.
    w.date.set("31.12.2019 23:59:58");
    // Code 0 is what info prints as u2. The gaps are handed to write() as NaN and come back as
    // missing samples, not as values.
    chan* a = w.add(1, 0, 0);
    a->name = "Hx";
    a->unit = "nT";
    const double v[6] = {1, nan_, nan_, 4, nan_, 6};
    EXPECT_EQ(w.write(1, 6, v), 0);
    // The third argument is the channel's offset: its first record stands at index 7, and indices
    // 0 to 6 count as one gap of 7 samples in the info output.
    w.add(2, code_f4, 7)->name = "Hy";
    const double h = 0.5;
    EXPECT_EQ(w.write(2, 1, &h), 0);
    // The length covers the furthest channel, offset 7 plus 1 record. Channel 1 has 6 records, so
    // indices 6 and 7 are missing for it as well, which the expected figures count.
    w.length = 8;
    EXPECT_TRUE(w.close(0));
    return path;
}

// Lines of the output that begin with one of the keys, in order.
std::vector<std::string> lines_with(const std::string& out, const std::vector<std::string>& keys) {
    // The output's lines form the outer loop, so the result keeps the order of the output and not
    // that of the keys. A key matches at the very start of a line, blanks included: "length "
    // finds the dataset's line but not a channel's, which is indented.
    std::vector<std::string> found;
    std::istringstream s(out);
    for (std::string line; std::getline(s, line);)
        for (const auto& k : keys)
            if (line.rfind(k, 0) == 0) found.push_back(line);
    return found;
}

// The figures follow from the 8 indices of the dataset, not from the 6 records of channel 1: 3
// values are 37.50%, 5 missing are 62.50%, and the mean is 11 / 3. Its gaps are indices 1-2, 4 and
// 6-7; two of them have 2 samples, and the first of the equals is the one reported.
TEST(Tool, InfoGivesTheFiguresAndGaps) {
    tmpdir dir;
    const std::string path = small(dir);
    // The dataset is given here by its header file's name, with .wqf; the output names it without
    // the extension.
    const command_result r = wqftool("info " + shell_quote(path + ".wqf"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "dataset     " + path +
                         "\n"
                         "version     100\n"
                         "first       2019-12-31T23:59:58Z\n"
                         "last        2020-01-01T00:00:05Z\n"
                         "sampling    1s\n"
                         "length      8 samples\n"
                         "held        2019-12-31T23:59:58Z to 2020-01-01T00:00:05Z (8 samples)\n"
                         "site        \n"
                         "latitude    \n"
                         "longitude   \n"
                         "height      \n"
                         "comment     \n"
                         "channels    2\n"
                         "\n"
                         "channel 1   Hx [nT]\n"
                         "  code      u2\n"
                         "  offset    0\n"
                         "  length    6\n"
                         "  values    3 (37.50%)\n"
                         "  missing   5 (62.50%)\n"
                         "  minimum   1\n"
                         "  maximum   6\n"
                         "  mean      3.6666666666666665\n"
                         "  gaps      3, the longest 2 samples from 2019-12-31T23:59:59Z to 2020-01-01T00:00:00Z\n"
                         "\n"
                         "channel 2   Hy\n"
                         "  code      f4\n"
                         "  offset    7\n"
                         "  length    1\n"
                         "  values    1 (12.50%)\n"
                         "  missing   7 (87.50%)\n"
                         "  minimum   0.5\n"
                         "  maximum   0.5\n"
                         "  mean      0.5\n"
                         "  gaps      1, the longest 7 samples from 2019-12-31T23:59:58Z to 2020-01-01T00:00:04Z\n");
}

// The mean is the compensated sum's: 1, 1e30, 1, -1e30 give 0.5 (a plain sum 0);
// times show fractions when the sampling has them.
TEST(Tool, MeanAndFractionalTimes) {
    tmpdir dir;
    {
        // No close() is called, so the inner block has to end, and the writer with it, before the
        // tool opens the dataset. No date is set either: the first sample is then
        // 2000-01-01T00:00:00.
        wqf w;
        ASSERT_TRUE(w.create(dir / "C"));
        w.sampling.micros = 250000;
        w.add(1, code_f4, 0)->name = "X";
        // Both large values become the same f4 magnitude with opposite signs, so they cancel
        // exactly. What is left is 1 + 1 = 2 over 4 samples, a mean of 0.5. A plain sum loses the
        // first 1 in 1e30 and the second one too.
        const double v[4] = {1, 1e30, 1, -1e30};
        ASSERT_EQ(w.write(1, 4, v), 0);
        w.length = 4;
    }
    command_result r = wqftool("info " + shell_quote(dir / "C"));
    EXPECT_EQ(lines_with(r.out, {"first", "last", "  mean"}),
              (std::vector<std::string>{"first       2000-01-01T00:00:00.000Z", "last        2000-01-01T00:00:00.750Z",
                                        "  mean      0.5"}));
    // The day-first form writes six digits of the fraction, where the ISO form above writes three
    // for the same sampling.
    EXPECT_EQ(lines_with(wqftool("info --day-first " + shell_quote(dir / "C")).out, {"first"}),
              std::vector<std::string>{"first       01.01.2000 00:00:00.000000"});
    // At 0.25 s a sample, 0.5 s is index 2, and the bound is included: indices 2 and 3 are
    // printed. The value written as -1e30 comes back as the short text of the f4, not as the
    // digits of its nearest double.
    r = wqftool("dump --csv " + shell_quote(dir / "C") + " --from '1.1.2000 0:0:0.5'");
    EXPECT_EQ(r.out, "time,X\n2000-01-01T00:00:00.500Z,1\n2000-01-01T00:00:00.750Z,-1e+30\n");
}

TEST(Tool, DumpLinesAndCsv) {
    tmpdir dir;
    const std::string path = small(dir);
    // Channels that end early or begin late still have a field on each line: Hx is '-' after its 6
    // records and Hy is '-' before index 7, which makes 8 lines of samples for 8 indices.
    command_result r = wqftool("dump " + shell_quote(path));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "# time Hx Hy\n"
              "2019-12-31T23:59:58Z 1 -\n2019-12-31T23:59:59Z - -\n2020-01-01T00:00:00Z - -\n"
              "2020-01-01T00:00:01Z 4 -\n2020-01-01T00:00:02Z - -\n2020-01-01T00:00:03Z 6 -\n"
              "2020-01-01T00:00:04Z - -\n2020-01-01T00:00:05Z - 0.5\n");
    // The end of a window is inclusive: 23:59:59 is index 1, and its line is printed.
    r = wqftool("dump --day-first " + shell_quote(path) + " --to 2019-12-31T23:59:59");
    EXPECT_EQ(r.out, "# time Hx Hy\n31.12.2019 23:59:58 1 -\n31.12.2019 23:59:59 - -\n");
    // Bounds between samples shrink the window to the samples inside it: 0.5 s moves up to second
    // 1 and 3.9 s down to second 3, which leaves three lines. In CSV a missing value is an empty
    // field, where the plain dump has '-'.
    r = wqftool("dump --csv " + shell_quote(path) + " --from '1 jan 2020 0:0:0.5' --to '01.01.2020 00:00:03.9'");
    EXPECT_EQ(r.out, "time,Hx [nT],Hy\n2020-01-01T00:00:01Z,4,\n2020-01-01T00:00:02Z,,\n2020-01-01T00:00:03Z,6,\n");
    // A window after the data is an error, not an empty output.
    r = wqftool("dump --csv " + shell_quote(path) + " --from '1.1.2021 0:0:0'");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "wqftool: the window 2021-01-01T00:00:00Z to (end) holds no sample of " + path +
                         " (2019-12-31T23:59:58Z to 2020-01-01T00:00:05Z)\n");
    EXPECT_EQ(r.status, 1);
}

TEST(Tool, UsageAndReadErrors) {
    tmpdir dir;
    const std::string path = small(dir);
    struct {
        std::string args;
        int status;
        const char* err;
    } rows[] = {
        {"", 2, "wqftool: a subcommand is needed\n"},
        {"frobnicate x", 2, "wqftool: unknown subcommand 'frobnicate'\n"},
        {"info", 2, "wqftool: info: a DATASET is needed\n"},
        {"dump", 2, "wqftool: dump: a DATASET is needed\n"},
        {"dump " + shell_quote(path) + " --prefer newest", 2, "wqftool: --prefer: newer or older, not 'newest'\n"},
        {"info --csv " + shell_quote(path), 2, "wqftool: info: unknown or incomplete option '--csv'\n"},
        {"dump " + shell_quote(path) + " --from", 2, "wqftool: dump: unknown or incomplete option '--from'\n"},
        {"dump " + shell_quote(path) + " --to 'tomorrow'", 2,
         "wqftool: --to: not a time (ISO 8601 such as 2024-03-01T03:00:00, or day-first such as "
         "\"01.03.2024 03:00:00\"): 'tomorrow'\n"},
        {"plot " + shell_quote(path), 2, "wqftool: plot: -o FILE.png or FILE.svg is needed\n"},
        {"plot " + shell_quote(path) + " -o x.gif", 2, "wqftool: plot: -o: the output must end in .png or .svg\n"},
        {"plot " + shell_quote(path) + " -o x.png --width 0", 2, "wqftool: plot: --width: not a size in pixels: '0'\n"},
        {"verify " + shell_quote(path), 2, "wqftool: verify: DATASET and SOURCE.txt expected\n"},
        {"info " + shell_quote(dir / "none"), 1,
         "wqftool: NONE.wqf: the header file cannot be opened: No such file or directory\n"},
        {"info " + shell_quote(std::string(IAGA_DATA) + "/BOU20200101vsec.sec"), 1,
         "wqftool: " IAGA_DATA "/BOU20200101vsec.sec is a file, not a dataset (it has no header " IAGA_DATA
         "/BOU20200101vsec.sec.wqf): if it is a recording, convert it first (wqftool convert " IAGA_DATA
         "/BOU20200101vsec.sec -o DIR)\n"},
    };
    // The exit status tells the kinds of failure apart: 2 for a command line that cannot be
    // understood, 1 for a dataset that cannot be read. In both cases standard output must stay
    // empty, so that a pipe receives no partial data.
    for (auto& r : rows) {
        const command_result c = wqftool(r.args);
        EXPECT_EQ(c.status, r.status) << r.args;
        std::string err = r.err;
        // The table holds plain string literals, which cannot contain the path of this run's
        // temporary directory. NONE marks its place and is replaced before the comparison.
        if (err.find("NONE") != std::string::npos) err.replace(err.find("NONE"), 4, dir / "none");
        // Compared as a prefix, because a usage error goes on with a line that points to the help,
        // which is checked further down.
        EXPECT_EQ(c.err.substr(0, err.size()), err) << r.args;
        EXPECT_EQ(c.out, "") << r.args;
    }
    const command_result help = wqftool("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: wqftool SUBCOMMAND"), std::string::npos);
    // Each subcommand has its own help, and its usage errors point to it.
    for (const char* sub : {"convert", "export", "info", "dump", "plot", "verify"}) {
        // Both spellings must print the subcommand's own help to standard output with status 0.
        // The blank after the name in the expected text keeps one subcommand's usage from passing
        // for that of a longer name.
        for (const char* flag : {" --help", " -h"}) {
            const command_result h = wqftool(std::string(sub) + flag);
            EXPECT_EQ(h.status, 0) << sub;
            EXPECT_EQ(h.out.rfind("Usage: wqftool " + std::string(sub) + " ", 0), 0u) << sub << ": " << h.out;
        }
        EXPECT_NE(help.out.find("\n  " + std::string(sub) + " "), std::string::npos) << "the usage lists " << sub;
        const command_result e = wqftool(std::string(sub) + " --no-such-option");
        EXPECT_EQ(e.status, 2) << sub;
        EXPECT_NE(e.err.find("\nTry 'wqftool " + std::string(sub) + " --help'.\n"), std::string::npos) << e.err;
    }

    // The stream is a temporary and is closed at the end of this statement, so the text is on disk
    // when the tool reads it.
    std::ofstream(dir / "bad.wqf") << "#wqfTXT0\n[info]\n";
    EXPECT_EQ(wqftool("info " + shell_quote(dir / "bad")).err,
              "wqftool: " + dir / "bad.wqf" + ": syntax error in the header\n");
    // The header stays intact and still declares channel 1, so the failure comes from opening the
    // sample file, whose name is the dataset's path plus the channel number.
    std::filesystem::remove(path + ".1");
    const command_result missing = wqftool("dump " + shell_quote(path));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "wqftool: " + path + ".1: the sample file cannot be opened: No such file or directory\n");
}

// Converts the real recordings and the examples, then verifies each.
struct Verify : testing::Test {
    // Members are initialised in the order of their declaration, and both paths below are built
    // from this directory, so it has to stay first. It also gives each test its own copies, which
    // the tests may damage freely.
    tmpdir dir;
    std::string in = dir / "in", out = dir / "out";
    void SetUp() override {
        std::filesystem::create_directory(in);
        std::filesystem::create_directory(out);
        // Sources of both directories land in one folder, and copy_file throws when the target
        // exists, so a name may occur in one of them only.
        for (const char* source : {REALDATA, EXAMPLES})
            for (const auto& e : std::filesystem::directory_iterator(source))
                if (e.path().extension() == ".txt")
                    std::filesystem::copy_file(e.path(), in + "/" + e.path().filename().string());
        // A fatal assertion in SetUp keeps the test body from running, so a failed conversion is
        // reported here and not as a series of failed verifications.
        ASSERT_EQ(run_command(std::string(CORVANE_BIN) + " " + shell_quote(in) + " " + shell_quote(out)).status, 0);
    }
    // The dataset and its source share a stem: corvane turns in/NAME.txt into out/NAME.wqf with
    // sample files beside it. The result is returned unchecked, since several tests expect status
    // 1.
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
    // The count guards against a loop that passes because it had nothing to check. It has to
    // change when a recording or an example is added to or taken from the source directories.
    EXPECT_EQ(n, 5);
}

TEST_F(Verify, AChangedRecordIsFoundAtItsIndex) {
    const std::string base = "BOUvsec20200101_20200102";
    {
        // Opening for both reading and writing keeps the existing records; output alone would
        // truncate the file. The block closes the stream, and so flushes it, before verify reads
        // the dataset.
        std::fstream f(out + "/" + base + ".2", std::ios::in | std::ios::out | std::ios::binary);
        // An f4 record takes 4 bytes and the channel begins at index 0, so index 123 is at byte
        // 492. At one sample a second that is 00:02:03, the time in the expected message; index
        // 5000 is 01:23:20.
        f.seekp(4 * 123);
        const float x = 1.25f;
        f.write(reinterpret_cast<const char*>(&x), 4);
        f.seekp(4 * 5000);   // a marker position now holds a value
        f.write(reinterpret_cast<const char*>(&x), 4);
    }
    const command_result r = verify(base);
    EXPECT_EQ(r.status, 1);
    // Differences are listed in index order, and a value where the source has none is a difference
    // too. The total of 86401 samples is one day of seconds and the midnight after it.
    EXPECT_EQ(r.out,
              "difference: Hy index 123 (2020-01-01T00:02:03Z): dataset 1.25, source -86.56\n"
              "difference: Hy index 5000 (2020-01-01T01:23:20Z): dataset 1.25, source missing\n"
              "verify: " +
                  in + "/" + base + ".txt against " + out + "/" + base +
                  ": 86401 samples of 3 channels, 901 from data lines: 2 differences\n");
}

TEST_F(Verify, ATruncatedSampleFileIsAnError) {
    const std::string base = "LLOvsec20200106_20200107";
    // Cutting at 4 * 70000 bytes leaves the records 0 to 69999, so the first index that cannot be
    // read is 70000. The header still promises 86401, and the mismatch must be an error on
    // standard error, not a list of missing samples.
    std::filesystem::resize_file(out + "/" + base + ".3", 4 * 70000);
    const command_result r = verify(base);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "wqftool: " + out + "/" + base + ".3: the sample file ends at index 70000, the channel's data at 86401\n");
}

TEST_F(Verify, AHeaderThatDisagreesIsADifference) {
    const std::string base = "BOUvsec20200101_20200102";
    const std::string h = out + "/" + base + ".wqf";
    std::string text = file_text(h);
    // The new text has the same 16 characters in length as the old. If the header had no such
    // date, find() would give npos and replace() would throw, so the test cannot go on with an
    // unchanged header.
    text.replace(text.find(" date{01.01.2020"), 16, " date{02.01.2020");
    // The length stands in the info section and in each channel, so the loop replaces them all. It
    // ends because the new text no longer matches the pattern.
    for (std::size_t at; (at = text.find(" length{86401}")) != std::string::npos;) text.replace(at, 14, " length{86400}");
    std::ofstream(h, std::ios::binary) << text;
    const command_result r = verify(base);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.out.rfind("difference: header length 86400, the file name gives 86401\n"
                    "difference: header date 2020-01-02T00:00:00.000000Z, the file name gives 2020-01-01T00:00:00.000000Z\n"
                    "difference: Hx: offset 0 and length 86400, expected 0 and 86401\n",
                    0),
        0u)
        << r.out;
    EXPECT_EQ(r.out.find(" index "), std::string::npos)
        << "the records past the shortened data read as missing, as the source has them";
    // The five are the header's length, the header's date and one line for each of the three
    // channels, whose lengths were shortened as well.
    EXPECT_NE(r.out.find(": 5 differences\n"), std::string::npos) << r.out;
}

TEST_F(Verify, ADifferentSamplingIsADifference) {
    const std::string base = "BOUvsec20200101_20200102";
    const std::string h = out + "/" + base + ".wqf";
    std::string text = file_text(h);
    text.replace(text.find(" sampling{1s}"), 13, " sampling{2s}");
    std::ofstream(h, std::ios::binary) << text;
    const command_result r = verify(base);
    EXPECT_EQ(r.status, 1);
    // Only the first line is pinned, which leaves open what else verify reports once the sampling
    // disagrees.
    EXPECT_EQ(r.out.rfind("difference: header sampling 2s, expected 1s\n", 0), 0u) << r.out;
}

TEST_F(Verify, PlotIsAPngOfTheSizeWithTheLineInsideItsPanels) {
    const std::string base = "LLOvsec20200106_20200107";
    const std::string png = dir / "llo.png";
    const command_result r =
        wqftool("plot " + shell_quote(out + "/" + base) + " -o " + shell_quote(png) + " --width 900 --height 500");
    // The rest of the test reads the file this command writes, so a failure has to end the test
    // here.
    ASSERT_EQ(r.status, 0) << r.err;
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS) << "a valid PNG";
    EXPECT_EQ(cairo_image_surface_get_width(s), 900);
    EXPECT_EQ(cairo_image_surface_get_height(s), 500);
    // The layout is asked for with the size given on the command line and the dataset's three
    // channels. With other numbers the rectangles would not match the pixels of the picture.
    const auto panels = tool::plot_layout(900, 500, 3);
    const unsigned char* data = cairo_image_surface_get_data(s);
    // A row of a cairo image may be longer than 4 bytes a pixel times the width, so rows are
    // reached through the stride.
    const int stride = cairo_image_surface_get_stride(s);
    std::vector<int> inside(3, 0);
    int outside = 0;
    for (int y = 0; y < 500; ++y)
        for (int x = 0; x < 900; ++x) {
            // Cairo keeps a pixel as one 32-bit word in the machine's byte order, with red, green
            // and blue in the low 24 bits. Reading it as a word and masking off the top byte works
            // on either byte order.
            const std::uint32_t px = *reinterpret_cast<const std::uint32_t*>(data + y * stride + 4 * x) & 0xFFFFFF;
            const int r8 = px >> 16 & 0xFF, g8 = px >> 8 & 0xFF, b8 = px & 0xFF;
            // Blue has to lead red by more than 60 and green by more than 30. Black, white and
            // grey have equal parts and fail, for example 128 > 128 + 60, so axes and text in such
            // colours are not counted.
            if (!(b8 > r8 + 60 && b8 > g8 + 30)) continue;   // the data line's blue, antialiased or not
            bool in_panel = false;
            for (int p = 0; p < 3; ++p)
                if (x >= panels[p].x && x < panels[p].x + panels[p].w && y >= panels[p].y && y < panels[p].y + panels[p].h) {
                    ++inside[p];
                    in_panel = true;
                }
            if (!in_panel) ++outside;
        }
    cairo_surface_destroy(s);
    // The line must be clipped to its panel: a single blue pixel in a margin or between panels
    // fails the test.
    EXPECT_EQ(outside, 0);
    // Four hours of data over a two-day window: the line covers about a sixth of each panel.
    for (int p = 0; p < 3; ++p) EXPECT_GT(inside[p], 100) << "panel " << p;
    const std::string svg = dir / "llo.svg";
    ASSERT_EQ(wqftool("plot " + shell_quote(out + "/" + base) + " -o " + shell_quote(svg)).status, 0);
    EXPECT_EQ(file_text(svg).rfind("<?xml", 0), 0u);
}

// A dataset written as raw text: its header body after the magic and, for
// each channel, a sample file of that many f4 records of 1.0.
std::string raw(const tmpdir& dir, const std::string& name, const std::string& info,
                const std::vector<std::pair<std::string, int>>& channels) {
    // The header is put together as text, so that a test can declare what the samples do not bear
    // out: a far offset, a huge or negative sampling, or a length other than the number of
    // records.
    std::string body = "#wqfTXT0\n[info]\n file{" + name + "}\n" + info + "\n";
    int number = 1;
    for (const auto& [keys, records] : channels) {
        // The file's name takes the number before the next line prints and increments it, so
        // channel{1} goes with NAME.1, and both count from 1.
        const std::string file = name + "." + std::to_string(number);
        body += "[channel]\n channel{" + std::to_string(number++) + "}\n code{f4}\n file{" + file + "}\n" + keys + "\n";
        std::ofstream out(dir / file, std::ios::binary);
        // These are the bytes of 1.0f in little-endian order. The length is given because the
        // literal begins with zero bytes, at which a plain string output would stop.
        for (int i = 0; i < records; ++i) out.write("\x00\x00\x80\x3f", 4);
    }
    std::ofstream(dir / (name + ".wqf"), std::ios::binary) << body << "[]\n";
    return dir / name;
}

// Times far from the first sample are computed without overflow and shown
// as out of range; a plot of such a span has a bounded number of ticks.
TEST(Tool, TimesAtTheEndsOfTheRange) {
    tmpdir dir;
    // A signed 64-bit count of microseconds ends at about 106751991.17 days, so this sampling just
    // fits and two steps of it do not. The second and third samples must therefore read "out of
    // range" and not wrap around to a plausible date.
    const std::string huge = raw(dir, "H", " sampling{106751991d}", {{" length{3}", 3}});
    command_result r = wqftool("info " + shell_quote(huge));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_with(r.out, {"first", "last"}),
              (std::vector<std::string>{"first       2000-01-01T00:00:00Z", "last        out of range"}));
    r = wqftool("dump " + shell_quote(huge));
    // The channel has no name, so the line of names ends after the blank. Samples without a time
    // are still printed with their values.
    EXPECT_EQ(r.out, "# time \n2000-01-01T00:00:00Z 1\nout of range 1\nout of range 1\n");
    const std::string one = raw(dir, "O", " sampling{106751991d}", {{" length{1}", 1}});
    // Here the times run out partway: steps of 106751 days pass the 64-bit limit after about 1000
    // of the 20000 samples, so the plot has both samples with times and samples without.
    const std::string years = raw(dir, "Y", " sampling{106751d}", {{" length{20000}", 20000}});
    const std::string negative = raw(dir, "N", " sampling{-  1s}", {{" length{2}", 2}});
    for (const std::string& d : {one, years, huge}) {
        // The time limit turns an endless loop over ticks into a failed status instead of a
        // hanging test run.
        r = run_command("timeout 120 " + std::string(WQFTOOL_BIN) + " plot " + shell_quote(d) + " -o " +
                        shell_quote(dir / "p.png"));
        EXPECT_EQ(r.status, 0) << d << r.err;
        EXPECT_EQ(r.err.find("wqftool:"), std::string::npos) << d << r.err;
    }
    r = wqftool("info " + shell_quote(negative));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "wqftool: " + negative + ".wqf: the header's sampling is negative (-  1s): its samples have no times\n");
}

// info and plot read the samples a channel holds, not its index span.
TEST(Tool, WorkFollowsTheSamplesHeld) {
    tmpdir dir;
    // Ten records far from index 0, in a hundred channels. Work proportional to the index span
    // would be some 2 thousand million steps a channel and would run into the time limit below,
    // while the samples held are 1000 in all.
    std::vector<std::pair<std::string, int>> far(100, {" offset{2147483000}\n length{10}", 10});
    const std::string path = raw(dir, "F", "", far);
    const command_result r = run_command("timeout 60 " + std::string(WQFTOOL_BIN) + " info " + shell_quote(path));
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = lines_with(r.out, {"length ", "  values", "  missing", "  gaps"});
    // "length " without an indent matches the dataset's line once; the other three keys match once
    // for each of the 100 channels. The length is offset plus records, 2147483000 + 10.
    ASSERT_EQ(lines.size(), 1u + 3 * 100);
    EXPECT_EQ(lines[0], "length      2147483010 samples");
    // The figures are over what is held, as coverage counts them.
    EXPECT_EQ(lines[1], "  values    10 (100.00%)");
    EXPECT_EQ(lines[2], "  missing   0 (0.00%)");
    EXPECT_EQ(lines[3], "  gaps      0");
    // The height leaves about 200 pixels for each of the 100 panels.
    const command_result p = run_command("timeout 60 " + std::string(WQFTOOL_BIN) + " plot " + shell_quote(path) + " -o " +
                                         shell_quote(dir / "f.png") + " --height 20000");
    EXPECT_EQ(p.status, 0) << p.err;
}

// A header that declares a span far beyond its samples: without a window,
// every command covers the samples held, in work and in output.
TEST(Tool, OutputFollowsTheSamplesHeldNotTheDeclaredSpan) {
    tmpdir dir;
    // The offset plus ten records is exactly 2147483647, the largest index, so this also tries the
    // limit that is still accepted.
    const std::string path = raw(dir, "KRV", " site{KRV}", {{" offset{2147483637}\n length{10}", 10}});
    const std::string t = " timeout 60 " + std::string(WQFTOOL_BIN) + " ";
    command_result r = run_command(t + "dump " + shell_quote(path));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 11) << "a line of names and one per sample";
    // The first 31 characters are the line of names (8) and the first sample's line (23). The time
    // is that of the first sample held, not of the dataset's start in 2000.
    EXPECT_EQ(r.out.substr(0, 31), "# time \n2068-01-19T03:13:57Z 1\n");
    r = run_command(t + "export " + shell_quote(path) + " -f iaga2002 -o " + shell_quote(dir / "iaga"));
    ASSERT_EQ(r.status, 0) << r.err;
    // The export prints the file it wrote, one for the single day that holds samples; the file's
    // name takes the site in small letters and that day's date.
    EXPECT_EQ(r.out, dir / "iaga/krv20680119vsec.sec\n");
    EXPECT_EQ(run_command(t + "export " + shell_quote(path) + " -f miniseed -o " + shell_quote(dir / "m.mseed")).status, 0);
    // A bound on the size shows that the empty span before the samples was not filled in.
    EXPECT_LT(std::filesystem::file_size(dir / "m.mseed"), 10000u);
    r = run_command(t + "export " + shell_quote(path) + " -f csv -o -");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 11);
    if (!python_package_in(PYTHON_PACKAGE)) return;   // the sanitizer build has none
    const std::string script =
        "import sys, wqf\nds = wqf.open(sys.argv[1])\n"
        "print(len(ds.read(1)), len(ds.times()), len(ds.to_pandas()))\n";
    std::ofstream(dir / "read.py") << script;
    r = run_command("PYTHONPATH=" + shell_quote(PYTHON_PACKAGE) + " timeout 60 " + PYTHON3 + " " +
                    shell_quote(dir / "read.py") + " " + shell_quote(path));
    // The samples, the times and the table must agree on ten, so that a caller can pair them by
    // position; the declared span appears in none of them.
    EXPECT_EQ(r.out, "10 10 10\n") << r.err;
}

// A header of a long comment: an import keeps at most a MiB of records (and
// says so), and every command holds one copy of the comment.
TEST(Tool, LongCommentsInBoundedMemory) {
    tmpdir dir;
    const std::size_t mb = 40;
    {
        std::ofstream big(dir / "big.min", std::ios::binary);
        big << " Format                 IAGA-2002                                    |\n"
               " IAGA CODE              TST                                          |\n"
               " Data Interval Type     1-minute                                     |\n";
        const std::string record = " # " + std::string(66, 'c') + "|\n";
        // A record is 71 bytes with its line end, so about 563000 of them make up the 40 MB. They
        // stand between the fixed header lines and the column names, where the importer has to
        // read past them to reach the data.
        for (std::size_t n = 0; n < mb * 1000000 / record.size(); ++n) big << record;
        big << "DATE       TIME         DOY     TSTH      TSTZ      TSTF      TSTNUL |\n"
               "2021-03-04 00:00:00.000 063     1.00  2.00  3.00  88888.00\n";
    }
    const std::string tool = std::string(WQFTOOL_BIN) + " ";
    const long imported = peak_rss_kb(tool + "convert -q " + shell_quote(dir / "big.min") + " -o " + shell_quote(dir / "w") +
                                      " 2>" + shell_quote(dir / "err"));
#if !defined(__SANITIZE_ADDRESS__)
    // The limit lies below the 40 MB of the file, so an import that reads the whole header into
    // memory cannot pass.
    EXPECT_LT(imported, 30 * 1024) << "KB";
#endif
    (void)imported;
    // Dropping records is reported on standard error, which the command above sends to a file
    // because peak_rss_kb gives back the memory figure alone.
    EXPECT_NE(file_text(dir / "err").find("header records beyond the first MiB are not kept"), std::string::npos);
    // A MiB is 1048576 bytes; the bound leaves about 51000 more for the rest of the header.
    EXPECT_LT(std::filesystem::file_size(dir / "w/big.wqf"), 1100000u);
    // A dataset whose comment is long.
    {
        wqf w;
        ASSERT_TRUE(w.create(dir / "C"));
        w.date.set("1.1.2021 0:0:0");
        w.sampling.set("1m");
        w.site = "TST";
        w.comment.assign(mb * 1000000, 'x');
        const double v[2] = {1, 2};
        w.add(1, code_f4, 0)->name = "H";
        ASSERT_EQ(w.write(1, 2, v), 0);
        w.length = 2;
        ASSERT_TRUE(w.close(0));
    }
#if !defined(__SANITIZE_ADDRESS__)   // the sanitizers' memory is another matter
    // A run that fails to find its dataset gives the program's own footprint without a comment.
    // Taking it off leaves what the 40 MB comment costs.
    const long base = peak_rss_kb(tool + "info " + shell_quote(dir / "none") + " 2>/dev/null");
    for (const std::string& cmd :
         {"info " + shell_quote(dir / "C") + " >/dev/null",
          "export " + shell_quote(dir / "C") + " -f iaga2002 -o " + shell_quote(dir / "i") + " >/dev/null",
          "export " + shell_quote(dir / "C") + " -f csv -o " + shell_quote(dir / "c.csv")}) {
        const long kb = peak_rss_kb(tool + cmd);
        // One copy, and the slack of a growing string.
        EXPECT_LT(kb - base, static_cast<long>(mb * 1000 * 17 / 10)) << cmd << ": " << kb << " KB";
    }
#endif
    if (!python_package_in(PYTHON_PACKAGE)) return;
    // Numpy's import alone is the base, so that the interpreter and the library are not counted
    // against the dataset. The limit below is 100000 kB, wider than the one for the tool.
    const long py_base = peak_rss_kb(std::string(PYTHON3) + " -c 'import numpy'");
    const long py = peak_rss_kb("PYTHONPATH=" + shell_quote(PYTHON_PACKAGE) + " " + PYTHON3 +
                                " -c 'import sys, wqf; wqf.open(sys.argv[1])' " + shell_quote(dir / "C"));
    EXPECT_LT(py - py_base, static_cast<long>(mb * 1000 * 25 / 10)) << py << " KB";
}

// A read error of a sample file is an error naming the file and the cause,
// in every command and in Python; two channels of one number are told apart.
TEST(Tool, ReadErrorsAndRepeatedChannelNumbers) {
    tmpdir dir;
    // The file has 400000 bytes and reading fails after 65536, so the first samples are read well
    // and the error arises in the middle. A command that took it for the end of the file would
    // succeed with too few samples.
    const std::string path = raw(dir, "E", "", {{" length{100000}", 100000}});
    const std::string file = std::filesystem::canonical(path + ".1").string();
    const std::string fail = with_fail_io(FAIL_IO) + "FAIL_READ_PATH=" + shell_quote(file) + " FAIL_READ_AFTER=65536 ";
    for (const std::string& cmd : {"dump " + shell_quote(path), "info " + shell_quote(path),
                                   "export " + shell_quote(path) + " -f csv -o " + shell_quote(dir / "e.csv")}) {
        // Standard output is thrown away because dump may have printed samples before the failure.
        // The status and the message are what count.
        const command_result r = run_command(fail + WQFTOOL_BIN + " " + cmd + " >/dev/null");
        EXPECT_EQ(r.status, 1) << cmd;
        EXPECT_EQ(r.err, "wqftool: " + file + ": cannot be read: Input/output error\n") << cmd;
    }
    const bool python = python_package_in(PYTHON_PACKAGE);   // the sanitizer build has none
    // The script prints the exception's status, its errno and whether the text names the cause; 5
    // is EIO, the same error the commands report.
    const std::string script =
        "import sys, wqf\ntry:\n    wqf.open(sys.argv[1]).read(1)\n"
        "except wqf.Error as e:\n    print(e.status, e.errno, 'Input/output error' in str(e))\n";
    std::ofstream(dir / "eio.py") << script;
    const command_result py = run_command(fail + "PYTHONPATH=" + shell_quote(PYTHON_PACKAGE) + " " + PYTHON3 + " " +
                                          shell_quote(dir / "eio.py") + " " + shell_quote(path));
    if (python) { EXPECT_EQ(py.out, "14 5 True\n") << py.err; }
    // channel{1} twice, A then B: A is A everywhere, and the number is ambiguous.
    std::string header = "#wqfTXT0\n[info]\n file{T}\n";
    // The file keys name T.A and T.B, so two channels with the number 1 keep separate samples. A
    // holds 1.0 and B holds 2.0, which shows at once if a lookup goes through the number and takes
    // the wrong file.
    for (const char* name : {"A", "B"}) {
        header += std::string("[channel]\n channel{1}\n code{f4}\n length{1}\n name{") + name + "}\n file{T." + name + "}\n";
        std::ofstream(dir / (std::string("T.") + name), std::ios::binary)
            .write(name[0] == 'A' ? "\0\0\x80\x3f" : "\0\0\0\x40", 4);
    }
    std::ofstream(dir / "T.wqf", std::ios::binary) << header << "[]\n";
    EXPECT_EQ(wqftool("dump --channels A " + shell_quote(dir / "T")).out, "# time A\n2000-01-01T00:00:00Z 1\n");
    EXPECT_EQ(wqftool("dump --channels B " + shell_quote(dir / "T")).out, "# time B\n2000-01-01T00:00:00Z 2\n");
    // By name both channels are readable; by number the choice is not made silently but raises a
    // KeyError that says why.
    std::ofstream(dir / "two.py") << "import sys, wqf\nds = wqf.open(sys.argv[1])\nprint(ds.read('A')[0], ds.read('B')[0])\n"
                                     "try:\n    ds.read(1)\nexcept KeyError as e:\n    print('ambiguous' in str(e))\n";
    const command_result two = run_command("PYTHONPATH=" + shell_quote(PYTHON_PACKAGE) + " " + PYTHON3 + " " +
                                           shell_quote(dir / "two.py") + " " + shell_quote(dir / "T"));
    if (python) { EXPECT_EQ(two.out, "1.0 2.0\nTrue\n") << two.err; }
}

// Many channels: dump holds a fixed budget of samples and few descriptors.
TEST(Tool, ManyChannelsInBoundedMemory) {
    tmpdir dir;
    // 3000 channels are more than the usual limit of 1024 open files for a process, so a dump that
    // kept each sample file open would commonly fail here.
    std::vector<std::pair<std::string, int>> many(3000, {" length{300}", 300});
    const std::string path = raw(dir, "M", "", many);
    const std::string one = raw(dir, "One", "", {{" length{300}", 300}});
    const long kb = peak_rss_kb(std::string(WQFTOOL_BIN) + " dump " + shell_quote(path) + " >/dev/null");
    const long base = peak_rss_kb(std::string(WQFTOOL_BIN) + " dump " + shell_quote(one) + " >/dev/null");
    // Without a positive base the difference below would compare nothing useful.
    EXPECT_GT(base, 0);
    // Spread over the channels, 96 MB is about 32 kB for each, so a large buffer for every channel
    // does not fit.
    EXPECT_LT(kb - base, 96 * 1024) << "kB more than for one channel";
    const command_result r = wqftool("dump --csv " + shell_quote(path));
    EXPECT_EQ(r.status, 0) << r.err;
    // The expected last line: index 299 is 4 minutes 59 seconds after the start, followed by ",1"
    // once for each channel. It is built by a lambda called on the spot.
    const std::string row = "2000-01-01T00:04:59Z" + [] {
        std::string t;
        for (int i = 0; i < 3000; ++i) t += ",1";
        return t;
    }() + "\n";
    // The sizes are unsigned: with an output shorter than the row, the subtraction below would
    // wrap around, so the test has to stop first.
    ASSERT_GE(r.out.size(), row.size());
    EXPECT_EQ(r.out.substr(r.out.size() - row.size()), row);
}

// Messages name the real cause.
TEST(Tool, MessagesNameTheCause) {
    tmpdir dir;
    // A directory takes the name that channel 1's sample file will have in the header written
    // further down.
    std::filesystem::create_directory(dir / "D.1");
    raw(dir, "D", "", {});
    std::ofstream(dir / "D.wqf", std::ios::app);
    // In the first row each number is valid by itself, but 2147483000 + 1000 passes 2147483647 by
    // 353, so the sum has to be checked without overflowing. The second leaves the directory
    // through "..", and the third has a negative length.
    struct {
        std::string header;
        std::string err;
    } rows[] = {
        {"#wqfTXT0\n[info] file{X}\n[channel] code{f4} offset{2147483000} length{1000}\n[]\n",
         "a channel's data lies beyond the indices (a negative length, or offset + length past 2147483647)"},
        {"#wqfTXT0\n[info] file{X}\n[channel] code{f4} file{../x}\n[]\n",
         "a channel's sample file is named outside the header's directory"},
        {"#wqfTXT0\n[info] file{X}\n[channel] code{f4} length{-1}\n[]\n",
         "a channel's data lies beyond the indices (a negative length, or offset + length past 2147483647)"},
    };
    for (const auto& r : rows) {
        std::ofstream(dir / "X.wqf", std::ios::binary) << r.header;
        const command_result c = wqftool("info " + shell_quote(dir / "X"));
        EXPECT_EQ(c.status, 1);
        EXPECT_EQ(c.err, "wqftool: " + dir / "X.wqf" + ": " + r.err + "\n");
    }
    // A directory, a FIFO and a device where a sample file should be.
    std::ofstream(dir / "D.wqf", std::ios::binary)
        << "#wqfTXT0\n[info] file{D}\n[channel] channel{1} code{f4} length{2} file{D.1}\n[]\n";
    command_result c = wqftool("dump " + shell_quote(dir / "D"));
    EXPECT_EQ(c.err, "wqftool: " + dir / "D.1" + ": the sample file cannot be opened: it is a directory\n");
    std::filesystem::remove(dir / "D.1");
    ASSERT_EQ(mkfifo((dir / "D.1").c_str(), 0600), 0);
    // Opening a FIFO to read waits until something opens it to write, and nothing does here. The
    // tool has to look at the kind of file before an ordinary open, or the time limit ends the run
    // with another status.
    c = run_command("timeout 20 " + std::string(WQFTOOL_BIN) + " info " + shell_quote(dir / "D"));
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "wqftool: " + dir / "D.1" + ": the sample file cannot be opened: it is a FIFO, not a regular file\n");
    std::filesystem::remove(dir / "D.1");
    // The link makes the check follow to its target: the name itself is no device. Reading
    // /dev/zero would not come to an end.
    std::filesystem::create_symlink("/dev/zero", dir / "D.1");
    c = run_command("timeout 20 " + std::string(WQFTOOL_BIN) + " info " + shell_quote(dir / "D"));
    EXPECT_EQ(c.err, "wqftool: " + dir / "D.1" + ": the sample file cannot be opened: it is a device, not a regular file\n");
    // A FIFO as the header.
    ASSERT_EQ(mkfifo((dir / "P.wqf").c_str(), 0600), 0);
    // The header goes through the same check as a sample file, and would block in the same way
    // without it.
    c = run_command("timeout 20 " + std::string(WQFTOOL_BIN) + " info " + shell_quote(dir / "P"));
    EXPECT_EQ(c.err, "wqftool: " + dir / "P.wqf" + ": the header file cannot be opened: it is a FIFO, not a regular file\n");
}

// A name whose blanks the header cannot keep is named as the cause.
TEST(Tool, ANameWithBlanksIsNamedAsTheCause) {
    tmpdir dir;
    for (const std::string name : {" A", "A  B", "A\tB", "B "}) {
        {
            // The writer accepts such a name and leaves files on disk; the trouble appears when
            // the header is read. The block ends the writer before that.
            wqf w;
            ASSERT_TRUE(w.create(dir / name));
        }
        EXPECT_FALSE(name_reads_back(dir / name)) << name;
        const command_result c = wqftool("info " + shell_quote(dir / name));
        EXPECT_EQ(c.status, 1);
        // The message shows the name and what the header gives back for it, for example 'A  B' and
        // 'A B', since the two are hard to tell apart by eye.
        EXPECT_EQ(c.err, "wqftool: " + dir / name + ".wqf: the dataset's name '" + name +
                             "' has leading, trailing or repeated blanks, or tabs, which the header's file value cannot "
                             "keep (it reads back as '" +
                             collapse_blanks(name) + "'): rename the dataset's files to a name without them\n");
    }
    // Single blanks inside a name survive, also beside a dot, and must not be refused.
    for (const char* name : {"A B", "A", "a.b c"}) EXPECT_TRUE(name_reads_back(dir / name)) << name;
}

// A dataset is reached by its path whatever its name holds: one named like
// a pattern is itself when it exists, one that begins with '-' goes after
// "--"; the message of an unknown letter names it.
TEST(Tool, NamesThatLookLikePatternsOrOptions) {
    tmpdir dir;
    for (const std::string name : {"br[a]ck", "-dash", "b", "r"}) {
        wqf w;
        ASSERT_TRUE(w.create(dir / name));
        w.sampling.micros = 1000000;
        ASSERT_TRUE(w.close(0));
    }
    // The command runs inside the directory so that the bare name is the argument; with a path
    // before it, "-dash" would not begin with '-'. The quotes keep the shell from expanding the
    // brackets, so the tool itself has to decide what they mean.
    command_result c = run_command("cd " + shell_quote(dir.path) + " && " + WQFTOOL_BIN + " info 'br[a]ck'");
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(line_starting(c.out, "dataset"), "dataset     br[a]ck");
    c = run_command("cd " + shell_quote(dir.path) + " && " + WQFTOOL_BIN + " info -- -dash");
    EXPECT_EQ(c.status, 0) << c.err;
    // Without "--" the word is read as a group of short options, and the message names the first
    // unknown letter as well as the whole word. A long option, tried last, is named in full.
    c = run_command("cd " + shell_quote(dir.path) + " && " + WQFTOOL_BIN + " info -dash");
    EXPECT_EQ(c.status, 2);
    EXPECT_EQ(line_starting(c.err, "wqftool: "),
              "wqftool: info: unknown option '-d' in '-dash' (an argument that begins with '-' goes after '--')");
    c = run_command("cd " + shell_quote(dir.path) + " && " + WQFTOOL_BIN + " info --nosuch");
    EXPECT_EQ(line_starting(c.err, "wqftool: "), "wqftool: info: unknown or incomplete option '--nosuch'");
}

// Every format of the table is in every help text and message that lists
// formats, with every option its writer takes.
TEST(Tool, EveryFormatIsInEveryListOfFormats) {
    tmpdir dir;
    // A file that no format claims. Given by itself it is refused, and found in a directory it is
    // passed over; both messages must list what would have been recognised.
    std::ofstream(dir / "notes.md") << "no format\n";
    const std::string help = wqftool("--help").out, convert_help = wqftool("convert --help").out,
                      export_help = wqftool("export --help").out,
                      refused = wqftool("convert " + shell_quote(dir / "notes.md") + " -o " + shell_quote(dir / "o")).err,
                      ignored = wqftool("convert " + shell_quote(dir.path) + " -o " + shell_quote(dir / "o")).err,
                      no_format = wqftool("export " + shell_quote(dir / "x") + " -f nosuch -o y").err;
    // The loop goes over the table of formats itself, so a new entry is checked without a change
    // here. Formats that only read or only write are held to the lists of their own direction.
    for (const formats::format& f : formats::all_formats()) {
        EXPECT_NE(help.find(std::string("  ") + f.name + " "), std::string::npos) << f.name;
        if (f.import) {
            // Only the first line of the description is searched for, which leaves the layout of
            // its further lines in the help open.
            const std::string first_line = std::string(f.reads).substr(0, std::string(f.reads).find('\n'));
            EXPECT_NE(convert_help.find(first_line), std::string::npos) << f.name;
            EXPECT_NE(refused.find(f.known_by), std::string::npos) << f.name << refused;
            EXPECT_NE(ignored.find(f.known_by), std::string::npos) << f.name << ignored;
            for (const formats::import_option& o : f.import_options)
                EXPECT_NE(convert_help.find(std::string("--") + o.name), std::string::npos) << f.name << " --" << o.name;
        }
        if (f.export_samples) {
            EXPECT_NE(export_help.find(std::string(f.name) + ": "), std::string::npos) << f.name;
            EXPECT_NE(no_format.find(f.name), std::string::npos) << f.name;
            for (const formats::export_option& o : f.options)
                EXPECT_NE(export_help.find(std::string("--") + o.name), std::string::npos) << f.name << " --" << o.name;
        }
    }
}

// What the tool prints must reach standard output.
TEST(Tool, AFullStandardOutputIsAnError) {
    // Writes to this Linux device fail with "No space left on device"; without it the test is
    // skipped.
    if (!exists("/dev/full")) GTEST_SKIP();
    tmpdir dir;
    const std::string path = small(dir);
    for (const char* sub : {"info ", "dump ", "dump --csv "}) {
        // The outputs are short and may stay in a buffer until the end, so the error may appear
        // only at the last flush. A tool that did not check that flush would exit with 0 and lose
        // the output.
        const command_result c =
            run_command("sh -c " + shell_quote(std::string(WQFTOOL_BIN) + " " + sub + shell_quote(path) + " >/dev/full"));
        EXPECT_EQ(c.status, 1) << sub;
        EXPECT_EQ(c.err, "wqftool: standard output: No space left on device\n") << sub;
    }
}

}   // namespace

namespace {

// The columns of panel p with a pixel of the data line's blue, and whether
// any such pixel lies in the panel's label strip.
struct blue_pixels {
    std::vector<bool> column;
    bool in_label = false;
};
// Reads the picture again and collects, column by column, where the line shows within one panel.
// The panel must come from plot_layout with the picture's own size, since its coordinates index
// the pixels directly.
blue_pixels blue_in(const std::string& png, const tool::panel& p) {
    blue_pixels b;
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    EXPECT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS) << png;
    const unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    // Columns are counted from the panel's left edge, so index 0 is the panel's first column
    // whatever the margin. Several blue pixels in a column count once, which makes the sum of the
    // entries the width the line covers.
    b.column.assign(static_cast<std::size_t>(p.w), false);
    for (int y = static_cast<int>(p.y); y < p.y + p.h; ++y)
        for (int x = static_cast<int>(p.x); x < p.x + p.w; ++x) {
            const std::uint32_t px = *reinterpret_cast<const std::uint32_t*>(data + y * stride + 4 * x) & 0xFFFFFF;
            const int r8 = px >> 16 & 0xFF, g8 = px >> 8 & 0xFF, b8 = px & 0xFF;
            if (!(b8 > r8 + 60 && b8 > g8 + 30)) continue;
            b.column[static_cast<std::size_t>(x - p.x)] = true;
            // The strip is taken one row short, so a line's soft edge on the border row does not
            // count as data under the label.
            if (y < p.y + tool::label_height - 1) b.in_label = true;
        }
    cairo_surface_destroy(s);
    return b;
}

}   // namespace

// plot: the window of --from and --to fills the panel, the label never
// covers the line, output names in any letter case, a missing directory.
// The title names the station once; a value axis without a unit says the
// channel.
TEST(Tool, PlotTitleAndValueAxes) {
    // No file is read: the description is filled in by hand, since the title depends on its fields
    // and the window of indices alone. Index 1 is one second after the start.
    iwqf d;
    d.init();
    d.file = "/x/BOU20200101vsec";
    d.sampling.micros = 1000000;
    EXPECT_EQ(tool::plot_title(d, {0, 1}), "BOU20200101vsec    2000-01-01T00:00:00Z to 2000-01-01T00:00:01Z");
    // With the site set and a file of the same name, the title must still say BOU once and not
    // repeat it.
    d.site = "BOU";
    d.file = "/x/BOU";
    EXPECT_EQ(tool::plot_title(d, {0, 1}), "BOU    2000-01-01T00:00:00Z to 2000-01-01T00:00:01Z");
    chan c;
    c.name = "Hx";
    EXPECT_EQ(tool::value_axis_label(c), "Hx");
    // Once a unit is known it takes the place of the channel's name.
    c.unit = "nT";
    EXPECT_EQ(tool::value_axis_label(c), "nT");
}

TEST(Tool, PlotOptions) {
    tmpdir dir;
    {
        wqf w;
        ASSERT_TRUE(w.create(dir / "P"));
        w.date.set("1.3.2024 0:0:0");
        w.site = "TST";
        chan* c = w.add(1, code_f4, 0);
        c->name = "H";
        c->unit = "nT";
        // The values sit at 10 with a plateau of 50 in the first fifth, which puts the line at the
        // top of the panel beside the label. Samples 12000 to 15999 are missing, from 0.6 to 0.8
        // of the width.
        std::vector<double> v(20000, 10.0);
        for (int i = 0; i < 4000; ++i) v[i] = 50;   // the first fifth at the top, where a label stands
        for (int i = 12000; i < 16000; ++i) v[i] = nan_;
        ASSERT_EQ(w.write(1, 20000, v.data()), 0);
        w.length = 20000;
    }
    const tool::panel p = tool::plot_layout(600, 300, 1)[0];
    const std::string png = dir / "p.PNG";
    command_result r = wqftool("plot " + shell_quote(dir / "P") + " -o " + shell_quote(png) + " --width 600 --height 300");
    ASSERT_EQ(r.status, 0) << r.err;
    blue_pixels all = blue_in(png, p);
    EXPECT_FALSE(all.in_label) << "no data in the label strip";
    for (int x = 2; x < 100; ++x) EXPECT_TRUE(all.column[x]) << "the line is visible under the label at column " << x;
    // At 0.7 of the width the column lies in the middle of the gap, well away from both ends of
    // the line.
    EXPECT_FALSE(all.column[static_cast<std::size_t>(p.w * 0.7)]) << "no line where samples are missing";
    // A window without the gap: the line runs across the whole panel.
    r = wqftool("plot " + shell_quote(dir / "P") + " -o " + shell_quote(png) +
                " --width 600 --height 300 --from 2024-03-01 --to '01.03.2024 03:19:59'");
    // The window ends at 03:19:59, which is index 11999, the last sample before the gap. If the
    // axis still covered the whole dataset, the line would reach across 0.6 of the panel only.
    ASSERT_EQ(r.status, 0) << r.err;
    all = blue_in(png, p);
    int covered = 0;
    for (bool b : all.column) covered += b;
    // Four columns are allowed for the ends of the line at the panel's edges.
    EXPECT_GT(covered, p.w - 4);
    EXPECT_EQ(wqftool("plot " + shell_quote(dir / "P") + " -o " + shell_quote(dir / "p.Svg")).status, 0);
    EXPECT_EQ(file_text(dir / "p.Svg").rfind("<?xml", 0), 0u);
    // The plot does not create the directory; the message names both the file asked for and the
    // directory that is missing.
    r = wqftool("plot " + shell_quote(dir / "P") + " -o " + shell_quote(dir / "none/p.png"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "wqftool: " + dir / "none/p.png" + ": the output directory " + dir / "none/" + " does not exist\n");
    // The data ends at index 19999, 05:33:19 on the first day, so a window from the next midnight
    // is empty and must be an error, not an empty plot.
    r = wqftool("plot " + shell_quote(dir / "P") + " -o " + shell_quote(png) + " --from 2024-03-02");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "wqftool: the window 2024-03-02T00:00:00Z to (end) holds no sample of " + dir / "P" +
                         " (2024-03-01T00:00:00Z to 2024-03-01T05:33:19Z)\n");
}

// Fewer samples than pixel columns: the line joins the samples and breaks
// only at a missing one; every panel of the real files is drawn across.
TEST(Tool, PlotOfFewSamplesIsALineBrokenOnlyByMissingOnes) {
    tmpdir dir;
    ASSERT_EQ(wqftool("convert " + shell_quote(IAGA_DATA) + " -o " + shell_quote(dir / "w")).status, 0);
    struct {
        const char* dataset;
        const char* window;
    } rows[] = {
        {"bou20141101vmin", "--from 2014-11-01T03:00 --to 2014-11-01T04:00"},   // 61 samples
        {"BOU20200101vsec", "--from 2020-01-01T00:01 --to 2020-01-01T00:02"},   // 61 samples
        {"BOU20200101vsec", ""},                                                // 901 samples
    };
    // The plots below give no size, so these numbers have to equal the tool's default width and
    // height. Each dataset drawn has four channels.
    const auto panels = tool::plot_layout(1200, 690, 4);
    for (const auto& row : rows) {
        const std::string png = dir / "p.png";
        const command_result r = wqftool("plot " + shell_quote(dir / ("w/" + std::string(row.dataset))) + " -o " +
                                         shell_quote(png) + " " + row.window);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const auto& p : panels) {
            int covered = 0;
            for (bool b : blue_in(png, p).column) covered += b;
            EXPECT_GT(covered, p.w - 4) << row.dataset << " " << row.window;
        }
    }
    // One missing sample among 61: a break around it, and nowhere else.
    std::vector<double> v(61, 0);
    // Neighbouring samples alternate between 0 and 1, so the line runs the full height between
    // them; joining the samples must still give blue in each column.
    for (int i = 0; i < 61; ++i) v[static_cast<std::size_t>(i)] = i % 2;
    v[30] = nan_;
    {
        wqf w;
        ASSERT_TRUE(w.create(dir / "G"));
        w.date.set("1.3.2024 0:0:0");
        w.add(1, code_f4, 0)->name = "H";
        ASSERT_EQ(w.write(1, 61, v.data()), 0);
        w.length = 61;
    }
    ASSERT_EQ(wqftool("plot " + shell_quote(dir / "G") + " -o " + shell_quote(dir / "g.png")).status, 0);
    const tool::panel p = tool::plot_layout(1200, 690, 1)[0];
    const blue_pixels g = blue_in(dir / "g.png", p);
    // Maps a sample to its column in whole numbers: 0 to the first and 60 to the last, so samples
    // stand many columns apart and the gaps between them would show if only points were drawn.
    const auto x_of = [&](int i) { return static_cast<std::size_t>(i * (static_cast<int>(p.w) - 1) / 60); };
    // The missing sample 30 leaves the stretch between 29 and 31 blank. Two columns at each side
    // are left out for the width of the line where it ends and begins again.
    for (std::size_t x = x_of(29) + 2; x + 2 < x_of(31); ++x) EXPECT_FALSE(g.column[x]) << "the break at " << x;
    for (std::size_t x = 1; x < x_of(29); ++x) EXPECT_TRUE(g.column[x]) << "the line at " << x;
    for (std::size_t x = x_of(31); x < x_of(60); ++x) EXPECT_TRUE(g.column[x]) << "the line at " << x;
}

// The value axis: labels that tell the ticks apart, whatever the range.
TEST(Tool, ValueTicksAreDistinct) {
    // The ranges are narrow beside their values, such as 0.02 at 51815 or 0.3 at a million. Labels
    // with a fixed number of digits would come out the same for several ticks.
    const std::pair<double, double> ranges[] = {
        {51814.95, 51815.15}, {51815.0, 51815.02}, {0, 1e-3},       {46874.6, 46874.65}, {-5, 5},
        {20826.4, 20826.9},   {-86.61, -86.55},    {1e6, 1e6 + 0.3}};
    for (const auto& [lo, hi] : ranges) {
        const std::vector<tool::tick> ticks = tool::value_ticks(lo, hi);
        EXPECT_GE(ticks.size(), 2u) << lo << " " << hi;
        std::set<std::string> labels;
        for (const auto& t : ticks) {
            // insert() reports false in its second member when the label is already in the set, so
            // a repeated label is caught at once.
            EXPECT_TRUE(labels.insert(t.label).second) << lo << " to " << hi << ": " << t.label << " twice";
            // Distinct labels are not enough: each must read back as its tick's value to within a
            // millionth of the range, which rules out digits that are merely different.
            EXPECT_NEAR(std::stod(t.label), t.value, (hi - lo) * 1e-6) << t.label;
        }
    }
}

// A program run in a folder loads no library planted there: the build-tree
// programs carry no run path with empty entries (which the loader searches
// as the working directory).
TEST(Tool, NoLibraryIsLoadedFromTheWorkingDirectory) {
    tmpdir dir;
    // Plain text under the names of libraries: if the loader searched this folder it would find a
    // file it cannot load and the program would not start.
    for (const char* name : {"libz.so.1", "libmseed.so.2", "libstdc++.so.6", "libm.so.6", "libgcc_s.so.1", "libc.so.6",
                             "libcairo.so.2", "libssl.so.3", "libcrypto.so.3"})
        std::ofstream(dir / name) << "not a library\n";
    for (const std::string& program :
         {std::string(WQFTOOL_BIN), std::string(WQFTOOL_BIN) + "-full", std::string(CORVANE_BIN)}) {
        const command_result r = run_command("cd " + q(dir / ".") + " && " + q(program) + " --version");
        // The loader reports such a failure with this text and status 127, before the program's
        // own code runs. The program's path is given in full, as the working directory is the
        // planted one.
        EXPECT_EQ(r.err.find("error while loading shared libraries"), std::string::npos) << program << ": " << r.err;
        EXPECT_NE(r.status, 127) << program;
    }
}

// What each program loads: wqftool no drawing or C++ library (it starts as
// quickly as corvane), and neither loads TLS (the servers speak plain HTTP).
TEST(Tool, ProgramsLoadOnlyTheLibrariesTheyNeed) {
    const std::string thin = run_command("ldd " + q(WQFTOOL_BIN)).out;
    const std::string full = run_command("ldd " + q(std::string(WQFTOOL_BIN) + "-full")).out;
    // The checks below are for absent names, and an empty output of ldd would pass them all.
    // Finding a library that must be there proves first that ldd could read the program.
    ASSERT_NE(thin.find("libc.so"), std::string::npos) << thin;
    ASSERT_NE(full.find("libcairo.so"), std::string::npos) << full;
#ifndef __SANITIZE_ADDRESS__
    for (const char* name : {"libcairo", "libstdc++", "libssl", "libcrypto"})
        EXPECT_EQ(thin.find(name), std::string::npos) << name << " in\n" << thin;
#endif
    for (const char* name : {"libssl", "libcrypto", "libcpp-httplib"})
        EXPECT_EQ(full.find(name), std::string::npos) << name << " in\n" << full;
}
