// The header text, byte for byte.
#include <locale>

#include <gtest/gtest.h>

#include "dataset/wqf.h"
#include "test/support.h"

namespace {

// The header of the format's example dataset (a fixture shared with the reader's tests).
const std::string example = file_text(TEST_DATA "/example.wqf");

TEST(HeaderWriter, ExampleByteForByte) {
    tmpdir dir;
    {
        wqf w;
        ASSERT_TRUE(w.create(dir / "A"));
        w.length = 3600;
        w.comment = "line one\nline {two}";
        chan* c = w.add(1, code_f4, 0);
        c->name = "Hx";
        std::vector<double> v(3600, 1.0);
        ASSERT_EQ(w.write(1, 3600, v.data()), 0);
    }   // the destructor closes the dataset
    EXPECT_EQ(file_text(dir / "A.wqf"), example);
    EXPECT_EQ(file_bytes(dir / "A.1").size(), 3600u * 4);
}

// Thousands grouping with "'" and a "," decimal point, to catch numbers
// written in the global locale.
struct odd_punct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '\''; }
    std::string do_grouping() const override { return "\3"; }
};

TEST(HeaderWriter, ClassicNumbersWhateverTheGlobalLocale) {
    const std::locale old = std::locale::global(std::locale(std::locale::classic(), new odd_punct));
    tmpdir dir;
    {
        wqf w;
        ASSERT_TRUE(w.create(dir / "A"));
        w.length = 3600;
        w.comment = "line one\nline {two}";
        w.add(1, code_f4, 0)->name = "Hx";
        w.chans[0]->length = 3600;
    }
    std::locale::global(old);
    EXPECT_EQ(file_text(dir / "A.wqf"), example);
}

TEST(HeaderWriter, ValueForms) {
    wqf w;
    w.init();
    w.file = "/x/y/";
    w.date = DT::date();
    w.version = -7;
    w.site = "a}b";
    w.latitude = "}";
    w.longitude.assign({'{', '\\'});   // "{\" (assigning the literal trips a g++ 12 -Wrestrict false alarm)
    chan c("D:B", 2, -1, -3, 2);
    c.sensitivity = 0.0000001;
    c.scale = 100000;
    c.base = -0.5;
    c.rotation = 1234567.0;
    c.delay.micros = 1500000;
    c.unit = "nT";
    const std::string text = w.text(0);
    EXPECT_EQ(text,
              "#wqfTXT0\n[info]\n version{-7}\n date{}\n sampling{1s}\n length{0}\n channels{0}\n"
              " site{a}}b}\n latitude{}}}\n longitude{{\\}\n height{}\n comment*{}\n file{}\n[]\n");

    std::ostringstream s;
    c.section(s);
    EXPECT_EQ(s.str(),
              "[channel]\n offset{-3}\n length{0}\n channel{2}\n name{}\n unit{nT}\n"
              " sensitivity{1e-07}\n scale{100000}\n base{-0.5}\n rotation{1.23457e+06}\n"
              " delay{1.5s}\n code{***}\n comment*{}\n file{B.2}\n");

    // clang-format off
    struct { double v; const char* text; } doubles[] = {
        {1.0, "1"}, {0.0, "0"}, {0.25, "0.25"}, {1000000, "1e+06"}, {0.00001, "1e-05"},
        {0.0001, "0.0001"}, {123456.4, "123456"}, {2e38, "2e+38"},
    };
    // clang-format on
    for (auto d : doubles) {
        c.scale = d.v;
        std::ostringstream t;
        c.section(t);
        EXPECT_NE(t.str().find(std::string(" scale{") + d.text + "}\n"), std::string::npos) << d.text;
    }
    for (int code : {5, 99}) {
        c.code = code;
        std::ostringstream t;
        c.section(t);
        EXPECT_NE(t.str().find(" code{***}\n"), std::string::npos) << code;
    }
    c.code = 4;
    std::ostringstream t;
    c.section(t);
    EXPECT_NE(t.str().find(" code{txt}\n"), std::string::npos);
}

TEST(HeaderWriter, NamePart) {
    // clang-format off
    struct { const char* path; const char* name; } rows[] = {
        {"/data/out/A", "A"},  {"D:\\data\\A.1", "A.1"}, {"D:A", "A"}, {"D:", ""},
        {"/data/out/", ""},    {"x", "x"},               {"/", ""},    {"\\", ""},
        {"", ""},              {"a/b\\c", "c"},          {"ab:c/d", "d"}, {"a:/", ""},
    };
    // clang-format on
    for (auto r : rows) EXPECT_EQ(name_part(r.path), r.name) << r.path;
}

TEST(HeaderWriter, Wrstr) {
    // clang-format off
    struct { const char* in; const char* out; } rows[] = {
        {"", ""}, {"}", "}}"}, {"a}b", "a}}b"}, {"}}", "}}}}"}, {"{x}\n", "{x}}\n"},
    };
    // clang-format on
    for (auto r : rows) {
        const std::string text = r.in;
        std::ostringstream s;
        s << wrstr(text);
        EXPECT_EQ(s.str(), r.out);
    }
}

}   // namespace
