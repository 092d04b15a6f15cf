/*
 * Builds, checks and reads the min/max cache beside a dataset, and answers requests for columns
 * and day counts over a series from it. prepare goes through the members, opens or builds a
 * summary for each and publishes it by setting done_ after ready_; requests look at done_ first
 * and fall back on the samples or the extents while it is false. columns splits the window among
 * threads and hands a member's piece of a column to member_extremes, which joins block pairs from
 * summary::blocks with samples from raw. build ends in open, so a new summary passes the same
 * checks as an old one.
 */
#include "dataset/summary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace {

// coarse has to stay a multiple of fine (65536 = 64 * 1024): build walks the fine blocks inside
// each coarse one, and member_extremes switches between the levels at coarse borders.
constexpr std::int64_t fine = summary_fine, coarse = summary_coarse;

// Exactly eight characters without a closing zero, so it is compared and written by length.
constexpr char magic[8] = {'w', 'q', 'f', 'S', 'U', 'M', 'M', '1'};
// Marks a block without values. extremes::add skips NaN, so such a pair can be added without a
// test.
constexpr double no_value = std::numeric_limits<double>::quiet_NaN();

// Lowest byte first whatever the machine's own order: 1024 in four bytes becomes 00 04 00 00.
void put(std::string& out, std::uint64_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) out += static_cast<char>(v >> (8 * k) & 0xFF);
}
// Copies the bits instead of converting the value, so NaN and -0 survive the way through the file.
void put_double(std::string& out, double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    put(out, bits, 8);
}
// The inverse of put. The cast comes before the shift because a plain byte would be promoted to
// int, too narrow for shifts of 32 and more.
std::uint64_t get(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int k = 0; k < bytes; ++k) v |= static_cast<std::uint64_t>(p[k]) << (8 * k);
    return v;
}
double get_double(const unsigned char* p) {
    const std::uint64_t bits = get(p, 8);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

// The size and modification time of the files a summary is checked against:
// the header, then each sample file (-1 -1 for one that is missing).
std::string stamps(const iwqf& d) {
    // build writes this string and open compares it byte for byte, so both must list the files in
    // the same order. Its length is 16 * (1 + channels).
    std::string out;
    std::vector<std::string> files{d.file + iwqf::ext};
    for (const auto& c : d.chans) files.push_back(c->file);
    for (const std::string& f : files) {
        struct stat st;
        if (::stat(f.c_str(), &st) != 0) {
            // A missing file gets a stamp of its own, so the summary goes stale when the file
            // appears or disappears.
            put(out, static_cast<std::uint64_t>(-1), 8);
            put(out, static_cast<std::uint64_t>(-1), 8);
            continue;
        }
        put(out, static_cast<std::uint64_t>(st.st_size), 8);
        // Seconds and nanoseconds in one number, so that a change within the same second can show
        // as well.
        put(out,
            static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(st.st_mtim.tv_nsec),
            8);
    }
    return out;
}

std::string path_of(const iwqf& d) { return d.file + ".wqf-summary"; }

// Reads n bytes or fails; the end of the file before that is a failure too. pread takes the
// position as an argument and leaves the descriptor's own alone, so threads can read through one
// fd_ at the same time.
bool read_exact(int fd, void* into, std::size_t n, off_t at) {
    auto* p = static_cast<char*>(into);
    while (n > 0) {
        const ssize_t got = ::pread(fd, p, n, at);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
        at += got;
    }
    return true;
}

}   // namespace

summary::~summary() {
    if (fd_ >= 0) ::close(fd_);
}

// Accepts the cache only when magic, block sizes, channel count, stamps, block counts and file
// length all agree. Call it on a summary that holds nothing yet, since the vectors grow by
// push_back; a failed call leaves them empty again, which lets build follow.
bool summary::open(const iwqf& d) {
    const int fd = ::open(path_of(d).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string expected = stamps(d);
    const std::size_t channels = d.chans.size();
    // Magic, three u32, the stamps, and two u64 counts per channel. With 2 channels that is 8 + 12
    // + 48 + 32 = 100 bytes.
    const std::size_t head = 8 + 12 + expected.size() + 16 * channels;
    std::vector<unsigned char> h(head);
    struct stat st;
    // The order matters: the bytes of h mean something only after read_exact has filled them, and
    // && stops at the first failure.
    bool ok = ::fstat(fd, &st) == 0 && read_exact(fd, h.data(), head, 0) && std::memcmp(h.data(), magic, 8) == 0 &&
              get(&h[8], 4) == fine && get(&h[12], 4) == coarse && get(&h[16], 4) == channels &&
              std::memcmp(&h[20], expected.data(), expected.size()) == 0;
    // Walks through the file as build laid it out: the head, then for each channel its fine pairs
    // and its coarse pairs.
    std::int64_t at = static_cast<std::int64_t>(head);
    for (std::size_t c = 0; ok && c < channels; ++c) {
        const unsigned char* p = &h[20 + expected.size() + 16 * c];
        // Blocks are numbered from index 0 of the dataset, not from the channel's offset. Offset
        // 1000 with 3000 records ends at 4000, which makes 4 fine blocks and 1 coarse one.
        const std::int64_t nf = static_cast<std::int64_t>(get(p, 8)), nc = static_cast<std::int64_t>(get(p + 8, 8));
        const chan& ch = *d.chans[c];
        const std::int64_t records = std::max(ch.length, 0);
        // Its blocks are those of the channel's extent, as written.
        ok = nf == (ch.offset + records + fine - 1) / fine && nc == (ch.offset + records + coarse - 1) / coarse;
        // Of the fine pairs just the place and number are kept; blocks and held_blocks read them
        // when asked.
        fine_at_.push_back(at);
        fine_n_.push_back(nf);
        at += 16 * nf;
        std::vector<unsigned char> raw(static_cast<std::size_t>(16 * nc));
        ok = ok && read_exact(fd, raw.data(), raw.size(), at);
        std::vector<std::pair<double, double>> pairs(static_cast<std::size_t>(nc));
        for (std::int64_t k = 0; k < nc; ++k)
            pairs[static_cast<std::size_t>(k)] = {get_double(&raw[static_cast<std::size_t>(16 * k)]),
                                                  get_double(&raw[static_cast<std::size_t>(16 * k + 8)])};
        coarse_.push_back(std::move(pairs));
        at += 16 * nc;
    }
    // The last pair must end exactly at the end of the file, so a cut or lengthened file is
    // refused.
    ok = ok && at == st.st_size;
    if (!ok) {
        ::close(fd);
        fine_at_.clear();
        fine_n_.clear();
        coarse_.clear();
        return false;
    }
    // Stays open for the fine pairs. A later rename over the path does not disturb it, as the
    // descriptor keeps the file it was opened on.
    fd_ = fd;
    return true;
}

// Reads the samples one coarse block at a time, but holds the finished pairs of the whole dataset
// in memory until they are written.
bool summary::build(const iwqf& d) {
    std::string body;
    // The counts stand before the pairs in the file, yet are collected along with them, so they
    // wait here.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> counts;
    std::vector<double> v(static_cast<std::size_t>(coarse));
    for (const auto& cp : d.chans) {
        // A separate channel in read mode, so that the reading leaves the stream, position and
        // status of the dataset's own channel untouched.
        chan ch(d.file, *cp, mode_read, cp->channel);
        ch.file = cp->file;
        ch.offset = cp->offset;
        ch.length = cp->length;
        const std::int64_t end = ch.offset + std::max(ch.length, 0);
        const std::int64_t nf = (end + fine - 1) / fine, nc = (end + coarse - 1) / coarse;
        std::string fine_pairs, coarse_pairs;
        for (std::int64_t b = 0; b < nc; ++b) {
            const std::int64_t a = b * coarse, n = std::min(coarse, end - a);
            // v is used again for the next block, and what lies before the channel's offset is not
            // read into it, so old values have to go.
            std::fill(v.begin(), v.end(), no_value);
            // Only the records the channel holds: before its offset nothing is.
            const std::int64_t from = std::max(a, static_cast<std::int64_t>(ch.offset));
            // With offset 1000 and end 4000, block 0 reads 3000 values to v + 1000. A positive
            // status ends the build, a sample file that is too short included; raw is more lenient
            // there.
            if (from < a + n && ch.read(static_cast<int>(a + n - from), v.data() + (from - a), static_cast<int>(from)) > 0)
                return false;
            extremes whole;
            // Only the last coarse block can be cut, so the fine pairs written over all blocks
            // come to nf.
            for (std::int64_t f = 0; f < n; f += fine) {
                extremes e;
                e.add(v.data() + f, static_cast<std::size_t>(std::min(n, f + fine) - f));
                put_double(fine_pairs, e.any ? e.min : no_value);
                put_double(fine_pairs, e.any ? e.max : no_value);
                whole.add(e);
            }
            put_double(coarse_pairs, whole.any ? whole.min : no_value);
            put_double(coarse_pairs, whole.any ? whole.max : no_value);
        }
        counts.emplace_back(nf, nc);
        // Fine pairs before coarse ones, channel by channel: open counts on this order.
        body += fine_pairs;
        body += coarse_pairs;
    }
    std::string text(magic, 8);
    put(text, fine, 4);
    put(text, coarse, 4);
    put(text, d.chans.size(), 4);
    text += stamps(d);
    for (const auto& [nf, nc] : counts) {
        put(text, nf, 8);
        put(text, nc, 8);
    }
    text += body;
    // In the same directory, so that rename can replace the old cache in one step; the process
    // number keeps two programs from writing into one temporary file.
    const std::string final_path = path_of(d), temporary = final_path + ".part-" + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close runs in any case, and rename only when both the write and close have succeeded, so a
    // partial file does not take the cache's name.
    if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), final_path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    // Reads the new file back, which fills the vectors and fd_ and applies the usual checks.
    return open(d);
}

// Adds to out without resetting it, so member_extremes can collect several runs in one place.
// Blocks outside the channel's are cut off, an empty range is a success, and false means that the
// cache could not be read.
bool summary::blocks(std::size_t c, bool coarse_level, std::int64_t first, std::int64_t last, extremes& out) const {
    if (first >= last) return true;
    if (coarse_level) {
        const auto& pairs = coarse_[c];
        for (std::int64_t k = std::max<std::int64_t>(first, 0);
             k < std::min<std::int64_t>(last, static_cast<std::int64_t>(pairs.size())); ++k) {
            out.add(pairs[static_cast<std::size_t>(k)].first);
            out.add(pairs[static_cast<std::size_t>(k)].second);
        }
        return true;
    }
    first = std::max<std::int64_t>(first, 0);
    last = std::min(last, fine_n_[c]);
    if (first >= last) return true;
    // One read for the whole run of blocks, 16 bytes a pair.
    std::vector<unsigned char> raw(static_cast<std::size_t>(16 * (last - first)));
    if (!read_exact(fd_, raw.data(), raw.size(), fine_at_[c] + 16 * first)) return false;
    // Minima and maxima go in alike, because adding either to an extremes gives the same result.
    for (std::size_t k = 0; k < raw.size(); k += 8) out.add(get_double(&raw[k]));
    return true;
}

std::vector<char> summary::held_blocks(std::size_t c) const {
    std::vector<unsigned char> raw(static_cast<std::size_t>(16 * fine_n_[c]));
    if (!read_exact(fd_, raw.data(), raw.size(), fine_at_[c])) return {};
    std::vector<char> held(static_cast<std::size_t>(fine_n_[c]));
    // NaN differs from itself, so an empty block gives 0. The minimum is enough, as build writes
    // NaN for both or for neither.
    for (std::size_t k = 0; k < held.size(); ++k) held[k] = get_double(&raw[16 * k]) == get_double(&raw[16 * k]);
    return held;
}

// ---- the store ----

void summary_store::day_counts(std::map<std::int64_t, double>& out) {
    // Counts [a, b) of dataset d's indices, day by day, on its grid.
    const auto count = [&](const iwqf& d, std::int64_t a, std::int64_t b) {
        // span includes its last index, hence b - 1. Days are added up, so datasets that share a
        // day sum their samples there.
        for (const day_part& p : days_within(d, span{a, b - 1})) out[p.day * 86400] += static_cast<double>(p.end - p.first);
    };
    for (std::size_t k = 0; k < s_.size(); ++k) {
        const iwqf& d = *s_.at(k).d;
        // The acquire pairs with the release in prepare: whoever sees true also sees the finished
        // summary in ready_[k].
        const summary* sum = done_[k].load(std::memory_order_acquire) ? ready_[k].get() : nullptr;
        std::vector<char> any;
        std::int64_t end = 0;
        for (std::size_t c = 0; c < d.chans.size(); ++c) {
            const chan& ch = *d.chans[c];
            end = std::max<std::int64_t>(end, static_cast<std::int64_t>(ch.offset) + std::max(ch.length, 0));
            if (!sum) continue;
            const std::vector<char> held = sum->held_blocks(c);
            // Channels may end at different blocks, so the union grows to the longest of them.
            if (any.size() < held.size()) any.resize(held.size(), 0);
            for (std::size_t b = 0; b < held.size(); ++b) any[b] = any[b] || held[b];
        }
        if (!sum) {   // the extents
            // held gives ranges in series indices with both ends included; subtracting start and
            // adding 1 turns them into the member's half-open ones.
            for (const auto& [a, b] : s_.held(0, s_.at(k).first, s_.at(k).end - 1))
                count(d, a - s_.at(k).start, b + 1 - s_.at(k).start);
            continue;
        }
        // A block counts whole, but the last is cut at the dataset's end: with end 4000, block 3
        // counts 4000 - 3072 = 928.
        for (std::size_t b = 0; b < any.size(); ++b)
            if (any[b])
                count(d, static_cast<std::int64_t>(b) * fine, std::min(end, static_cast<std::int64_t>(b + 1) * fine));
    }
}

// own must list the same members in the same order as s_, because k is the place in ready_ and
// done_.
void summary_store::prepare(series& own) {
    for (std::size_t k = 0; k < own.size(); ++k) {
        auto s = std::make_unique<summary>();
        const iwqf& d = *own.at(k).d;
        // Without the cache nothing becomes ready and requests keep to the samples. A failure is
        // not reported, since the fallback covers it.
        if (use_cache_ && (s->open(d) || s->build(d))) {
            // ready_ is set before done_; the other way round a request could find the flag true
            // and the pointer empty.
            ready_[k] = std::move(s);
            done_[k].store(true, std::memory_order_release);
        }
        for (const auto& c : own.at(k).d->chans) c->release();
    }
}

std::size_t summary_store::ready() const {
    std::size_t n = 0;
    for (const auto& d : done_) n += d.load(std::memory_order_acquire);
    return n;
}

// Takes the extremes straight from the samples, at most 65536 at a time, so the buffer stays small
// however long the range is.
bool summary_store::raw(series& r, std::vector<double>& buffer, std::size_t k, std::size_t c, std::int64_t a, std::int64_t b,
                        extremes& out, std::string& why) {
    chan& ch = *r.at(k).d->chans[c];
    for (std::int64_t at = a; at < b; at += coarse) {
        const int n = static_cast<int>(std::min(coarse, b - at));
        buffer.resize(static_cast<std::size_t>(n));
        const int result = ch.read(n, buffer.data(), static_cast<int>(at));
        // A sample file that ends early does not fail a request; other positive statuses do, and
        // negative ones are warnings.
        if (result > 0 && result != st_sample_short) {
            why = ch.file + ": cannot be read: " + status_text(result);
            return false;
        }
        out.add(buffer.data(), static_cast<std::size_t>(n));
    }
    return true;
}

bool summary_store::member_extremes(series& r, std::vector<double>& buffer, std::size_t k, std::size_t c, std::int64_t a,
                                    std::int64_t b, extremes& out, std::string& why) {
    // [a, b) in the member's indices, within what its channel holds.
    const chan& ch = *r.at(k).d->chans[c];
    // A range outside the channel's extent ends up empty and succeeds with out unchanged.
    a = std::max<std::int64_t>(a, ch.offset);
    b = std::min<std::int64_t>(b, static_cast<std::int64_t>(ch.offset) + std::max(ch.length, 0));
    if (a >= b) return true;
    const summary* sum = done_[k].load(std::memory_order_acquire) ? ready_[k].get() : nullptr;
    if (!sum) return raw(r, buffer, k, c, a, b, out, why);
    // raw | fine blocks | coarse blocks | fine blocks | raw. A block's pair
    // holds the extremes of the indices of the channel's extent only, so at
    // the extent's ends a cut block counts whole and needs no samples; and
    // since min and max do not mind counting an index twice, the pieces may
    // overlap.
    const std::int64_t off = ch.offset, end = static_cast<std::int64_t>(ch.offset) + std::max(ch.length, 0);
    // For x = 1500 and m = 1024, up gives 2048 and down 1024.
    const auto up = [](std::int64_t x, std::int64_t m) { return (x + m - 1) / m * m; };
    const auto down = [](std::int64_t x, std::int64_t m) { return x / m * m; };
    const bool from_start = a == off, to_end = b == end;
    // Take [1500, 140000) inside a longer extent: f0 = 2048, f1 = 139264, then c0 = 65536, c1 =
    // 131072. That makes raw to 2048, fine blocks 2 to 63, coarse block 1, fine blocks 128 to 135,
    // and raw from 139264.
    const std::int64_t f0 = from_start ? down(a, fine) : up(a, fine), f1 = to_end ? up(b, fine) : down(b, fine);
    // No whole fine block inside: [1100, 1900) gives f0 = 2048 and f1 = 1024.
    if (f0 >= f1) return raw(r, buffer, k, c, a, b, out, why);
    std::int64_t c0 = from_start ? down(a, coarse) : up(f0, coarse), c1 = to_end ? up(b, coarse) : down(f1, coarse);
    // Puts the first fine run over f0 to f1 and leaves the coarse run and the second fine run
    // empty.
    if (c0 >= c1) c0 = c1 = f1;   // no whole coarse block
    if (!from_start && !raw(r, buffer, k, c, a, f0, out, why)) return false;
    if (!to_end && !raw(r, buffer, k, c, f1, b, out, why)) return false;
    // max and min keep the fine runs from turning backwards where c0 was rounded below f0 or c1
    // above f1.
    bool ok = sum->blocks(c, false, f0 / fine, std::max(f0, c0) / fine, out) &&
              sum->blocks(c, true, c0 / coarse, c1 / coarse, out) &&
              sum->blocks(c, false, std::min(c1, f1) / fine, f1 / fine, out);
    if (!ok) why = s_.at(k).d->file + ".wqf-summary: cannot be read";
    return ok;
}

bool summary_store::columns(std::size_t c, std::int64_t first, std::int64_t last, int cols, std::vector<extremes>& out,
                            std::string& why) {
    out.assign(static_cast<std::size_t>(cols), extremes());
    const std::int64_t n = last - first + 1;
    // A long window in parts of the columns on threads, each over the series
    // opened again for it (kept for the requests after): the samples a
    // window without summaries reads are many.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // One thread for each 4194304 samples, within 1 to 8 and no more than cores or columns:
    // 20000000 samples ask for 4.
    const int threads = static_cast<int>(std::min<std::int64_t>({cores, 8, cols, std::max<std::int64_t>(1, n >> 22)}));
    // Grown before the threads start, because each holds a reference to its buffer and a resize
    // would move them.
    if (buffers_.size() < static_cast<std::size_t>(threads)) buffers_.resize(static_cast<std::size_t>(threads));
    return parts_.run(
               threads,
               [&](series& r, int t, std::string& cause) {
                   std::vector<double>& buffer = buffers_[static_cast<std::size_t>(t)];
                   // Neighbouring parts meet without gap or overlap: 10 columns on 4 threads are
                   // 0-1, 2-4, 5-6 and 7-9. So each element of out has one writer and needs no
                   // lock.
                   const std::int64_t from_col = cols * static_cast<std::int64_t>(t) / threads,
                                      to_col = cols * static_cast<std::int64_t>(t + 1) / threads - 1;
                   if (to_col < from_col) return true;
                   // The indices of those columns, and the members that meet them, in order.
                   const std::int64_t lo_i = first + (from_col * n + cols - 1) / cols,
                                      hi_i = std::min(last + 1, first + ((to_col + 1) * n + cols - 1) / cols);
                   for (std::size_t k = 0; k < r.size(); ++k) {
                       const series::member& m = r.at(k);
                       const std::int64_t lo = std::max(lo_i, m.first), hi = std::min(hi_i, m.end);
                       if (lo >= hi) continue;
                       // The same rule the other way round: the first and last column this member
                       // reaches, within the thread's part.
                       const std::int64_t k0 = std::max(from_col, (lo - first) * cols / n),
                                          k1 = std::min(to_col, (hi - 1 - first) * cols / n);
                       for (std::int64_t col = k0; col <= k1; ++col) {
                           const std::int64_t a = std::max(lo, first + (col * n + cols - 1) / cols),
                                              b = std::min(hi, first + ((col + 1) * n + cols - 1) / cols);
                           // With more columns than samples some columns are empty (a == b) and
                           // keep any == false. Subtracting start turns series indices into the
                           // member's own.
                           if (a < b && !member_extremes(r, buffer, k, c, a - m.start, b - m.start,
                                                         out[static_cast<std::size_t>(col)], cause))
                               return false;
                       }
                       for (const auto& ch : m.d->chans) ch->release();
                   }
                   return true;
               },
               why) < 0;
}

bool summary_store::values(std::size_t c, std::int64_t first, int n, std::vector<double>& out, std::string& why) {
    out.assign(static_cast<std::size_t>(n), no_value);
    return s_.read(c, first, n, out.data(), why);
}
