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
        const std::int64_t at = offset + i;
        if (!out.empty() && out.back().channel == channel && out.back().last + 1 == at) {
            spike& s = out.back();
            s.last = at;
            if (std::fabs(dev) > std::fabs(s.deviation)) s.deviation = dev, s.scaled = dev / sigma;
        } else {
            out.push_back({channel, at, at, dev, dev / sigma});
        }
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
void hampel(const double* v, std::int64_t size, std::int64_t from, std::int64_t to, int window, double threshold,
            double step, std::int64_t offset, std::size_t channel, std::vector<spike>& out, std::int64_t& tested) {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return hampel_avx2(v, size, from, to, window, threshold, step, offset, channel, out, tested);
#endif
    hampel_any(v, size, from, to, window, threshold, step, offset, channel, out, tested);
}

// Joins the spans that meet (a run cut by chunks), in order.
void join(std::vector<spike>& s) {
    std::sort(s.begin(), s.end(), [](const spike& a, const spike& b) {
        return a.channel != b.channel ? a.channel < b.channel : a.first < b.first;
    });
    std::vector<spike> out;
    for (const spike& x : s) {
        if (!out.empty() && out.back().channel == x.channel && out.back().last + 1 >= x.first) {
            spike& y = out.back();
            y.last = std::max(y.last, x.last);
            if (std::fabs(x.deviation) > std::fabs(y.deviation)) y.deviation = x.deviation, y.scaled = x.scaled;
        } else {
            out.push_back(x);
        }
    }
    s = std::move(out);
}

double step_of(const chan& c) { return c.code >= code_u2 && c.code < code_f4 ? std::fabs(c.scale * c.sensitivity) : 0; }

}   // namespace

std::vector<spike> spikes_in(const std::vector<double>& values, int window, double threshold, double step) {
    std::vector<spike> out;
    const auto n = static_cast<std::int64_t>(values.size());
    std::int64_t tested = 0;
    hampel(values.data(), n, 0, n, window, threshold, step, 0, 0, out, tested);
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
        std::vector<spike> found;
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
                   step_of(*w.s.head().chans[positions[c]]), lo, c, w.found, w.tested);
            return true;
        },
        settings.progress);
    for (const auto& w : workers)
        if (!w->ok) return why = w->why, false;
    for (const auto& w : workers) out.insert(out.end(), w->found.begin(), w->found.end()), tested += w->tested;
    join(out);
    return true;
}

}   // namespace products
