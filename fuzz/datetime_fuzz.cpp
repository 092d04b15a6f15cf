// Fuzz target: date-time text and interval notation on any text, and the
// formatters on what they accept: every text a formatter writes is a
// well-formed calendar text, and every interval text reads back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "datetime/dts.h"

namespace {

// "dd.mm.yyyy hh:mm:ss" with an optional fraction, fields in range.
bool well_formed(const std::string& s) {
    int f[7];
    return DT::setDate(f, s.c_str()) && s.size() >= 19 && s[2] == '.' && s[5] == '.' && s[10] == ' ';
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    int f[7];
    if (DT::setDate(f, text.c_str())) (void)DT::getDate(f, 6);
    DT::date d;
    if (d.set(text)) {
        DT::date e;
        if (!e.set(d.getstr(6)) || e.micros != d.micros) __builtin_trap();
        for (int digits = -1; digits <= 7; ++digits) {
            if (!well_formed(d.getstr(digits)) || !well_formed(d.rgetstr(digits))) __builtin_trap();
            DT::date cut;
            if (!cut.set(d.getstr(digits)) || cut.micros > d.micros) __builtin_trap();
        }
    }
    DT::time t;
    if (t.set(text) || t.setSigned(text)) {
        DT::time u;
        if (t.micros >= 0 && (!u.set(t.get()) || u.micros != t.micros)) __builtin_trap();   // set(get(x)) == x
        if (!u.setSigned(t.get()) || u.micros != t.micros) __builtin_trap();
        if (t.micros != INT64_MIN) {
            DT::time n;
            n.micros = -t.micros;
            if (!u.setSigned(n.get()) || u.micros != n.micros) __builtin_trap();
        }
        (void)t.rgetstr(3);
    }
    return 0;
}
