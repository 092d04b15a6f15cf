// Fuzz target: date-time text and interval notation on any text, and the
// formatters on what they accept.
#include <cstddef>
#include <cstdint>
#include <string>

#include "datetime/dts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    int f[7];
    if (DT::setDate(f, text.c_str())) (void)DT::getDate(f, 6);
    DT::date d;
    if (d.set(text)) {
        DT::date e;
        if (!e.set(d.getstr(6)) || e.micros != d.micros) __builtin_trap();
        (void)d.rgetstr(0);
    }
    DT::time t;
    if (t.set(text)) {
        DT::time u;
        if (t.micros >= 0 && (!u.set(t.get()) || u.micros != t.micros)) __builtin_trap();   // set(get(x)) == x
        (void)t.rgetstr(3);
    }
    return 0;
}
