// Text utilities of the conversion core: paths, fields and numbers as
// formatted stream input reads them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// ---- paths ----

// The path with a "/" appended unless it ends with one; "" stays "".
std::string slash(const char* path);

// ---- fields and numbers ----

// The runs of non-blank characters of line (blanks: space, \t \n \v \f \r).
std::vector<std::string> spliter(const std::string& line);
// The items of a comma-separated list ("A,B,C"), empty ones too.
std::vector<std::string> comma_list(const std::string& text);
// Appends item to a list, after separator unless the list is empty.
void append_item(std::string& list, const char* separator, const std::string& item);
// True when every character is "0".."9" (also for the empty text).
bool is_digits(const std::string& text);
// The number at the start of text, read as formatted stream input of a double
// in the classic locale reads it: blanks skipped, [sign] digits [. digits]
// [e|E [sign] digits], the rest ignored. No number (also "1e", "nan", "0x1"
// beyond its "0") gives 0; a magnitude too large gives the largest finite
// double with its sign.
double str2double(const std::string& text);
// str2double on the characters [begin, end).
double parse_double(const char* begin, const char* end);
// One field at p (a non-blank character) in one pass: value as str2double
// gives it, number whether the whole field is a number; returns the field's
// end (the first blank, or end).
const char* parse_field(const char* p, const char* end, double& value, bool& number);
// The shortest text that reads back as x.
std::string number_text(double x);

// The number at the start of a text fed in pieces, with the result that
// parse_double gives for the whole text, in bounded memory: beyond the first
// 800 significant digits only their count and whether any is not zero are
// kept, which decides the correctly rounded value all the same.
class number_scanner {
public:
    void feed(const char* begin, const char* end);
    // False once a character has ended the number; what follows is ignored.
    bool open() const { return state_ != done; }
    // Whether everything fed so far is one number.
    bool complete() const;
    double value() const;
    // An equivalent short text of the number so far.
    std::string text() const;

private:
    static constexpr std::size_t kept = 800;
    enum state { start, integer, fraction, exponent_start, exponent_sign, exponent_digits, done };
    void mantissa_digit(char c, bool after_point);
    void exponent_digit(char c);
    state state_ = start;
    bool negative_ = false, any_digit_ = false, sticky_ = false, exponent_negative_ = false, bad_exponent_ = false;
    std::string digits_;                      // significant digits, at most kept
    std::int64_t scale_ = 0, exponent_ = 0;   // value = digits * 10^(scale + exponent)
};
