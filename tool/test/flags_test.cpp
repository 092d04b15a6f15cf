// wqftool flag and despike, and flags honoured by what reads a series: the
// built wqftool on datasets in a temporary directory. (The detector against
// an independent Hampel filter on the real seconds: python/test/test_flags.py.)
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "dataset/flags.h"
#include "test/support.h"

namespace {

namespace fs = std::filesystem;
// A NaN among the values given to make_dataset is a missing sample.
constexpr double missing = std::numeric_limits<double>::quiet_NaN();

// A day of seconds: a slow wave, with values[k] replaced where given.
std::vector<double> wave(int n, std::vector<std::pair<int, double>> changes = {}) {
    // The wave stays within 19990 and 20010 and moves by less than 0.02 from one sample to the
    // next, so a replaced value stands out from its neighbours. The positions in changes must lie
    // below n; they are not checked.
    std::vector<double> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = 20000 + 10 * std::sin(i / 600.0);
    for (const auto& [k, x] : changes) v[static_cast<std::size_t>(k)] = x;
    return v;
}

// The number of flags stored for a dataset, or -1 when they cannot be read, so that a damaged file
// is not mistaken for one without flags.
int flag_count(const std::string& dataset) {
    std::vector<flags::flag> list;
    std::string why;
    return flags::read(dataset, list, why) ? static_cast<int>(list.size()) : -1;
}

}   // namespace

TEST(Flags, AddListRemoveExportImportOverASeries) {
    tmpdir dir;
    const auto day = wave(86400);
    fs::create_directory(dir / "d");
    // The sampling interval is in microseconds: 1000000 is one second, and 86400 samples fill the
    // day up to the start of the next dataset.
    const std::string a = make_dataset(dir / "d/A1", "1.1.2020 0:0:0", 1000000, "TST", {"H", "Z"}, {day, day});
    const std::string b = make_dataset(dir / "d/A2", "2.1.2020 0:0:0", 1000000, "TST", {"H", "Z"}, {day, day});
    const std::string series = q(dir / "d");
    // The flag runs across midnight on purpose: one command has to reach both datasets of the
    // series.
    auto r = wqftool_once("flag add " + series +
                          " --from 2020-01-01T23:59:58 --to 2020-01-02T00:00:01 --channels H --reason maintenance "
                          "--comment 'new cable' --who ann");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string id = r.out.substr(0, 16);
    EXPECT_TRUE(flags::valid_id(id)) << r.out;
    // Each dataset stores the flag for itself, but the series lists it as one, with its full span
    // and a single ID.
    EXPECT_EQ(flag_count(a), 1);
    EXPECT_EQ(flag_count(b), 1);
    r = wqftool("flag list " + series);
    EXPECT_EQ(r.out.rfind(id + "  2020-01-01T23:59:58Z  2020-01-02T00:00:01Z  H  maintenance  ann  ", 0), 0u) << r.out;
    // dump shows the samples missing and, with --flags, why.
    const std::string window = " --from 2020-01-01T23:59:57 --to 2020-01-02T00:00:02";
    r = wqftool("dump " + series + window + " --flags");
    ASSERT_EQ(r.status, 0) << r.err;
    // The window is six seconds long, so each dump has a heading and six lines. The raw dump
    // supplies the expected times and Z values.
    const auto flagged = lines_of(r.out), raw = lines_of(wqftool("dump --ignore-flags " + series + window).out);
    ASSERT_EQ(flagged.size(), 7u) << r.out;
    ASSERT_EQ(raw.size(), 7u);
    for (std::size_t k = 1; k < 7; ++k) {
        // "TIME H Z": H missing from 23:59:58 to 00:00:01, the reason after the values.
        const std::string time = raw[k].substr(0, 21), z = raw[k].substr(raw[k].rfind(' ') + 1);
        const bool in = k >= 2 && k <= 5;
        EXPECT_EQ(flagged[k], in ? time + "- " + z + " H:maintenance" : raw[k] + " -") << k;
    }
    // info and coverage count them apart.
    r = wqftool("info " + series);
    // Four seconds of H alone are flagged. Of the 172800 samples in two days that is 0.002
    // percent, shown as 0.00, and 172796 values are left.
    EXPECT_TRUE(has_line(r.out, "  flagged   4 (0.00%, among the missing)")) << r.out;
    r = wqftool("coverage --json " + series);
    EXPECT_NE(r.out.find("\"values\": 172796, \"flagged\": 4"), std::string::npos) << r.out;
    // Exported as JSON and CSV, removed, imported back: the same flag.
    const std::string json = wqftool("flag export " + series).out, csv = wqftool("flag export --format csv " + series).out;
    EXPECT_EQ(json, wqftool("flag list --json " + series).out);
    EXPECT_NE(csv.find("id,from,to,channels,reason,who,set,comment\n" + id + ",2020-01-01T23:59:58Z,"), std::string::npos)
        << csv;
    r = wqftool_once("flag remove " + series + " " + id);
    ASSERT_EQ(r.status, 0) << r.err;
    // Removing the last flag removes the flag file as well, from both datasets.
    EXPECT_FALSE(exists(flags::path_of(a)) || exists(flags::path_of(b)));
    r = wqftool_once("flag remove " + series + " " + id);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no flag with the ID '" + id + "'"), std::string::npos) << r.err;
    for (const auto& [name, text] : {std::pair{"f.json", json}, {"f.csv", csv}}) {
        // The stream is a temporary, closed at the end of this statement, so the text is on disk
        // before the import reads it.
        std::ofstream(dir / name) << text;
        r = wqftool_once("flag import " + series + " " + q(dir / name));
        ASSERT_EQ(r.status, 0) << r.err;
        // Compared with the listing taken before the removal, so the ID and the other listed
        // details must survive the way through either format.
        EXPECT_EQ(wqftool("flag list --json " + series).out, json) << name;
        // Clears the flag for the next format, and tries the --id spelling, where the removal
        // above gave the ID as a plain argument.
        ASSERT_EQ(wqftool_once("flag remove " + series + " --id " + id).status, 0);
    }
    // What the commands refuse.
    const struct {
        std::string args, says;
        int status;
    } refused[] = {
        {"flag add " + series + " --from 2020-01-01 --to 2020-01-01T01:00:00", "--reason is needed", 2},
        {"flag add " + series + " --from 2020-01-01 --to 2020-01-01T01:00:00 --reason car", "'car' is no reason", 2},
        {"flag add " + series + " --from 2020-01-02 --to 2020-01-01 --reason spike", "it ends before it begins", 2},
        {"flag add " + series + " --from 2020-01-01 --to 2020-01-01 --reason spike --channels Q", "no channel named 'Q'", 1},
        {"flag add " + series + " --from 2021-01-01 --to 2021-01-02 --reason spike",
         "no dataset of the series holds samples within its times", 1},
        {"flag list", "a DATASET is needed", 2},
        {"flag show " + series, "'show' is none of add, list, remove, export, import", 2},
    };
    // Status 2 marks what the command line alone shows to be wrong. An unknown channel and times
    // outside the series give 1, because the datasets have to be consulted to find out.
    for (const auto& row : refused) {
        r = wqftool_once(row.args);
        EXPECT_EQ(r.status, row.status) << row.args << "\n" << r.err;
        EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
    }
    // No refused add may have written anything. The damaged file below also needs this empty
    // start.
    EXPECT_FALSE(exists(flags::path_of(a)) || exists(flags::path_of(b)));
    // A damaged flag file stops every reader, naming it.
    std::ofstream(flags::path_of(b)) << "wqf-flags 1\n0123\n";
    for (const std::string cmd : {"dump ", "info ", "flag list ", "export -f csv -o - "}) {
        r = wqftool(cmd + series);
        EXPECT_EQ(r.status, 1) << cmd;
        EXPECT_NE(r.err.find(flags::path_of(b) + ": line 2: 1 fields where a flag has 8"), std::string::npos) << r.err;
    }
}

TEST(Flags, AProductOfFlaggedDataIsTheProductOfThoseSamplesMissing) {
    tmpdir dir;
    // A spike at 10:00:30; and the same day with that sample missing.
    const int at = 36030;
    // Sample 36030 is 10 hours and 30 seconds into the day. Apart from it the two days are equal,
    // so a difference between their products can only come from how that sample is treated.
    const auto spiky = wave(86400, {{at, 25000}}), without = wave(86400, {{at, missing}});
    make_dataset(dir / "spiky", "1.1.2020 0:0:0", 1000000, "TST", {"X", "Y", "Z"}, {spiky, spiky, spiky});
    make_dataset(dir / "without", "1.1.2020 0:0:0", 1000000, "TST", {"X", "Y", "Z"}, {without, without, without});
    // Without --channels the flag covers all three channels; the bytes compared below and the
    // three missing values in the export depend on that.
    ASSERT_EQ(wqftool_once("flag add " + q(dir / "spiky") +
                           " --from 2020-01-01T10:00:30 --to 2020-01-01T10:00:30 "
                           "--reason spike")
                  .status,
              0);
    struct {
        std::string args;
        int channels;
    } commands[] = {{"filter --interval 1min", 3}, {"filter --interval 1h", 3}, {"dbdt", 3}, {"transform --to HDZF", 3}};
    for (const auto& c : commands) {
        for (const char* input : {"spiky", "without"}) {
            // The output names do not contain the command, so each round replaces the products of
            // the round before.
            const auto r = wqftool(c.args + " -q " + q(dir / input) + " -o " + q(dir / (std::string("out-") + input)));
            ASSERT_EQ(r.status, 0) << c.args << r.err;
        }
        // The channel files are numbered from 1 and compared byte for byte. The headers are left
        // out of the comparison.
        for (int k = 1; k <= c.channels; ++k)
            EXPECT_EQ(file_text(dir / ("out-spiky." + std::to_string(k))),
                      file_text(dir / ("out-without." + std::to_string(k))))
                << c.args << " channel " << k;
        // Without the flags the spike is in the product.
        ASSERT_EQ(wqftool(c.args + " -q --ignore-flags " + q(dir / "spiky") + " -o " + q(dir / "raw")).status, 0);
        // The spike is in every channel, so looking at the first is enough. Without this check a
        // command that lost the spike for some other reason would pass.
        EXPECT_NE(file_text(dir / "raw.1"), file_text(dir / "out-without.1")) << c.args;
    }
    // An IAGA-2002 export writes the sample missing and says so; ImagCDF says
    // publication level 2.
    ASSERT_EQ(wqftool("export -f iaga2002 " + q(dir / "spiky") + " -o " + q(dir / "iaga") + " --iaga-code TST").status, 0);
    // The flagged second keeps its line in the export, with 99999.00 in each channel, and a header
    // line explains why.
    const std::string iaga = file_text(dir / "iaga/tst20200101vsec.sec");
    EXPECT_TRUE(has_line(iaga, " # Flagged samples (spikes, disturbances) are written as missing.    |")) << iaga;
    EXPECT_NE(iaga.find("2020-01-01 10:00:30.000 001     99999.00  99999.00  99999.00"), std::string::npos);
    ASSERT_EQ(wqftool("export -f imagcdf " + q(dir / "spiky") + " -o " + q(dir / "cdf") + " --iaga-code TST").status, 0);
    EXPECT_TRUE(exists(dir / "cdf/tst_20200101_000000_2.cdf"));
}

TEST(Flags, KilledAndConcurrentWritersLeaveWholeFiles) {
    tmpdir dir;
    const auto day = wave(3600);
    const std::string d = make_dataset(dir / "d", "1.1.2020 0:0:0", 1000000, "TST", {"H"}, {day});
    // Killed at every moment of a flag add: the file holds all the flags
    // before it, or one more.
    int before = 0;
    for (int k = 0; k < 60; ++k) {
        // The delay before the kill grows by 200 microseconds a round, from 0 to 11.8
        // milliseconds, to strike at different stages of the add. The minutes 10 to 49 keep these
        // flags apart from those of the two threads below.
        run_and_kill(std::string(WQFTOOL_BIN) + " flag add " + q(d) +
                         " --from 2020-01-01T00:" + std::to_string(10 + k % 40) +
                         ":00 --to 2020-01-01T00:" + std::to_string(10 + k % 40) + ":05 --reason other",
                     std::chrono::microseconds(200 * k));
        const int now = flag_count(d);
        // A file cut short would read as -1 and fail here, as would the loss of an earlier flag.
        // Whether the killed add took effect is left open, so the count found becomes the start of
        // the next round.
        ASSERT_TRUE(now == before || now == before + 1) << "after a kill at " << 200 * k << " us: " << now;
        before = now;
    }
    EXPECT_TRUE(staged_leftovers(dir.path).empty());
    // Two processes adding 15 flags each at once: all 30 kept.
    const auto adds = [&](int minute) {
        // Each flag covers a single second, 10 to 24, always two digits and so valid without
        // padding. The minute differs between the threads, so no two flags are alike.
        for (int k = 0; k < 15; ++k)
            wqftool_once("flag add " + q(d) + " --from 2020-01-01T00:" + std::to_string(minute) + ":" +
                         std::to_string(10 + k) + " --to 2020-01-01T00:" + std::to_string(minute) + ":" +
                         std::to_string(10 + k) + " --reason spike");
    };
    std::thread one(adds, 51), two(adds, 52);
    one.join();
    two.join();
    // If both processes read the same list and each wrote it back with its own flag, one flag
    // would be lost and the count would fall short of 30 more.
    EXPECT_EQ(flag_count(d), before + 30);
}

TEST(Flags, DespikeFindsSpikesAndStoresThem) {
    tmpdir dir;
    const auto smooth = wave(86400);
    // Three spikes in four samples: two neighbours about 90 too high, one about 110 too low, and
    // one at 80000 only about 7 below the wave there. That last value, 20003, lies within the
    // wave's own range, so only a comparison with its neighbours finds it.
    const auto spiky = wave(86400, {{1000, 20100}, {1001, 20100}, {50000, 19900}, {80000, 20003}});
    make_dataset(dir / "smooth", "1.1.2020 0:0:0", 1000000, "TST", {"H"}, {smooth});
    make_dataset(dir / "spiky", "1.1.2020 0:0:0", 1000000, "TST", {"H"}, {spiky});
    auto r = wqftool("despike --json -q " + q(dir / "smooth"));
    ASSERT_EQ(r.status, 0) << r.err;
    // The wave alone must give no spikes, or the counts below would prove little.
    EXPECT_NE(r.out.find("\"spike_samples\": 0"), std::string::npos) << r.out;
    r = wqftool("despike --json -q " + q(dir / "spiky"));
    ASSERT_EQ(r.status, 0) << r.err;
    // Samples 1000 and 1001 are 00:16:40 and 00:16:41. Being adjacent in one channel they are
    // reported as one spike of two samples.
    EXPECT_NE(r.out.find("\"from\": \"2020-01-01T00:16:40Z\", \"to\": \"2020-01-01T00:16:41Z\", \"channel\": \"H\", "
                         "\"samples\": 2"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"from\": \"2020-01-01T13:53:20Z\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"from\": \"2020-01-01T22:13:20Z\""), std::string::npos) << r.out;
    // Samples are counted here, not spikes: 2 + 1 + 1. The same result is stored below as three
    // flags.
    EXPECT_NE(r.out.find("\"spike_samples\": 4"), std::string::npos) << r.out;
    EXPECT_FALSE(exists(flags::path_of(dir / std::string("spiky"))));   // a dry run
    // The same on one core and on many; stored with --apply, then none is left.
    EXPECT_EQ(wqftool("despike --json -q -j 1 " + q(dir / "spiky")).out, r.out);
    ASSERT_EQ(wqftool_once("despike --apply -q " + q(dir / "spiky")).status, 0);
    EXPECT_EQ(flag_count(dir / std::string("spiky")), 3);
    // The stored flags make those samples missing for the next run, so despike does not find them
    // again.
    EXPECT_NE(wqftool("despike --json -q " + q(dir / "spiky")).out.find("\"spike_samples\": 0"), std::string::npos);
    const std::string listed = wqftool("flag list " + q(dir / "spiky")).out;
    // The text joins the end of a flag's time to its channel, its reason and who set it: despike
    // enters its own name there.
    EXPECT_NE(listed.find("Z  H  spike  despike"), std::string::npos) << listed;
    // Values that the options do not accept, and two options that contradict each other, are
    // errors of the command line and give status 2.
    for (const std::string bad : {"--window 60", "--window 1", "--threshold 0", "--apply --dry-run"})
        EXPECT_EQ(wqftool("despike " + bad + " " + q(dir / "spiky")).status, 2) << bad;
}
