#include "products/despike.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include "products/output.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace products {

namespace {

constexpr double mad_scale = 1.4826;   // a normal distribution's sigma per MAD
constexpr int chunk = 1 << 16;

// x after the spans in out (of that channel, none later than x): one with
// the last of them where they meet, which keeps the larger deviation (the
// earlier on a tie).
void add_span(std::vector<spike>& out, const spike& x) {
    if (!out.empty() && out.back().channel == x.channel && out.back().last + 1 >= x.first) {
        spike& y = out.back();
        y.last = std::max(y.last, x.last);
        if (std::fabs(x.deviation) > std::fabs(y.deviation)) y.deviation = x.deviation, y.scaled = x.scaled;
    } else {
        out.push_back(x);
    }
}

// The compiler's vectors of two and four lanes (a true compare is -1).
typedef double doubles2 __attribute__((vector_size(16)));
typedef double doubles4 __attribute__((vector_size(32)));
typedef long long counts2 __attribute__((vector_size(16)));
typedef long long counts4 __attribute__((vector_size(32)));

// The k-th smallest (0-based) of the distances of the sorted values w[0, n)
// from the interval [lo, hi] (a point when lo == hi). The k+1 values
// nearest the interval are a run of w, so that distance is the least, over
// the runs of k+1 values, of the larger of the distances of the run's two
// ends: compares without branches, lanes at a time. The distances are those
// a subtraction gives, so their order is that of the values and the result
// the one any exact method gives.
template <int lanes>
[[gnu::always_inline]] inline double kth_distance(const double* w, std::size_t n, double lo, double hi, std::size_t k) {
    using doubles = std::conditional_t<lanes == 4, doubles4, doubles2>;
    const std::size_t runs = n - k;
    double best = std::numeric_limits<double>::infinity();
    std::size_t a = 0;
    if (runs >= lanes) {
        doubles los, his, least;
        for (int l = 0; l < lanes; ++l) los[l] = lo, his[l] = hi, least[l] = best;
        for (; a + lanes <= runs; a += lanes) {
            doubles first, last;
            std::memcpy(&first, w + a, sizeof first);
            std::memcpy(&last, w + a + k, sizeof last);
            const doubles below = los - first, above = last - his;
            const doubles wider = below > above ? below : above;
            least = wider < least ? wider : least;
        }
        for (int l = 0; l < lanes; ++l) best = std::min(best, least[l]);
    }
    for (; a < runs; ++a) best = std::min(best, std::max(lo - w[a], w[a + k] - hi));
    return std::max(best, 0.0);
}

double median_of(const double* w, std::size_t n) { return n % 2 ? w[n / 2] : (w[n / 2 - 1] + w[n / 2]) / 2; }

template <int lanes>
[[gnu::always_inline]] inline double mad_of(const double* w, std::size_t n, double m) {
    return n % 2 ? kth_distance<lanes>(w, n, m, m, n / 2)
                 : (kth_distance<lanes>(w, n, m, m, n / 2 - 1) + kth_distance<lanes>(w, n, m, m, n / 2)) / 2;
}

// The values w[j] whose index at[j] lies in [lo, hi], in order, into out
// (which has room for three more); how many.
std::size_t values_within(const double* w, const std::int64_t* at, std::size_t n, std::int64_t lo, std::int64_t hi,
                          double* out) {
    std::size_t k = 0;
    for (std::size_t j = 0; j < n; ++j) {
        out[k] = w[j];
        k += (at[j] >= lo) & (at[j] <= hi);
    }
    return k;
}
#if defined(__x86_64__) && defined(__GNUC__)
// The same four at a time: the lanes kept moved to the front by a
// permutation picked by their mask.
struct lane_moves {
    std::int32_t index[16][8];
};
constexpr lane_moves make_lane_moves() {
    lane_moves t{};
    for (int m = 0; m < 16; ++m) {
        int k = 0;
        for (int l = 0; l < 4; ++l)
            if (m >> l & 1) t.index[m][2 * k] = 2 * l, t.index[m][2 * k + 1] = 2 * l + 1, ++k;
        for (; k < 4; ++k) t.index[m][2 * k] = 0, t.index[m][2 * k + 1] = 1;
    }
    return t;
}
constexpr lane_moves moves = make_lane_moves();
__attribute__((target("avx2,popcnt"))) std::size_t values_within_avx2(const double* w, const std::int64_t* at, std::size_t n,
                                                                      std::int64_t lo, std::int64_t hi, double* out) {
    const __m256i below = _mm256_set1_epi64x(lo - 1), above = _mm256_set1_epi64x(hi + 1);
    std::size_t k = 0, j = 0;
    for (; j + 4 <= n; j += 4) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + j));
        const __m256i keep = _mm256_and_si256(_mm256_cmpgt_epi64(a, below), _mm256_cmpgt_epi64(above, a));
        const int m = _mm256_movemask_pd(_mm256_castsi256_pd(keep));
        const __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(moves.index[m]));
        const __m256 x = _mm256_castpd_ps(_mm256_loadu_pd(w + j));
        _mm256_storeu_ps(reinterpret_cast<float*>(out + k), _mm256_permutevar8x32_ps(x, idx));
        k += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(m)));
    }
    return k + values_within(w + j, at + j, n - j, lo, hi, out + k);
}
// The values w[j] and their indices at[j] of index lo or more moved to the
// front in place, four at a time; where it stopped (kept holds how many
// are in front). w and at have room for four more.
__attribute__((target("avx2,popcnt"))) std::size_t keep_lanes(double* w, std::int64_t* at, std::size_t n, std::int64_t lo,
                                                              std::size_t& kept) {
    const __m256i below = _mm256_set1_epi64x(lo - 1);
    std::size_t k = 0, j = 0;
    for (; j + 4 <= n; j += 4) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + j));
        const int m = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(a, below)));
        const __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(moves.index[m]));
        const __m256 x = _mm256_castpd_ps(_mm256_loadu_pd(w + j));
        _mm256_storeu_ps(reinterpret_cast<float*>(w + k), _mm256_permutevar8x32_ps(x, idx));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + k), _mm256_permutevar8x32_epi32(a, idx));
        k += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(m)));
    }
    kept = k;
    return j;
}
#endif

// The values present in the windows of a block of consecutive samples,
// sorted, each with its index, as the block moves on.
template <int lanes>
class sorted_union {
public:
    // Holds the present values of v[lo, hi).
    void reset(const double* v, std::int64_t lo, std::int64_t hi) {
        val_.clear(), at_.clear();
        std::vector<std::pair<double, std::int64_t>> both;
        for (std::int64_t k = lo; k < hi; ++k)
            if (!std::isnan(v[k])) both.emplace_back(v[k], k);
        std::sort(both.begin(), both.end());
        for (const auto& [x, k] : both) val_.push_back(x), at_.push_back(k);
        count_ = val_.size();
        val_.resize(count_ + pad), at_.resize(count_ + pad);
        hi_ = hi;
    }
    // Now holds the present values of v[lo, hi), lo and hi no lower than
    // before, at most `most` of them new. Those that leave are dropped in one
    // pass (four at a time where the processor has AVX2); those that enter
    // find their places by counting the held values below them, all of them
    // at once in lanes, and the held ones move up by how many went before
    // them: no step waits on a compare of values (a merge would, and guess
    // wrong half the time; so does a binary search or a sort of the entering).
    [[gnu::always_inline]] void move_to(const double* v, std::int64_t lo, std::int64_t hi) {
        const std::size_t n = keep_from(lo);
        new_val_.clear(), new_at_.clear();
        for (std::int64_t k = std::max(hi_, lo); k < hi; ++k)
            if (!std::isnan(v[k])) new_val_.push_back(v[k]), new_at_.push_back(k);
        hi_ = hi;
        const std::size_t nb = new_val_.size();
        below_.resize(nb), place_.resize(nb);
        rank_entering(n, nb);
        before_.assign(n + 1, 0);
        for (std::size_t j = 0; j < nb; ++j) ++before_[below_[j]], place_[j] += below_[j];
        merged_val_.resize(n + nb + pad), merged_at_.resize(n + nb + pad);
        std::size_t shift = 0;
        for (std::size_t i = 0; i < n; ++i) {
            shift += before_[i];
            merged_val_[i + shift] = val_[i], merged_at_[i + shift] = at_[i];
        }
        for (std::size_t j = 0; j < nb; ++j) merged_val_[place_[j]] = new_val_[j], merged_at_[place_[j]] = new_at_[j];
        count_ = n + nb;
        val_.swap(merged_val_), at_.swap(merged_at_);
    }
    // The present values of [lo, hi] (within what is held), sorted, into out;
    // how many.
    std::size_t window(std::int64_t lo, std::int64_t hi, double* out) const {
#if defined(__x86_64__) && defined(__GNUC__)
        if constexpr (lanes == 4) return values_within_avx2(val_.data(), at_.data(), count_, lo, hi, out);
#endif
        return values_within(val_.data(), at_.data(), count_, lo, hi, out);
    }
    const double* values() const { return val_.data(); }
    std::size_t size() const { return count_; }

    static constexpr std::size_t most = 16;   // values entering at a move, at most (ranked in lanes at once)
    static constexpr std::size_t pad = 4;     // values held past the count, for loops of four

private:
    // Drops the held values of indices below lo; how many are left.
    std::size_t keep_from(std::int64_t lo) {
        const std::size_t held = count_;
        std::size_t n = 0, j = 0;
#if defined(__x86_64__) && defined(__GNUC__)
        if constexpr (lanes == 4) j = keep_lanes(val_.data(), at_.data(), held, lo, n);
#endif
        for (; j < held; ++j) {
            val_[n] = val_[j], at_[n] = at_[j];
            n += at_[j] >= lo;
        }
        return count_ = n;
    }
    // For each of the nb <= most entering values: how many of the n held lie
    // below it (below_), and how many entering ones go before it (place_):
    // the entering ones in lanes side by side, each value compared with all
    // of them at once; equal entering ones keep the order of their indices.
    void rank_entering(std::size_t n, std::size_t nb) {
        using doubles = std::conditional_t<lanes == 4, doubles4, doubles2>;
        using counts = std::conditional_t<lanes == 4, counts4, counts2>;
        constexpr std::size_t groups = most / lanes;
        doubles ys[groups] = {};
        counts below[groups] = {}, among[groups] = {}, order[groups] = {};
        for (std::size_t g = 0; g < groups; ++g)
            for (int l = 0; l < lanes; ++l) {
                const std::size_t j = g * lanes + static_cast<std::size_t>(l);
                ys[g][l] = j < nb ? new_val_[j] : std::numeric_limits<double>::infinity();
                order[g][l] = static_cast<long long>(j);
            }
        for (std::size_t i = 0; i < n; ++i) {
            doubles x;
            for (int l = 0; l < lanes; ++l) x[l] = val_[i];
            for (std::size_t g = 0; g < groups; ++g) below[g] += x < ys[g];   // a true compare is -1
        }
        for (std::size_t k = 0; k < nb; ++k) {
            doubles x;
            counts at;
            for (int l = 0; l < lanes; ++l) x[l] = new_val_[k], at[l] = static_cast<long long>(k);
            for (std::size_t g = 0; g < groups; ++g) among[g] += (x < ys[g]) | ((x == ys[g]) & (at < order[g]));
        }
        for (std::size_t j = 0; j < nb; ++j) {
            below_[j] = static_cast<std::size_t>(-below[j / lanes][j % lanes]);
            place_[j] = static_cast<std::size_t>(-among[j / lanes][j % lanes]);
        }
    }
    std::vector<std::size_t> before_, below_, place_;
    std::vector<double> val_, new_val_, merged_val_;
    std::vector<std::int64_t> at_, new_at_, merged_at_;
    std::size_t count_ = 0;
    std::int64_t hi_ = 0;
};

// The Hampel test of v[i] for i in [from, to) where v holds [0, size): the
// spikes (one a sample) as indices into v plus offset.
//
// A block of samples [s, s + B) is tested at once against bounds from the
// union U of its windows (the values present in [s - h, s + B - 1 + h],
// h = W / 2). A window of n values, q = (n - 1) / 2 (rounded down), is U
// less |U| - n of them, so the values of its ranks q and n / 2, whose mean
// is its median m, lie within [U(q), U(n / 2 + |U| - n)]; taking the
// smallest q and the largest upper rank over the block's windows gives one
// interval [L, H] that holds every m. As |y - m| is at least y's distance
// from [L, H], and a part has no smaller order statistics than the whole,
// each window's MAD is at least the q-th of those distances over U. A
// sample whose distance from the far end of [L, H] is within threshold
// times that bound, scaled, is no spike (every quantity rounds
// monotonically, so this holds as computed); the few others are tested
// exactly on their own windows.
template <int lanes>
[[gnu::always_inline]] inline void hampel_with(const double* v, std::int64_t size, std::int64_t from, std::int64_t to,
                                               int window, double threshold, double step, std::int64_t offset,
                                               std::size_t channel, std::vector<spike>& out, std::int64_t& tested) {
    const std::int64_t half = window / 2;
    const std::size_t needed = static_cast<std::size_t>(half + 1);
    // Samples tested together: more share a pass, but widen the bounds.
    const std::int64_t block = std::clamp<std::int64_t>(half / 2, 1, sorted_union<lanes>::most);
    std::vector<double> w(static_cast<std::size_t>(window) + 4);   // window() writes past what it keeps
    const auto found = [&](std::int64_t i, double dev, double sigma) {
        add_span(out, {channel, offset + i, offset + i, dev, dev / sigma});
    };
    sorted_union<lanes> u;
    // How many are present in the window of the sample i (kept as i moves).
    std::int64_t present = 0;
    for (std::int64_t k = std::max<std::int64_t>(0, from - half); k <= std::min(size - 1, from + half); ++k)
        present += !std::isnan(v[k]);
    std::vector<std::int64_t> counts(static_cast<std::size_t>(block));
    for (std::int64_t s = from; s < to; s += block) {
        const std::int64_t e = std::min(to, s + block);   // the block [s, e)
        const std::int64_t lo = std::max<std::int64_t>(0, s - half), hi = std::min(size, e + half);
        if (s == from) u.reset(v, lo, hi);
        else u.move_to(v, lo, hi);
        const std::int64_t held = static_cast<std::int64_t>(u.size());
        std::int64_t low_rank = held, high_rank = -1;
        for (std::int64_t i = s; i < e; ++i) {
            if (i > from) {
                if (i - half - 1 >= 0) present -= !std::isnan(v[i - half - 1]);
                if (i + half < size) present += !std::isnan(v[i + half]);
            }
            counts[static_cast<std::size_t>(i - s)] = present;
            if (std::isnan(v[i]) || present < static_cast<std::int64_t>(needed)) continue;
            ++tested;
            low_rank = std::min(low_rank, (present - 1) / 2);
            high_rank = std::max(high_rank, present / 2 + held - present);
        }
        if (high_rank < 0) continue;   // none tested
        const double* U = u.values();
        const double low = U[low_rank], high = U[high_rank];
        const double mad = kth_distance<lanes>(U, u.size(), low, high, static_cast<std::size_t>(low_rank));
        const double limit = threshold * std::max(mad_scale * mad, step);
        for (std::int64_t i = s; i < e; ++i) {
            const double x = v[i];
            if (std::isnan(x) || counts[static_cast<std::size_t>(i - s)] < static_cast<std::int64_t>(needed)) continue;
            if (std::max(std::fabs(x - low), std::fabs(x - high)) <= limit) continue;
            const std::size_t n = u.window(i - half, i + half, w.data());
            const double m = median_of(w.data(), n), dev = x - m;
            if (!(std::fabs(dev) > threshold * step)) continue;   // too close to be one whatever the MAD
            const double sigma = std::max(mad_scale * mad_of<lanes>(w.data(), n, m), step);
            if (std::fabs(dev) > threshold * sigma) found(i, dev, sigma);
        }
    }
}

// The same, compiled for AVX2 (four lanes) and for any x86-64 or other
// processor (two), chosen once by what the processor has.
void hampel_any(const double* v, std::int64_t size, std::int64_t from, std::int64_t to, int window, double threshold,
                double step, std::int64_t offset, std::size_t channel, std::vector<spike>& out, std::int64_t& tested) {
    hampel_with<2>(v, size, from, to, window, threshold, step, offset, channel, out, tested);
}
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void hampel_avx2(const double* v, std::int64_t size, std::int64_t from, std::int64_t to,
                                                 int window, double threshold, double step, std::int64_t offset,
                                                 std::size_t channel, std::vector<spike>& out, std::int64_t& tested) {
    hampel_with<4>(v, size, from, to, window, threshold, step, offset, channel, out, tested);
}
#endif
// The same test by counts, for channels stored as whole steps (every
// integer encoding: what an IAGA-2002 import stores), where the processor
// has AVX-512: faster than the sorted union, and the same spikes.
//
// Each value's key is its distance from the chunk's first value in steps
// (refused unless within 1/64 of a whole number, so keys order as the
// values do and one key is one stored word). The union of a block's windows
// is held as counts of 256 keys around the block (those below and above
// counted apart), kept as the block moves (a count added and one taken a
// sample), so the ranks and distances of the sorted union become running
// totals of counts, 64 at a time. The block's interval [L, H] of medians is
// [key of rank low, key of rank high] and its MAD bound the distance in
// keys within which the union first holds low + 1 values, made closer
// still where that leaves doubts: no window of the union centred on a key
// of [L, H] holds that many within a smaller radius. The few samples not
// settled by the bounds are tested from the counts of their own window (the
// union's less the block's other samples): on the keys alone when the
// deviation is clear of the limit by what the values' offsets from their
// steps could change; else the median's and the MAD's ranks fall in keys
// whose one value each is looked up, so the median, the MAD and the test
// are computed from the same doubles as the sorted window's; where that
// cannot be (a window wider than the bins, two values in one key) the
// window is sorted. A block wider than the bins has the sorted union test
// a stretch.
#if defined(__x86_64__) && defined(__GNUC__)
#define BINNED_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vbmi,avx2,bmi,bmi2,popcnt,lzcnt")))

// Counts of stored values by bin: 256 bins of one step each, then the
// values below them, those above, and room to load 64 bytes at a time.
struct bin_counts {
    static constexpr int below = 256, above = 257;
    alignas(64) std::uint8_t slot[320];
};
// Running totals of a bin_counts: at[64 + b] = below + the counts of bins
// [0, b]; the 64 before hold `below`, the 64 after the total of the bins.
struct bin_totals {
    alignas(64) std::uint8_t at[384];
    int operator[](int b) const { return at[64 + b]; }
};

// The running totals of c, 64 bytes at a time (totals never pass 255).
BINNED_TARGET inline void totals_of(const bin_counts& c, bin_totals& t) {
    __m512i carry = _mm512_set1_epi8(static_cast<char>(c.slot[bin_counts::below]));
    _mm512_store_si512(t.at, carry);
    const __m512i zero = _mm512_setzero_si512(), last = _mm512_set1_epi8(63);
    const __m512i ones = _mm512_set1_epi64(0x0101010101010101);
    constexpr long long b7 = 0x0707070707070707, b15 = 0x0f0f0f0f0f0f0f0f;   // bytes 7 and 15 of a 16-byte lane
    const __m512i lasts = _mm512_set_epi64(b15, b7, b15, b7, b15, b7, b15, b7);
    for (int j = 0; j < 4; ++j) {
        __m512i x = _mm512_load_si512(c.slot + 64 * j);
        // within each 8 bytes by one multiply (no total passes 255, so no
        // byte carries into the next), then each 8's total carried into
        // those above it
        x = _mm512_mullo_epi64(x, ones);
        __m512i q = _mm512_shuffle_epi8(x, lasts);   // each 8 bytes their last
        q = _mm512_add_epi8(q, _mm512_maskz_alignr_epi64(0xFF, q, zero, 7));
        q = _mm512_add_epi8(q, _mm512_maskz_alignr_epi64(0xFF, q, zero, 6));
        q = _mm512_add_epi8(q, _mm512_maskz_alignr_epi64(0xFF, q, zero, 4));
        x = _mm512_add_epi8(_mm512_add_epi8(x, _mm512_maskz_alignr_epi64(0xFF, q, zero, 7)), carry);
        _mm512_store_si512(t.at + 64 + 64 * j, x);
        carry = _mm512_maskz_permutexvar_epi8(~0ull, last, x);
    }
    _mm512_store_si512(t.at + 320, carry);
}

// The bin of the value of rank r (0-based): -1 below the bins, 256 above.
BINNED_TARGET inline int bin_of_rank(const bin_totals& t, int r) {
    if (t.at[0] > r) return -1;
    const __m512i R = _mm512_set1_epi8(static_cast<char>(r));
    for (int j = 0; j < 4; ++j)
        if (const std::uint64_t m = _mm512_cmpgt_epu8_mask(_mm512_load_si512(t.at + 64 + 64 * j), R))
            return 64 * j + __builtin_ctzll(m);
    return 256;
}

// The least rho in [0, 63] for which the bins [lo - rho, hi + rho] hold at
// least `need` values (those outside the bins not counted); 64 if none.
BINNED_TARGET inline int radius_holding(const bin_totals& t, int lo, int hi, int need) {
    const __m512i reverse =
        _mm512_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27,
                        28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52,
                        53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63);
    const __m512i up = _mm512_loadu_si512(t.at + 64 + hi);                                               // P[hi + rho]
    const __m512i down = _mm512_maskz_permutexvar_epi8(~0ull, reverse, _mm512_loadu_si512(t.at + lo));   // P[lo - 1 - rho]
    const std::uint64_t m = _mm512_cmpge_epu8_mask(_mm512_sub_epi8(up, down), _mm512_set1_epi8(static_cast<char>(need)));
    return m ? __builtin_ctzll(m) : 64;
}

// The one value the samples [a, b) of key k hold; false if none does or
// they hold different values.
BINNED_TARGET inline bool value_of_key(const std::int32_t* key, const double* v, std::int64_t a, std::int64_t b,
                                       std::int32_t k, double& out) {
    const __m512i K = _mm512_set1_epi32(k);
    bool have = false;
    double s = 0;
    for (std::int64_t j = a; j < b; j += 16) {
        const __mmask16 within = b - j >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (b - j)) - 1);
        const __mmask16 m = _mm512_mask_cmpeq_epi32_mask(within, _mm512_maskz_loadu_epi32(within, key + j), K);
        if (!m) continue;
        if (!have) s = v[j + __builtin_ctz(m)], have = true;
        const __m512d S = _mm512_set1_pd(s);
        const __mmask8 low = static_cast<__mmask8>(m), high = static_cast<__mmask8>(m >> 8);
        if (_mm512_mask_cmpneq_pd_mask(low, _mm512_maskz_loadu_pd(low, v + j), S) |
            _mm512_mask_cmpneq_pd_mask(high, _mm512_maskz_loadu_pd(high, v + j + 8), S))
            return false;
    }
    out = s;
    return have;
}

// The least of sixteen lanes.
BINNED_TARGET inline int least_of(__m512i x) {
    x = _mm512_maskz_min_epi32(0xFFFF, x, _mm512_maskz_shuffle_i32x4(0xFFFF, x, x, 0x4E));
    x = _mm512_maskz_min_epi32(0xFFFF, x, _mm512_maskz_shuffle_i32x4(0xFFFF, x, x, 0xB1));
    x = _mm512_maskz_min_epi32(0xFFFF, x, _mm512_maskz_shuffle_epi32(0xFFFF, x, static_cast<_MM_PERM_ENUM>(0x4E)));
    x = _mm512_maskz_min_epi32(0xFFFF, x, _mm512_maskz_shuffle_epi32(0xFFFF, x, static_cast<_MM_PERM_ENUM>(0xB1)));
    return _mm512_cvtsi512_si32(x);
}

// What a thread keeps between its chunks.
struct binned_scratch {
    // slots[k]: key[k]'s slot in the bins counted; present[k]: how many of
    // [0, k) are; ready[i]: how many around i if i is tested, else 0
    std::vector<std::int32_t> key, present;
    std::vector<std::uint16_t> slots;
    std::vector<std::uint8_t> ready;
    std::vector<double> w;
    bin_counts counts, window;
    bin_totals totals, window_totals;
};

// The Hampel test of v[i] for i in [from, to) as hampel_with's; false
// (nothing done) where it does not apply: no step, a window too wide for
// byte counts, values not on the steps.
BINNED_TARGET bool hampel_binned(const double* v, std::int64_t size, std::int64_t from, std::int64_t to, int window,
                                 double threshold, double step, std::int64_t offset, std::size_t channel,
                                 std::vector<spike>& out, std::int64_t& tested) {
    const std::int64_t half = window / 2, needed = half + 1;
    const std::int64_t block = std::clamp<std::int64_t>(half / 2 + 1, 1, 16);
    if (!(step > 0) || window + block - 1 > 255 || size >= (std::int64_t{1} << 30)) return false;
    std::int64_t first = 0;
    while (first < size && std::isnan(v[first])) ++first;
    if (first == size) return true;
    const double v0 = v[first];
    constexpr std::int32_t absent = std::numeric_limits<std::int32_t>::min();
    static thread_local binned_scratch z;
    z.key.resize(static_cast<std::size_t>(size) + 16), z.present.resize(static_cast<std::size_t>(size) + 17);
    z.ready.resize(static_cast<std::size_t>(size) + 16), z.slots.resize(static_cast<std::size_t>(size) + 16);
    std::int32_t* key = z.key.data();
    std::int32_t* N = z.present.data();
    std::uint8_t* ready = z.ready.data();   // a window holds at most 255
    std::uint16_t* slots = z.slots.data();
    const __m512i zero = _mm512_setzero_si512(), none = _mm512_set1_epi32(absent);
    double far_off = 0;   // how far from its step a value lies at most, in steps
    {
        // The key of a value: its distance from v0 in steps, which must be
        // within 1/64 of a whole number.
        const __m512d origin = _mm512_set1_pd(v0), per_step = _mm512_set1_pd(1 / step);
        const __m512d tolerance = _mm512_set1_pd(1.0 / 64), largest = _mm512_set1_pd(0x1p30);
        const __m256i missing = _mm256_set1_epi32(absent);
        __mmask8 off = 0;
        __m512d worst = _mm512_setzero_pd();   // the farthest a value lies from its step, in steps
        for (std::int64_t k = 0; k < size; k += 8) {
            const __mmask8 within = size - k >= 8 ? 0xFF : static_cast<__mmask8>((1u << (size - k)) - 1);
            const __m512d x = _mm512_maskz_loadu_pd(within, v + k);
            const __m512d y = _mm512_mul_pd(_mm512_sub_pd(x, origin), per_step);
            const __m512d r = _mm512_maskz_roundscale_pd(0xFF, y, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
            const __mmask8 here = _mm512_mask_cmp_pd_mask(within, x, x, _CMP_ORD_Q);
            const __m512d away = _mm512_abs_pd(_mm512_sub_pd(y, r));
            const __mmask8 fits =
                _mm512_cmp_pd_mask(away, tolerance, _CMP_LE_OQ) & _mm512_cmp_pd_mask(_mm512_abs_pd(r), largest, _CMP_LT_OQ);
            off |= here & ~fits;
            worst = _mm512_mask_max_pd(worst, here & fits, worst, away);
            const __m256i k32 = _mm256_mask_blend_epi32(here, missing, _mm512_maskz_cvtpd_epi32(0xFF, r));
            _mm256_mask_storeu_epi32(key + k, within, k32);
        }
        if (off) return false;
        alignas(64) double lanes[8];
        _mm512_store_pd(lanes, worst);
        far_off = *std::max_element(lanes, lanes + 8);
        // how many are present before each sample: running sums sixteen at a time
        __m512i carry = zero;
        const __m512i one = _mm512_set1_epi32(1), fifteen = _mm512_set1_epi32(15);
        N[0] = 0;
        for (std::int64_t k = 0; k < size; k += 16) {
            const __mmask16 within = size - k >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (size - k)) - 1);
            const __mmask16 here = _mm512_mask_cmpneq_epi32_mask(within, _mm512_maskz_loadu_epi32(within, key + k), none);
            __m512i x = _mm512_maskz_mov_epi32(here, one);
            x = _mm512_add_epi32(x, _mm512_maskz_alignr_epi32(0xFFFF, x, zero, 15));
            x = _mm512_add_epi32(x, _mm512_maskz_alignr_epi32(0xFFFF, x, zero, 14));
            x = _mm512_add_epi32(x, _mm512_maskz_alignr_epi32(0xFFFF, x, zero, 12));
            x = _mm512_add_epi32(x, _mm512_maskz_alignr_epi32(0xFFFF, x, zero, 8));
            x = _mm512_add_epi32(x, carry);
            _mm512_mask_storeu_epi32(N + k + 1, within, x);
            carry = _mm512_maskz_permutexvar_epi32(0xFFFF, fifteen, x);
        }
        // how many are present around each sample tested, 0 for the others
        const auto ready_one = [&](std::int64_t i) BINNED_TARGET {
            const std::int32_t present = N[std::min(size, i + half + 1)] - N[std::max<std::int64_t>(0, i - half)];
            ready[i] = static_cast<std::uint8_t>(key[i] != absent && present >= needed ? present : 0);
        };
        const std::int64_t inner_from = std::max(from, half), inner_to = std::min(to, size - half - 1);
        std::int64_t i = from;
        for (; i < std::min(inner_from, to); ++i) ready_one(i);
        const __m512i least = _mm512_set1_epi32(static_cast<int>(needed));
        for (; i + 16 <= inner_to; i += 16) {
            const __m512i present = _mm512_sub_epi32(_mm512_loadu_si512(N + i + half + 1), _mm512_loadu_si512(N + i - half));
            const __mmask16 tested_here =
                _mm512_cmpge_epi32_mask(present, least) & _mm512_cmpneq_epi32_mask(_mm512_loadu_si512(key + i), none);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(ready + i), _mm512_maskz_cvtepi32_epi8(tested_here, present));
        }
        for (; i < to; ++i) ready_one(i);
    }
    const auto found = [&](std::int64_t i, double dev, double sigma) BINNED_TARGET {
        add_span(out, {channel, offset + i, offset + i, dev, dev / sigma});
    };
    z.w.resize(static_cast<std::size_t>(window) + 4);
    // The exact test by sorting the window, for what the bins cannot settle.
    const auto sorted_test = [&](std::int64_t i) BINNED_TARGET {
        std::size_t n = 0;
        for (std::int64_t k = std::max<std::int64_t>(0, i - half); k < std::min(size, i + half + 1); ++k)
            if (!std::isnan(v[k])) z.w[n++] = v[k];
        std::sort(z.w.begin(), z.w.begin() + static_cast<std::ptrdiff_t>(n));
        const double m = median_of(z.w.data(), n), dev = v[i] - m;
        if (!(std::fabs(dev) > threshold * step)) return;
        const double sigma = std::max(mad_scale * mad_of<4>(z.w.data(), n, m), step);
        if (std::fabs(dev) > threshold * sigma) found(i, dev, sigma);
    };
    bin_counts& c = z.counts;
    std::int32_t base = 0;
    bool built = false;
    std::int64_t ulo = 0, uhi = 0;   // the samples counted
    constexpr int nowhere = 258;     // the slot of a missing sample
    // The slots of the keys [k, k + n), n <= 16, into at[0, n): below or
    // above beyond the bins, nowhere for missing samples.
    const auto slots_of = [&](std::int64_t k, std::int64_t n, std::uint16_t* at) BINNED_TARGET {
        const __mmask16 within = static_cast<__mmask16>((1u << n) - 1);
        const __m512i x = _mm512_maskz_loadu_epi32(within, key + k);
        const __m512i d = _mm512_sub_epi32(x, _mm512_set1_epi32(base));
        __m512i b = _mm512_mask_mov_epi32(d, _mm512_cmplt_epi32_mask(d, zero), _mm512_set1_epi32(bin_counts::below));
        b = _mm512_mask_mov_epi32(b, _mm512_cmpgt_epi32_mask(d, _mm512_set1_epi32(255)),
                                  _mm512_set1_epi32(bin_counts::above));
        b = _mm512_mask_mov_epi32(b, _mm512_cmpeq_epi32_mask(x, none), _mm512_set1_epi32(nowhere));
        _mm256_mask_storeu_epi16(at, within, _mm512_maskz_cvtepi32_epi16(0xFFFF, b));
    };
    // The exact test of v[i] from the counts of its own window.
    const auto binned_test = [&](std::int64_t i, int n) BINNED_TARGET {
        const double x = v[i];
        const std::int64_t a = std::max<std::int64_t>(0, i - half), b = std::min(size, i + half + 1);
        bin_counts& wc = z.window;
        wc = c;
        for (std::int64_t k = ulo; k < a; ++k) --wc.slot[slots[k]];
        for (std::int64_t k = b; k < uhi; ++k) --wc.slot[slots[k]];
        bin_totals& t = z.window_totals;
        totals_of(wc, t);
        const int b1 = bin_of_rank(t, (n - 1) / 2), b2 = bin_of_rank(t, n / 2);
        double s1, s2;
        if (b1 < 0 || b2 > 255) return sorted_test(i);
        const int lo = (b1 + b2) >> 1, hi = (b1 + b2 + 1) >> 1, room = std::min(lo, 255 - hi);
        {
            // Most of these samples are no spike, and the keys alone show it: in steps the median
            // is the middle of b1 and b2, each distance a whole or half number of steps, the MAD
            // the k-th of them, and no value lies further than far_off from its step, which moves
            // the deviation and the MAD by twice that at most.
            const auto kth_steps = [&](int k, double& d) BINNED_TARGET {
                const int rho = radius_holding(t, lo, hi, k + 1);
                d = rho + (hi != lo ? 0.5 : 0.0);
                return rho <= 63 && rho <= room;
            };
            double mad_steps = 0, d1 = 0, d2 = 0;
            const bool known = n % 2
                                   ? kth_steps(n / 2, mad_steps)
                                   : kth_steps(n / 2 - 1, d1) && kth_steps(n / 2, d2) && ((mad_steps = (d1 + d2) / 2), true);
            const double moved = 2 * (far_off + 1e-6), dev_steps = std::fabs((key[i] - base) - (b1 + b2) / 2.0);
            if (known && dev_steps + moved + 1e-6 < threshold * std::max(mad_scale * (mad_steps - moved), 1.0)) return;
        }
        if (!value_of_key(key, v, a, b, base + b1, s1) || (b2 != b1 && !value_of_key(key, v, a, b, base + b2, s2)))
            return sorted_test(i);
        if (b2 == b1) s2 = s1;
        const double m = n % 2 ? s2 : (s1 + s2) / 2, dev = x - m;
        if (!(std::fabs(dev) > threshold * step)) return;
        const auto distance = [&](double s) BINNED_TARGET { return s <= m ? m - s : s - m; };
        // The k-th (0-based) distance from m: the values nearer in steps
        // come first, and the rest at the same steps lie in two bins.
        const auto kth = [&](int k, double& d) BINNED_TARGET {
            const int rho = radius_holding(t, lo, hi, k + 1);
            if (rho > 63 || rho > room) return false;
            const int nearer = rho ? t[hi + rho - 1] - t[lo - rho] : 0;
            const int bl = lo - rho, br = hi + rho;
            const int left = wc.slot[bl], right = bl == br ? 0 : wc.slot[br];
            double sl = 0, sr = 0;
            if (left && !value_of_key(key, v, a, b, base + bl, sl)) return false;
            if (right && !value_of_key(key, v, a, b, base + br, sr)) return false;
            if (!right) return d = distance(sl), true;
            if (!left) return d = distance(sr), true;
            const double dl = distance(sl), dr = distance(sr);
            d = dl <= dr ? (nearer + left > k ? dl : dr) : (nearer + right > k ? dr : dl);
            return true;
        };
        double mad;
        if (n % 2) {
            if (!kth(n / 2, mad)) return sorted_test(i);
        } else {
            double d1, d2;
            if (!kth(n / 2 - 1, d1) || !kth(n / 2, d2)) return sorted_test(i);
            mad = (d1 + d2) / 2;
        }
        const double sigma = std::max(mad_scale * mad, step);
        if (std::fabs(dev) > threshold * sigma) found(i, dev, sigma);
    };
    int radius = 0;   // the last block's least radius
    std::int64_t s = from;
    while (s < to) {
        const std::int64_t e = std::min(to, s + block);   // the block [s, e)
        const std::int64_t lo = std::max<std::int64_t>(0, s - half), hi = std::min(size, e + half);
        // a key to centre the bins on: the middle of three present, which no one spike moves
        const std::int32_t k0 = key[s], k1 = key[(s + e) / 2], k2 = key[e - 1];
        const std::int32_t lower = std::min(k0, k1), upper = std::max(k0, k1), least = std::min(lower, k2);
        const std::int32_t middle = std::max(lower, std::min(upper, k2)), most = std::max(upper, k2);
        std::int32_t probe = least != absent ? middle : middle != absent ? middle : most;   // absent sorts first
        for (std::int64_t k = lo; probe == absent && k < hi; ++k) probe = key[k];
        if (probe == absent) {   // nothing present around the block
            built = false;
            s = e;
            continue;
        }
        bool rebuilt = false;
        const auto rebuild = [&]() BINNED_TARGET {
            base = probe - 128;
            std::memset(c.slot, 0, sizeof c.slot);
            for (std::int64_t k = lo; k < hi; k += 16) slots_of(k, std::min<std::int64_t>(16, hi - k), slots + k);
            for (std::int64_t k = lo; k < hi; ++k) ++c.slot[slots[k]];
            ulo = lo, uhi = hi, built = rebuilt = true;
        };
        if (!built || probe - base < 64 || probe - base >= 192) {
            rebuild();
        } else {
            // those leaving were counted in their slots under this base
            const std::int64_t from_k = std::max(uhi, lo), added = hi - from_k;
            slots_of(from_k, added, slots + from_k);
            for (std::int64_t k = ulo; k < lo; ++k) --c.slot[slots[k]];
            for (std::int64_t k = from_k; k < hi; ++k) ++c.slot[slots[k]];
            ulo = lo, uhi = hi;
        }
        // the samples of the block tested, and the ranks their medians may take in the union
        const std::int32_t held = N[hi] - N[lo];
        const __mmask16 within = static_cast<__mmask16>((1u << (e - s)) - 1);
        const __m512i around = _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm_maskz_loadu_epi8(within, ready + s));
        const __mmask16 testing = _mm512_mask_cmpgt_epi32_mask(within, around, zero);
        if (!testing) {
            s = e;
            continue;
        }
        tested += __builtin_popcount(testing);
        const int low_rank = least_of(
            _mm512_mask_mov_epi32(_mm512_set1_epi32(std::numeric_limits<int>::max()), testing,
                                  _mm512_maskz_srai_epi32(0xFFFF, _mm512_sub_epi32(around, _mm512_set1_epi32(1)), 1)));
        const int high_rank = -least_of(
            _mm512_mask_mov_epi32(_mm512_set1_epi32(std::numeric_limits<int>::max()), testing,
                                  _mm512_sub_epi32(_mm512_sub_epi32(around, _mm512_maskz_srai_epi32(0xFFFF, around, 1)),
                                                   _mm512_set1_epi32(held))));
        totals_of(c, z.totals);
        int b_lo = bin_of_rank(z.totals, low_rank), b_hi = bin_of_rank(z.totals, high_rank);
        if (b_lo < 0 || b_hi > 255) {
            if (!rebuilt) {   // the values moved away from the bins' centre
                rebuild();
                totals_of(c, z.totals);
                b_lo = bin_of_rank(z.totals, low_rank), b_hi = bin_of_rank(z.totals, high_rank);
            }
            if (b_lo < 0 || b_hi > 255) {   // wider than the bins: sorted over a stretch
                const std::int64_t until = std::min(to, s + 64 * block);
                tested -= __builtin_popcount(testing);
                hampel_avx2(v, size, s, until, window, threshold, step, offset, channel, out, tested);
                built = false;
                s = until;
                continue;
            }
        }
        const int room = std::min(b_lo, 255 - b_hi);
        const int rho = std::min(radius_holding(z.totals, b_lo, b_hi, low_rank + 1), room + 1);
        // Every value lies within step / 64 of v0 plus its key in steps.
        const double margin = step / 16;
        const __m512d low = _mm512_set1_pd(v0 + static_cast<double>(static_cast<std::int64_t>(base) + b_lo) * step - margin);
        const __m512d high =
            _mm512_set1_pd(v0 + static_cast<double>(static_cast<std::int64_t>(base) + b_hi) * step + margin);
        // The samples of the block a MAD of `bins` bins at least leaves in doubt.
        const auto doubted = [&](int bins) BINNED_TARGET {
            const double mad = bins > 0 ? bins * step - margin : 0;
            const __m512d limit = _mm512_set1_pd(threshold * std::max(mad_scale * mad, step));
            std::uint32_t d = 0;
            for (int h = 0; h < 2; ++h) {
                const __mmask8 lanes = static_cast<__mmask8>(testing >> (8 * h));
                const __m512d x = _mm512_maskz_loadu_pd(lanes, v + s + 8 * h);
                const __m512d far =
                    _mm512_maskz_max_pd(0xFF, _mm512_abs_pd(_mm512_sub_pd(x, low)), _mm512_abs_pd(_mm512_sub_pd(x, high)));
                d |= static_cast<std::uint32_t>(_mm512_mask_cmp_pd_mask(lanes, far, limit, _CMP_GT_OQ)) << (8 * h);
            }
            return d;
        };
        std::uint32_t doubt = doubted(rho);
        // A closer bound, sought only when that one leaves doubts: every median
        // lies in a bin c of [b_lo, b_hi]; the least radius r at which some
        // [c - r, c + r] holds low_rank + 1 values less one bin bounds every
        // MAD too (a median between two bins included).
        const int top = std::min(room, 63);
        if (doubt && b_hi - b_lo < 64 && rho <= top) {   // the centres in one vector's lanes
            const __mmask64 centres = b_hi - b_lo == 63 ? ~0ull : (1ull << (b_hi - b_lo + 1)) - 1;
            const __m512i need = _mm512_set1_epi8(static_cast<char>(low_rank + 1));
            const auto holds = [&](int q) BINNED_TARGET {   // some centre's [c - q, c + q] holds enough
                const __m512i up = _mm512_loadu_si512(z.totals.at + 64 + b_lo + q);
                const __m512i down = _mm512_loadu_si512(z.totals.at + 64 + b_lo - q - 1);
                return _mm512_mask_cmpge_epu8_mask(centres, _mm512_sub_epi8(up, down), need) != 0;
            };
            // Five radii about the last one found, tried at once (from some radius on they all
            // hold): the first that holds is the least; none, and the largest tried bounds it from
            // below; all, and a walk down finds it.
            const int g = std::clamp(radius - 2, rho, top);
            unsigned holding = 0;
            for (int k = 0; k < 5; ++k) holding |= static_cast<unsigned>(holds(std::min(g + k, top))) << k;
            int r;   // the least radius that holds, or one no greater
            if (holding == 0) {
                r = std::min(g + 4, top) + 1;
            } else if (holding & 1) {
                for (r = g; r > rho && holds(r - 1);) --r;
            } else {
                r = g + __builtin_ctz(holding);
            }
            radius = r;
            if (r - 1 > rho) doubt &= doubted(r - 1);
        }
        for (; doubt; doubt &= doubt - 1) {
            const std::int64_t i = s + __builtin_ctz(doubt);
            binned_test(i, ready[i]);
        }
        s = e;
    }
    return true;
}
#endif

void hampel(const double* v, std::int64_t size, std::int64_t from, std::int64_t to, int window, double threshold,
            double step, std::int64_t offset, std::size_t channel, std::vector<spike>& out, std::int64_t& tested,
            bool counted = true) {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                               __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("bmi2");
    if (counted && avx512 && hampel_binned(v, size, from, to, window, threshold, step, offset, channel, out, tested)) return;
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return hampel_avx2(v, size, from, to, window, threshold, step, offset, channel, out, tested);
#else
    (void)counted;   // the counted test needs AVX-512
#endif
    hampel_any(v, size, from, to, window, threshold, step, offset, channel, out, tested);
}

// The spans of the jobs in order (each job's in order, the jobs by channel,
// then time) into out, those that meet (a run cut by chunks) one.
void join(const std::vector<std::vector<spike>>& by_job, std::vector<spike>& out) {
    for (const auto& found : by_job)
        for (const spike& x : found) add_span(out, x);
}

double step_of(const chan& c) { return c.code >= code_u2 && c.code < code_f4 ? std::fabs(c.scale * c.sensitivity) : 0; }

}   // namespace

std::vector<spike> spikes_in(const std::vector<double>& values, int window, double threshold, double step, bool counted) {
    std::vector<spike> out;
    const auto n = static_cast<std::int64_t>(values.size());
    std::int64_t tested = 0;
    hampel(values.data(), n, 0, n, window, threshold, step, 0, 0, out, tested, counted);
    return out;
}

bool find_spikes(const std::vector<std::string>& paths, const std::vector<std::size_t>& positions, std::int64_t k0,
                 std::int64_t k1, const despike_settings& settings, std::vector<spike>& out, std::int64_t& tested,
                 std::string& why) {
    out.clear();
    tested = 0;
    if (settings.window < 3 || settings.window % 2 == 0 || settings.window > 100001)
        return why = "the window is " + std::to_string(settings.window) + " samples: an odd number from 3 to 100001", false;
    if (!(settings.threshold > 0)) return why = "the threshold must be above 0", false;
    if (k1 < k0 || positions.empty()) return true;
    const int threads = std::max(1, settings.threads);
    struct worker {
        series s;
        std::vector<double> v;
        std::int64_t tested = 0;
        std::string why;
        bool ok = true;
    };
    std::vector<std::unique_ptr<worker>> workers;
    for (int t = 0; t < threads; ++t) {
        workers.push_back(std::make_unique<worker>());
        if (t ? !workers.front()->s.reopen(workers.back()->s, why) : !workers.back()->s.open(paths, why)) return false;
        workers.back()->s.set_prefer(settings.prefer);
        workers.back()->s.honour_flags(settings.honour_flags);
    }
    const std::int64_t length = workers[0]->s.length(), half = settings.window / 2;
    const std::int64_t chunks = (k1 - k0 + chunk) / chunk, jobs = chunks * static_cast<std::int64_t>(positions.size());
    std::vector<std::vector<spike>> by_job(static_cast<std::size_t>(jobs));   // in order: no sort after
    run_jobs(
        threads, jobs,
        [&](int t, std::int64_t job) {
            worker& w = *workers[static_cast<std::size_t>(t)];
            const std::size_t c = static_cast<std::size_t>(job / chunks);
            const std::int64_t a = k0 + (job % chunks) * chunk, b = std::min(k1 + 1, a + chunk);
            const std::int64_t lo = std::max<std::int64_t>(0, a - half), hi = std::min(length, b + half);
            w.v.resize(static_cast<std::size_t>(hi - lo));
            if (!w.s.read(positions[c], lo, static_cast<int>(hi - lo), w.v.data(), w.why)) return w.ok = false;
            hampel(w.v.data(), hi - lo, a - lo, b - lo, settings.window, settings.threshold,
                   step_of(*w.s.head().chans[positions[c]]), lo, c, by_job[static_cast<std::size_t>(job)], w.tested);
            return true;
        },
        settings.progress);
    for (const auto& w : workers)
        if (!w->ok) return why = w->why, false;
    for (const auto& w : workers) tested += w->tested;
    join(by_job, out);
    return true;
}

}   // namespace products
