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

// The values present in a moving window, in order. A place is found by
// counting the values below (a loop without branches, which the compiler
// packs): in a window of some tens that is quicker than bisection, whose
// every step is a guess the processor gets wrong half the time.
// The compiler's vectors of two and four lanes.
typedef double doubles2 __attribute__((vector_size(16)));
typedef double doubles4 __attribute__((vector_size(32)));
typedef long long counts2 __attribute__((vector_size(16)));
typedef long long counts4 __attribute__((vector_size(32)));

template <int lanes>
class sorted_window {
public:
    explicit sorted_window(int window) : w_(static_cast<std::size_t>(window) + 1) {}
    void add(double x) {
        if (std::isnan(x)) return;
        const std::size_t at = count_below(x);
        std::memmove(w_.data() + at + 1, w_.data() + at, (n_ - at) * sizeof(double));
        w_[at] = x;
        ++n_;
    }
    void drop(double x) {
        if (std::isnan(x)) return;
        const std::size_t at = count_below(x);
        if (at == n_ || w_[at] != x) return;
        std::memmove(w_.data() + at, w_.data() + at + 1, (n_ - at - 1) * sizeof(double));
        --n_;
    }
    // drop(out) and add(in) in one pass: the values between the two places
    // move by one.
    void replace(double out, double in) {
        if (std::isnan(out) || std::isnan(in)) {
            drop(out);
            add(in);
            return;
        }
        const auto [below_out, below_in] = count_below(out, in);
        if (below_out == n_ || w_[below_out] != out) {   // not held: cannot happen, but stay sorted
            add(in);
            return;
        }
        double* w = w_.data();
        if (below_in <= below_out) {   // in goes at below_in, the run up to out moves up
            std::memmove(w + below_in + 1, w + below_in, (below_out - below_in) * sizeof(double));
            w[below_in] = in;
        } else {   // the run after out moves down, in goes before the first value not below it
            std::memmove(w + below_out, w + below_out + 1, (below_in - 1 - below_out) * sizeof(double));
            w[below_in - 1] = in;
        }
    }
    std::size_t size() const { return n_; }
    double median() const {
        const std::size_t n = n_;
        return n % 2 ? w_[n / 2] : (w_[n / 2 - 1] + w_[n / 2]) / 2;
    }
    // The median of |x - m| over the window: the distances below m and
    // above it are two sorted runs, and their k-th smallest is found by
    // bisection, without sorting the distances.
    double mad(double m) const {
        const std::size_t n = n_;
        const std::size_t p = count_below(m);
        const std::size_t a = p, b = n - p;
        const auto A = [&](std::size_t j) { return m - w_[p - 1 - j]; };
        const auto B = [&](std::size_t j) { return w_[p + j] - m; };
        const auto kth = [&](std::size_t k) {   // 0-based
            std::size_t lo = k + 1 > b ? k + 1 - b : 0, hi = std::min(k + 1, a);
            while (lo < hi) {
                const std::size_t i = (lo + hi) / 2, j = k + 1 - i;
                if (j > 0 && A(i) < B(j - 1)) lo = i + 1;
                else hi = i;
            }
            const std::size_t i = lo, j = k + 1 - lo;
            const double x = i > 0 ? A(i - 1) : -1, y = j > 0 ? B(j - 1) : -1;
            return std::max(x, y);
        };
        return n % 2 ? kth(n / 2) : (kth(n / 2 - 1) + kth(n / 2)) / 2;
    }

private:
    // How many values lie below a and below b, in one pass, lanes at a time
    // in the compiler's vectors (a true compare is -1): 2 in SSE2, 4 in AVX2.
    std::pair<std::size_t, std::size_t> count_below(double a, double b) const {
        using doubles = std::conditional_t<lanes == 4, doubles4, doubles2>;
        using counts = std::conditional_t<lanes == 4, counts4, counts2>;
        doubles as, bs;
        counts sa{}, sb{};
        for (int k = 0; k < lanes; ++k) as[k] = a, bs[k] = b;
        std::size_t i = 0;
        for (; i + lanes <= n_; i += lanes) {
            doubles v;
            std::memcpy(&v, w_.data() + i, sizeof v);
            sa += v < as;
            sb += v < bs;
        }
        std::size_t na = 0, nb = 0;
        for (int k = 0; k < lanes; ++k) na -= static_cast<std::size_t>(sa[k]), nb -= static_cast<std::size_t>(sb[k]);
        for (; i < n_; ++i) na += w_[i] < a, nb += w_[i] < b;
        return {na, nb};
    }
    std::size_t count_below(double x) const {
        // Two at a time in the compiler's vectors (a true compare is -1).
        using doubles = double __attribute__((vector_size(16)));
        using counts = long long __attribute__((vector_size(16)));
        const doubles xs = {x, x};
        counts sum = {0, 0};
        std::size_t i = 0;
        for (; i + 2 <= n_; i += 2) {
            doubles v;
            std::memcpy(&v, w_.data() + i, sizeof v);
            sum += v < xs;
        }
        std::size_t below = static_cast<std::size_t>(-(sum[0] + sum[1]));
        for (; i < n_; ++i) below += w_[i] < x;
        return below;
    }
    std::vector<double> w_;
    std::size_t n_ = 0;
};

// The Hampel test of v[i] for i in [from, to) where v holds [0, size): the
// spikes (one a sample) as indices into v plus offset.
template <int lanes>
[[gnu::always_inline]] inline void hampel_with(const double* v, std::int64_t size, std::int64_t from, std::int64_t to,
                                               int window, double threshold, double step, std::int64_t offset,
                                               std::size_t channel, std::vector<spike>& out, std::int64_t& tested) {
    const std::int64_t half = window / 2;
    const std::size_t needed = static_cast<std::size_t>(half + 1);
    sorted_window<lanes> w(window);
    for (std::int64_t k = std::max<std::int64_t>(0, from - half); k <= std::min(size - 1, from + half); ++k) w.add(v[k]);
    for (std::int64_t i = from; i < to; ++i) {
        if (i > from) {
            const bool leaves = i - half - 1 >= 0, enters = i + half < size;
            if (leaves && enters) w.replace(v[i - half - 1], v[i + half]);
            else if (leaves) w.drop(v[i - half - 1]);
            else if (enters) w.add(v[i + half]);
        }
        const double x = v[i];
        if (std::isnan(x) || w.size() < needed) continue;
        ++tested;
        const double m = w.median(), dev = x - m;
        if (!(std::fabs(dev) > threshold * step)) continue;   // too close to be one whatever the MAD
        const double sigma = std::max(mad_scale * w.mad(m), step);
        if (std::fabs(dev) > threshold * sigma) {
            const std::int64_t at = offset + i;
            if (!out.empty() && out.back().channel == channel && out.back().last + 1 == at) {
                spike& s = out.back();
                s.last = at;
                if (std::fabs(dev) > std::fabs(s.deviation)) s.deviation = dev, s.scaled = dev / sigma;
            } else {
                out.push_back({channel, at, at, dev, dev / sigma});
            }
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
        if (!workers.back()->s.open(paths, why)) return false;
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
