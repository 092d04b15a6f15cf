// What the writers of every format share: times and values as text, text
// through a buffer, station codes, the periods files hold. (Spans, the
// channels of a series and blocks of them are the dataset library's:
// dataset/series.h.) Nothing here prints: errors come back as text.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dataset/series.h"
#include "dataset/wqf.h"

namespace formats {

// The time of a dataset index: date + index * sampling, whole seconds when
// date and sampling are whole seconds, else with six fraction digits; "out of
// range" where that lies outside the dates.
std::string time_text(const iwqf& d, std::int64_t index);
// The fraction digits a dataset's times need: 0 when its date and sampling
// are whole seconds, 3 when whole milliseconds, else 6.
int iso_digits(const iwqf& d);
// The time of a dataset index in ISO 8601 UTC, with as many fraction digits
// (0, 3 or 6) as the dataset's date and sampling need; "out of range" where
// it lies outside the dates.
std::string iso_time_text(const iwqf& d, std::int64_t index);
// The same into out (room for 48): its length.
int iso_time_into(const iwqf& d, std::int64_t index, char* out);
// The shortest text that reads back as the value (as a float when it is one).
std::string value_text(double v);
// The same into out (room for 32): its length.
int value_into(double v, char* out);
// v with two decimals as std::to_chars(fixed, 2) writes it (the exact binary
// value rounded half to even; "-" for every negative value, "-0.00" too),
// into out (at least fixed2_room characters); the length. Values of
// magnitude below 2^46 go by integer arithmetic, the others, NaN and
// infinities by std::to_chars.
inline constexpr std::size_t fixed2_room = 400;
std::size_t fixed2_text(double v, char* out);

// The start of the period ("day", "month" or "year", in UTC) that holds
// the time t (microseconds from year 0), and of the next one.
void period_of(std::int64_t t, const std::string& period, std::int64_t& start, std::int64_t& next);
// The periods ("day", "month", "year") that hold samples of the source's
// channels, each whole within s, in order: a span each.
std::vector<span> held_periods(const series_channels& src, const span& s, const std::string& period);

// The station code of a dataset for file formats that need one: its site,
// else the leading capitals and digits of its name when there are 3 to
// longest of them (KRVvsec20240301_20240302 gives KRV), with a note naming
// the option that sets it; empty when neither gives one.
std::string station_code(const iwqf& d, std::size_t longest, const std::string& option, std::string& note);

// The ISO 8601 times of a run of samples, written without a formatting
// call per sample: the calendar date is worked out once per day, the time
// of day from the microseconds in it. Gives what DT::date::iso gives, with
// sep between date and time and no "Z".
class time_stamper {
public:
    // Appends "YYYY-MM-DD" sep "hh:mm:ss" and, for digits 3 or 6, "." and
    // that many fraction digits (truncated), for a valid date.
    void put(const DT::date& t, char sep, int digits, std::string& out);
    int day_number() const { return day_; }    // of the last put
    int day_of_year() const { return doy_; }   // of the last put, 1 for 1 January
    // "YYYYMMDD" of the last put.
    std::string ymd() const { return std::string(date_, 4) + std::string(date_ + 5, 2) + std::string(date_ + 8, 2); }

private:
    int day_ = -1, doy_ = 0;
    char date_[10] = {};   // "YYYY-MM-DD"
};

// Text written to a file descriptor through a buffer of 1 MiB. After a
// failed write every later one is dropped and error() holds the errno.
class text_sink {
public:
    explicit text_sink(int fd) : fd_(fd) { buf_.reserve(capacity); }
    ~text_sink() = default;
    void put(const char* p, std::size_t n) {
        if (n >= capacity / 4) return put_large(p, n);   // written as it is, not copied
        buf_.append(p, n);
        if (buf_.size() >= capacity) flush();
    }
    void put(const std::string& s) { put(s.data(), s.size()); }
    void put(char c) { put(&c, 1); }
    bool flush();
    int error() const { return error_; }

private:
    void put_large(const char* p, std::size_t n);
    void write_all(const char* p, std::size_t n);
    static constexpr std::size_t capacity = 1 << 20;
    int fd_;
    int error_ = 0;
    std::string buf_;
};

// Runs write(mine, t, k) for k = 0 .. n - 1 on threads threads (t tells
// which), each over the series of src opened again for it (series::reopen)
// and taking the lowest k not taken yet: once a write returns false no other
// is started, so every k before the first that failed was written. False
// when a write failed, or with why when a series could not be opened again.
bool write_each(series_channels& src, std::size_t n, int threads,
                const std::function<bool(series_channels& mine, int t, std::size_t k)>& write, std::string& why);

// The texts make(mine, k, text, why) gives for k = 0 .. n - 1, made on
// threads threads, each over the series of src opened again for it, and
// written to out in order of k as they come; at most two texts a thread
// wait to be written. False with why when a make failed (every text
// before it was written), a series could not be opened again or out failed.
bool write_in_order(
    series_channels& src, std::size_t n, int threads,
    const std::function<bool(series_channels& mine, std::size_t k, std::string& text, std::string& why)>& make,
    text_sink& out, std::string& why);

}   // namespace formats
