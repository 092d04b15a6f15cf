// The header reader on small fixtures, one per behaviour and failure class.
#include <gtest/gtest.h>

#include "dataset/wqf.h"
#include "test/support.h"

namespace {

// The example header after its magic (the fixture the writer's tests share).
const std::string example_body = file_text(TEST_DATA "/example.wqf").substr(8);

// Reads a header body (the text after the magic) for the dataset path.
struct parsed {
    // Kept as a member so that a test can inspect the status and channels after the stream is
    // gone.
    iwqf d;
    // The default path ends in A to match the file{A} that info() writes; another last component
    // gives status 19.
    parsed(const std::string& body, const std::string& path = "/data/out/A") {
        // The path must be set before init, which checks the header's file key against it and puts
        // sample files in its directory.
        d.file = path;
        textstream s(body);
        d.init(s.in);
    }
};

// A minimal header with one [info] line changed or added.
std::string info(const std::string& lines, const std::string& channels = "") {
    // The given lines follow the defaults, so a repeated key replaces them: info(" sampling{0s}")
    // is read as zero sampling, not 1s. The closing [] is the terminator, without which reading
    // ends in status 18.
    return "\n[info]\n file{A}\n sampling{1s}\n" + lines + "\n" + channels + "[]\n";
}
// Offset 0 plus length 10 makes the dataset length 10 when this is the longest channel.
const std::string channel_f4 = "[channel]\n offset{0}\n length{10}\n channel{1}\n code{f4}\n file{A.1}\n";

TEST(HeaderReader, ExampleReadsBack) {
    parsed p(example_body);
    EXPECT_EQ(p.d.status, 0);
    EXPECT_EQ(p.d.length, 3600);
    EXPECT_EQ(p.d.version, 100);
    EXPECT_EQ(p.d.comment, "line one\nline {two}");
    EXPECT_EQ(p.d.date.getstr(0), "01.01.2000 00:00:00");
    EXPECT_EQ(p.d.sampling.micros, 1000000);
    ASSERT_EQ(p.d.chans.size(), 1u);
    const chan& c = *p.d.chans[0];
    EXPECT_EQ(c.file, "/data/out/A.1");
    EXPECT_EQ(c.code, 3);
    EXPECT_EQ(c.status, -8);
    EXPECT_EQ(c.name, "Hx");
    EXPECT_EQ(c.length, 3600);
    EXPECT_EQ(c.pos, 0);
    // The header still says file{A}, so reading it as dataset B is refused.
    EXPECT_EQ(parsed(example_body, "/data/out/B").d.status, 19);
    EXPECT_EQ(parsed(example_body, "D:\\x\\A").d.chans[0]->file, "D:\\x\\A.1");
}

// Malformed text or a missing terminator gives 18, a file key that is absent or differs from the
// path gives 19, zero sampling 20, and a bad channel extent 27. Keys are case-sensitive while
// markers are not. After an unknown marker only another marker may follow, not keys. The extent is
// offset plus length: 2147483646 + 1 just fits an int, 2147483647 + 1 does not, and -2000000000 +
// 2147483000 is accepted as 147483000.
TEST(HeaderReader, Statuses) {
    struct {
        const char* what;
        std::string body;
        int status;
    } rows[] = {
        {"nothing after the magic", "", 18},
        {"no terminator", "\n[info]\n file{A}\n", 18},
        {"garbage after the magic", "\x01\x02\xff[]", 18},
        {"no file key", "\n[info]\n sampling{1s}\n[]\n", 19},
        {"file with blanks", info(" file{ A }"), 0},
        {"file with inner blanks", info(" file{A  B}"), 19},
        {"zero sampling", info(" sampling{0s}"), 20},
        {"bad sampling", info(" sampling{1x}"), 18},
        {"capital key", info(" Version{100}"), 18},
        {"blank before the star", info(" comment *{x}"), 18},
        {"blank after the star", info(" comment*  \n{x}"), 0},
        {"key without brace", info(" version 100"), 18},
        {"int overflow", info(" version{99999999999}"), 18},
        {"unterminated value", "\n[info]\n file{A", 18},
        {"skipped marker then keys", "\n[xyz]\n version{1}\n[]\n", 18},
        {"skipped marker then marker", "\n[xyz][info] file{A}[]", 0},
        {"marker forms", "\n[ Info ]\n file{A}\n[ ]\n", 0},
        {"marker [I]", "\n[I] file{A} [c] code{u2} file{x} []", 0},
        {"unclosed marker", "\n[info", 18},
        {"not a marker", "\ninfo]", 18},
        {"CRLF lines", "\r\n[info]\r\n file{A}\r\n sampling{1s}\r\n[]\r\n", 0},
        {"trailing data after the terminator", info("") + "anything { at all", 0},
        {"channel without code", info("", "[channel]\n file{A.1}\n"), 18},
        {"channel code in capitals", info("", "[channel]\n code{F4}\n"), 18},
        {"channel with unknown key", info("", "[channel]\n code{f4}\n colour{red}\n"), 18},
        {"channel with bad double", info("", "[channel]\n code{f4}\n scale{x}\n"), 18},
        {"lengths beyond int", info("", "[channel]\n code{f4}\n offset{2147483647}\n length{1}\n"), 27},
        {"largest length", info("", "[channel]\n code{f4}\n offset{2147483646}\n length{1}\n"), 0},
        {"negative length", info("", "[channel]\n code{f4}\n length{-1}\n"), 27},
        {"negative offset", info("", "[channel]\n code{f4}\n offset{-2000000000}\n length{2147483000}\n"), 0},
        // The end of the input inside a key list, right after a value.
        {"channel ends the input", "\n[info] file{A}\n[channel] code{u2}", 18},
        {"channel ends the input, LF", "\n[info] file{A}\n[channel] code{u2}\n", 18},
        {"info ends the input", "\n[info] file{A}", 18},
        {"info ends the input, LF", "\n[info] file{A}\n", 18},
        {"channel ends in a number", "\n[info] file{A}\n[channel] code{u2} offset{1}", 18},
        {"channel ends in an interval", "\n[info] file{A}\n[channel] code{u2} delay{1s}\n", 18},
    };
    // Each row gets a fresh dataset, so no status or channel carries over from the row before.
    for (const auto& r : rows) EXPECT_EQ(parsed(r.body).d.status, r.status) << r.what;
    // Failing is not enough here: the channel being read when the input ends must also stay out of
    // the list, even though its code was read correctly.
    for (const char* body : {"[channel] code{u2}", "[channel] code{u2}\n", "[channel] code{u2} offset{1}"})
        EXPECT_TRUE(parsed(std::string("\n[info] file{A}\n") + body).d.chans.empty())
            << "a truncated channel is not kept: " << body;
}

// The limit is tested from both sides: exactly max_channels is accepted, one more gives status 29.
// A channel with nothing but a code is enough, since code is the one key it cannot do without.
TEST(HeaderReader, TooManyChannels) {
    std::string many;
    for (std::size_t i = 0; i < max_channels; ++i) many += "[c]code{f4}\n";
    parsed most(info("", many));
    EXPECT_EQ(most.d.status, 0);
    EXPECT_EQ(most.d.chans.size(), max_channels);
    parsed more(info("", many + "[c]code{f4}\n"));
    EXPECT_EQ(more.d.status, 29);
    EXPECT_EQ(more.d.chans.size(), max_channels) << "the reading stops at the first channel too many";
}

// A header is outside input: a sample file it names must stay beside it.
TEST(HeaderReader, SampleFilesStayInTheHeaderDirectory) {
    // A name is refused if it holds a slash or backslash, on whatever platform, or if it is
    // exactly "." or "..".
    for (const char* name : {"../x.1", "a/b", "a\\b", ".", "..", "/etc/passwd", "..\\x"}) {
        parsed p(info("", std::string("[channel]\n code{f4}\n file{") + name + "}\n"));
        EXPECT_EQ(p.d.status, 28) << name;
        EXPECT_TRUE(p.d.chans.empty()) << name;
        iwqf d;
        d.file = "/data/out/A";
        // Starts behind the [channel] marker, because chan::init reads just the key list, up to
        // the next bracket.
        textstream s(std::string(" code{f4}\n file{") + name + "}\n[]");
        chan c;
        // The same refusal seen from the channel itself: init returns -4 and leaves the reason in
        // its status, which the dataset reports as 28. The directory is passed with its trailing
        // separator.
        EXPECT_EQ(c.init(s.in, "/data/out/"), -4) << name;
        EXPECT_EQ(c.status, 28) << name;
    }
    // Leading dots and inner blanks are fine as long as the whole name is not a dot entry.
    for (const char* name : {"..x", "A.1", ".hidden", "a b"}) {
        parsed p(info("", std::string("[channel]\n code{f4}\n file{") + name + "}\n"));
        ASSERT_EQ(p.d.status, 0) << name;
        EXPECT_EQ(p.d.chans[0]->file, std::string("/data/out/") + name);
    }
    parsed none(info("", "[channel]\n code{f4}\n"));
    EXPECT_EQ(none.d.chans[0]->file, "/data/out/") << "no file key: the header directory alone";
}

// The length is the largest offset plus length over the channels: 0 + 100 and 50 + 100 give 150,
// and the header's own length{7} and channels{9} have no say. Without channels it is 0, and a
// channel ending before the start (-50 + 10 = -40) does not make it negative.
TEST(HeaderReader, LengthComesFromTheChannels) {
    parsed two(info(" length{7}\n channels{9}",
                    "[channel]\n code{u2}\n offset{0}\n length{100}\n channel{1}\n"
                    "[channel]\n code{txt}\n offset{50}\n length{100}\n channel{2}\n"));
    EXPECT_EQ(two.d.status, 0);
    EXPECT_EQ(two.d.length, 150);
    ASSERT_EQ(two.d.chans.size(), 2u);
    EXPECT_EQ(two.d.chans[1]->code, 4);
    EXPECT_EQ(parsed(info(" length{7}")).d.length, 0);
    EXPECT_EQ(parsed(info("", "[channel]\n code{u3}\n offset{-50}\n length{10}\n")).d.length, 0);
}

// A second [info] adds to the first instead of resetting it: site and file survive from the first
// section while version comes from the second.
TEST(HeaderReader, RepeatedKeysAndSectionsKeepTheLastValue) {
    parsed p("\n[info]\n site{one}\n site{two}\n file{A}\n[info]\n version{7}\n[]\n");
    EXPECT_EQ(p.d.status, 0);
    EXPECT_EQ(p.d.site, "two");
    EXPECT_EQ(p.d.version, 7);
    EXPECT_EQ(p.d.sampling.micros, 1000000) << "missing keys keep their defaults";
}

TEST(HeaderReader, ChannelsAlreadyThereStayInFront) {
    iwqf d;
    d.file = "/data/out/A";
    // Set before init, because channels take the mode while they are read.
    d.mode = 1;
    d.chans.push_back(std::make_unique<chan>("/data/out/A", 9, 3, 0, 1));
    textstream s(info("", channel_f4));
    d.init(s.in);
    EXPECT_EQ(d.status, 0);
    ASSERT_EQ(d.chans.size(), 2u);
    EXPECT_EQ(d.chans[0]->channel, 9);
    EXPECT_EQ(d.chans[1]->channel, 1);
    EXPECT_EQ(d.chans[1]->mode, 1) << "read channels take the dataset's mode";
    // The length comes from the read channel, 0 + 10; the one already there does not raise it.
    EXPECT_EQ(d.length, 10);
}

// Results: 0 when a bracket ends the list, even an empty one; -1 when the input ends first, also
// right after a complete value; -2 when no brace follows the key; -3 for a key not in the table;
// -4 for a value that does not parse. The star belongs to the key name, so s{x} is unknown, and s
// *{x} fails on the missing brace.
TEST(HeaderReader, Rdkey) {
    int n = 0;
    std::string s;
    val<int> vn("n", &n);
    val<std::string> vs("s*", &s);
    // The table holds pointers to the two entries, which write into n and s, so all of them must
    // outlive the calls.
    basic_val* table[2] = {&vn, &vs};
    // clang-format off
    struct { const char* text; int result; } rows[] = {
        {" n{1} s*{x}\n[", 0}, {"", -1}, {"n", -1}, {"n ", -1}, {"n x", -2},
        {"m{1}", -3}, {"n{x}", -4}, {"{1}", -3}, {"s *{x}", -2}, {"n{1}s{x}", -3},
        {"n{1}", -1}, {"n\t\r\n{1}[", 0}, {"[", 0},
    };
    // clang-format on
    for (auto r : rows) {
        textstream t(r.text);
        EXPECT_EQ(iwqf::rdkey(2, table, t.in), r.result) << r.text;
    }
}

// A marker is reduced to its first letter in lower case, which is why [c] and [channel] mean the
// same. An empty or blank marker gives a space, while 0 means there was no complete marker. An
// unknown one such as [xyz] still returns its letter, leaving the caller to skip it.
TEST(HeaderReader, Rds) {
    // clang-format off
    struct { const char* text; char letter; } rows[] = {
        {"[info]", 'i'}, {" \n[ Info ]", 'i'}, {"[INFO]", 'i'}, {"[i]", 'i'}, {"[channel]", 'c'},
        {"[c]", 'c'}, {"[]", ' '}, {"[ \t]", ' '}, {"[xyz]", 'x'}, {"info", 0}, {"", 0},
        {"[", 0}, {"[info", 0}, {"  ", 0},
    };
    // clang-format on
    for (auto r : rows) {
        iwqf d;
        textstream t(r.text);
        EXPECT_EQ(d.rds(t.in), r.letter) << r.text;
    }
}

// The directory is everything up to and including the last slash, backslash or colon, so a file
// name can be appended directly: "/data/out/" and "A.1" give "/data/out/A.1". A path without a
// separator gives an empty string, and D:A keeps its drive prefix.
TEST(HeaderReader, HeaderDirectory) {
    // clang-format off
    struct { const char* path; const char* dir; } rows[] = {
        {"/data/out/A", "/data/out/"}, {"D:\\x\\A", "D:\\x\\"}, {"D:A", "D:"}, {"A", ""},
        {"", ""}, {"D:", "D:"}, {"/A", "/"}, {"a/b\\c", "a/b\\"},
    };
    // clang-format on
    for (auto r : rows) EXPECT_EQ(header_dir(r.path), r.dir) << r.path;
}

}   // namespace
