// The pipeline's seams: an input opened once (its head, what fstat told,
// parking and reopening) and the ending every import shares, on its paths
// that fail.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "converter/pipeline.h"
#include "dataset/wqf.h"
#include "test/support.h"

namespace {

namespace fs = std::filesystem;

void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A one-channel dataset of values at base, through the shared ending; fill's
// end after the samples are written is the given one.
conversion_end write_values(const std::string& base, const std::vector<double>& values, conversion_end end,
                            bool* created = nullptr) {
    convert_result r;
    return write_dataset(
        base, convert_options{}, r,
        [&](wqf& w) {
            w.length = static_cast<int>(values.size());
            w.sampling.micros = DT::us_per_second;
            w.date.micros = 0;
            w.add(1, code_f4, 0)->name = std::string(1, 'X');
            if (w.write(1, static_cast<int>(values.size()), values.data()) != 0) return conversion_end::write_failed;
            return end;
        },
        [&] {
            if (created) *created = true;
        });
}

}   // namespace

TEST(Pipeline, AnInputIsOpenedOnceWithItsHead) {
    tmpdir dir;
    const std::string path = dir / "a.txt";
    put(path, std::string(5000, 'x'));
    input_file in = open_input_file(path, "a.txt");
    ASSERT_TRUE(in.opened());
    EXPECT_EQ(in.st.st_size, 5000);
    EXPECT_EQ(in.head, std::string(input_file::head_bytes, 'x'));
    EXPECT_EQ(open_count(path), 1);
    // Parked: closed, what was learnt kept; reopened from the first byte.
    char c = 0;
    ASSERT_EQ(::read(in.fd, &c, 1), 1);
    in.park();
    EXPECT_EQ(open_count(path), 0);
    EXPECT_EQ(in.st.st_size, 5000);
    ASSERT_TRUE(in.reopen());
    EXPECT_TRUE(in.rewind());
    EXPECT_EQ(open_count(path), 1);
    // A file put in its place meanwhile is not the input that was told apart.
    in.park();
    put(dir / "b.txt", "other");
    fs::rename(dir / "b.txt", path);
    EXPECT_FALSE(in.reopen());
    EXPECT_EQ(in.error, ESTALE);
}

TEST(Pipeline, WhatIsNoRegularFileIsNotOpened) {
    tmpdir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // clang-format off
    struct { std::string path; bool exists; int error; } rows[] = {
        {fifo, true, 0}, {dir.path, true, 0}, {dir / "none", false, ENOENT},
    };
    // clang-format on
    for (const auto& r : rows) {
        const input_file in = open_input_file(r.path, "x");
        EXPECT_FALSE(in.opened()) << r.path;
        EXPECT_EQ(in.error, r.error) << r.path;
        EXPECT_EQ(in.st.st_mode != 0, r.exists) << r.path;
    }
}

// Any end but converted leaves nothing under the name and an older dataset
// as it was; a dataset that cannot be made is create_failed, before fill.
TEST(Pipeline, TheSharedEndingCommitsOrDrops) {
    tmpdir dir;
    const std::string base = dir / "d";
    bool created = false;
    ASSERT_EQ(write_values(base, {1, 2, 3}, conversion_end::converted, &created), conversion_end::converted);
    EXPECT_TRUE(created);
    const std::string before = dataset_view(base);
    EXPECT_EQ(channel_values(base, 1), (std::vector<double>{1, 2, 3}));
    for (conversion_end end : {conversion_end::malformed, conversion_end::input_unreadable, conversion_end::write_failed}) {
        EXPECT_EQ(write_values(base, {7, 8}, end), end);
        EXPECT_EQ(dataset_view(base), before);
        EXPECT_TRUE(staged_leftovers(dir.path).empty());
    }
    const std::string fresh = dir / "fresh";
    EXPECT_EQ(write_values(fresh, {7}, conversion_end::malformed), conversion_end::malformed);
    EXPECT_FALSE(exists(fresh + ".wqf"));
    created = false;
    EXPECT_EQ(write_values(dir / "no/such/dir/d", {1}, conversion_end::converted, &created), conversion_end::create_failed);
    EXPECT_FALSE(created);
}
