// Sample encodings and the channel's sample file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <locale>
#include <sstream>
#include <type_traits>

#include "dataset/wqf.h"

const std::string chan::cod[5] = {"u2", "u3", "u4", "f4", "txt"};
const std::ios_base::openmode chan::opm[3] = {
    std::ios::binary | std::ios::in,
    std::ios::binary | std::ios::in | std::ios::out,
    std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc,
};

// The rows of the encodings and chan's tables tell one story.
static_assert(std::bit_cast<std::uint32_t>(f4_marker) == encodings[code_f4].marker);
static_assert(static_cast<double>(std::numeric_limits<float>::max()) == -encodings[code_f4].lowest);
static_assert([] {
    for (int c = 0; c < 4; ++c)
        if (encodings[c].size != chan::lSize[c] || encodings[c].write_base != chan::wBase[c] ||
            encodings[c].read_base != chan::rBase[c] || (c < 3 && encodings[c].marker != chan::tValid[c]) ||
            (c < 3 && encodings[c].highest != encodings[c].marker - 1 - encodings[c].read_base) ||
            (c < 3 && encodings[c].lowest != -encodings[c].read_base))
            return false;
    return true;
}());

std::uint32_t marker_word(int code) { return encodings[code].marker; }

std::int64_t count_markers(int code, const unsigned char* records, std::int64_t n) {
    const int size = encodings[code].size;
    const std::uint32_t marker = encodings[code].marker;
    std::int64_t count = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        std::uint32_t w = 0;
        for (int b = 0; b < size; ++b) w |= static_cast<std::uint32_t>(records[i * size + b]) << (8 * b);
        count += w == marker;
    }
    return count;
}

namespace {

constexpr double output_limit = encodings[code_f4].highest;   // f4 results above this are missing

bool writable(int code) { return code >= code_u2 && code <= code_f4; }

// Records per chunk handed to the stream: a fixed buffer on the stack.
constexpr int chunk_records = 16384;

// The stored word of x for one encoding; F = scale * sensitivity, B = base.
// Dividing by a factor of 1 is exact, so it is skipped.
template <int code>
inline std::uint32_t word(double x, double F, double B) {
    constexpr std::uint32_t marker = encodings[code].marker;
    if (!(x < input_limit)) return marker;
    if constexpr (code == code_f4) {
        const double y = F == 1.0 ? x - B : (x - B) / F;
        if (!(y <= output_limit)) return marker;   // NaN too
        // Below the float range the value rounds to -FLT_MAX or, from half an
        // ulp beyond it, to negative infinity (converting it directly is undefined).
        float f;
        if (y >= -std::numeric_limits<float>::max()) [[likely]]
            f = static_cast<float>(y);
        else if (y > -0x1.ffffffp127) f = -std::numeric_limits<float>::max();
        else f = -std::numeric_limits<float>::infinity();
        return std::bit_cast<std::uint32_t>(f);
    } else {
        const double y = (F == 1.0 ? x - B : (x - B) / F) + encodings[code].write_base;
        if (!(y >= 0) || !(y < static_cast<double>(marker))) return marker;   // NaN fails both
        return static_cast<std::uint32_t>(y);                                 // the .5 write offset makes this round half up
    }
}

// The record word at p, little-endian, and the packing of one into p.
template <int code>
inline std::uint32_t load_word(const unsigned char* p) {
    constexpr int size = encodings[code].size;
    std::uint32_t w = 0;
    if constexpr (size == 4 && std::endian::native == std::endian::little) std::memcpy(&w, p, 4);
    else
        for (int b = 0; b < size; ++b) w |= static_cast<std::uint32_t>(p[b]) << (8 * b);
    return w;
}
template <int code>
inline void store_word(std::uint32_t w, unsigned char* p) {
    constexpr int size = encodings[code].size;
    if constexpr (size == 4 && std::endian::native == std::endian::little) std::memcpy(p, &w, 4);
    else
        for (int b = 0; b < size; ++b) p[b] = static_cast<unsigned char>(w >> (8 * b));
}

// word() over m values, packed into buf; the markers among them. The
// integer codes' loop has no branch: the same words, with the division
// (or none, for a factor of 1) chosen once.
template <int code, bool divide>
std::int64_t encode_integers(int m, const double* values, double F, double B, unsigned char* buf) {
    constexpr std::uint32_t marker = encodings[code].marker;
    constexpr double write_base = encodings[code].write_base;
    std::int64_t markers = 0;
    for (int i = 0; i < m; ++i) {
        const double x = values[i];
        const double y = (divide ? (x - B) / F : x - B) + write_base;
        const bool ok = x < input_limit && y >= 0 && y < static_cast<double>(marker);
        const std::uint32_t w = ok ? static_cast<std::uint32_t>(ok ? y : 0.0) : marker;
        markers += !ok;
        store_word<code>(w, buf + i * encodings[code].size);
    }
    return markers;
}

template <int code>
std::int64_t encode(int m, const double* values, double F, double B, unsigned char* buf) {
    if constexpr (code != code_f4) {
        return F == 1.0 ? encode_integers<code, false>(m, values, F, B, buf)
                        : encode_integers<code, true>(m, values, F, B, buf);
    } else {
        std::int64_t markers = 0;
        for (int i = 0; i < m; ++i) {
            const std::uint32_t w = word<code>(values[i], F, B);
            markers += w == encodings[code].marker;
            store_word<code>(w, buf + 4 * i);
        }
        return markers;
    }
}

// The whole k of a factor F = 1/k (100 for 0.01), or 0 when F is none.
double whole_reciprocal(double F) {
    if (!(F > 0 && F < 1)) return 0;
    const double k = std::round(1.0 / F);
    return k < 9007199254740992.0 && 1.0 / k == F ? k : 0;
}

// The values of m records in buf; markers become NaN. by_k: G is the whole
// k of a factor 1/k, applied as a division, else G is the factor.
constexpr std::uint64_t quiet_nan_bits = std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN());

// The value v, or NaN where mask is all ones, stored as T (a double's
// bits picked by the mask; a float narrowed from the double picked).
template <typename T>
[[gnu::always_inline]] inline T value_or_nan(double v, std::uint64_t mask) {
    const double r = std::bit_cast<double>((std::bit_cast<std::uint64_t>(v) & ~mask) | (quiet_nan_bits & mask));
    return static_cast<T>(r);
}

template <int code, bool by_k, typename T>
void decode_as(int m, const unsigned char* buf, double G, double B, T* values) {
    constexpr std::uint32_t marker = encodings[code].marker;
    if constexpr ((code == code_u4 || code == code_f4) && std::endian::native == std::endian::little) {
        // Every lane a double, so that the compiler packs the loop: u4 as a
        // signed word shifted by 2^31 (exactly w - 2^31), whose marker is
        // 2^31 - 1; f4 widened, whose marker is a finite float. The values
        // are those of the loop below, bit for bit (x * 1 + 0 included).
        constexpr double marked = code == code_u4 ? 2147483647.0 : static_cast<double>(f4_marker);
        for (int i = 0; i < m; ++i) {
            double d;
            if constexpr (code == code_u4) {
                std::int32_t s;
                std::memcpy(&s, buf + 4 * static_cast<std::size_t>(i), 4);
                d = static_cast<double>(s ^ std::numeric_limits<std::int32_t>::min());   // w - 2^31
            } else {
                float f;
                std::memcpy(&f, buf + 4 * static_cast<std::size_t>(i), 4);
                d = static_cast<double>(f);
            }
            const double stored = code == code_u4 ? d + 1.0 : d;   // w - read_base for u4
            const double v = (by_k ? stored / G : stored * G) + B;
            // The marker's NaN by a mask, not a branch.
            values[i] = value_or_nan<T>(v, std::uint64_t{0} - static_cast<std::uint64_t>(d == marked));
        }
        return;
    }
    if constexpr (code == code_u2 && std::endian::native == std::endian::little) {
        // The same lanes of doubles for two-byte words, widened.
        constexpr double marked = static_cast<double>(marker), read_base = encodings[code].read_base;
        for (int i = 0; i < m; ++i) {
            std::uint16_t h;
            std::memcpy(&h, buf + 2 * static_cast<std::size_t>(i), 2);
            const double d = h;
            const double v = (by_k ? (d - read_base) / G : (d - read_base) * G) + B;
            values[i] = value_or_nan<T>(v, std::uint64_t{0} - static_cast<std::uint64_t>(d == marked));
        }
        return;
    }
    if constexpr (code == code_u3 && std::endian::native == std::endian::little) {
        // Three-byte words, four at a time out of three four-byte loads into
        // a block of words (a stride of three keeps the compiler from packing
        // one loop), then those in lanes of doubles as u2's. The last few
        // records byte by byte, so that nothing past buf is read.
        constexpr double marked = static_cast<double>(marker), read_base = encodings[code].read_base;
        constexpr int block = 1024;
        std::uint32_t words[block];
        for (int at = 0; at < m; at += block) {
            const int n = std::min(block, m - at);
            const unsigned char* b = buf + 3 * static_cast<std::size_t>(at);
            int i = 0;
            for (; i + 4 <= n; i += 4) {
                std::uint32_t w[3];
                std::memcpy(w, b + 3 * static_cast<std::size_t>(i), 12);
                words[i] = w[0] & 0xFFFFFF;
                words[i + 1] = (w[0] >> 24) | ((w[1] & 0xFFFF) << 8);
                words[i + 2] = (w[1] >> 16) | ((w[2] & 0xFF) << 16);
                words[i + 3] = w[2] >> 8;
            }
            for (; i < n; ++i) words[i] = load_word<code>(b + 3 * static_cast<std::size_t>(i));
            T* out = values + at;
            for (i = 0; i < n; ++i) {
                const double d = static_cast<double>(static_cast<std::int32_t>(words[i]));
                const double v = (by_k ? (d - read_base) / G : (d - read_base) * G) + B;
                out[i] = value_or_nan<T>(v, std::uint64_t{0} - static_cast<std::uint64_t>(d == marked));
            }
        }
        return;
    }
    for (int i = 0; i < m; ++i) {
        const std::uint32_t w = load_word<code>(buf + i * encodings[code].size);
        double stored;
        if constexpr (code == code_f4) stored = static_cast<double>(std::bit_cast<float>(w));
        else stored = static_cast<double>(w) - encodings[code].read_base;
        const double v = (by_k ? stored / G : stored * G) + B;
        values[i] = static_cast<T>(w == marker ? std::numeric_limits<double>::quiet_NaN() : v);
    }
}

// f4 records of factor 1 and base 0 as singles: the stored floats
// themselves, lanes of floats (x + 0 as the double path computes x * 1 + 0:
// -0 becomes +0), the marker's NaN by a mask.
void copy_singles(int m, const unsigned char* buf, float* values) {
    constexpr std::uint32_t nan_bits = std::bit_cast<std::uint32_t>(std::numeric_limits<float>::quiet_NaN());
    for (int i = 0; i < m; ++i) {
        float f;
        std::memcpy(&f, buf + 4 * static_cast<std::size_t>(i), 4);
        const std::uint32_t mask = std::uint32_t{0} - static_cast<std::uint32_t>(f == f4_marker);
        values[i] = std::bit_cast<float>((std::bit_cast<std::uint32_t>(f + 0.0f) & ~mask) | (nan_bits & mask));
    }
}

// The values of m records in buf; markers become NaN. A factor 1/k is
// applied as a division by k: the stored count of hundredths n then gives
// the double nearest n / 100, where n * 0.01 lands one step beside it in
// about one case in ten.
template <int code, typename T>
void decode(int m, const unsigned char* buf, double F, double B, T* values) {
    if constexpr (code == code_f4 && std::is_same_v<T, float> && std::endian::native == std::endian::little)
        if (F == 1 && B == 0) return copy_singles(m, buf, values);
    const double k = whole_reciprocal(F);
    if (k != 0) decode_as<code, true>(m, buf, k, B, values);
    else decode_as<code, false>(m, buf, F, B, values);
}

// One row per encoding with a layout, indexed by its code.
struct codec {
    std::uint32_t (*word)(double x, double F, double B);
    std::int64_t (*encode)(int m, const double* values, double F, double B, unsigned char* buf);
    void (*decode)(int m, const unsigned char* buf, double F, double B, double* values);
    void (*decode_singles)(int m, const unsigned char* buf, double F, double B, float* values);
};
constexpr codec codecs[] = {
    {word<code_u2>, encode<code_u2>, decode<code_u2, double>, decode<code_u2, float>},
    {word<code_u3>, encode<code_u3>, decode<code_u3, double>, decode<code_u3, float>},
    {word<code_u4>, encode<code_u4>, decode<code_u4, double>, decode<code_u4, float>},
    {word<code_f4>, encode<code_f4>, decode<code_f4, double>, decode<code_f4, float>},
};
static_assert(std::size(codecs) == std::size(chan::lSize));

// Whether the records of the dataset indices [first, first + n) lie inside
// what a channel can hold: from record 0 of its file on, and with both the
// record count and the dataset index at most max_index.
bool within(const chan& c, std::int64_t first, std::int64_t n) {
    const std::int64_t record = first - c.offset;
    return record >= 0 && record + n <= max_index && first + n <= max_index;
}

// What stands at a path; a link counts as what it points to.
enum class kind { none, regular, device, other };   // other: a directory, a FIFO, a socket
kind file_kind(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return kind::none;
    return S_ISREG(st.st_mode) ? kind::regular : S_ISCHR(st.st_mode) ? kind::device : kind::other;
}

}   // namespace

std::uint32_t record_word(int code, double x, double F, double B) { return codecs[code].word(x, F, B); }

void pack_record(int code, std::uint32_t word, unsigned char* out) {
    for (int i = 0; i < chan::lSize[code]; ++i) out[i] = static_cast<unsigned char>(word >> (8 * i));
}

std::streamoff record_pos(const chan& c, std::int64_t index) {
    return static_cast<std::streamoff>(index - c.offset) * chan::lSize[c.code];
}

sample_writer::~sample_writer() {
    if (fd_ >= 0) ::close(fd_);
}

bool sample_writer::open(const chan& c, std::int64_t length) {
    if (c.code < code_u2 || c.code > code_f4 || length < 0) return errno = EINVAL, false;
    size_ = chan::lSize[c.code];
    fd_ = ::open(c.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return false;
    return ::ftruncate(fd_, static_cast<off_t>(length) * size_) == 0;
}

bool sample_writer::write(std::int64_t pos, std::int64_t n, const unsigned char* records) const {
    std::size_t left = static_cast<std::size_t>(n) * static_cast<std::size_t>(size_);
    off_t at = static_cast<off_t>(pos) * size_;
    while (left > 0) {
        const ssize_t put = ::pwrite(fd_, records, left, at);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return put == 0 ? (errno = EIO, false) : false;
        records += put;
        left -= static_cast<std::size_t>(put);
        at += put;
    }
    return true;
}

bool sample_writer::close(bool sync) {
    if (fd_ < 0) return true;
    const bool synced = !sync || ::fsync(fd_) == 0;
    const int saved = errno;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!synced) errno = saved;
    return synced && closed;
}

bool chan::encode(int n, const double* values, unsigned char* out, std::int64_t* markers) const {
    if (code < code_u2 || code > code_f4) return false;
    const std::int64_t m = codecs[code].encode(n, values, scale * sensitivity, base, out);
    if (markers) *markers += m;
    return true;
}

void chan::release() {
    if (status > 0 || status == st_not_opened) return;
    stream.close();
    stream.clear();
    status = st_not_opened;
}

std::int64_t chan::unstorable(std::int64_t n, const double* values) const {
    if (!writable(code)) return 0;
    const double F = scale * sensitivity;
    const std::uint32_t marker = marker_word(code);
    std::int64_t count = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        if (std::isnan(values[i])) continue;
        const std::uint32_t w = codecs[code].word(values[i], F, base);
        count += w == marker || (code == code_f4 && (w & 0x7FFFFFFFu) == 0x7F800000u);
    }
    return count;
}

bool chan::storable_range(double& lo, double& hi) const {
    if (!writable(code)) return false;
    const double F = scale * sensitivity;
    // The stored value y runs over [y0, y1]: the words below the marker as
    // they read back, or the finite singles up to the f4 limit.
    const double y0 = encodings[code].lowest, y1 = encodings[code].highest;
    lo = std::min(y0 * F, y1 * F) + base;
    hi = std::min(std::max(y0 * F, y1 * F) + base, std::nextafter(input_limit, 0.0));
    return true;
}

namespace {

// x as the header writes it (six significant digits), read back.
double six_digits(double x) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << x;
    std::istringstream in(out.str());
    in.imbue(std::locale::classic());
    double back = x;
    in >> back;
    return back;
}

// The least number of six significant digits that is not below x > 0.
double six_digits_up(double x) {
    double r = six_digits(x);
    for (int i = 0; r < x && i < 4; ++i) r = six_digits(r * (1 + 1e-6));
    return r;
}

}   // namespace

fitted_scale fit_scale(int code, double lo, double hi, double sensitivity) {
    fitted_scale f;
    if (!writable(code) || !std::isfinite(lo) || !std::isfinite(hi) || lo > hi || !(sensitivity > 0) ||
        !std::isfinite(sensitivity))
        return f;
    f.base = six_digits(lo / 2 + hi / 2);
    const double half = std::max(hi - f.base, f.base - lo);   // the largest distance from the base
    // The stored values run over +-room; a little is kept for rounding.
    const double room = code == code_f4 ? output_limit / 2 : encodings[code].write_base - 1;
    const bool narrow = code == code_f4 ? half / sensitivity > room : half > 0;
    f.scale = narrow ? six_digits_up(half / sensitivity / room) : 1.0;
    chan probe;
    probe.code = code;
    probe.scale = f.scale;
    probe.sensitivity = sensitivity;
    probe.base = f.base;
    // Products that rounded the wrong way: one step of the sixth digit more.
    for (int i = 0; i < 4; ++i) {
        const double ends[2] = {lo, hi};
        if (probe.unstorable(2, ends) == 0) break;
        probe.scale = f.scale = six_digits_up(f.scale * (1 + 1e-5));
    }
    const double F = f.scale * sensitivity;
    if (code == code_f4) {
        const float y = static_cast<float>(half / F);
        f.resolution = (std::nextafter(y, std::numeric_limits<float>::infinity()) - y) * F;
    } else {
        f.resolution = F;
    }
    const double ends[2] = {lo, hi};
    f.ok = probe.unstorable(2, ends) == 0;
    return f;
}

bool chan::put(int n, const double* values, std::int64_t* markers) {
    const int size = lSize[code];
    const double F = scale * sensitivity;
    unsigned char buf[chunk_records * 4];
    for (int done = 0; done < n;) {
        const int m = n - done < chunk_records ? n - done : chunk_records;
        const std::int64_t k = codecs[code].encode(m, values + done, F, base, buf);
        if (markers) *markers += k;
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
    status = st_not_opened;
}

void copy_description(const chan& from, chan& to) {
    to.code = from.code;
    to.scale = from.scale;
    to.sensitivity = from.sensitivity;
    to.base = from.base;
    to.delay = from.delay;
    to.name = from.name;
    to.unit = from.unit;
    to.rotation = from.rotation;
    to.comment = from.comment;
}

chan::chan(const std::string& path, const chan& source, int mode_, int channel_) {
    init();
    copy_description(source, *this);
    channel = channel_ >= 0 ? channel_ : source.channel;
    file = path + "." + std::to_string(channel);
    mode = mode_;
    status = st_not_opened;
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
    status = st_defaults;
    pos = 0;
}

int chan::open() {
    if (status != st_not_opened) return status = st_opened_twice;
    // Only regular files are opened: a FIFO would block and a device read
    // has no end. A character device (/dev/full, /dev/null) may take the
    // samples of a new channel, which reads nothing.
    const kind what = file_kind(file);
    if (what == kind::other || (what == kind::device && mode != mode_create)) return status = st_sample_unopened;
    stream.open(file, opm[mode]);
    bool created = false;
    if (!stream.is_open() && mode == mode_update && what == kind::none) {
        // Update mode creates a sample file that is missing.
        stream.close();
        stream.clear();
        mode = mode_create;
        stream.open(file, opm[mode]);
        created = stream.is_open();
    }
    if (!stream.is_open()) {
        stream.clear();
        return status = st_sample_unopened;
    }
    pos = 0;
    status = st_ok;
    // The recreated file keeps the indices the header records: its recorded
    // records read as missing, and new ones follow them.
    if (created && writable(code) && !pad_to(length)) status = st_stream_failed;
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
    pack_record(code, marker_word(code), marker);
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
    if (!writable(code)) {
        status = st_no_layout;
        return;
    }
    if (!within(*this, pos, n > 0 ? n : 0)) {
        status = st_stream_failed;
        return;
    }
    stream.seekp(record_pos(*this, pos));
    if (!stream) {
        status = st_stream_failed;
        return;
    }
    status = put_markers(n) ? st_ok : st_stream_failed;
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
        if (!within(*this, first, static_cast<std::int64_t>(pos) + n - first)) return status = st_stream_failed;
        if (status == st_not_opened) {
            const int at = pos;   // opening restarts pos; the block keeps its own index
            open();
            pos = at;
        }
        // An existing file opened for update may hold fewer records than its
        // data: those read as missing before anything is written after them.
        if (status <= 0 && mode == mode_update && !pad_to(first - offset)) status = st_stream_failed;
        if (pos > end && status <= 0) {
            const int at = pos;
            pos = static_cast<int>(end);
            wri(static_cast<int>(at - end));
            pos = at;
        }
        if (status <= 0) {
            if (!writable(code)) {
                status = st_no_layout;
            } else {
                stream.seekp(record_pos(*this, pos));
                status = stream && put(n, values) ? st_ok : st_stream_failed;
            }
        }
        pos += n;
        if (static_cast<std::int64_t>(pos) - offset > length)
            length = static_cast<int>(pos - static_cast<std::int64_t>(offset));
    }
    if (dropped && status == st_ok) status = st_values_dropped;
    return status;
}

int chan::errase(int first) {
    if (mode == mode_read) return status = st_read_only;
    offset = first;
    length = 0;
    pos = 0;
    stream.close();
    stream.clear();
    mode = mode_create;
    stream.open(file, opm[mode]);
    return status = stream ? st_ok : st_sample_unopened;
}

template <typename T>
int chan::read_as(int n, T* values, int index) {
    if (status > 0) return status;
    if (n <= 0) return status;
    std::fill(values, values + n, std::numeric_limits<T>::quiet_NaN());
    // What a read finds is its result, never the channel's state: only a
    // file that cannot be opened or read stops the channel.
    if (static_cast<std::int64_t>(index) + n > max_index) return st_stream_failed;
    if (!writable(code)) return st_no_layout;
    // The part of the block that lies inside the channel's data.
    const std::int64_t first = std::max<std::int64_t>(index, offset);
    const std::int64_t last =
        std::min<std::int64_t>(static_cast<std::int64_t>(index) + n, static_cast<std::int64_t>(offset) + length);
    if (first >= last) return status;
    // Reading never changes what is on disk: a sample file missing in update
    // mode is not created here; its data reads as missing.
    if (status == st_not_opened && mode == mode_update && file_kind(file) == kind::none) return st_sample_short;
    if (status == st_not_opened) {
        const int at = pos;
        if (open() > 0) return status;
        pos = at;
    }
    const int size = lSize[code];
    stream.clear();
    stream.seekg(record_pos(*this, first));
    errno = 0;
    const double F = scale * sensitivity;
    unsigned char buf[chunk_records * 4];
    for (std::int64_t i = first; i < last;) {
        const int m = static_cast<int>(std::min<std::int64_t>(last - i, chunk_records));
        stream.read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(m) * size);
        const int got = static_cast<int>(stream.gcount() / size);
        if constexpr (std::is_same_v<T, float>) codecs[code].decode_singles(got, buf, F, base, values + (i - index));
        else codecs[code].decode(got, buf, F, base, values + (i - index));
        if (got < m) {
            const bool failed = stream.bad();
            const int cause = errno;
            stream.clear();
            if (failed) {
                sys_error = cause ? cause : EIO;
                return status = st_stream_failed;
            }
            return st_sample_short;   // the file ends inside the channel's data
        }
        i += m;
    }
    if (status < 0) status = st_ok;
    return status;
}

int chan::read(int n, double* values, int index) { return read_as(n, values, index); }
int chan::read(int n, float* values, int index) { return read_as(n, values, index); }
