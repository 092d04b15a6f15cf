// CDF 3, as ImagCDF (formats/imagcdf.h) uses it: single file, little-endian (IBMPC), row major,
// zVariables of no dimensions, global and variable attributes.
//
//   @0     magic        CD F3 00 01  00 00 FF FF
//   @8     CDR          version 3.9.0, IBMPC, row major, single file
//   @320   GDR          the heads of the attribute and variable chains, eof
//          ADR, AEDR... per attribute, its descriptor then its entries
//          zVDR, VXR..., VVR... per variable, its descriptor, its index
//                       records (at most 10 entries each, chained) and its
//                       values records (at most 65536 records each)
//
// Record headers are big-endian (i64 sizes and offsets, i32 the rest);
// values are little-endian. Every offset of the file is known before a
// byte is written, so a variable's values are streamed record block by
// record block from its source, in bounded memory, and nothing is patched.
// The reader walks the chains by their counts, checks that every record
// lies within the file and has the type and size its place needs, never
// visits a record twice, and reads compressed values records (CVVR, GZIP)
// through zlib. Nothing here prints or throws.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "datetime/dts.h"

namespace cdf {

// Data types (CDF codes).
inline constexpr int int4 = 4, int8 = 8, real8 = 22, epoch = 31, tt2000 = 33, float8 = 45, char_ = 51, uchar = 52;
// TIME_TT2000's fill value.
inline constexpr std::int64_t tt2000_fill = INT64_MIN;

// ---- TT2000: nanoseconds since 2000-01-01T11:58:55.816 UTC, leap seconds counted ----

// TAI - UTC at a UTC date (microseconds from year 0): the table from 1972,
// the formula of 1960-1971 (milliseconds, from the MJD at noon), 0 before.
double tai_minus_utc(const DT::date& utc);
// The TT2000 of a UTC time; a leap second is second 60 of its minute.
std::int64_t tt2000_of(int year, int month, int day, int hour, int minute, int second, std::int64_t nanoseconds);
std::int64_t tt2000_of(const DT::date& utc);
// The UTC time of a TT2000 value (microseconds, the leap second itself as
// the second before it with leap set), false out of range.
bool utc_of(std::int64_t tt, DT::date& utc, bool& leap);

// The 8-byte little-endian value at p (how values and attribute entries are stored).
inline std::uint64_t le64(const unsigned char* p) {
    std::uint64_t u = 0;
    for (int b = 7; b >= 0; --b) u = u << 8 | p[b];
    return u;
}

// ---- the contents of a file ----

struct entry {
    int num = 0;        // global: the entry number; variable: the variable it describes
    int type = char_;   // char_, float8 (or real8), tt2000
    std::string text;
    std::vector<double> doubles;
    std::vector<std::int64_t> times;
};

struct attribute {
    std::string name;
    bool global = true;
    std::vector<entry> entries;
};

struct variable {
    std::string name;
    int type = float8;          // float8 or tt2000 (written); any fixed-size type (read)
    std::int64_t records = 0;   // how many
    // Read: where its values are, in record order: first, last, offset of a
    // VVR (type 7) or CVVR (type 13).
    struct piece {
        std::int64_t first, last, offset;
        int type;
    };
    std::vector<piece> pieces;
    int compression = 0;   // read: 5 for GZIP
};

struct file {
    std::vector<attribute> attributes;   // in chain order (numbers 0, 1, ...)
    std::vector<variable> variables;     // in chain order
    const attribute* find(const std::string& name) const;
    int variable_number(const std::string& name) const;   // -1 when absent
};

// ---- writing ----

// Gives a variable's values [first, first + n) as 8 bytes each, little-endian.
using values_fn = std::function<bool(std::size_t variable, std::int64_t first, std::int64_t n, unsigned char* out)>;

inline constexpr std::int64_t records_per_vvr = 65536;
inline constexpr int entries_per_vxr = 10;

// Writes f (attributes, and variables with their record counts) to the
// file descriptor fd, the values from values; the bytes written counted in
// size. False with why.
bool write(int fd, const file& f, const values_fn& values, std::string& why);

// ---- reading ----

// Opens the file at path: its attributes and variables (their pieces). False
// with why (naming the path and the record) for anything that is not a CDF 3
// file of this shape or is damaged.
class reader {
public:
    reader() = default;
    reader(const reader&) = delete;
    reader& operator=(const reader&) = delete;
    ~reader();
    bool open(const std::string& path, std::string& why);
    const file& contents() const { return f_; }
    // Variable v's records [first, first + n), 8 bytes each as stored
    // (little-endian), into out; false with why.
    bool values(std::size_t v, std::int64_t first, std::int64_t n, unsigned char* out, std::string& why);

private:
    int fd_ = -1;
    std::int64_t size_ = 0;
    std::string path_;
    file f_;
    // The last CVVR inflated, so that reading on needs it once.
    std::int64_t inflated_at_ = -1;
    std::vector<unsigned char> inflated_;
};

}   // namespace cdf
