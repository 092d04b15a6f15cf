// Typed header values: accepted and refused value texts of every type.
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "dataset/summary.h"
#include "dataset/wqf.h"
#include "test/support.h"

namespace {

// The distinction is the fail bit alone: good also covers a stream that has met its end, as when a
// text value peeks past its final brace, because check() looks only at fail().
enum stream_after { good, failed };

// One text and what reading it must leave behind. The value counts for refused texts too: 12x} is
// refused, yet 12 is already stored.
template <class T>
struct Row {
    const char* text;
    T value;
    bool ok;
    stream_after after;
    const char* rest;   // what the stream still holds
};

// Each row gets its own destination, val and stream, so nothing carries over from one row to the
// next. The destination starts as T{}, and a refused text may still leave a partial result in it,
// such as abc from a text with no brace.
template <class T>
void check(const char* key, const std::vector<Row<T>>& rows) {
    for (const auto& r : rows) {
        T dest{};
        val<T> v(key, &dest);
        textstream s(r.text);
        EXPECT_EQ(v.set(s.in, '}'), r.ok) << r.text;
        // State and stream are checked apart, since a wrong terminator gives -2 while the stream
        // stays usable.
        EXPECT_EQ(v.state, r.ok ? 1 : -2) << r.text;
        EXPECT_EQ(dest, r.value) << r.text;
        EXPECT_EQ(!s.in.fail(), r.after == good) << r.text;
        // rest() reads with get(), which yields nothing while the fail or end bit is set; without
        // this, what a failed row left unread would look empty.
        s.in.clear();
        EXPECT_EQ(s.rest(), r.rest) << r.text;
    }
}

// The number is parsed first, then the first character after any blanks is taken as the
// terminator. In 12x} that is the x, leaving }; in 1.5} it is the dot, leaving 5}. In x} the
// number itself fails, so nothing is taken. A number out of range is consumed whole, stores the
// nearest int limit and fails the stream.
TEST(Values, Int) {
    check<int>("n", {
                        {"12}", 12, true, good, ""},
                        {" 12 }", 12, true, good, ""},
                        {"12\n}", 12, true, good, ""},
                        {"-7}x", -7, true, good, "x"},
                        {"+3}", 3, true, good, ""},
                        {"12x}", 12, false, good, "}"},
                        {"x}", 0, false, failed, "x}"},
                        {"}", 0, false, failed, "}"},
                        {"12", 12, false, failed, ""},
                        {"12 ", 12, false, failed, ""},
                        {"99999999999}", 2147483647, false, failed, "}"},
                        {"-99999999999}", -2147483647 - 1, false, failed, "}"},
                        {"1.5}", 1, false, good, "5}"},
                    });
}

TEST(Values, Double) {
    check<double>("d", {
                           {"2e38}", 2e38, true, good, ""},
                           {" -0.5\t}", -0.5, true, good, ""},
                           {"1e-07}", 1e-07, true, good, ""},
                           {"1.23457e+06}", 1234570, true, good, ""},
                           {"abc}", 0, false, failed, "abc}"},
                           {"1,5}", 1, false, good, "5}"},
                           {"3", 3, false, failed, ""},
                       });
    // get() formats the stored number instead of repeating the input, so 2e38 comes back as 2e+38.
    double d = 0;
    val<double> v("d", &d);
    textstream s("2e38}");
    v.set(s.in, '}');
    EXPECT_EQ(v.get(), "2e+38");
}

// Runs of blanks become one space, and those at either end go. A doubled brace is one literal
// brace: }}} is a pair and then the end, while a}} is a pair without an end, refused with a}
// stored.
TEST(Values, Text) {
    check<std::string>("name", {
                                   {"  Hx  }", "Hx", true, good, ""},
                                   {"a \t b\n c}", "a b c", true, good, ""},
                                   {"a}}b}", "a}b", true, good, ""},
                                   {"}", "", true, good, ""},
                                   {"}}}", "}", true, good, ""},
                                   {" }} }", "}", true, good, ""},
                                   {"a } b}", "a", true, good, " b}"},
                                   {"abc", "abc", false, failed, ""},
                                   {"a}}", "a}", false, failed, ""},
                                   {"\r\n\t }", "", true, good, ""},
                                   {"x{y}", "x{y", true, good, ""},
                               });
    // The star ending the key keeps blanks and line breaks as they are, but braces still pair up:
    // {two}}} gives {two} and then the end.
    check<std::string>("comment*", {
                                       {" a\n  b }", " a\n  b ", true, good, ""},
                                       {"x}}y}", "x}y", true, good, ""},
                                       {"}", "", true, good, ""},
                                       {"line one\nline {two}}}", "line one\nline {two}", true, good, ""},
                                       {"open", "open", false, failed, ""},
                                   });
}

TEST(Values, DateAndInterval) {
    DT::date d2000;
    d2000.set("1 jan 2000 0:0:0");
    DT::date none;
    DT::date d;
    val<DT::date> vd("date", &d);
    EXPECT_EQ(vd.get(), "") << "never read";
    textstream s("01.01.2000 00:00:00.000000}");
    EXPECT_TRUE(vd.set(s.in, '}'));
    EXPECT_EQ(d.micros, d2000.micros);
    EXPECT_EQ(vd.get(), "01.01.2000 00:00:00.000000");
    // A text that is no date sets the bad bit and leaves micros at -1; get() is then empty because
    // the state is negative.
    textstream bad("garbage}");
    EXPECT_FALSE(vd.set(bad.in, '}'));
    EXPECT_EQ(d.micros, -1);
    EXPECT_TRUE(bad.in.bad());
    EXPECT_EQ(vd.get(), "") << "after a failed read";
    textstream open("01.01.2000 00:00:00");
    EXPECT_FALSE(vd.set(open.in, '}'));

    DT::time t;
    val<DT::time> vt("sampling", &t);
    // The last row leaves 0 in t, which the get() after the loop prints. That call must come
    // before the refused 1x}, which makes the state negative.
    for (auto [text, micros] : {std::pair{"1s}", 1000000LL}, {"1h 30m}", 5400000000LL}, {" 0s }", 0LL}}) {
        textstream ts(text);
        EXPECT_TRUE(vt.set(ts.in, '}')) << text;
        EXPECT_EQ(t.micros, micros) << text;
    }
    EXPECT_EQ(vt.get(), "0s");
    textstream tb("1x}");
    EXPECT_FALSE(vt.set(tb.in, '}'));
    EXPECT_EQ(t.micros, 0);
}

TEST(Values, StreamOperatorUsesTheBrace) {
    int n = 0;
    val<int> v("n", &n);
    // Reading through the base reference shows that the operator reaches the int version of set().
    basic_val& b = v;
    textstream s("5}6}");
    s.in >> b;
    EXPECT_EQ(n, 5);
    EXPECT_TRUE(s.in.good());
    EXPECT_EQ(s.rest(), "6}");
}

}   // namespace

// The extremes of a block, two values at a time, against one value at a
// time: NaN at every place of odd and even lengths, none present, the
// infinities.
TEST(Values, ExtremesOfABlockAreThoseOfItsValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const std::vector<std::vector<double>> blocks = {{},
                                                     {nan},
                                                     {nan, nan, nan},
                                                     {1},
                                                     {2, 1},
                                                     {1, nan, -3, 7, nan},
                                                     {nan, 5},
                                                     {inf, nan, -inf},
                                                     {-inf},
                                                     {inf, inf},
                                                     {0.5, 0.25, 0.75, nan, 0.125, 0.875, 0.0625}};
    for (const auto& b : blocks)
        for (std::size_t n = 0; n <= b.size(); ++n) {
            // Every prefix of a block is tried, so both parities occur: the first three of {1,
            // nan, -3, 7, nan} give -3 and 1.
            extremes one, many;
            for (std::size_t i = 0; i < n; ++i) one.add(b[i]);
            many.add(b.data(), n);
            ASSERT_EQ(many.any, one.any) << n;
            if (one.any) { EXPECT_TRUE(many.min == one.min && many.max == one.max) << n << " of " << b.size(); }
        }
}
