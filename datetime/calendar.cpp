// Calendar arithmetic: the day-number functions are constexpr in dts.h; their
// fixed points are pinned here at compile time.
#include "datetime/dts.h"

namespace DT {

static_assert(absDay(1, 3, 0) == 0 && absDay(1, 1, 0) == -60);
static_assert(absDay(1, 1, 2000) == 730425 && absDay(1, 3, 2000) == 730485);
static_assert(unix_epoch == 719468LL * us_per_day);
static_assert(absDay(0, 3, 2000) == absDay(29, 2, 2000));
static_assert(absDay(31, 2, 2001) == 730852 && absDay(3, 3, 2001) == 730852);
static_assert(relDay(31, 12, 2000) == 366 && relDay(31, 12, 1900) == 365);
static_assert(relDay(1, 3, 2000) == 61 && relDay(1, 3, 2100) == 60);
static_assert(lMonth(2, 2000) == 29 && lMonth(2, 1900) == 28 && lMonth(4, 2023) == 30);

static_assert([] {
    int f[7] = {};
    dmyDate(f, 730425);   // 1 January 2000
    return f[fld::day] == 1 && f[fld::month] == 1 && f[fld::year] == 2000;
}());
static_assert([] {
    int f[7] = {};
    dmyDate(f, 146096);   // the leap day that ends a 400-year cycle
    return f[fld::day] == 29 && f[fld::month] == 2 && f[fld::year] == 400;
}());

}   // namespace DT
