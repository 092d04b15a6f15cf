#include "products/despike.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include "products/output.h"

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
        hi_ = hi;
    }
    // Now holds the present values of v[lo, hi), lo and hi no lower than
    // before. Those that leave are dropped in one pass; each that enters
    // finds its place by counting the held values below it, lanes at a time,
    // and the held ones move up by how many went before them: no step waits
    // on a compare of values (a merge would, and guess wrong half the time).
    [[gnu::always_inline]] void move_to(const double* v, std::int64_t lo, std::int64_t hi) {
        std::size_t n = 0;
        for (std::size_t j = 0; j < val_.size(); ++j) {
            val_[n] = val_[j], at_[n] = at_[j];
            n += at_[j] >= lo;
        }
        new_val_.clear(), new_at_.clear();
        for (std::int64_t k = std::max(hi_, lo); k < hi; ++k)
            if (!std::isnan(v[k])) new_val_.push_back(v[k]), new_at_.push_back(k);
        hi_ = hi;
        const std::size_t nb = new_val_.size();
        merged_val_.resize(n + nb), merged_at_.resize(n + nb);
        before_.assign(n + 1, 0);
        place_.resize(nb);
        for (std::size_t j = 0; j < nb; ++j) {
            const double y = new_val_[j];
            const std::size_t p = count_below(val_.data(), n, y);
            ++before_[p];
            // and after the entering ones below it, the equal ones in order
            place_[j] = p + count_below<true>(new_val_.data(), j, y) + count_below(new_val_.data() + j + 1, nb - j - 1, y);
        }
        std::size_t shift = 0;
        for (std::size_t i = 0; i < n; ++i) {
            shift += before_[i];
            merged_val_[i + shift] = val_[i], merged_at_[i + shift] = at_[i];
        }
        for (std::size_t j = 0; j < nb; ++j) merged_val_[place_[j]] = new_val_[j], merged_at_[place_[j]] = new_at_[j];
        val_.swap(merged_val_), at_.swap(merged_at_);
    }
    // The present values of [lo, hi] (within what is held), sorted, into out;
    // how many.
    std::size_t window(std::int64_t lo, std::int64_t hi, double* out) const {
        std::size_t n = 0;
        for (std::size_t j = 0; j < val_.size(); ++j) {
            out[n] = val_[j];
            n += (at_[j] >= lo) & (at_[j] <= hi);
        }
        return n;
    }
    const double* values() const { return val_.data(); }
    std::size_t size() const { return val_.size(); }

private:
    // How many of w[0, n) lie below x (or at it too), lanes at a time (a
    // true compare is -1).
    template <bool or_at = false>
    static std::size_t count_below(const double* w, std::size_t n, double x) {
        using doubles = std::conditional_t<lanes == 4, doubles4, doubles2>;
        using counts = std::conditional_t<lanes == 4, counts4, counts2>;
        doubles xs;
        counts sum{};
        for (int l = 0; l < lanes; ++l) xs[l] = x;
        std::size_t i = 0;
        for (; i + lanes <= n; i += lanes) {
            doubles y;
            std::memcpy(&y, w + i, sizeof y);
            if constexpr (or_at) sum += y <= xs;
            else sum += y < xs;
        }
        std::size_t below = 0;
        for (int l = 0; l < lanes; ++l) below -= static_cast<std::size_t>(sum[l]);
        for (; i < n; ++i) below += or_at ? w[i] <= x : w[i] < x;
        return below;
    }
    std::vector<std::size_t> before_, place_;
    std::vector<double> val_, new_val_, merged_val_;
    std::vector<std::int64_t> at_, new_at_, merged_at_;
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
    const std::int64_t block = std::clamp<std::int64_t>(half / 2, 1, 16);
    std::vector<double> w(static_cast<std::size_t>(window) + 1);   // window() writes one past what it keeps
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
