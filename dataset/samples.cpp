// Sample encodings and the channel's sample file.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <sys/stat.h>

#include "dataset/wqf.h"

const std::string chan::cod[5] = {"u2", "u3", "u4", "f4", "txt"};
const std::ios_base::openmode chan::opm[3] = {
    std::ios::binary | std::ios::in,
    std::ios::binary | std::ios::in | std::ios::out,
    std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc,
};

namespace {

constexpr double input_limit = 1.5e38f;    // values not below this are missing
constexpr double output_limit = 1e38f;     // f4 results above this are missing
constexpr float f4_marker = 2e38f;
static_assert(std::bit_cast<std::uint32_t>(f4_marker) == 0x7F167699u);

// The stored word of a missing sample: all ones in the record's width, or 2e38f.
constexpr std::uint32_t marker_of(int code) {
    return code == 3 ? std::bit_cast<std::uint32_t>(f4_marker) : chan::tValid[code];
}

bool writable(int code) { return code >= 0 && code <= 3; }

constexpr std::int64_t index_limit = std::numeric_limits<int>::max();

// Whether the records of the dataset indices [first, first + n) lie inside
// what a channel can hold: from record 0 of its file on, and with both the
// record count and the dataset index below the largest int.
bool within(const chan& c, std::int64_t first, std::int64_t n) {
    const std::int64_t record = first - c.offset;
    return record >= 0 && record + n <= index_limit && first + n <= index_limit;
}

// What stands at path: 0 nothing, 1 a regular file (or a link to one), 2 a
// character device, -1 anything else (a directory, a FIFO, a socket).
int regular_file(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return S_ISREG(st.st_mode) ? 1 : S_ISCHR(st.st_mode) ? 2 : -1;
}

// Records per chunk handed to the stream: a fixed buffer on the stack.
constexpr int chunk_records = 16384;

// The stored word of x for one encoding; F = scale * sensitivity, B = base.
// Dividing by a factor of 1 is exact, so it is skipped.
template <int code>
inline std::uint32_t word(double x, double F, double B) {
    if constexpr (code == 3) {
        constexpr std::uint32_t marker = marker_of(3);
        if (!(x < input_limit)) return marker;
        const double y = F == 1.0 ? x - B : (x - B) / F;
        if (!(y <= output_limit)) return marker;   // NaN too
        // Below the float range the value rounds to -FLT_MAX or, from half an
        // ulp beyond it, to negative infinity (converting it directly is undefined).
        float f;
        if (y >= -std::numeric_limits<float>::max()) [[likely]] f = static_cast<float>(y);
        else if (y > -0x1.ffffffp127) f = -std::numeric_limits<float>::max();
        else f = -std::numeric_limits<float>::infinity();
        return std::bit_cast<std::uint32_t>(f);
    } else {
        constexpr std::uint32_t marker = marker_of(code);
        if (!(x < input_limit)) return marker;
        const double y = (F == 1.0 ? x - B : (x - B) / F) + chan::wBase[code];
        if (!(y >= 0) || !(y < static_cast<double>(marker))) return marker;   // NaN fails both
        return static_cast<std::uint32_t>(y);   // the .5 write offset makes this round half up
    }
}

// Converts m values and packs their low record-size bytes, little-endian, into buf.
template <int code>
void encode(int m, const double* values, double F, double B, unsigned char* buf) {
    constexpr int size = chan::lSize[code];
    for (int i = 0; i < m; ++i) {
        const std::uint32_t w = word<code>(values[i], F, B);
        for (int b = 0; b < size; ++b) buf[i * size + b] = static_cast<unsigned char>(w >> (8 * b));
    }
}

}  // namespace

std::uint32_t record_word(int code, double x, double F, double B) {
    switch (code) {
    case 0: return word<0>(x, F, B);
    case 1: return word<1>(x, F, B);
    case 2: return word<2>(x, F, B);
    default: return word<3>(x, F, B);
    }
}

void pack_record(int code, std::uint32_t word, unsigned char* out) {
    for (int i = 0; i < chan::lSize[code]; ++i) out[i] = static_cast<unsigned char>(word >> (8 * i));
}

bool chan::put(int n, const double* values) {
    const int size = lSize[code];
    const double F = scale * sensitivity;
    unsigned char buf[chunk_records * 4];
    for (int done = 0; done < n;) {
        const int m = n - done < chunk_records ? n - done : chunk_records;
        switch (code) {
        case 0: encode<0>(m, values + done, F, base, buf); break;
        case 1: encode<1>(m, values + done, F, base, buf); break;
        case 2: encode<2>(m, values + done, F, base, buf); break;
        default: encode<3>(m, values + done, F, base, buf); break;
        }
        if (!stream.write(reinterpret_cast<const char*>(buf), static_cast<std::streamsize>(m) * size)) return false;
        done += m;
    }
    return true;
}

chan::chan(const std::string& path, int channel_, int code_, int offset_, int mode_) {
    init();
    mode = mode_;
    channel = channel_;
    code = code_;
    offset = offset_;
    file = path + "." + std::to_string(channel);
    status = -8;
}

chan::chan(const std::string& path, const chan& source, int mode_, int channel_) {
    init();
    scale = source.scale;
    sensitivity = source.sensitivity;
    base = source.base;
    delay = source.delay;
    rotation = source.rotation;
    name = source.name;
    unit = source.unit;
    comment = source.comment;
    code = source.code;
    channel = channel_ >= 0 ? channel_ : source.channel;
    file = path + "." + std::to_string(channel);
    mode = mode_;
    status = -8;
}

void chan::init() {
    file.clear();
    code = -1;
    offset = 0;
    length = 0;
    scale = 1.0;
    sensitivity = 1.0;
    base = 0.0;
    delay = DT::time();
    channel = -1;
    name.clear();
    unit.clear();
    rotation = 0.0;
    comment.clear();
    status = 15;
    pos = 0;
}

int chan::open() {
    if (status != -8) return status = 10;
    // Only regular files are opened: a FIFO would block and a device read
    // has no end. A character device (/dev/full, /dev/null) may take the
    // samples of a new channel, which reads nothing.
    const int kind = regular_file(file);
    if (kind < 0 || (kind == 2 && mode != 2)) return status = 9;
    stream.open(file, opm[mode]);
    bool created = false;
    if (!stream.is_open() && mode == 1 && kind == 0) {
        // Update mode creates a sample file that is missing.
        stream.close();
        stream.clear();
        mode = 2;
        stream.open(file, opm[mode]);
        created = stream.is_open();
    }
    if (!stream.is_open()) {
        stream.clear();
        return status = 9;
    }
    pos = 0;
    status = 0;
    // The recreated file keeps the indices the header records: its recorded
    // records read as missing, and new ones follow them.
    if (created && writable(code) && !pad_to(length)) status = 14;
    return status;
}

bool chan::pad_to(std::int64_t records) {
    if (!writable(code) || records <= 0) return true;
    const int size = lSize[code];
    stream.seekp(0, std::ios::end);
    const std::int64_t have = static_cast<std::int64_t>(stream.tellp()) / size;
    if (!stream) return false;
    if (have >= records) return true;
    stream.seekp(static_cast<std::streamoff>(have) * size);
    return stream && put_markers(records - have);
}

bool chan::put_markers(std::int64_t n) {
    unsigned char marker[4];
    pack_record(code, marker_of(code), marker);
    const int size = lSize[code];
    unsigned char buf[chunk_records * 4];
    for (int i = 0; i < chunk_records; ++i) std::memcpy(buf + i * size, marker, size);
    for (std::int64_t done = 0; done < n;) {
        const std::int64_t m = std::min<std::int64_t>(n - done, chunk_records);
        if (!stream.write(reinterpret_cast<const char*>(buf), static_cast<std::streamsize>(m) * size)) return false;
        done += m;
    }
    return true;
}

void chan::wri(int n) {
    if (!writable(code)) { status = 11; return; }
    if (!within(*this, pos, n > 0 ? n : 0)) { status = 14; return; }
    stream.seekp((static_cast<std::streamoff>(pos) - offset) * lSize[code]);
    if (!stream) { status = 14; return; }
    status = put_markers(n) ? 0 : 14;
}

int chan::rewrite(int n, const double* values, int index) {
    if (status > 0) return status;
    pos = index;
    bool dropped = false;
    const std::int64_t k = std::min<std::int64_t>(static_cast<std::int64_t>(offset) - index, n);
    if (k > 0) {
        // Values before the channel's first sample are dropped with their indices.
        dropped = true;
        pos = static_cast<int>(index + k);   // at most offset
        n -= static_cast<int>(k);
        values += k;
    } else if (n <= 0) {
        return status;
    }
    if (n > 0) {
        // The records this call writes: the gap after the data, if any, and the block.
        const std::int64_t end = static_cast<std::int64_t>(offset) + length;
        const std::int64_t first = std::min<std::int64_t>(pos, end);
        if (!within(*this, first, static_cast<std::int64_t>(pos) + n - first)) return status = 14;
        if (status == -8) {
            const int at = pos;   // opening restarts pos; the block keeps its own index
            open();
            pos = at;
        }
        // An existing file opened for update may hold fewer records than its
        // data: those read as missing before anything is written after them.
        if (status <= 0 && mode == 1 && !pad_to(std::min<std::int64_t>(pos, end) - offset)) status = 14;
        if (pos > end && status <= 0) {
            const int at = pos;
            pos = static_cast<int>(end);
            wri(static_cast<int>(at - end));
            pos = at;
        }
        if (status <= 0) {
            if (!writable(code)) {
                status = 11;
            } else {
                stream.seekp((static_cast<std::streamoff>(pos) - offset) * lSize[code]);
                status = stream && put(n, values) ? 0 : 14;
            }
        }
        pos += n;
        if (static_cast<std::int64_t>(pos) - offset > length) length = static_cast<int>(pos - static_cast<std::int64_t>(offset));
    }
    if (dropped && status == 0) status = -13;
    return status;
}

int chan::errase(int first) {
    if (mode == 0) return status = 25;
    offset = first;
    length = 0;
    pos = 0;
    stream.close();
    stream.clear();
    mode = 2;
    stream.open(file, opm[mode]);
    return status = stream ? 0 : 9;
}

namespace {

// The values of m records in buf; markers become NaN.
template <int code>
void decode(int m, const unsigned char* buf, double F, double B, double* values) {
    constexpr int size = chan::lSize[code];
    for (int i = 0; i < m; ++i) {
        std::uint32_t w = 0;
        for (int b = 0; b < size; ++b) w |= static_cast<std::uint32_t>(buf[i * size + b]) << (8 * b);
        if (w == marker_of(code)) values[i] = std::numeric_limits<double>::quiet_NaN();
        else if constexpr (code == 3) values[i] = static_cast<double>(std::bit_cast<float>(w)) * F + B;
        else values[i] = (w - chan::rBase[code]) * F + B;
    }
}

}  // namespace

int chan::read(int n, double* values, int index) {
    if (status > 0) return status;
    if (n <= 0) return status;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::fill(values, values + n, nan);
    if (static_cast<std::int64_t>(index) + n > index_limit) return status = 14;
    if (!writable(code)) return status = 11;
    // The part of the block that lies inside the channel's data.
    const std::int64_t first = std::max<std::int64_t>(index, offset);
    const std::int64_t last = std::min<std::int64_t>(static_cast<std::int64_t>(index) + n,
                                                     static_cast<std::int64_t>(offset) + length);
    if (first >= last) return status;
    // Reading never changes what is on disk: a sample file missing in update
    // mode is not created here; its data reads as missing.
    if (status == -8 && mode == 1 && regular_file(file) == 0) return 26;
    if (status == -8) {
        const int at = pos;
        if (open() > 0) return status;
        pos = at;
    }
    const int size = lSize[code];
    stream.clear();
    stream.seekg((first - offset) * size);
    const double F = scale * sensitivity;
    unsigned char buf[chunk_records * 4];
    for (std::int64_t i = first; i < last;) {
        const int m = static_cast<int>(std::min<std::int64_t>(last - i, chunk_records));
        stream.read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(m) * size);
        const int got = static_cast<int>(stream.gcount() / size);
        double* out = values + (i - index);
        switch (code) {
        case 0: decode<0>(got, buf, F, base, out); break;
        case 1: decode<1>(got, buf, F, base, out); break;
        case 2: decode<2>(got, buf, F, base, out); break;
        default: decode<3>(got, buf, F, base, out); break;
        }
        if (got < m) {
            stream.clear();
            return status = 26;   // the file ends inside the channel's data
        }
        i += m;
    }
    if (status < 0) status = 0;
    return status;
}
