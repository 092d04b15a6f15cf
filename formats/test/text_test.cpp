// The text reader's lines: whatever their layout, the fields read as each
// field on its own reads (strtod on the field), and lines that are not
// three numbers told as such, in runs of lines of one layout (read by
// comparison with the layout before) and lines that break the run.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/text.h"

namespace {

// A field of a layout: its sign, digits before and after the point, and
// whether it has a point.
struct field_shape {
    char sign;   // 0, '-' or '+'
    int whole, fraction;
    bool point;
};

std::string field_text(const field_shape& f, std::mt19937_64& g) {
    std::string t;
    if (f.sign) t += f.sign;
    for (int k = 0; k < f.whole; ++k) t += static_cast<char>('0' + g() % 10);
    if (f.point) t += '.';
    for (int k = 0; k < f.fraction; ++k) t += static_cast<char>('0' + g() % 10);
    return t;
}

bool is_number(const std::string& t) {
    std::size_t i = t[0] == '-' || t[0] == '+';
    int digits = 0;
    for (bool point = false; i < t.size(); ++i) {
        if (t[i] >= '0' && t[i] <= '9') ++digits;
        else if (t[i] == '.' && !point) point = true;
        else return false;
    }
    return digits > 0;
}

}   // namespace

TEST(TextLines, EveryLayoutReadsAsItsFieldsDo) {
    std::mt19937_64 g(7);
    const char* const blanks[] = {" ", "  ", "\t", " \t "};
    const char* const endings[] = {"", "\r", " 12345", " x", "\t-7.5 9"};
    std::string buffer;
    std::vector<std::size_t> starts;
    std::vector<std::vector<std::string>> fields;
    for (int layout = 0; layout < 3000; ++layout) {
        field_shape shape[3];
        for (auto& f : shape) {
            f.sign = "\0-+"[g() % 3 == 0 ? g() % 3 : 0];
            f.whole = static_cast<int>(g() % 8);
            f.point = g() % 4 != 0;
            f.fraction = f.point ? static_cast<int>(g() % (layout % 5 == 0 ? 10 : 6)) : 0;
            if (!f.sign && !f.point && f.whole == 0) f.whole = 1;   // a field is never empty
        }
        const std::string lead = g() % 4 == 0 ? blanks[g() % 4] : "";
        const std::string sep[2] = {blanks[g() % 4], blanks[g() % 4]};
        const std::string ending = endings[g() % 5];
        for (int line = 0, lines = 1 + static_cast<int>(g() % 12); line < lines; ++line) {
            std::vector<std::string> f(3);
            for (int k = 0; k < 3; ++k) f[k] = field_text(shape[k], g);
            if (g() % 10 == 0) {   // a byte that breaks the layout: a letter, a point, a blank, a digit
                std::string& t = f[g() % 3];
                t[g() % t.size()] = "a. 5"[g() % 4];
            }
            std::string text = lead + f[0] + sep[0] + f[1] + sep[1] + f[2] + ending;
            starts.push_back(buffer.size());
            buffer += text + "\n";
            // The fields as a reader splits them.
            std::vector<std::string> split;
            for (std::size_t i = 0; i < text.size();) {
                while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
                std::size_t j = i;
                while (j < text.size() && !(text[j] == ' ' || text[j] == '\t' || text[j] == '\r')) ++j;
                if (j > i) split.push_back(text.substr(i, j - i));
                i = j;
            }
            fields.push_back(split);
        }
    }
    std::vector<double> a(1), b(1), c(1);
    double* const x[3] = {a.data(), b.data(), c.data()};
    const char* const end = buffer.data() + buffer.size();
    int fast = 0;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const char* p = buffer.data() + starts[k];
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const std::vector<std::string>& f = fields[k];
        a[0] = b[0] = c[0] = 12345.678;
        const line_kind kind = take_line(p, nl, end, x, 0);
        if (f.size() < 3) {   // a blank put in a field of one character
            ASSERT_EQ(kind, line_none) << std::string(p, nl);
            continue;
        }
        const bool numbers = is_number(f[0]) && is_number(f[1]) && is_number(f[2]);
        ASSERT_EQ(kind, numbers ? line_data : line_odd) << std::string(p, nl);
        if (!numbers) continue;
        for (int i = 0; i < 3; ++i) {
            const double want = std::strtod(f[i].c_str(), nullptr);
            ASSERT_EQ(std::memcmp(&x[i][0], &want, sizeof want), 0) << std::string(p, nl) << " field " << i;
        }
        fast += k > 0 && starts[k] - starts[k - 1] == static_cast<std::size_t>(nl - p) + 1;
    }
    EXPECT_GT(fast, 10000);   // most lines follow one of the same length
}
