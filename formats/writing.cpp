// What the writers of every format share (writing.h).
#include "formats/writing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "products/output.h"

namespace formats {

// Turns sample times and values into text, cuts a span of samples into calendar periods and gets
// the results written, on several threads if asked. Bytes go through text_sink, whose first errno
// sticks and drops later writes, so a caller can check once after a last flush. In write_in_order
// the workers only make texts and the calling thread alone puts them in the sink; write_each
// leaves the writing to its callback. time_stamper keeps the last date between calls, so threads
// must not share one.
std::string time_text(const iwqf& d, std::int64_t index) {
    DT::date t;
    if (!d.time_at(index, t)) return "out of range";
    return t.getstr(iso_digits(d) == 0 ? 0 : 6);
}

// Both date and sampling must divide evenly, since a time is date + index * sampling. A sampling
// of 100000 microseconds on a whole-second date gives 3; one of 62500 leaves 500 after the
// division by 1000 and gives 6.
int iso_digits(const iwqf& d) {
    const std::int64_t a = d.date.micros, s = d.sampling.micros;
    if (a % 1000000 == 0 && s % 1000000 == 0) return 0;
    if (a % 1000 == 0 && s % 1000 == 0) return 3;
    return 6;
}

std::string iso_time_text(const iwqf& d, std::int64_t index) {
    char buf[48];
    return std::string(buf, static_cast<std::size_t>(iso_time_into(d, index, buf)));
}

int iso_time_into(const iwqf& d, std::int64_t index, char* out) {
    DT::date t;
    // No terminating zero is written here: the text ends by the returned length.
    if (!d.time_at(index, t)) return std::memcpy(out, "out of range", 12), 12;
    return t.iso_into(out, iso_digits(d));
}

std::string value_text(double v) {
    char buf[32];
    return std::string(buf, static_cast<std::size_t>(value_into(v, buf)));
}

// The float overload gives the shorter text: the double nearest to 0.1f prints as 0.1, not
// 0.10000000149011612. NaN never equals itself, so it takes the double branch.
int value_into(double v, char* out) {
    const float f = static_cast<float>(v);
    const auto r = static_cast<double>(f) == v ? std::to_chars(out, out + 32, f) : std::to_chars(out, out + 32, v);
    return static_cast<int>(r.ptr - out);
}

std::size_t fixed2_text(double v, char* out) {
    const double a = std::fabs(v);
    // Written as a negated comparison so that NaN, for which every comparison is false, goes to
    // std::to_chars too.
    if (!(a < 0x1p46))
        return static_cast<std::size_t>(std::to_chars(out, out + fixed2_room, v, std::chars_format::fixed, 2).ptr - out);
    // a = m * 2^e exactly, m < 2^53, from the bits (a subnormal or 0 has
    // no implicit bit); 100 m < 2^60.
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(a), biased = bits >> 52,
                        fraction = bits & ((std::uint64_t{1} << 52) - 1);
    const std::uint64_t m = biased ? fraction | (std::uint64_t{1} << 52) : fraction;
    // 1075 is the exponent bias 1023 plus the 52 fraction bits, as m is taken as a whole number.
    // Subnormals share the fixed exponent -1074.
    const int e = biased ? static_cast<int>(biased) - 1075 : -1074;
    const std::uint64_t hundred_m = m * 100;
    std::uint64_t q;   // 100 a rounded: below 2^53
    // Keeps the shift s within 7 to 63; shifting a 64-bit value by 64 or more is undefined.
    if (e > -64) {     // e <= -7, as a < 2^46
        const int s = -e;
        q = hundred_m >> s;
        const std::uint64_t r = hundred_m & ((std::uint64_t{1} << s) - 1), half = std::uint64_t{1} << (s - 1);
        // Ties go to the even q: 0.125 is 12.5 hundredths and stays at 12, giving 0.12, while
        // 0.375 is 37.5 and goes up to 38, giving 0.38.
        if (r > half || (r == half && (q & 1))) ++q;
    } else {
        q = 0;   // 100 a < 2^60 <= half a unit
    }
    // The digits from the right, two at a time from a table of 00 to 99.
    static constexpr auto pairs = [] {
        std::array<char, 200> t{};
        for (int i = 0; i < 100; ++i)
            t[2 * i] = static_cast<char>('0' + i / 10), t[2 * i + 1] = static_cast<char>('0' + i % 10);
        return t;
    }();
    char digits[24];
    char* d = digits + sizeof digits;
    std::uint64_t x = q / 100;
    const std::size_t cents = static_cast<std::size_t>(q % 100);
    *--d = pairs[2 * cents + 1], *--d = pairs[2 * cents], *--d = '.';
    // Runs at least once, so a value below 1 still gets its 0 before the point.
    do {
        const std::size_t two = static_cast<std::size_t>(x % 100);
        x /= 100;
        *--d = pairs[2 * two + 1];
        // x is already divided here, so x > 0 means more digits follow and a zero must stay: 105
        // writes 05, then 1 without a leading zero.
        if (x > 0 || two >= 10) *--d = pairs[2 * two];
    } while (x > 0);
    std::size_t len = 0;
    // signbit also sees the sign of -0.0, which v < 0 would miss.
    if (std::signbit(v)) out[len++] = '-';
    const std::size_t n = static_cast<std::size_t>(digits + sizeof digits - d);
    std::memcpy(out + len, d, n);
    return len + n;
}

std::string station_code(const iwqf& d, std::size_t longest, const std::string& option, std::string& note) {
    if (!d.site.empty()) return d.site;
    const std::string name = name_part(d.file);
    std::size_t n = 0;
    while (n < name.size() && ((name[n] >= 'A' && name[n] <= 'Z') || (name[n] >= '0' && name[n] <= '9'))) ++n;
    // A longer run is refused, not cut: with longest 4, ABCDE gives an empty code. The note is set
    // only when the name supplies the code.
    if (n < 3 || n > longest) return "";
    const std::string code = name.substr(0, n);
    note = d.file + " has no site: station code " + code + " taken from its name (" + option + " sets it)";
    return code;
}

void time_stamper::put(const DT::date& t, char sep, int digits, std::string& out) {
    constexpr std::int64_t per_day = DT::units[0].micros;
    const int day = static_cast<int>(t.micros / per_day);
    // day_ starts at -1, so the first put of a valid date always fills date_ and doy_; later puts
    // on the same day reuse them.
    if (day != day_) {
        int f[DT::fld::count];
        DT::dmyDate(f, day);
        char* p = DT::put_padded(date_, f[DT::fld::year], 4);
        *p++ = '-';
        p = DT::put_padded(p, f[DT::fld::month], 2);
        *p++ = '-';
        DT::put_padded(p, f[DT::fld::day], 2);
        doy_ = day - DT::absDay(1, 1, f[DT::fld::year]) + 1;
        day_ = day;
    }
    const std::int64_t in_day = t.micros - static_cast<std::int64_t>(day) * per_day;   // 0 .. per_day - 1
    const int seconds = static_cast<int>(in_day / 1000000), micro = static_cast<int>(in_day % 1000000);
    char text[27];
    char* p = std::copy(date_, date_ + 10, text);
    *p++ = sep;
    p = DT::put_padded(p, seconds / 3600, 2);
    *p++ = ':';
    p = DT::put_padded(p, seconds / 60 % 60, 2);
    *p++ = ':';
    p = DT::put_padded(p, seconds % 60, 2);
    if (digits == 3 || digits == 6) {
        *p++ = '.';
        // Integer division truncates, so 123999 microseconds give 123 and never carry into the
        // seconds.
        p = DT::put_padded(p, digits == 3 ? micro / 1000 : micro, digits);
    }
    out.append(text, p);
}

void text_sink::put_large(const char* p, std::size_t n) {
    // The buffered text came first, so it must go out before this block.
    flush();
    write_all(p, n);
}

void text_sink::write_all(const char* p, std::size_t n) {
    std::size_t done = 0;
    while (error_ == 0 && done < n) {
        const ssize_t w = ::write(fd_, p + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno; EIO stands in for it, which also ends the loop.
        if (w <= 0) error_ = w < 0 ? errno : EIO;
        else done += static_cast<std::size_t>(w);
    }
}

// The destructor writes nothing, so the caller must flush after its last put. The buffer is
// emptied even after a failure, so it cannot keep growing with text that will be dropped.
bool text_sink::flush() {
    write_all(buf_.data(), buf_.size());
    buf_.clear();
    return error_ == 0;
}

// The period runs from start up to but not including next. For a time in December 2024, "month"
// gives 1 December 2024 and 1 January 2025. Any text other than "month" or "year" counts as a day.
void period_of(std::int64_t t, const std::string& period, std::int64_t& start, std::int64_t& next) {
    const std::int64_t day = DT::units[0].micros;
    const std::int64_t d = t / day;
    int f[DT::fld::count] = {};
    DT::dmyDate(f, static_cast<int>(d));
    if (period == "month") {
        start = DT::absDay(1, f[DT::fld::month], f[DT::fld::year]) * day;
        const int m = f[DT::fld::month], y = f[DT::fld::year];
        next = (m == 12 ? DT::absDay(1, 1, y + 1) : DT::absDay(1, m + 1, y)) * day;
    } else if (period == "year") {
        start = DT::absDay(1, 1, f[DT::fld::year]) * day;
        next = DT::absDay(1, 1, f[DT::fld::year] + 1) * day;
    } else {
        start = d * day;
        next = start + day;
    }
}

std::vector<span> held_periods(const series_channels& src, const span& s, const std::string& period) {
    const iwqf& d = src.head();
    std::vector<span> files;
    for (const span& part : held_ranges(src, s)) {
        for (std::int64_t i = part.first; i <= part.last;) {
            std::int64_t start, next;
            period_of(d.date.micros + i * d.sampling.micros, period, start, next);
            // The first indices at or after the period's bounds (samples may stand off midnight).
            const span file{std::max(s.first, first_index_at(d, start)), std::min(s.last, first_index_at(d, next) - 1)};
            // Two held ranges with a gap inside one period both yield that period; joining them
            // keeps it from being listed twice.
            if (!files.empty() && files.back().last >= file.first)
                files.back().last = std::max(files.back().last, file.last);
            else files.push_back(file);
            // Jumps past the whole period, and by at least one index, so the loop ends even if
            // file.last falls before i.
            i = std::max(i + 1, file.last + 1);
        }
    }
    return files;
}

bool write_each(series_channels& src, std::size_t n, int threads,
                const std::function<bool(series_channels& mine, int t, std::size_t k)>& write, std::string& why) {
    // Never more threads than jobs, and still one when n is 0.
    threads = std::max(1, std::min<int>(threads, static_cast<int>(n)));
    std::vector<std::unique_ptr<series>> own(static_cast<std::size_t>(threads));
    std::vector<std::unique_ptr<series_channels>> mine(static_cast<std::size_t>(threads));
    std::mutex failure;
    return products::run_jobs(threads, static_cast<std::int64_t>(n), [&](int t, std::int64_t k) {
        const auto at = static_cast<std::size_t>(t);
        // Opened on a thread's first job and kept for its later ones. The slot is used without a
        // lock, so a given t must not run on two threads at once.
        if (!mine[at]) {
            own[at] = std::make_unique<series>();
            std::string opened;
            if (!src.data.reopen(*own[at], opened)) {
                // Several threads may fail to open at the same time, and they share why.
                const std::lock_guard<std::mutex> hold(failure);
                why = opened;
                return false;
            }
            mine[at] = std::make_unique<series_channels>(*own[at], src.positions);
        }
        return write(*mine[at], t, static_cast<std::size_t>(k));
    });
}

bool write_in_order(
    series_channels& src, std::size_t n, int threads,
    const std::function<bool(series_channels& mine, std::size_t k, std::string& text, std::string& why)>& make,
    text_sink& out, std::string& why) {
    threads = std::max(1, std::min<int>(threads, static_cast<int>(std::min<std::size_t>(n, 1 << 20))));
    // texts and ready form a ring: text k sits in slot k % window. With 4 threads the window is 8,
    // and text 9 can start only once text 1 has left slot 1.
    const std::size_t window = 2 * static_cast<std::size_t>(threads);
    std::vector<std::string> texts(window);
    std::vector<char> ready(window, 0);
    std::mutex m;
    std::condition_variable room, made;   // a slot free (the workers wait), a text made (the writer waits)
    std::vector<std::string> spare;
    std::size_t next = 0, written = 0;
    bool failed = false;
    // Wakes both sides, as workers may be waiting for room and the writer for a text.
    const auto fail = [&](const std::string& because) {   // with m held; the first failure tells
        if (!failed) why = because;
        failed = true;
        room.notify_all(), made.notify_all();
    };
    const auto work = [&] {
        series own;
        std::string opened;
        if (!src.data.reopen(own, opened)) {
            const std::lock_guard<std::mutex> g(m);
            return fail(opened);
        }
        series_channels mine(own, src.positions);
        for (;;) {
            std::size_t k;
            std::string text, because;
            {
                std::unique_lock<std::mutex> g(m);
                // Holding next below written + window keeps two pending texts out of one slot and
                // bounds the memory used when one text is slow.
                room.wait(g, [&] { return failed || next >= n || next < written + window; });
                if (failed || next >= n) return;
                k = next++;
                if (!spare.empty()) text = std::move(spare.back()), spare.pop_back();   // written already, its pages kept
            }
            text.clear();
            // Runs without the lock, so make is called from several threads at once and must guard
            // whatever they share.
            const bool done = make(mine, k, text, because);
            const std::lock_guard<std::mutex> g(m);
            if (!done) return fail(because);
            texts[k % window] = std::move(text);
            ready[k % window] = 1;
            // Only the text the writer waits for needs a wake-up; later ones are found by their
            // ready flag when their turn comes.
            if (k == written) made.notify_one();
        }
    };
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) running.emplace_back(work);
    while (written < n) {
        std::string text;
        {
            std::unique_lock<std::mutex> g(m);
            made.wait(g, [&] { return failed || ready[written % window]; });
            if (failed) break;
            text = std::move(texts[written % window]);
            ready[written % window] = 0;
        }
        // Done without the lock so the workers go on during a slow write. The slot counts as free
        // only when written goes up below.
        out.put(text);
        const std::lock_guard<std::mutex> g(m);
        if (out.error()) {
            fail(std::strerror(out.error()));
            break;
        }
        spare.push_back(std::move(text));
        ++written;
        room.notify_one();
    }
    bool ok;
    {
        const std::lock_guard<std::mutex> g(m);
        // Read before failed is set, because that flag also serves to stop the workers after a
        // success.
        ok = !failed;
        failed = true;   // the workers stop
        room.notify_all();
    }
    // The workers use this function's locals by reference, so all must end before it returns.
    for (auto& r : running) r.join();
    return ok;
}

}   // namespace formats
