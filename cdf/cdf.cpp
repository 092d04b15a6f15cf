/*
 * Reads and writes CDF 3 files and converts between UTC dates and TT2000 nanoseconds. Writing
 * works out the offset of each record first and then emits the records in that same order, so the
 * sizes used in the layout and the bytes emitted later have to agree. Reading follows the offsets
 * from the CDR through the GDR to the attributes and variables, checks each record on the way and
 * leaves every variable with a sorted list of pieces. Sample values are fetched later, from those
 * pieces, on request. The time conversions all rest on one lookup of TAI - UTC by day.
 */
#include "cdf/cdf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>

namespace cdf {

// ---- TT2000 ----

namespace {

constexpr std::int64_t ns_per_s = 1000000000;

// TAI - UTC from 1972, in force from 00:00 UTC of the day (days from year 0).
struct leap_row {
    int day;
    int seconds;
};
// clang-format off
constexpr leap_row leap_table[] = {
    {DT::absDay(1, 1, 1972), 10}, {DT::absDay(1, 7, 1972), 11}, {DT::absDay(1, 1, 1973), 12}, {DT::absDay(1, 1, 1974), 13},
    {DT::absDay(1, 1, 1975), 14}, {DT::absDay(1, 1, 1976), 15}, {DT::absDay(1, 1, 1977), 16}, {DT::absDay(1, 1, 1978), 17},
    {DT::absDay(1, 1, 1979), 18}, {DT::absDay(1, 1, 1980), 19}, {DT::absDay(1, 7, 1981), 20}, {DT::absDay(1, 7, 1982), 21},
    {DT::absDay(1, 7, 1983), 22}, {DT::absDay(1, 7, 1985), 23}, {DT::absDay(1, 1, 1988), 24}, {DT::absDay(1, 1, 1990), 25},
    {DT::absDay(1, 1, 1991), 26}, {DT::absDay(1, 7, 1992), 27}, {DT::absDay(1, 7, 1993), 28}, {DT::absDay(1, 7, 1994), 29},
    {DT::absDay(1, 1, 1996), 30}, {DT::absDay(1, 7, 1997), 31}, {DT::absDay(1, 1, 1999), 32}, {DT::absDay(1, 1, 2006), 33},
    {DT::absDay(1, 1, 2009), 34}, {DT::absDay(1, 7, 2012), 35}, {DT::absDay(1, 7, 2015), 36}, {DT::absDay(1, 1, 2017), 37},
};
// 1960 to 1971: A + (MJD at noon - M0) * R seconds.
struct drift_row {
    int day;
    // a is in seconds, m0 is a Modified Julian Day and r is in seconds per day.
    double a, m0, r;
};
// Rows must stay in ascending order of day, as in leap_table: the lookup keeps the last row that
// starts on or before the day. The final row holds until leap_table takes over in 1972.
constexpr drift_row drift_table[] = {
    {DT::absDay(1, 1, 1960), 1.4178180, 37300, 0.001296},  {DT::absDay(1, 1, 1961), 1.4228180, 37300, 0.001296},
    {DT::absDay(1, 8, 1961), 1.3728180, 37300, 0.001296},  {DT::absDay(1, 1, 1962), 1.8458580, 37665, 0.0011232},
    {DT::absDay(1, 11, 1963), 1.9458580, 37665, 0.0011232}, {DT::absDay(1, 1, 1964), 3.2401300, 38761, 0.001296},
    {DT::absDay(1, 4, 1964), 3.3401300, 38761, 0.001296},  {DT::absDay(1, 9, 1964), 3.4401300, 38761, 0.001296},
    {DT::absDay(1, 1, 1965), 3.5401300, 38761, 0.001296},  {DT::absDay(1, 3, 1965), 3.6401300, 38761, 0.001296},
    {DT::absDay(1, 7, 1965), 3.7401300, 38761, 0.001296},  {DT::absDay(1, 9, 1965), 3.8401300, 38761, 0.001296},
    {DT::absDay(1, 1, 1966), 4.3131700, 39126, 0.002592},  {DT::absDay(1, 2, 1968), 4.2131700, 39126, 0.002592},
};
// clang-format on
constexpr int j2000_day = DT::absDay(1, 1, 2000);
constexpr int mjd0_day = DT::absDay(17, 11, 1858);   // MJD 0
// Checks both the argument order of absDay (day, month, year) and its calendar against the 10957
// days between 1970 and 2000.
static_assert(j2000_day - DT::absDay(1, 1, 1970) == 10957);

// TAI - UTC in nanoseconds on the day (days from year 0).
std::int64_t delta_at_ns(int day) {
    if (day >= leap_table[0].day) {
        int s = leap_table[0].seconds;
        // No early exit: later rows overwrite earlier ones. For 1 January 2000 the last row that
        // matches is 1999's, which gives 32 s.
        for (const leap_row& r : leap_table)
            if (r.day <= day) s = r.seconds;
        return s * ns_per_s;
    }
    const drift_row* row = nullptr;
    for (const drift_row& r : drift_table)
        if (r.day <= day) row = &r;
    // Days before 1960 have no row and count as no difference at all.
    if (!row) return 0;
    // One value, the one at noon, serves the whole day. For 1 January 1960 (MJD 36934) it is
    // 1.417818 + (36934.5 - 37300) * 0.001296 = 0.94413 s.
    const double mjd_noon = static_cast<double>(day - mjd0_day) + 0.5;
    return std::llround((row->a + (mjd_noon - row->m0) * row->r) * 1e9);
}

}   // namespace

double tai_minus_utc(const DT::date& utc) {
    // The integer division drops the time of day, so the answer is the same for all times of one
    // date.
    return static_cast<double>(delta_at_ns(static_cast<int>(utc.micros / DT::units[0].micros))) / 1e9;
}

std::int64_t tt2000_of(int year, int month, int day, int hour, int minute, int second, std::int64_t nanoseconds) {
    const int d = DT::absDay(day, month, year);
    // Counts from noon of 1 January 2000, hence the 43200 taken off. The fields are not
    // range-checked but simply added up, which lets second = 60 name a leap second: 23:59:60 on 31
    // December 2016 falls one second before the midnight that follows.
    const std::int64_t seconds =
        static_cast<std::int64_t>(d - j2000_day) * 86400 + hour * 3600 + minute * 60 + second - 43200;
    // TT is TAI + 32.184 s, added here as 32 s and 184000000 ns to stay in integers. Noon of 1
    // January 2000 gives 32 + 0.184 + 32 s, or 64184000000.
    return (seconds + 32) * ns_per_s + 184000000 + delta_at_ns(d) + nanoseconds;
}

std::int64_t tt2000_of(const DT::date& utc) {
    const std::int64_t per_day = DT::units[0].micros;
    const int d = static_cast<int>(utc.micros / per_day);
    // Always less than a full day of 86400 s, so a leap second cannot be expressed through this
    // overload; the one taking separate fields can do it.
    const std::int64_t in_day = utc.micros % per_day;   // microseconds
    const std::int64_t seconds = static_cast<std::int64_t>(d - j2000_day) * 86400 - 43200;
    return (seconds + 32) * ns_per_s + 184000000 + delta_at_ns(d) + in_day * 1000;
}

bool utc_of(std::int64_t tt, DT::date& utc, bool& leap) {
    leap = false;
    // These two values mark missing times and have no date; utc is left as it was.
    if (tt == tt2000_fill || tt == tt2000_fill + 1) return false;
    // UTC + TAI - UTC, in ns from J2000's midnight; the day is the one
    // around the estimate (with TAI - UTC 37 s) whose own TAI - UTC puts the
    // time within it, a leap second counting to the day it ends.
    const std::int64_t t = tt - 184000000 - 32 * ns_per_s + 43200 * ns_per_s;
    const std::int64_t per_day = 86400 * ns_per_s;
    const std::int64_t rough = t - 37 * ns_per_s;
    // Rounds down for times before 2000 too: rough = -1 gives the day before, where plain division
    // would cut towards zero and give 1 January.
    const int estimate = j2000_day + static_cast<int>(rough >= 0 ? rough / per_day : -((-rough + per_day - 1) / per_day));
    // The estimate assumes 37 s, while the real difference lies between 0 and 37 s, so the right
    // day is at most one away.
    for (int d = estimate - 1; d <= estimate + 1; ++d) {
        const std::int64_t in_day = t - delta_at_ns(d) - static_cast<std::int64_t>(d - j2000_day) * per_day;
        // The length of day d in TAI: 31 December 2016 has 86401 s, because the difference goes
        // from 36 to 37 s at its end.
        const std::int64_t length = per_day + delta_at_ns(d + 1) - delta_at_ns(d);
        if (in_day < 0 || in_day >= std::max(length, per_day)) continue;
        std::int64_t shown = in_day;
        // Half way through a leap second in_day is 86400.5 s and is shown as 86399.5 s; the leap
        // flag is what tells it from the ordinary second. Before 1972 the daily drift also makes a
        // day slightly longer than 86400 s, by 1.296 ms for example, and that tail is folded back
        // in the same way.
        if (in_day >= per_day) {   // 23:59:60: shown as the second before it
            shown -= ns_per_s;
            leap = true;
        }
        // Dates hold microseconds, so the last three digits of the nanoseconds are dropped.
        const std::int64_t micros = static_cast<std::int64_t>(d) * DT::units[0].micros + shown / 1000;
        if (micros < 0 || micros > DT::date_max) return false;
        utc.micros = micros;
        return true;
    }
    return false;
}

// ---- records ----

namespace {

// The CDR follows the 8 bytes of magic numbers, and 8 + 312 puts the GDR at 320. The sizes here
// must match the fields that write() emits for each record.
constexpr std::int64_t cdr_at = 8, cdr_size = 312, gdr_at = 320, gdr_size = 84, adr_size = 324, aedr_head = 56;
// zvdr_size is 344 bytes of fixed fields and an 8-byte pad value. vvr_head is the size (8) and
// type (4) that precede the values.
constexpr std::int64_t zvdr_size = 352, vxr_head = 28, vvr_head = 12;
constexpr int cdr_type = 1, gdr_type = 2, adr_type = 4, agredr_type = 5, vxr_type = 6, vvr_type = 7, zvdr_type = 8,
              azedr_type = 9, cpr_type = 11, cvvr_type = 13;
const char copyright[] =
    "\nCommon Data Format (CDF)\nhttps://cdf.gsfc.nasa.gov\nSpace Physics Data Facility\n"
    "NASA/Goddard Space Flight Center\nGreenbelt, Maryland 20771 USA\n"
    "(User support: gsfc-cdf-support@lists.nasa.gov)\n";
static_assert(sizeof copyright - 1 == 191);

// Big-endian record fields and little-endian values.
struct bytes {
    std::string b;
    // Takes 64 bits so that counts can be passed without a cast, and keeps the low 32. A -1 comes
    // out as FF FF FF FF, which be() reads back as -1.
    void i32(std::int64_t v) {
        for (int k = 3; k >= 0; --k) b += static_cast<char>(static_cast<std::uint64_t>(v) >> (8 * k) & 0xFF);
    }
    void i64(std::int64_t v) {
        for (int k = 7; k >= 0; --k) b += static_cast<char>(static_cast<std::uint64_t>(v) >> (8 * k) & 0xFF);
    }
    // Attribute values and pad values go through here, since the CDR declares little-endian data
    // (encoding 6) while record fields stay big-endian.
    void le64(std::uint64_t v) {
        for (int k = 0; k < 8; ++k) b += static_cast<char>(v >> (8 * k) & 0xFF);
    }
    // Fills exactly 256 bytes: longer names are cut, shorter ones padded with NULs. A name of 256
    // characters has no NUL after it, which is why the reader uses strnlen.
    void name(const std::string& n) {
        b += n.substr(0, 256);
        b.append(256 - std::min<std::size_t>(n.size(), 256), '\0');
    }
};

std::uint64_t bits_of(double v) {
    std::uint64_t u;
    std::memcpy(&u, &v, 8);
    return u;
}

// Returns 0 for a type it does not know, and the reading code refuses such an entry or variable.
int element_size(int type) {
    switch (type) {
    case 1:
    case 11:
    case 41:
    case char_:
    case uchar: return 1;
    case 2:
    case 12: return 2;
    case int4:
    case 14:
    case 21:
    case 44: return 4;
    case int8:
    case real8:
    case epoch:
    case tt2000:
    case float8: return 8;
    case 32: return 16;
    default: return 0;
    }
}

// An empty text counts as one byte because write() stores a blank for it. The two must agree, or
// the offsets of all later records would shift.
std::int64_t entry_bytes(const entry& e) {
    if (e.type == char_ || e.type == uchar) return static_cast<std::int64_t>(std::max<std::size_t>(e.text.size(), 1));
    return 8 * static_cast<std::int64_t>(e.type == tt2000 ? e.times.size() : e.doubles.size());
}

// The count stored in the entry: characters for text, numbers otherwise. "nT" has 2 elements, and
// so has a pair of doubles that takes 16 bytes.
int elements(const entry& e) {
    if (e.type == char_ || e.type == uchar) return static_cast<int>(std::max<std::size_t>(e.text.size(), 1));
    return static_cast<int>(e.type == tt2000 ? e.times.size() : e.doubles.size());
}

// Goes on after a short write and retries when a signal interrupts. On failure some of the bytes
// may already be in the file.
bool write_all(int fd, const std::string& b, std::string& why) {
    std::size_t done = 0;
    while (done < b.size()) {
        const ssize_t n = ::write(fd, b.data() + done, b.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return why = std::strerror(errno), false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}   // namespace

// The pointer leads into the attributes vector and holds until that vector changes. Of several
// attributes with one name the first is returned.
const attribute* file::find(const std::string& name) const {
    for (const attribute& a : attributes)
        if (a.name == name) return &a;
    return nullptr;
}

// The result is the index that reader::values and the values callback take as their variable
// number; -1 means there is none.
int file::variable_number(const std::string& name) const {
    for (std::size_t k = 0; k < variables.size(); ++k)
        if (variables[k].name == name) return static_cast<int>(k);
    return -1;
}

// fd must stand at the start of an empty file: the records are written in sequence without
// seeking, while the offsets inside them count from byte 0. The callback is asked for one block of
// records at a time, so a long series is never held whole, and it must deliver 8-byte
// little-endian values because they are copied as they are. A failure leaves a partial file behind
// for the caller to deal with.
bool write(int fd, const file& f, const values_fn& values, std::string& why) {
    // The layout first: every offset.
    std::vector<std::int64_t> adr_at, zvdr_at;
    std::vector<std::vector<std::int64_t>> aedr_at, vxr_at, vvr_at;
    std::int64_t at = gdr_at + gdr_size;
    for (const attribute& a : f.attributes) {
        adr_at.push_back(at);
        at += adr_size;
        aedr_at.emplace_back();
        for (const entry& e : a.entries) {
            aedr_at.back().push_back(at);
            at += aedr_head + entry_bytes(e);
        }
    }
    for (const variable& v : f.variables) {
        zvdr_at.push_back(at);
        at += zvdr_size;
        // Rounds up: a single record beyond records_per_vvr needs a second VVR. With no records
        // there are no VVRs and no VXRs, and the descriptor gets 0 for both index offsets.
        const std::int64_t vvrs = (v.records + records_per_vvr - 1) / records_per_vvr;
        vxr_at.emplace_back();
        for (std::int64_t k = 0; k < vvrs; k += entries_per_vxr) {
            vxr_at.back().push_back(at);
            // Each index entry takes 16 bytes: first record (4), last record (4) and offset (8).
            // The last VXR is sized for the entries that remain.
            at += vxr_head + 16 * std::min<std::int64_t>(entries_per_vxr, vvrs - k);
        }
        vvr_at.emplace_back();
        for (std::int64_t k = 0; k < vvrs; ++k) {
            vvr_at.back().push_back(at);
            // The last VVR is cut to the records left, so it is not padded to full size.
            at += vvr_head + 8 * std::min(records_per_vvr, v.records - k * records_per_vvr);
        }
    }
    const std::int64_t eof = at;

    bytes h;
    // The length has to be given, since the string contains zero bytes and would otherwise end
    // after the second byte. The last four bytes, 0000FFFF, are what reader::open expects of an
    // uncompressed file.
    h.b = std::string("\xCD\xF3\x00\x01\x00\x00\xFF\xFF", 8);
    // CDR
    h.i64(cdr_size), h.i32(cdr_type), h.i64(gdr_at), h.i32(3), h.i32(9), h.i32(6), h.i32(3), h.i32(0), h.i32(0), h.i32(0),
        h.i32(-1), h.i32(-1);
    // The fields before it take 56 bytes, and the padded text brings the record to the 312 that
    // cdr_size states.
    h.name(copyright);
    // GDR
    h.i64(gdr_size), h.i32(gdr_type), h.i64(0), h.i64(f.variables.empty() ? 0 : zvdr_at[0]),
        h.i64(f.attributes.empty() ? 0 : adr_at[0]), h.i64(eof), h.i32(0),
        h.i32(static_cast<std::int64_t>(f.attributes.size())), h.i32(-1), h.i32(0),
        h.i32(static_cast<std::int64_t>(f.variables.size())), h.i64(0), h.i32(0), h.i32(20170101), h.i32(-1);
    for (std::size_t a = 0; a < f.attributes.size(); ++a) {
        const attribute& at_ = f.attributes[a];
        const auto& es = at_.entries;
        int max_num = -1;
        // The highest entry number is stored beside the count because numbers may have gaps:
        // entries 0 and 5 give a count of 2 and a highest number of 5. Without entries it stays
        // -1.
        for (const entry& e : es) max_num = std::max(max_num, e.num);
        // The ADR has one set of fields for global entries and another for variable entries. The
        // offset goes into the set that fits the scope, and the other set gets 0 for offset and
        // count and -1 for the highest number.
        const std::int64_t head = es.empty() ? 0 : aedr_at[a][0];
        h.i64(adr_size), h.i32(adr_type), h.i64(a + 1 < f.attributes.size() ? adr_at[a + 1] : 0),
            h.i64(at_.global ? head : 0), h.i32(at_.global ? 1 : 2), h.i32(static_cast<std::int64_t>(a)),
            h.i32(at_.global ? static_cast<std::int64_t>(es.size()) : 0), h.i32(at_.global ? max_num : -1), h.i32(0),
            h.i64(at_.global ? 0 : head), h.i32(at_.global ? 0 : static_cast<std::int64_t>(es.size())),
            h.i32(at_.global ? -1 : max_num), h.i32(-1);
        h.name(at_.name);
        for (std::size_t k = 0; k < es.size(); ++k) {
            const entry& e = es[k];
            const bool text = e.type == char_ || e.type == uchar;
            // Entries form a chain through the third field, and 0 ends it. Its type depends on the
            // attribute's scope, and attribute_entry insists on the matching one.
            h.i64(aedr_head + entry_bytes(e)), h.i32(at_.global ? agredr_type : azedr_type),
                h.i64(k + 1 < es.size() ? aedr_at[a][k + 1] : 0), h.i32(static_cast<std::int64_t>(a)), h.i32(e.type),
                h.i32(e.num), h.i32(elements(e)), h.i32(text ? 1 : 0), h.i32(0), h.i32(0), h.i32(-1), h.i32(-1);
            // A blank stands in for empty text, so that the entry has the one element that
            // elements() and entry_bytes() give it.
            if (text) h.b += e.text.empty() ? std::string(" ") : e.text;
            else if (e.type == tt2000)
                for (std::int64_t t : e.times) h.le64(static_cast<std::uint64_t>(t));
            else
                for (double d : e.doubles) h.le64(bits_of(d));
        }
    }
    // Everything before the first variable goes out at once; h must by now be exactly as long as
    // the offset planned for the first zVDR.
    if (!write_all(fd, h.b, why)) return false;
    // Each variable: its descriptor, its index records, its values.
    std::vector<unsigned char> block;
    for (std::size_t v = 0; v < f.variables.size(); ++v) {
        const variable& var = f.variables[v];
        bytes d;
        const auto& vxrs = vxr_at[v];
        const auto& vvrs = vvr_at[v];
        // The CDF field is the highest record number and not a count, so an empty variable stores
        // -1 and variable_at adds the 1 back. The flags value 3 leaves bit 4 clear, which marks
        // the values as uncompressed.
        d.i64(zvdr_size), d.i32(zvdr_type), d.i64(v + 1 < f.variables.size() ? zvdr_at[v + 1] : 0), d.i32(var.type),
            d.i32(var.records - 1), d.i64(vxrs.empty() ? 0 : vxrs.front()), d.i64(vxrs.empty() ? 0 : vxrs.back()), d.i32(3),
            d.i32(0), d.i32(0), d.i32(-1), d.i32(-1), d.i32(1), d.i32(static_cast<std::int64_t>(v)), d.i64(-1), d.i32(0);
        d.name(var.name);
        d.i32(0);
        // The same pad value that reader::values fills in for records without a piece.
        d.le64(var.type == tt2000 ? 0x8000000000000001ull : bits_of(-1.0e30));
        for (std::size_t x = 0; x < vxrs.size(); ++x) {
            const std::int64_t k0 = static_cast<std::int64_t>(x) * entries_per_vxr;
            const std::int64_t n = std::min<std::int64_t>(entries_per_vxr, static_cast<std::int64_t>(vvrs.size()) - k0);
            // n is written twice, as the entries allotted and the entries used, because each VXR
            // is made to fit. The next offset is 0 in the last one.
            d.i64(vxr_head + 16 * n), d.i32(vxr_type), d.i64(x + 1 < vxrs.size() ? vxrs[x + 1] : 0), d.i32(n), d.i32(n);
            // The index is three arrays one after the other, firsts, lasts and offsets, not one
            // array of triples; index_entries relies on this order. Entry 1 covers records_per_vvr
            // up to 2 * records_per_vvr - 1, or up to the variable's last record if that comes
            // sooner.
            for (std::int64_t k = k0; k < k0 + n; ++k) d.i32(k * records_per_vvr);
            for (std::int64_t k = k0; k < k0 + n; ++k) d.i32(std::min(var.records, (k + 1) * records_per_vvr) - 1);
            for (std::int64_t k = k0; k < k0 + n; ++k) d.i64(vvrs[static_cast<std::size_t>(k)]);
        }
        // Descriptor and index go out ahead of the values, in the order in which the layout gave
        // them their offsets.
        if (!write_all(fd, d.b, why)) return false;
        for (std::size_t k = 0; k < vvrs.size(); ++k) {
            const std::int64_t first = static_cast<std::int64_t>(k) * records_per_vvr;
            const std::int64_t n = std::min(records_per_vvr, var.records - first);
            bytes r;
            r.i64(vvr_head + 8 * n), r.i32(vvr_type);
            block.resize(static_cast<std::size_t>(8 * n));
            if (!values(v, first, n, block.data())) return why = "the values of " + var.name + " cannot be read", false;
            r.b.append(reinterpret_cast<const char*>(block.data()), block.size());
            if (!write_all(fd, r.b, why)) return false;
        }
    }
    return true;
}

// ---- reading ----

namespace {

std::int64_t be(const unsigned char* p, int n) {
    std::uint64_t v = 0;
    for (int k = 0; k < n; ++k) v = v << 8 | p[k];
    // Four-byte fields are sign-extended, so FF FF FF FF reads as -1 and negative counts can be
    // caught by the callers.
    if (n == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    return static_cast<std::int64_t>(v);
}

// The records of one file followed from its CDR: each read once (a record
// reached twice is a loop), its type and size checked against the file.
struct scan {
    int fd;
    std::int64_t size;
    // path and why belong to the caller of reader::open and are only borrowed, so a scan must not
    // outlive that call.
    const std::string& path;
    std::string& why;
    // Shared by the whole walk of a file, values records included: an offset that two chains have
    // in common is refused as well as a true loop.
    std::set<std::int64_t> seen;

    bool fail(const std::string& what) { return why = path + ": " + what, false; }

    // The record at `at` of the type its place needs, whole into h (least
    // bytes at least, at most 16 MiB).
    bool record(std::int64_t at, int type, std::int64_t least, std::vector<unsigned char>& h, const char* what) {
        const std::string where = std::string("the ") + what + " at " + std::to_string(at);
        // An offset of 0, the end of a chain, fails here too. A chain that ends before its stated
        // count is therefore an error and not a short result.
        if (at < 8 || at > size - 12) return fail(where + " lies outside the file");
        if (!seen.insert(at).second) return fail(where + " is reached twice (a loop)");
        unsigned char head[12];
        if (::pread(fd, head, 12, at) != 12) return fail(std::string("cannot be read: ") + std::strerror(errno));
        const std::int64_t bytes = be(head, 8);
        const int got = static_cast<int>(be(head + 8, 4));
        if (got != type)
            return fail("the record at " + std::to_string(at) + " is of type " + std::to_string(got) + ", not the " + what +
                        " (" + std::to_string(type) + ") its place needs");
        // Checked before the buffer is sized, so a false length cannot ask for more than 16 MiB.
        // Comparing with size - at avoids a sum that might overflow, and a negative size falls
        // below least.
        if (bytes < least || bytes > size - at || bytes > (1 << 24))
            return fail(where + " has a size of " + std::to_string(bytes) + " bytes, which " +
                        (bytes < least ? "is too small" : "runs past the end of the file"));
        // h now holds at least `least` bytes, which is what lets the callers read fields at fixed
        // positions without checking each one.
        h.resize(static_cast<std::size_t>(bytes));
        if (::pread(fd, h.data(), h.size(), at) != static_cast<ssize_t>(h.size())) return fail("cannot be read");
        return true;
    }

    // One entry of an attribute, at e; the next entry's offset into e.
    bool attribute_entry(std::int64_t& e, bool global, entry& en) {
        std::vector<unsigned char> eh;
        if (!record(e, global ? agredr_type : azedr_type, aedr_head, eh, "attribute entry")) return false;
        en.type = static_cast<int>(be(&eh[24], 4));
        en.num = static_cast<int>(be(&eh[28], 4));
        // n fits in 31 bits and an element has at most 16 bytes, so the product cannot overflow 64
        // bits.
        const std::int64_t n = be(&eh[32], 4), bytes_needed = n * element_size(en.type);
        if (n < 0 || element_size(en.type) == 0 || aedr_head + bytes_needed > static_cast<std::int64_t>(eh.size()))
            return fail("the attribute entry at " + std::to_string(e) + " holds " + std::to_string(n) +
                        " elements of type " + std::to_string(en.type) + ", more than its record");
        const unsigned char* v = &eh[aedr_head];
        if (en.type == char_ || en.type == uchar)
            en.text.assign(reinterpret_cast<const char*>(v), static_cast<std::size_t>(n));
        // Numbers are kept for 8-byte types; an entry of a smaller numeric type keeps its type and
        // number with both lists empty. The int8 values join times because a double cannot hold
        // all 64-bit integers exactly.
        for (std::int64_t i = 0; i < n && element_size(en.type) == 8; ++i) {
            const std::uint64_t u = le64(v + 8 * i);
            if (en.type == tt2000 || en.type == int8) en.times.push_back(static_cast<std::int64_t>(u));
            else {
                double d;
                std::memcpy(&d, &u, 8);
                en.doubles.push_back(d);
            }
        }
        e = be(&eh[12], 8);
        return true;
    }

    // The attribute at adr with its entries; the next attribute's offset into adr.
    bool attribute_at(std::int64_t& adr, attribute& a) {
        std::vector<unsigned char> h;
        if (!record(adr, adr_type, adr_size, h, "ADR")) return false;
        // Any scope other than 1 is treated as a variable scope.
        a.global = be(&h[28], 4) == 1;
        a.name.assign(reinterpret_cast<const char*>(&h[68]), strnlen(reinterpret_cast<const char*>(&h[68]), 256));
        // Global entries hang from the field at 20 with their count at 36, variable entries from
        // 48 with the count at 56. These are the places where write() puts them.
        std::int64_t e = a.global ? be(&h[20], 8) : be(&h[48], 8);
        const std::int64_t count = a.global ? be(&h[36], 4) : be(&h[56], 4);
        if (count < 0 || count > 1000000)
            return fail("the ADR at " + std::to_string(adr) + " counts " + std::to_string(count) + " entries");
        // The count decides how many entries are read; attribute_entry moves e along the chain
        // each time.
        for (std::int64_t k = 0; k < count; ++k) {
            entry en;
            if (!attribute_entry(e, a.global, en)) return false;
            a.entries.push_back(std::move(en));
        }
        adr = be(&h[12], 8);
        return true;
    }

    // The values records of one VXR's entries: nested VXRs into children.
    bool index_entries(std::int64_t x, const std::vector<unsigned char>& xh, int depth, variable& v,
                       std::vector<std::pair<std::int64_t, int>>& children) {
        const std::int64_t n = be(&xh[20], 4), used = be(&xh[24], 4);
        const std::string where = "the VXR at " + std::to_string(x);
        // The size must match exactly, because the positions of the three arrays are derived from
        // n. With n = 2 the firsts start at 28, the lasts at 36 and the offsets at 44, and the
        // record ends at 60.
        if (n < 1 || used < 0 || used > n || vxr_head + 16 * n != be(xh.data(), 8))
            return fail(where + " has " + std::to_string(n) + " entries, " + std::to_string(used) + " used, in " +
                        std::to_string(be(xh.data(), 8)) + " bytes");
        for (std::int64_t i = 0; i < used; ++i) {
            const std::int64_t first = be(&xh[static_cast<std::size_t>(28 + 4 * i)], 4),
                               last = be(&xh[static_cast<std::size_t>(28 + 4 * n + 4 * i)], 4),
                               off = be(&xh[static_cast<std::size_t>(28 + 8 * n + 8 * i)], 8);
            if (first < 0 || last < first)
                return fail(where + " gives records " + std::to_string(first) + " to " + std::to_string(last));
            unsigned char th[12];
            if (off < 8 || off > size - 12 || ::pread(fd, th, 12, off) != 12)
                return fail(where + " points outside the file");
            const int type = static_cast<int>(be(th + 8, 4));
            if (type == vxr_type) {
                // Nested VXRs are only noted here, one level deeper; index() follows them once the
                // current chain is done.
                children.emplace_back(off, depth + 1);
                continue;
            }
            if (type != vvr_type && type != cvvr_type)
                return fail(where + " points at a record of type " + std::to_string(type));
            // Values records do not pass through record(), so they are entered in seen here.
            if (!seen.insert(off).second) return fail("the values record at " + std::to_string(off) + " is indexed twice");
            const std::int64_t bytes = be(th, 8);
            // A plain VVR must have room for 8 bytes per record. For a compressed one just its
            // 24-byte header can be required, as its packed length is checked when the values are
            // read.
            const std::int64_t need = type == vvr_type ? vvr_head + 8 * (last - first + 1) : 24;
            if (bytes < need || bytes > size - off)
                return fail("the values record at " + std::to_string(off) + " has a size of " + std::to_string(bytes) +
                            " bytes for records " + std::to_string(first) + " to " + std::to_string(last));
            v.pieces.push_back({first, last, off, type});
        }
        return true;
    }

    // A variable's index from its first VXR: chains and children followed,
    // pieces in record order, every record held once.
    bool index(std::int64_t root, variable& v) {
        // A stack of chains still to follow, with their depth, takes the place of recursion.
        std::vector<std::pair<std::int64_t, int>> todo{{root, 0}};
        // A variable without records has no index to follow, whatever its root offset says.
        if (v.records <= 0) todo.clear();
        while (!todo.empty()) {
            auto [x, depth] = todo.back();
            todo.pop_back();
            if (depth > 8) return fail("the index of " + v.name + " nests deeper than 8 levels");
            std::vector<std::pair<std::int64_t, int>> children;
            // Follows the chain of VXRs on one level until the next offset is 0. It ends even on a
            // looping file, since record() refuses an offset seen before.
            for (; x != 0;) {
                std::vector<unsigned char> xh;
                if (!record(x, vxr_type, vxr_head, xh, "VXR") || !index_entries(x, xh, depth, v, children)) return false;
                x = be(&xh[12], 8);
            }
            for (auto it = children.rbegin(); it != children.rend(); ++it) todo.push_back(*it);
        }
        // The checks that follow need this order: back() is taken as the piece that reaches
        // furthest, and overlaps are looked for between neighbours.
        std::sort(v.pieces.begin(), v.pieces.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        // Every record is in the file: a count beyond the index would read as
        // pad values the file does not hold (and need memory it does not
        // justify); a compressed piece inflates to at most 2^24 records.
        std::int64_t indexed = 0;
        for (const variable::piece& p : v.pieces) {
            if (p.type == cvvr_type && p.last - p.first >= (1 << 24))
                return fail("the compressed values record at " + std::to_string(p.offset) + " claims " +
                            std::to_string(p.last - p.first + 1) + " records");
            indexed += p.last - p.first + 1;
        }
        // With 10 records and pieces 0-3 and 5-9, the last piece reaches record 9 but only 9
        // records are indexed, so the gap is found. Pieces may extend past the last record.
        if (v.records > 0 && (v.pieces.empty() || v.pieces.back().last < v.records - 1 || indexed < v.records))
            return fail(v.name + " counts " + std::to_string(v.records) + " records and its index holds " +
                        std::to_string(indexed));
        for (std::size_t k = 1; k < v.pieces.size(); ++k)
            if (v.pieces[k].first <= v.pieces[k - 1].last) return fail("the records of " + v.name + " overlap in its index");
        return true;
    }

    // The zVariable at zvdr with its index; the next one's offset into zvdr.
    bool variable_at(std::int64_t& zvdr, variable& v) {
        std::vector<unsigned char> h;
        // Asks for 344 bytes and not zvdr_size, so a descriptor without a pad value is accepted.
        if (!record(zvdr, zvdr_type, 344, h, "zVDR")) return false;
        v.type = static_cast<int>(be(&h[20], 4));
        v.records = be(&h[24], 4) + 1;
        v.name.assign(reinterpret_cast<const char*>(&h[84]), strnlen(reinterpret_cast<const char*>(&h[84]), 256));
        const std::int64_t dims = be(&h[340], 4), flags = be(&h[44], 4);
        // Offsets of values are computed as 8 bytes times the record number throughout, which
        // holds only for scalars of 8 bytes with one element.
        if (dims != 0 || be(&h[64], 4) != 1 || element_size(v.type) != 8)
            return fail("the variable " + v.name + " is not a series of single 8-byte values");
        if (flags & 4) {   // compressed: its CPR says how
            std::vector<unsigned char> c;
            if (!record(be(&h[72], 8), cpr_type, 28, c, "CPR")) return false;
            v.compression = static_cast<int>(be(&c[12], 4));
            if (v.compression != 5)
                return fail("the variable " + v.name + " is compressed with method " + std::to_string(v.compression) +
                            " (only GZIP, 5, is read)");
        }
        // Name, type and record count must be set by now: index() needs the count and names the
        // variable in its messages.
        if (!index(be(&h[28], 8), v)) return false;
        zvdr = be(&h[12], 8);
        return true;
    }
};

}   // namespace

reader::~reader() {
    if (fd_ >= 0) ::close(fd_);
}

// Call it once per reader, as attributes and variables are appended to f_. It loads the structure
// of the file; the samples stay on disk until values() asks for them.
bool reader::open(const std::string& path, std::string& why) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return why = path + ": cannot be opened: " + std::strerror(errno), false;
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return why = path + ": not a regular file", false;
    size_ = st.st_size;
    scan s{fd_, size_, path, why, {}};
    unsigned char magic[8];
    if (size_ < 8 || ::pread(fd_, magic, 8, 0) != 8) return s.fail("too short for a CDF file");
    // be() returns this word sign-extended, hence the cast of the constant: compared as unsigned
    // it would not match.
    if (be(magic, 4) != static_cast<std::int32_t>(0xCDF30001)) return s.fail("not a CDF 3 file (its magic number)");
    if (be(magic + 4, 4) != 0x0000FFFF) return s.fail("a compressed CDF file, which is not read");
    std::vector<unsigned char> h;
    if (!s.record(cdr_at, cdr_type, cdr_size, h, "CDR")) return false;
    // Encoding 6 means little-endian values, which the decoding of entries and the copying of
    // samples depend on.
    if (be(&h[28], 4) != 6) return s.fail("its encoding is " + std::to_string(be(&h[28], 4)) + ", not IBMPC (6)");
    // Two flag bits, both required: one for row-major order, the other for all variables being in
    // this one file.
    if ((be(&h[32], 4) & 3) != 3) return s.fail("not a single-file, row-major CDF");
    if (!s.record(be(&h[12], 8), gdr_type, gdr_size, h, "GDR")) return false;
    std::int64_t zvdr = be(&h[20], 8), adr = be(&h[28], 8);
    const std::int64_t attributes = be(&h[48], 4), zvars = be(&h[60], 4);
    // Bounds the two loops below before any attribute or variable is read.
    if (attributes < 0 || attributes > 100000 || zvars < 0 || zvars > 100000)
        return s.fail("the GDR counts " + std::to_string(attributes) + " attributes and " + std::to_string(zvars) +
                      " variables");
    for (std::int64_t a = 0; a < attributes; ++a) {
        attribute at;
        if (!s.attribute_at(adr, at)) return false;
        f_.attributes.push_back(std::move(at));
    }
    for (std::int64_t z = 0; z < zvars; ++z) {
        variable v;
        if (!s.variable_at(zvdr, v)) return false;
        f_.variables.push_back(std::move(v));
    }
    return true;
}

// out must have room for 8 * n bytes and receives little-endian values. The most recently inflated
// piece is kept in the reader between calls, so threads need a reader each.
bool reader::values(std::size_t v, std::int64_t first, std::int64_t n, unsigned char* out, std::string& why) {
    const variable& var = f_.variables[v];
    // Records no piece holds read as the pad value: for ImagCDF, as fill.
    for (std::int64_t i = 0; i < n; ++i) {
        const std::uint64_t pad = var.type == tt2000 ? 0x8000000000000001ull : bits_of(-1.0e30);
        for (int b = 0; b < 8; ++b) out[8 * i + b] = static_cast<unsigned char>(pad >> (8 * b));
    }
    for (const variable::piece& p : var.pieces) {
        // The records common to the request and the piece. Asking for 100 to 199 of a piece
        // holding 150 to 299 gives a = 150 and b = 199, copied to byte 400 of out.
        const std::int64_t a = std::max(first, p.first), b = std::min(first + n - 1, p.last);
        if (a > b) continue;
        if (p.type == vvr_type) {
            const std::int64_t at = p.offset + vvr_head + 8 * (a - p.first);
            const std::size_t len = static_cast<std::size_t>(8 * (b - a + 1));
            if (::pread(fd_, out + 8 * (a - first), len, at) != static_cast<ssize_t>(len))
                return why = path_ + ": the values at " + std::to_string(at) + " cannot be read", false;
            continue;
        }
        // A CVVR: a GZIP stream of the records' bytes.
        if (inflated_at_ != p.offset) {
            unsigned char h[24];
            if (::pread(fd_, h, 24, p.offset) != 24) return why = path_ + ": cannot be read", false;
            const std::int64_t csize = be(h + 16, 8);
            // The packed length is tested against what is left of the file before memory is taken
            // for it.
            if (csize < 0 || csize > size_ - p.offset - 24)
                return why =
                           path_ + ": the CVVR at " + std::to_string(p.offset) + " says " + std::to_string(csize) + " bytes",
                       false;
            std::vector<unsigned char> packed(static_cast<std::size_t>(csize));
            if (::pread(fd_, packed.data(), packed.size(), p.offset + 24) != static_cast<ssize_t>(packed.size()))
                return why = path_ + ": cannot be read", false;
            // index() allows at most 2^24 records in a compressed piece, so this is at most 128
            // MiB and fits zlib's 32-bit counters.
            inflated_.assign(static_cast<std::size_t>(8 * (p.last - p.first + 1)), 0);
            z_stream z{};
            // 15 is the largest window, and adding 32 makes zlib detect a gzip or zlib header by
            // itself.
            if (inflateInit2(&z, 15 + 32) != Z_OK) return why = "zlib cannot start", false;
            z.next_in = packed.data();
            z.avail_in = static_cast<uInt>(packed.size());
            z.next_out = inflated_.data();
            z.avail_out = static_cast<uInt>(inflated_.size());
            const int r = inflate(&z, Z_FINISH);
            // Both conditions are needed: the stream must end, and it must have filled the buffer
            // exactly. Too few records leave avail_out above 0, too many keep the stream from
            // ending.
            const bool whole = r == Z_STREAM_END && z.avail_out == 0;
            inflateEnd(&z);
            if (!whole)
                return why = path_ + ": the CVVR at " + std::to_string(p.offset) + " does not inflate to its " +
                             std::to_string(p.last - p.first + 1) + " records",
                       false;
            inflated_at_ = p.offset;
        }
        std::memcpy(out + 8 * (a - first), inflated_.data() + 8 * (a - p.first), static_cast<std::size_t>(8 * (b - a + 1)));
    }
    return true;
}

}   // namespace cdf
