// wqf._wqf: the dataset library for Python. The package wqf (__init__.py)
// builds the user's interface on it; this part holds what must be the
// library's own: reading a header, decoding samples straight into numpy
// buffers, and writing a dataset.
//
// Times cross the boundary as microseconds since 1970-01-01T00:00:00Z
// (dates) and microseconds (intervals); a dataset without a valid date has
// no time (None).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <locale>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cdf/cdf.h"
#include "dataset/append.h"
#include "dataset/series.h"
#include "dataset/stage.h"
#include "dataset/summary.h"
#include "dataset/wqf.h"
#include "datetime/dts.h"
#include "formats/blv.h"
#include "formats/format.h"
#include "formats/iaga2002.h"
#include "products/adjust.h"
#include "products/elements.h"
#include "products/filter.h"

namespace py = pybind11;

namespace {

// DT::unix_epoch is the distance that date_from_unix adds back on the way in. A date before 1970
// is valid and comes out negative, so no number can stand for a missing date and the empty
// optional does: micros equal to DT::unix_epoch gives 0, one second earlier gives -1000000, and
// micros below zero gives None.
std::optional<std::int64_t> unix_micros(const DT::date& d) {
    if (d.micros < 0) return std::nullopt;
    return d.micros - DT::unix_epoch;
}

// The header fields; the comment is handed over, not copied (it may be
// long): a second call gives it empty.
py::dict header_of(iwqf& d) {
    py::dict h;
    h["file"] = d.file;
    h["date"] = unix_micros(d.date);
    h["sampling"] = d.sampling.micros;
    h["length"] = d.length;
    h["version"] = d.version;
    h["site"] = d.site;
    h["latitude"] = d.latitude;
    h["longitude"] = d.longitude;
    h["height"] = d.height;
    h["comment"] = d.comment;
    // Swapping with a temporary gives the comment's memory back at once, where clear() could keep
    // its capacity. It has to stay after the assignment above: if that conversion to a Python
    // string throws, the dataset still has its comment.
    std::string().swap(d.comment);
    return h;
}

// An entry's position in this list is the place that pick returns and read_into takes, so the
// order of d.chans must be kept. The encoding goes out as its name, while write_new_dataset wants
// its number; the module's code_number leads from the name to the number.
py::list channels_of(const iwqf& d) {
    py::list out;
    for (const auto& c : d.chans) {
        py::dict ch;
        ch["channel"] = c->channel;
        ch["name"] = c->name;
        ch["unit"] = c->unit;
        ch["code"] = code_name(c->code);
        ch["offset"] = c->offset;
        ch["length"] = c->length;
        ch["scale"] = c->scale;
        ch["sensitivity"] = c->sensitivity;
        ch["base"] = c->base;
        ch["rotation"] = c->rotation;
        ch["delay"] = c->delay.micros;
        ch["comment"] = c->comment;
        ch["file"] = c->file;
        out.append(ch);
    }
    return out;
}

// The index of a time in microseconds since 1970 on the grid of d: the first
// at or after it (up) or the last at or before it; None for a time outside
// the date range or a dataset whose samples have no times.
std::optional<std::int64_t> index_on(const iwqf& d, std::int64_t unix_us, bool up) {
    DT::date t;
    t.micros = unix_us + DT::unix_epoch;
    std::int64_t index;
    // The range is tested before index_at is asked, so that function sees only times from 0 to
    // DT::date_max. Its own refusal gives the same empty answer.
    if (t.micros < 0 || t.micros > DT::date_max || !d.index_at(t, up, index)) return std::nullopt;
    return index;
}

// A dataset opened read only. Reads run without the interpreter's lock; the
// channels' streams are kept to one thread at a time by busy.
std::vector<std::size_t> picked(const iwqf& d, const std::vector<std::string>& keys) {
    // Places come back in the order pick_channels puts them in. Its refusal becomes a KeyError, so
    // Python callers can treat an unknown channel like a missing dict key. Both readers and the
    // module's pick go through here and so follow one rule.
    std::vector<std::size_t> out;
    std::string why;
    if (!pick_channels(d, keys, out, why)) throw py::key_error(why);
    return out;
}

// Two locks meet in this class: the interpreter's and busy. busy is waited for only after the
// interpreter's lock has been released, and it is dropped before that lock is taken again, so no
// thread holds one while it waits for the other. A change that takes busy with the interpreter
// locked could stop both threads for good.
class reader {
public:
    iwqf d;
    std::mutex busy;

    // The result of open is not turned into an exception: a dataset that fails to open still gives
    // an object, and its status tells what happened.
    explicit reader(const std::string& path) { d.open(path); }

    int status() const { return d.status; }

    std::optional<std::int64_t> index_at(std::int64_t unix_us, bool up) const { return index_on(d, unix_us, up); }
    void close() {
        py::gil_scoped_release unlocked;
        // Waits for a read in progress, so the streams are not closed under a running decode. A
        // read that was queued behind this call then finds st_closed in decode.
        const std::lock_guard<std::mutex> hold(busy);
        d.close();
    }

    py::dict header() { return header_of(d); }
    py::list channels() const { return channels_of(d); }
    // The places of the channels keys name, as every command picks them;
    // KeyError with why.
    std::vector<std::size_t> pick(const std::vector<std::string>& keys) const { return picked(d, keys); }
    // What a read without a window covers, as every command: [first, end).
    std::pair<std::int64_t, std::int64_t> held() const {
        // held_span's last is the last index held, and Python gets the index after it: a span of 0
        // to 99 comes out as (0, 100).
        const span h = held_span(d);
        return {h.first, h.last + 1};
    }

    // Decodes the dataset indices start .. start + out.size() - 1 of the
    // channel at this place in the header's order (numbers may repeat) into
    // out (NaN for missing samples), float64 or float32 straight into it.
    // The read's status (st_closed once the dataset is closed) and the
    // errno of a read that failed.
    py::tuple read_into(std::size_t place, long long start, py::array out) {
        // The dtype is compared by identity with numpy's native one, so an array of foreign byte
        // order is refused as well. That matters because decode writes through a bare double or
        // float pointer and converts nothing.
        const bool doubles = out.dtype().is(py::dtype::of<double>());
        if (out.ndim() != 1 || !(doubles || out.dtype().is(py::dtype::of<float>())) || !out.writeable() ||
            !(out.flags() & py::array::c_style))
            throw py::value_error("read_into needs a writable, contiguous one-dimensional float64 or float32 array");
        const long long n = out.shape(0);
        // The pointer is fetched while the interpreter's lock is still held. The parameter out is
        // a reference of its own to the array, which keeps the buffer alive while the decoding
        // below runs unlocked.
        void* data = out.mutable_data();
        int cause = 0;
        int status;
        {
            py::gil_scoped_release unlocked;   // Python objects only once it is taken again
            status = decode(place, start, n, data, doubles, cause);
        }
        return py::make_tuple(status, cause);
    }

private:
    int decode(std::size_t place, long long start, long long n, void* data, bool doubles, int& cause) {
        const std::lock_guard<std::mutex> hold(busy);
        // Tested only once busy is held, since close may have run while this read was waiting for
        // it.
        if (d.status == st_closed) return st_closed;
        if (place >= d.chans.size()) return st_no_channel;
        chan* c = d.chans[place].get();
        // Bounds both ends before the index is narrowed to int further down. The last index a read
        // may touch is max_index - 1, because start + n is the index after the last.
        if (start < 0 || start + n > max_index) return st_stream_failed;
        // chan::read takes int counts: blocks of at most 2^30 values.
        constexpr long long block = 1LL << 30;
        // A read of no values never enters the loop, so its answer is the status the channel
        // already has.
        int status = c->status;
        // Cleared so that the errno handed back belongs to this read and not to an earlier one on
        // the same channel.
        c->sys_error = 0;
        for (long long done = 0; done < n;) {
            const long long k = std::min(block, n - done);
            const int at = static_cast<int>(start + done);
            status = doubles ? c->read(static_cast<int>(k), static_cast<double*>(data) + done, at)
                             : c->read(static_cast<int>(k), static_cast<float*>(data) + done, at);
            // Only a positive status ends the read early. st_sample_short is the exception: the
            // following blocks are still decoded, so the rest of out is filled as well.
            if (status > 0 && status != st_sample_short) break;
            done += k;
        }
        cause = c->sys_error;
        return status;
    }
};

// Datasets of one station read as one (see dataset/series.h). Opening
// gives the dataset status of a member that does not open (with its path), or
// -1 with why for arguments that stand for no series.
class series_reader {
public:
    series s;
    int status = st_ok;
    std::string why, failed_path;
    std::mutex busy;

    // An unknown prefer raises, while the other failures are left in status for the caller to look
    // at: -1 with why when expand_series or finish refuses, or the status of the first member that
    // does not open, with failed_path. After such an early return the series is incomplete, which
    // is why summary_columns and filter_series test status before they touch it.
    series_reader(const std::vector<std::string>& arguments, const std::string& prefer) {
        std::vector<std::string> paths;
        if (prefer == "newer") s.set_prefer(series::prefer::newer);
        else if (prefer == "older") s.set_prefer(series::prefer::older);
        else if (!prefer.empty()) throw py::value_error("prefer is \"newer\", \"older\" or None, not '" + prefer + "'");
        if (!expand_series(arguments, paths, why)) {
            status = -1;
            return;
        }
        for (const std::string& p : paths) {
            auto d = std::make_unique<iwqf>();
            if (!d->open(p)) {
                status = d->status;
                failed_path = p;
                return;
            }
            // The series takes over ownership of the dataset, so d is empty from here on.
            s.add(std::move(d));
        }
        // Comes after the last add, since only then is the set of members complete enough to be
        // judged as a series.
        if (!s.finish(why)) status = -1;
    }

    py::dict header() {
        iwqf& head = const_cast<iwqf&>(s.head());   // the comment is handed over
        py::dict h = header_of(head);
        // Replaces the length header_of took from the head, so that Python sees the length of the
        // whole series.
        h["length"] = s.length();
        return h;
    }
    py::list channels() const { return channels_of(s.head()); }
    std::optional<std::int64_t> index_at(std::int64_t unix_us, bool up) const { return index_on(s.head(), unix_us, up); }

    // The member datasets in order: path, the series indices they hold
    // ([first, end)) and the index of their index 0.
    py::list members() const {
        py::list out;
        for (std::size_t k = 0; k < s.size(); ++k) {
            const series::member& m = s.at(k);
            py::dict d;
            d["path"] = m.d->file;
            d["start"] = m.start;
            d["first"] = m.first;
            d["end"] = m.end;
            out.append(d);
        }
        return out;
    }

    // Decodes the series indices start .. start + out.size() - 1 of the
    // channel at place into out (NaN where no dataset holds a value).
    // (0, "") when read; (1, why) when datasets disagree, (2, why) for a
    // read error.
    py::tuple read_into(std::size_t place, long long start, py::array out) {
        const bool doubles = out.dtype().is(py::dtype::of<double>());
        if (out.ndim() != 1 || !(doubles || out.dtype().is(py::dtype::of<float>())) || !out.writeable() ||
            !(out.flags() & py::array::c_style))
            throw py::value_error("read_into needs a writable, contiguous one-dimensional float64 or float32 array");
        // Checked here, while the interpreter's lock is held and an exception can still be raised
        // plainly, and before a thread is started.
        if (place >= s.head().chans.size()) throw py::index_error("no channel at that place");
        const long long n = out.shape(0);
        void* data = out.mutable_data();
        // A long read in parts on threads, each over the series opened again
        // for it (kept for the reads after), or on this thread alone.
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        // One thread for each full 2^20 values, at least one, and no more than 8 or the number of
        // cores. With 8 cores, 5,000,000 values give 5,000,000 >> 20 = 4 threads; anything below
        // 2,097,152 values stays at one.
        const int threads = static_cast<int>(std::min<long long>({cores, 8, std::max(1LL, n >> 20)}));
        // Elements of char rather than bool: vector<bool> packs several flags into one word, and
        // threads setting neighbouring flags would then race. Here each part writes a byte of its
        // own.
        std::vector<char> disagreed(static_cast<std::size_t>(threads), 0);
        std::string failure;
        int failed;
        {
            py::gil_scoped_release unlocked;
            // Declared after unlocked and so destroyed before it: busy is free again before this
            // thread waits for the interpreter's lock.
            const std::lock_guard<std::mutex> hold(busy);
            failed = parts_.run(
                threads,
                [&](series& r, int t, std::string& cause) {
                    // The setting is made on the caller's series, while a part may read from
                    // another one opened for it. It is passed on at each read, because those
                    // series are kept and the setting can have changed since the last time.
                    r.honour_flags(s.honours_flags());
                    // Each part ends where the next begins, so the parts cover 0 to n with no gap
                    // or overlap even when n does not divide evenly. For 5,000,000 values on 4
                    // threads, part 1 runs from 1,250,000 to 2,500,000 and reads it as blocks of
                    // 1,048,576 and 201,424 values.
                    const long long from = n * t / threads, to = n * (t + 1) / threads;
                    constexpr long long block = 1 << 20;
                    for (long long done = from; done < to; done += block) {
                        const int k = static_cast<int>(std::min(block, to - done));
                        const bool read = doubles ? r.read(place, start + done, k, static_cast<double*>(data) + done, cause)
                                                  : r.read(place, start + done, k, static_cast<float*>(data) + done, cause);
                        // The comma operator first keeps whether the datasets disagreed, then
                        // returns false to end this part. It has to be kept here, because r is not
                        // at hand once run has returned.
                        if (!read) return disagreed[static_cast<std::size_t>(t)] = r.disagreed(), false;
                    }
                    return true;
                },
                failure);
        }
        // A negative number means that no part failed; otherwise it is the number of the part that
        // did, and its flag decides between 1 for a disagreement and 2 for a read error.
        if (failed < 0) return py::make_tuple(0, "");
        return py::make_tuple(disagreed[static_cast<std::size_t>(failed)] ? 1 : 2, failure);
    }

private:
    // Must stay declared after s: members are built in the order of their declaration and
    // destroyed in reverse, so s exists when this is initialised from it and still exists when
    // this goes.
    series_threads parts_{s};   // the series opened again for the threads of long reads
};

// The way back from unix_micros: 0 gives DT::unix_epoch. For None the date stays as its default
// constructor leaves it.
DT::date date_from_unix(std::optional<std::int64_t> us) {
    DT::date d;
    if (us) d.micros = *us + DT::unix_epoch;
    return d;
}

// A channel's fields from the package's dict (its values aside).
void describe(chan& c, const py::dict& ch) {
    // Each key has to be in the dict, since looking up a missing one raises KeyError. The channel
    // number, encoding and offset are not read here; write_new_dataset needs them earlier, for the
    // constructor of chan.
    c.name = ch["name"].cast<std::string>();
    c.unit = ch["unit"].cast<std::string>();
    c.scale = ch["scale"].cast<double>();
    c.sensitivity = ch["sensitivity"].cast<double>();
    c.base = ch["base"].cast<double>();
    c.rotation = ch["rotation"].cast<double>();
    c.delay.micros = ch["delay"].cast<std::int64_t>();
    c.comment = ch["comment"].cast<std::string>();
}

using values_array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Writes a new dataset: header fields and channels as the package passes
// them. What would not be stored as given is found first, and then nothing
// is written: values a channel cannot hold raise ValueError; a header field
// that would not read back gives (st_field_unreadable, its name). Otherwise
// (the dataset's status, ""), status 0 when written.
py::tuple write_new_dataset(const std::string& path, const py::dict& header, const py::list& channels) {
    if (const std::string why = name_refusal(path); !why.empty()) throw py::value_error(path + ": " + why);
    // probe is a model of the dataset, filled from the Python dicts only so that it can be
    // checked. The real wqf further down is created after the checks have passed and takes its
    // fields from probe, so what was checked is what is written.
    iwqf probe;
    probe.init();
    probe.status = st_ok;
    probe.date = date_from_unix(header["date"].cast<std::optional<std::int64_t>>());
    probe.sampling.micros = header["sampling"].cast<std::int64_t>();
    probe.site = header["site"].cast<std::string>();
    probe.latitude = header["latitude"].cast<std::string>();
    probe.longitude = header["longitude"].cast<std::string>();
    probe.height = header["height"].cast<std::string>();
    probe.comment = header["comment"].cast<std::string>();
    std::vector<values_array> values;
    for (const py::handle h : channels) {
        const py::dict ch = h.cast<py::dict>();
        probe.chans.push_back(std::make_unique<chan>(path, ch["channel"].cast<int>(), ch["code"].cast<int>(),
                                                     ch["offset"].cast<int>(), mode_create));
        chan& c = *probe.chans.back();
        describe(c, ch);
        // forcecast turns other number types into float64 and c_style makes the values contiguous,
        // copying where that is needed. The vector holds a reference to each array, which keeps
        // the buffers alive while the writing below runs without the interpreter's lock.
        values.push_back(ch["values"].cast<values_array>());
        // Counts the values the encoding cannot hold with the scale and base that describe has
        // just set, so describe must run first. A count above zero raises at this channel, and
        // later channels are not looked at.
        const std::int64_t bad = c.unstorable(values.back().size(), values.back().data());
        if (bad > 0) {
            double lo, hi;
            c.storable_range(lo, hi);
            std::ostringstream why;
            // Numbers in the message keep a decimal point and no digit grouping, whatever locale
            // the host program has set globally.
            why.imbue(std::locale::classic());
            why << "channel '" << c.name << "': " << bad << " of " << values.back().size() << " values cannot be stored in "
                << code_name(c.code) << " with scale " << c.scale << " and base " << c.base << ", which hold " << lo
                << " to " << hi << " (scale=\"auto\" fits them)";
            throw py::value_error(why.str());
        }
    }
    // Runs after the loop above because probe must have its channels as well as its header fields
    // to be judged whole.
    if (const std::string field = field_not_read_back(probe); !field.empty())
        return py::make_tuple(st_field_unreadable, field);

    wqf w;
    if (!w.create(path)) return py::make_tuple(w.status, "");
    w.date = probe.date;
    w.sampling = probe.sampling;
    w.length = header["length"].cast<int>();
    w.site = probe.site;
    w.latitude = probe.latitude;
    w.longitude = probe.longitude;
    w.height = probe.height;
    w.comment = probe.comment;
    for (const auto& c : probe.chans) {
        // Channels are added in the order of probe.chans, which is also the order of values; the
        // writing loop relies on that when it uses one index for both.
        chan* added = w.add(c.get(), c->channel);
        if (!added) return py::make_tuple(w.status, "");
        // The offset is set on the channel that add returned, before the first value is written.
        added->offset = c->offset;
    }
    {
        py::gil_scoped_release unlocked;
        constexpr long long block = 1 << 20;
        // A positive status ends both loops, so nothing more is written after the first failure.
        // The status is reported once the interpreter's lock is held again, because the tuple is a
        // Python object.
        for (std::size_t i = 0; i < values.size() && w.status <= 0; ++i) {
            const double* x = values[i].data();
            const long long n = values[i].size();
            // write is addressed by channel number, not by place, and the number is read from the
            // channel w itself holds.
            const int number = w.chans[i]->channel;
            // write takes an int count, so a long array goes in blocks of 2^20 values. 2,500,000
            // values become two blocks of 1,048,576 and one of 402,848.
            for (long long done = 0; done < n && w.status <= 0; done += block)
                w.write(number, static_cast<int>(std::min(block, n - done)), x + done);
        }
    }
    if (w.status > 0) return py::make_tuple(w.status, "");
    // Closing can fail too, so success is reported only when close says so; otherwise the status
    // it left is returned.
    return py::make_tuple(w.close(0) ? st_ok : w.status, "");
}

// Writes channels (as write takes them) into the dataset at target
// (append.h): made from them when missing, appended in place under a
// journal, rewritten when they begin before it; the channels the target has
// are stored in its encodings. (status, field, counts); ValueError with why
// for what the append refuses.
py::tuple append_dataset(const std::string& target, const py::dict& header, const py::list& channels, bool replace,
                         bool sync) {
    // What killed writers left first: staging folders, an append cut short.
    sweep_staged(header_dir(target).empty() ? std::string(".") : header_dir(target));
    bool rolled_back;
    // Has to come before the target is opened below: an append that was cut short is settled
    // first, so that the encodings are read from a dataset in a settled state. If that fails, its
    // status is returned and nothing is staged.
    if (const int rolled = settle_appends(target, rolled_back); rolled != st_ok)
        return py::make_tuple(rolled, "", py::dict());
    py::list given;
    {
        // The target is open only within this block. It is needed for its channels' encodings
        // alone and is gone again before the stage begins its work on the same dataset.
        iwqf t;
        const bool exists = t.open(target);
        for (const py::handle h : channels) {
            py::dict ch = py::dict(h.cast<py::dict>());
            // Channels are matched by name, and the first of that name in the target wins. Code,
            // scale, sensitivity and base then come from the target, so write_new_dataset checks
            // the new values against the encoding they will end up in. When the target does not
            // open, the loop does not run and the channels keep the encodings they were given.
            for (std::size_t k = 0; exists && k < t.chans.size(); ++k) {
                const chan* c = t.chans[k].get();
                if (c->name != ch["name"].cast<std::string>()) continue;
                ch["code"] = c->code;
                ch["scale"] = c->scale;
                ch["sensitivity"] = c->sensitivity;
                ch["base"] = c->base;
                break;
            }
            given.append(ch);
        }
    }
    append_stage stage;
    if (!stage.begin(target, sync))
        throw py::value_error(target + ": a staging folder cannot be made: " + std::strerror(errno));
    // The new values are first written as a dataset of their own inside the staging folder, and
    // commit then brings them into the target. A value that cannot be stored raises here, before
    // commit has begun.
    const py::tuple written = write_new_dataset(stage.input_path(), header, given);
    if (written[0].cast<int>() != st_ok) return py::make_tuple(written[0], written[1], py::dict());
    append_counts n;
    std::string why;
    bool ok;
    {
        py::gil_scoped_release unlocked;
        // Runs without the interpreter's lock, so its results go into plain C++ variables; the
        // exception and the dict of counts are made after the block.
        ok = stage.commit(replace, n, why);
    }
    if (!ok) throw py::value_error(why);
    py::dict counts;
    counts["added"] = n.added;
    counts["identical"] = n.identical;
    counts["replaced"] = n.replaced;
    return py::make_tuple(st_ok, "", counts);
}

// The minimum and maximum of each of width columns of [first, last] (series
// indices) of the series' channel at place, from the datasets' summaries
// (NAME.wqf-summary, built and kept when cache, as the viewer keeps them):
// (column start indices, minima, maxima), NaN where a column holds none.
py::tuple summary_columns(const std::vector<std::string>& arguments, const std::string& prefer, std::size_t place,
                          std::int64_t first, std::int64_t last, int width, bool cache) {
    // This reader is local to the call, so its series can be used below without taking busy.
    series_reader r(arguments, prefer);
    if (r.status != st_ok) throw py::value_error(r.status == -1 ? r.why : r.failed_path + ": " + status_text(r.status));
    if (place >= r.s.head().chans.size()) throw py::index_error("no channel at that place");
    if (width < 1 || last < first) throw py::value_error("a window of at least one sample and one column is needed");
    std::vector<extremes> cols;
    std::string why;
    bool ok;
    {
        py::gil_scoped_release unlocked;
        summary_store store(r.s, cache);
        // prepare gets a series opened separately, apart from the one the columns are read from.
        // It is opened only when summaries are to be kept; if expanding or opening fails,
        // preparation is skipped and columns is still asked.
        series own;
        std::vector<std::string> paths;
        if (cache && expand_series(arguments, paths, why) && own.open(paths, why)) store.prepare(own);
        ok = store.columns(place, first, last, width, cols, why);
    }
    if (!ok) throw py::value_error(why);
    const std::int64_t n = last - first + 1;
    py::array_t<std::int64_t> at(width);
    py::array_t<double> lo(width), hi(width);
    for (int k = 0; k < width; ++k) {
        // The start of column k is k * n / width rounded up. For 10 samples from index 0 in 4
        // columns that gives 0, 3, 5 and 8. With more columns than samples, neighbours can share a
        // start: 2 samples in 4 columns give 0, 1, 1 and 2.
        at.mutable_data()[k] = first + (static_cast<std::int64_t>(k) * n + width - 1) / width;
        // min and max are used only where any is set; an empty column gives NaN, so that it cannot
        // be taken for a column whose values are zero.
        lo.mutable_data()[k] = cols[static_cast<std::size_t>(k)].any ? cols[static_cast<std::size_t>(k)].min : std::nan("");
        hi.mutable_data()[k] = cols[static_cast<std::size_t>(k)].any ? cols[static_cast<std::size_t>(k)].max : std::nan("");
    }
    return py::make_tuple(at, lo, hi);
}

const products::step& step_named(const std::string& name) {
    // Hands on the very object find_step points to, not a copy. filter_weights depends on this, as
    // it compares addresses to recognise the one-minute step.
    const products::step* s = products::find_step(name);
    if (!s) throw py::value_error("the interval is one of 1s, 1min, 1h, 1d, not '" + name + "'");
    return *s;
}

// A window in microseconds since 1970 (None: open) as the products take it.
void window_of(std::optional<std::int64_t> from, std::optional<std::int64_t> to, std::int64_t& a, std::int64_t& b) {
    // A start after the end, 1 and 0, stands for no window at all. Once one side is given, the
    // open side becomes the end of the date range: from alone gives from to DT::date_max, and to
    // alone gives 0 to to.
    a = 1;
    b = 0;
    if (!from && !to) return;
    a = from ? *from + DT::unix_epoch : 0;
    b = to ? *to + DT::unix_epoch : DT::date_max;
}

// The product of a source: (first time in microseconds since 1970, the
// sampling, one array per channel); ValueError with why.
// The one-minute Gaussian a name chooses; ValueError for another name.
products::gaussian gaussian_named(const std::string& name) {
    if (name == "symmetric") return products::gaussian::symmetric;
    if (name == "periodic") return products::gaussian::periodic;
    throw py::value_error("gaussian is 'symmetric' or 'periodic', not '" + name + "'");
}

py::tuple product_of(products::source& in, const std::string& name, std::optional<std::int64_t> from,
                     std::optional<std::int64_t> to, const std::string& gaussian) {
    // Both names are looked up first, so a wrong one raises ValueError before a sample has been
    // read.
    const products::step& s = step_named(name);
    const products::gaussian minute = gaussian_named(gaussian);
    std::int64_t a, b, first = 0;
    window_of(from, to, a, b);
    std::vector<std::vector<double>> values;
    std::string why;
    bool ok;
    {
        py::gil_scoped_release unlocked;
        // compute fills plain vectors, because it runs without the interpreter's lock and numpy
        // arrays may be made only with it. The price is one copy of each channel into its array
        // afterwards.
        ok = products::compute(in, s, a, b, first, values, why, minute);
    }
    if (!ok) throw py::value_error(why);
    py::list arrays;
    for (auto& v : values) {
        py::array_t<double> out(static_cast<py::ssize_t>(v.size()));
        std::copy(v.begin(), v.end(), out.mutable_data());
        arrays.append(out);
    }
    // first comes back on the library's own time scale and is moved to 1970 here. The sampling
    // returned is that of the step, not that of the input.
    return py::make_tuple(first - DT::unix_epoch, s.to, arrays);
}

py::tuple filter_series(const std::vector<std::string>& arguments, const std::string& prefer, const std::string& name,
                        std::optional<std::int64_t> from, std::optional<std::int64_t> to, const std::string& gaussian) {
    series_reader r(arguments, prefer);
    if (r.status != st_ok) throw py::value_error(r.status == -1 ? r.why : r.failed_path + ": " + status_text(r.status));
    products::series_source in(r.s);
    return product_of(in, name, from, to, gaussian);
}

py::tuple filter_arrays(std::int64_t first_unix_us, std::int64_t sampling_us, const std::vector<values_array>& arrays,
                        const std::string& name, std::optional<std::int64_t> from, std::optional<std::int64_t> to,
                        const std::string& gaussian) {
    std::vector<std::vector<double>> values;
    // The values are copied into vectors which the source then owns, so the computation without
    // the interpreter's lock does not depend on buffers that Python code could change meanwhile.
    for (const values_array& a : arrays) values.emplace_back(a.data(), a.data() + a.size());
    products::memory_source in(first_unix_us + DT::unix_epoch, sampling_us, std::move(values));
    return product_of(in, name, from, to, gaussian);
}

// Writes the product of the series into a dataset at out, as wqftool
// filter does; "" when written, else why.
std::string write_product(const std::vector<std::string>& arguments, const std::string& prefer, const std::string& name,
                          const std::string& out, std::optional<std::int64_t> from, std::optional<std::int64_t> to,
                          int threads, const std::string& gaussian) {
    // Errors leave this function in two ways: an unknown step or Gaussian raises ValueError, while
    // a series that cannot be expanded or a product that cannot be written returns its reason as
    // text.
    const products::step& s = step_named(name);
    const products::gaussian minute = gaussian_named(gaussian);
    std::vector<std::string> paths;
    std::string why;
    if (!expand_series(arguments, paths, why)) return why;
    products::write_settings settings;
    window_of(from, to, settings.from, settings.to);
    settings.threads = threads;
    settings.minute = minute;
    settings.prefer = prefer == "newer"   ? series::prefer::newer
                      : prefer == "older" ? series::prefer::older
                                          : series::prefer::none;
    products::write_result result;
    // Held to the end of the function, the return included. That is allowed because only C++
    // strings are touched here; pybind11 turns the result into a Python string after the lock has
    // been taken again.
    py::gil_scoped_release unlocked;
    return products::write_product(paths, s, out, settings, result, why) ? std::string() : why;
}

// A CDF file's global attributes (name: list of entry values) and
// variables (name: (type, the values as float64 or int64 arrays)).
py::tuple read_cdf(const std::string& path) {
    cdf::reader in;
    std::string why;
    if (!in.open(path, why)) throw py::value_error(why);
    const cdf::file& f = in.contents();
    py::dict attributes, variable_attributes, variables;
    for (const cdf::attribute& a : f.attributes) {
        py::list values;
        py::dict per_variable;
        for (const cdf::entry& e : a.entries) {
            // The Python type follows the entry: text becomes str, a single float a float, several
            // floats a list, a time an int taken from the first of the times, and an entry with
            // none of these None.
            py::object v;
            if (e.type == cdf::char_ || e.type == cdf::uchar) v = py::str(e.text);
            else if (!e.doubles.empty())
                v = e.doubles.size() == 1 ? py::object(py::float_(e.doubles[0])) : py::cast(e.doubles);
            else if (!e.times.empty()) v = py::int_(e.times[0]);
            else v = py::none();
            // A global attribute collects its entries in a list. For the other attributes an
            // entry's num is the index of the variable it describes, so it is filed under that
            // variable's name; a num that points to no variable is left out.
            if (a.global) values.append(v);
            else if (e.num >= 0 && static_cast<std::size_t>(e.num) < f.variables.size())
                per_variable[py::str(f.variables[static_cast<std::size_t>(e.num)].name)] = v;
        }
        if (a.global) attributes[py::str(a.name)] = values;
        else variable_attributes[py::str(a.name)] = per_variable;
    }
    for (std::size_t k = 0; k < f.variables.size(); ++k) {
        const cdf::variable& v = f.variables[k];
        // TT2000 times and 8-byte integers get int64 arrays. As float64 they would lose digits
        // beyond 2^53, and present-day TT2000 values, nanoseconds counted from 2000, are larger
        // than that.
        const bool times = v.type == cdf::tt2000 || v.type == cdf::int8;
        const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(v.records)};
        py::array out = times ? py::array(py::array_t<std::int64_t>(shape)) : py::array(py::array_t<double>(shape));
        // The reader writes raw bytes straight into the array's buffer, so the element type chosen
        // above must match what it delivers for this type of variable.
        if (!in.values(k, 0, v.records, static_cast<unsigned char*>(out.mutable_data()), why)) throw py::value_error(why);
        variables[py::str(v.name)] = py::make_tuple(v.type, out);
    }
    return py::make_tuple(attributes, variable_attributes, variables);
}

// Unix microseconds of TT2000 values (leap seconds as the second before).
py::array_t<std::int64_t> unix_micros_of_tt2000(const py::array_t<std::int64_t>& tt) {
    py::array_t<std::int64_t> out(tt.size());
    auto* o = out.mutable_data();
    const auto* t = tt.data();
    for (py::ssize_t i = 0; i < tt.size(); ++i) {
        DT::date d;
        bool leap;
        // A value with no UTC date becomes the smallest int64, which is also the number numpy uses
        // for NaT, so it shows as missing when the array is viewed as datetime64. The leap flag
        // has to be received but is not used.
        o[i] = cdf::utc_of(t[i], d, leap) ? d.micros - DT::unix_epoch : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

}   // namespace

// Reads the file at path with the reader of the format named (the one
// wqftool convert uses) into a dataset at base; its warnings. ValueError
// naming the file and the cause.
std::vector<std::string> import_file(const std::string& path, const std::string& base, const std::string& name) {
    const formats::format* wanted = formats::format_named(name);
    if (!wanted || !wanted->import) throw py::value_error("no reader of the format '" + name + "'");
    input_file in = open_input_file(path, name_part(path));
    if (!in.opened()) throw py::value_error(path + ": cannot be read: " + why_not_opened(path));
    const formats::format* found = formats::format_of(in);
    // The format is recognised from the file itself and compared by pointer with the one asked
    // for, before import is called. A file of another format is therefore refused before anything
    // is written at base, and the message names what it was recognised as, if anything.
    if (found != wanted)
        throw py::value_error(path + ": not " + wanted->known_by +
                              (found ? std::string(" (it is ") + found->known_by + ")" : ""));
    convert_result r;
    conversion_end end;
    {
        py::gil_scoped_release unlocked;
        // Parses and writes without the interpreter's lock. The reason for a failure is kept in
        // end and r, from which import_failure makes the text once the lock is held again.
        end = wanted->import(in, base, convert_options{}, r);
    }
    if (end != conversion_end::converted) throw py::value_error(import_failure(path, base, end, r));
    return r.warnings;
}

py::tuple iaga2002_header(const std::string& comment) {
    std::vector<std::pair<std::string, std::string>> records;
    std::vector<std::string> comments;
    iaga2002::kept_header(comment, records, comments);
    return py::make_tuple(records, comments);
}

// ---- from variation to definitive data ----

// Arrays of equal length on a grid (first, in microseconds since 1970, and
// sampling) as the source and header the products take: channels named and
// with units.
struct arrays_in {
    // Carries the names, units, comment, start and sampling that the plans are made from; the
    // samples are kept in the source beside it. An arrays_in has to outlive the transformed,
    // differenced or adjusted source built on it, because these are given the source by reference.
    iwqf head;
    std::unique_ptr<products::memory_source> in;
    arrays_in(std::int64_t first_unix_us, std::int64_t sampling_us, const std::vector<values_array>& arrays,
              const std::vector<std::string>& names, const std::vector<std::string>& units, const std::string& comment) {
        std::vector<std::vector<double>> values;
        for (const values_array& a : arrays) values.emplace_back(a.data(), a.data() + a.size());
        if (names.size() != values.size() || units.size() != values.size())
            throw py::value_error("a name and a unit for each array");
        // Later code takes the number of samples from the first array and reads that many from
        // each channel, so arrays of different lengths are refused here. With no arrays the loop
        // does not run, and front() is not reached.
        for (const auto& v : values)
            if (v.size() != values.front().size()) throw py::value_error("arrays of one length");
        for (std::size_t k = 0; k < names.size(); ++k) {
            head.chans.push_back(std::make_unique<chan>());
            head.chans.back()->name = names[k];
            head.chans.back()->unit = units[k];
        }
        head.comment = comment;
        head.date.micros = first_unix_us + DT::unix_epoch;
        head.sampling.micros = sampling_us;
        in = std::make_unique<products::memory_source>(first_unix_us + DT::unix_epoch, sampling_us, std::move(values));
    }
};

// The declination baseline given, else the one the comment keeps.
void declination_from(const std::optional<double>& given, const std::string& comment, bool& has, double& d0) {
    // A value given by the caller wins over the one in the comment. With neither, has stays false
    // and the plan decides whether the baseline is needed; needs_d0 is the advice it can then
    // give.
    has = false;
    if (given) {
        has = true;
        d0 = *given;
        return;
    }
    const formats::fact_map kept = formats::kept_facts(comment);
    if (const auto k = kept.find(formats::fact::declination_baseline); k != kept.end()) {
        has = true;
        d0 = std::strtod(k->second.c_str(), nullptr);
    }
}

const char* const needs_d0 =
    "give it as declination_baseline= (minutes of arc), or keep the IAGA-2002 record "
    "'# DECBAS' in the frame's attrs['comments']";

// All the values of the source's channels over n samples.
py::list all_values(products::source& s, std::size_t channels, std::int64_t n) {
    py::list arrays;
    for (std::size_t c = 0; c < channels; ++c) {
        py::array_t<double> out(static_cast<py::ssize_t>(n));
        std::string why;
        // Reads a whole channel in one call from index 0. The interpreter's lock is held
        // throughout. With n at 0 the source is not asked and the arrays come out empty.
        if (n > 0 && !s.read(c, 0, static_cast<int>(n), out.mutable_data(), why)) throw py::value_error(why);
        arrays.append(out);
    }
    return arrays;
}

py::tuple transform_arrays(std::int64_t first, std::int64_t sampling, const std::vector<values_array>& arrays,
                           const std::vector<std::string>& names, const std::vector<std::string>& units,
                           const std::string& to, std::optional<double> d0, bool compute_f, bool delta_f,
                           const std::string& comment) {
    arrays_in a(first, sampling, arrays, names, units, comment);
    products::transform_request r;
    if (!products::frame_named(to, r.to)) throw py::value_error("to is XYZF, HDZF or HEZF, not '" + to + "'");
    r.compute_f = compute_f;
    r.delta_f = delta_f;
    declination_from(d0, comment, r.has_d0, r.d0);
    products::transform_plan plan;
    std::string why;
    if (!products::plan_transform(a.head, {}, r, needs_d0, plan, why)) throw py::value_error(why);
    products::transformed t(*a.in, plan);
    // arrays_in has already made sure that the lengths agree, so the first array speaks for all.
    // The number of channels, by contrast, comes from the plan, since a change of elements can
    // yield another set of channels than was passed in.
    const std::int64_t n = arrays.empty() ? 0 : static_cast<std::int64_t>(arrays.front().size());
    return py::make_tuple(plan.names, plan.units, all_values(t, plan.names.size(), n));
}

py::tuple dbdt_arrays(std::int64_t first, std::int64_t sampling, const std::vector<values_array>& arrays,
                      const std::vector<std::string>& units) {
    // arrays_in wants a name for each array, but the difference does not depend on names and none
    // are returned, so each gets the same placeholder.
    std::vector<std::string> names(arrays.size(), "x");
    arrays_in a(first, sampling, arrays, names, units, "");
    products::differenced d(*a.in);
    std::vector<std::string> out_units;
    for (const std::string& u : units) out_units.push_back(products::per_sampling(u, sampling));
    const std::int64_t n = arrays.empty() ? 0 : static_cast<std::int64_t>(arrays.front().size());
    return py::make_tuple(out_units, all_values(d, arrays.size(), n));
}

py::tuple adjust_arrays(std::int64_t first, std::int64_t sampling, const std::vector<values_array>& arrays,
                        const std::vector<std::string>& names, const std::vector<std::string>& units, const std::string& to,
                        std::optional<double> d0, const std::string& comment,
                        std::optional<std::vector<std::vector<double>>> matrix, double pier_correction,
                        const std::vector<std::string>& baselines) {
    arrays_in a(first, sampling, arrays, names, units, comment);
    products::adjust_request r;
    if (!products::frame_named(to, r.to)) throw py::value_error("to is XYZF, HDZF or HEZF, not '" + to + "'");
    declination_from(d0, comment, r.has_d0, r.d0);
    std::string why;
    // Two ways of adjusting exclude each other: with a matrix, the baseline files are not read at
    // all; without one, they must give adopted baselines or the call ends with their reason.
    if (matrix) {
        if (matrix->size() != 4) throw py::value_error("the matrix has 4 rows of 4 numbers");
        for (std::size_t i = 0; i < 4; ++i) {
            // Each row's length is checked before its numbers are copied, so the copy below reads
            // no element that is not there.
            if ((*matrix)[i].size() != 4) throw py::value_error("the matrix has 4 rows of 4 numbers");
            for (std::size_t j = 0; j < 4; ++j) r.matrix.m[i][j] = (*matrix)[i][j];
        }
        r.matrix.pier_correction = pier_correction;
        r.by_matrix = true;
    } else if (!blv::adopted_baselines(baselines, r.baseline, why)) {
        throw py::value_error(why);
    }
    products::adjust_plan plan;
    if (!products::plan_adjust(a.head, {}, r, needs_d0, plan, why)) throw py::value_error(why);
    const std::int64_t n = arrays.empty() ? 0 : static_cast<std::int64_t>(arrays.front().size());
    if (!r.by_matrix) {
        // Looks through the days the samples cover, from index 0 to n - 1, for one the baselines
        // leave out. A result of 0 or more is such a day, and the call is refused before a value
        // is adjusted.
        const std::int64_t day = products::day_without_baseline(r.baseline, first + DT::unix_epoch, sampling, 0, n - 1);
        if (day >= 0) {
            DT::date t;
            // The day is counted on the library's own scale, so multiplying by the microseconds of
            // a day gives its start. The first ten characters of the ISO text are the date, as in
            // 2024-03-01.
            t.micros = day * DT::us_per_day;
            throw py::value_error(t.iso(0).substr(0, 10) + " has no baseline in the files given");
        }
    }
    std::vector<std::unique_ptr<products::source>> parts;
    products::build_adjusted(*a.in, plan, r, parts);
    // The adjustment is a chain of sources and the last one gives the finished values. The vector
    // owns the whole chain and must stay alive until all_values has read through it.
    return py::make_tuple(plan.last.names, plan.last.units, all_values(*parts.back(), plan.last.names.size(), n));
}

py::dict blv_dict(const blv::file& f) {
    py::dict d;
    d["components"] = blv::component_letters(f);
    d["station"] = f.code;
    d["year"] = f.year;
    d["mean_h"] = f.mean_h;
    d["mean_f"] = f.mean_f;
    py::list observed, adopted;
    for (const blv::observed& o : f.observations)
        observed.append(py::make_tuple(o.day, std::vector<double>(o.values, o.values + 4)));
    // Each adopted day becomes a tuple of the day, its four values, delta_f and the flag as a
    // string of one character. The days are passed on as the file structure has them, without a
    // shift to 1970.
    for (const blv::adopted& a : f.baseline)
        adopted.append(
            py::make_tuple(a.day, std::vector<double>(a.values, a.values + 4), a.delta_f, std::string(1, a.flag)));
    d["observed"] = observed;
    d["adopted"] = adopted;
    d["comments"] = f.comments;
    return d;
}

py::dict read_blv(const std::string& path) {
    blv::file f;
    std::string why;
    if (!blv::read_file(path, f, why)) throw py::value_error(why);
    return blv_dict(f);
}

py::dict adopt_blv(const std::vector<std::int64_t>& unix_days, const std::vector<std::vector<double>>& values,
                   const std::string& components, const std::string& code, int year, const std::string& method, int degree,
                   double knots, const std::vector<int>& breaks, long mean_h, long mean_f,
                   const std::vector<std::string>& comments, const std::string& path) {
    if (unix_days.size() != values.size()) throw py::value_error("a day for each row of values");
    blv::adoption a;
    a.components = components;
    a.code = code;
    a.year = year;
    a.mean_h = mean_h;
    a.mean_f = mean_f;
    a.comments = comments;
    if (method == "polynomial") a.fit.method = products::fit_method::polynomial;
    else if (method == "spline") a.fit.method = products::fit_method::spline;
    else if (method == "linear") a.fit.method = products::fit_method::linear;
    else throw py::value_error("method is polynomial, spline or linear, not '" + method + "'");
    a.fit.degree = degree;
    a.fit.knot_days = knots;
    a.fit.breaks = breaks;
    std::vector<blv::observation_row> rows;
    // The library's number for the day 1970-01-01. Python counts days from there, so its day 0
    // becomes epoch_day and its day 1 epoch_day + 1.
    const std::int64_t epoch_day = DT::unix_epoch / DT::us_per_day;
    for (std::size_t i = 0; i < values.size(); ++i) {
        blv::observation_row r;
        r.day = unix_days[i] + epoch_day;
        // Each row is brought to exactly four values: a short one is filled up with NaN and what
        // lies beyond the fourth is dropped. A row of 1.5 and 2.0 becomes 1.5, 2.0, NaN, NaN.
        for (std::size_t k = 0; k < 4; ++k) r.values[k] = k < values[i].size() ? values[i][k] : std::nan("");
        rows.push_back(r);
    }
    blv::file f;
    blv::adoption_report report;
    std::string why;
    if (!blv::adopt(rows, a, f, report, why)) throw py::value_error(why);
    // The file is written only after adopt has succeeded, and only for a path that is not empty.
    // If writing fails the call raises, so the fitted result is not returned either.
    if (!path.empty() && !blv::write_file(path, f, why)) throw py::value_error(why);
    py::dict d = blv_dict(f);
    d["rms"] = std::vector<double>(report.rms, report.rms + components.size());
    return d;
}

// Flags as Python takes them: times in microseconds since 1970 (UTC).
py::list flag_dicts(const std::vector<flags::flag>& list) {
    py::list out;
    for (const flags::flag& f : list) {
        py::dict d;
        d["id"] = f.id;
        // from, to and set are moved to the 1970 scale one by one; a time field added later needs
        // the same shift, or it would reach Python on the library's own scale.
        d["from"] = f.from - DT::unix_epoch;
        d["to"] = f.to - DT::unix_epoch;
        d["channels"] = f.channels;
        d["reason"] = std::string(flags::name_of(f.why));
        d["who"] = f.who;
        d["set"] = f.set - DT::unix_epoch;
        d["comment"] = f.comment;
        out.append(d);
    }
    return out;
}

// The flags of the dataset at path; ValueError naming the file and line of
// a damaged or foreign flag file.
py::list read_flags(const std::string& path) {
    std::vector<flags::flag> list;
    std::string why;
    if (!flags::read(path, list, why)) throw py::value_error(why);
    return flag_dicts(list);
}

// The name _wqf must match that of the built extension, since Python looks for its init function
// by it. The names in py::arg become keywords that Python callers may use, and their order has to
// follow the C++ parameters, because pybind11 pairs them by position.
PYBIND11_MODULE(_wqf, m) {
    m.doc() = "The wqf dataset library; use the package wqf, which is built on this.";
    py::class_<reader>(m, "Reader", "A dataset's header opened read only, and its samples.")
        .def(py::init<const std::string&>(), py::arg("path"))
        .def_property_readonly("status", &reader::status, "The dataset's status (0: open).")
        .def("header", &reader::header, "The header fields; times in microseconds since 1970 UTC.")
        .def("index_at", &reader::index_at, py::arg("unix_us"), py::arg("up"),
             "The index of a time (microseconds since 1970): the first at or after it, or the last before.")
        .def("channels", &reader::channels, "The channels' fields, in header order.")
        .def("pick", &reader::pick, py::arg("keys"), "The places of the channels named or numbered; KeyError with why.")
        .def("held", &reader::held, "The indices [first, end) some channel holds, as a command without a window covers.")
        .def("read_into", &reader::read_into, py::arg("place"), py::arg("start"), py::arg("out"),
             "Decodes samples of the channel at place from dataset index start into out; (status, errno).")
        .def("close", &reader::close, "Closes the dataset.");
    py::class_<series_reader>(m, "SeriesReader", "Datasets of one station opened read only as one.")
        .def(py::init<const std::vector<std::string>&, const std::string&>(), py::arg("arguments"), py::arg("prefer"))
        .def_readonly("status", &series_reader::status, "0: open; a member's dataset status; -1: no series (why).")
        .def_readonly("why", &series_reader::why, "Why the arguments are no series.")
        .def_readonly("failed_path", &series_reader::failed_path, "The member that did not open.")
        .def("header", &series_reader::header, "The whole's header fields, as a dataset's.")
        .def("channels", &series_reader::channels, "The channels, with the extent the members hold.")
        .def("held",
             [](const series_reader& r) {
                 // The same step from an inclusive to an exclusive end as in reader::held, so both
                 // classes describe their extent alike.
                 const span h = held_span(r.s);
                 return std::make_pair(h.first, h.last + 1);
             })
        .def(
            "pick", [](const series_reader& r, const std::vector<std::string>& keys) { return picked(r.s.head(), keys); },
            py::arg("keys"), "The places of the channels named or numbered; KeyError with why.")
        .def("members", &series_reader::members, "The datasets, in order, with the series indices they hold.")
        .def("index_at", &series_reader::index_at, py::arg("unix_us"), py::arg("up"), "As Reader.index_at.")
        .def(
            "honour_flags", [](series_reader& r, bool on) { r.s.honour_flags(on); }, py::arg("on"),
            "Whether reads give flagged samples as missing (the default).")
        .def(
            "flags", [](const series_reader& r) { return flag_dicts(series_flags(r.s)); },
            "The series' flags, one per ID, times in microseconds since 1970.")
        .def("read_into", &series_reader::read_into, py::arg("place"), py::arg("start"), py::arg("out"),
             "Decodes series indices from start into out; (0, ''), (1, why) for a disagreement, (2, why).");
    m.def("write", &write_new_dataset, py::arg("path"), py::arg("header"), py::arg("channels"),
          "Writes a new dataset; (status, the field that would not read back).");
    m.def(
        "fit_scale",
        [](int code, double lo, double hi, double sensitivity) {
            const fitted_scale f = fit_scale(code, lo, hi, sensitivity);
            return py::make_tuple(f.ok, f.scale, f.base, f.resolution);
        },
        py::arg("code"), py::arg("lo"), py::arg("hi"), py::arg("sensitivity"),
        "(ok, scale, base, resolution) with which the code stores lo .. hi at its finest step.");
    m.def(
        "filter_weights",
        [](const std::string& name, const std::string& gaussian) {
            // The periodic Gaussian changes the weights of the one-minute step only; for the other
            // steps the name is checked and then has no effect. The step is recognised by its
            // address, which works because step_named returns a reference to what find_step found.
            const products::step& s = step_named(name);
            return gaussian_named(gaussian) == products::gaussian::periodic && &s == products::find_step("1min")
                       ? products::periodic_minute.weights()
                       : s.weights();
        },
        py::arg("name"), py::arg("gaussian") = "symmetric", "The weights of a product's last step, summing to 1.");
    m.def("filter_series", &filter_series, py::arg("arguments"), py::arg("prefer"), py::arg("name"), py::arg("start"),
          py::arg("stop"), py::arg("gaussian") = "symmetric",
          "The product of a series: (first time, sampling, arrays); times in microseconds since 1970.");
    m.def("filter_arrays", &filter_arrays, py::arg("first"), py::arg("sampling"), py::arg("arrays"), py::arg("name"),
          py::arg("start"), py::arg("stop"), py::arg("gaussian") = "symmetric",
          "The product of arrays on a grid: (first time, sampling, arrays).");
    m.def("write_product", &write_product, py::arg("arguments"), py::arg("prefer"), py::arg("name"), py::arg("out"),
          py::arg("start"), py::arg("stop"), py::arg("threads"), py::arg("gaussian") = "symmetric",
          "Writes a series' product as a dataset; '' or why.");
    m.def(
        "pick",
        [](const std::string& file, const std::vector<std::string>& names, const std::vector<int>& numbers,
           const std::vector<std::string>& keys) {
            // A dataset that exists only in memory, with just a file name and the channels' names
            // and numbers, is enough for picked. Channels that do not come from a dataset are thus
            // chosen by the same rules. If the two lists differ in length, the surplus is ignored.
            iwqf d;
            d.file = file;
            for (std::size_t k = 0; k < names.size() && k < numbers.size(); ++k) {
                d.chans.push_back(std::make_unique<chan>());
                d.chans.back()->name = names[k];
                d.chans.back()->channel = numbers[k];
            }
            return picked(d, keys);
        },
        py::arg("file"), py::arg("names"), py::arg("numbers"), py::arg("keys"),
        "The places of the channels (names, numbers) that keys name or number, as every command picks them; KeyError.");
    m.def("append", &append_dataset, py::arg("target"), py::arg("header"), py::arg("channels"), py::arg("replace"),
          py::arg("sync"), "Writes channels into a dataset (append.h): (status, field, counts).");
    m.def("summary_columns", &summary_columns, py::arg("arguments"), py::arg("prefer"), py::arg("place"), py::arg("first"),
          py::arg("last"), py::arg("width"), py::arg("cache"),
          "Per column of a window: (start indices, minima, maxima), from the datasets' min/max summaries.");
    m.def("import_file", &import_file, py::arg("path"), py::arg("base"), py::arg("format"),
          "Reads a file with its format's reader (wqftool convert's) into a dataset at base; its warnings.");
    m.def("iaga2002_header", &iaga2002_header, py::arg("comment"),
          "The IAGA-2002 header an import kept in a dataset's comment: ([(keyword, value)], [comment texts]).");
    m.def("read_cdf", &read_cdf, py::arg("path"),
          "A CDF file: (global attributes, variable attributes, variables as (type, array)); ValueError with why.");
    m.def("unix_micros_of_tt2000", &unix_micros_of_tt2000, py::arg("tt2000"),
          "TT2000 values as microseconds since 1970 UTC.");
    m.def("transform_arrays", &transform_arrays, py::arg("first"), py::arg("sampling"), py::arg("arrays"), py::arg("names"),
          py::arg("units"), py::arg("to"), py::arg("d0"), py::arg("compute_f"), py::arg("delta_f"), py::arg("comment"),
          "The arrays' vector in other elements: (names, units, arrays).");
    m.def("dbdt_arrays", &dbdt_arrays, py::arg("first"), py::arg("sampling"), py::arg("arrays"), py::arg("units"),
          "Each array's difference from the previous sample: (units, arrays).");
    m.def("adjust_arrays", &adjust_arrays, py::arg("first"), py::arg("sampling"), py::arg("arrays"), py::arg("names"),
          py::arg("units"), py::arg("to"), py::arg("d0"), py::arg("comment"), py::arg("matrix"), py::arg("pier_correction"),
          py::arg("baselines"), "Adjusted (matrix) or definitive (baseline files) data: (names, units, arrays).");
    m.def("read_blv", &read_blv, py::arg("path"), "An INTERMAGNET baseline file's contents.");
    m.def("adopt_blv", &adopt_blv, py::arg("unix_days"), py::arg("values"), py::arg("components"), py::arg("code"),
          py::arg("year"), py::arg("method"), py::arg("degree"), py::arg("knots"), py::arg("breaks"), py::arg("mean_h"),
          py::arg("mean_f"), py::arg("comments"), py::arg("path"),
          "A baseline adopted from observed values, as wqftool baseline fit adopts it (written at path unless empty).");
    m.def("read_flags", &read_flags, py::arg("path"),
          "The flags kept beside a dataset (none without a flag file), times in microseconds since 1970.");
    m.def("status_text", &status_text, py::arg("status"), "What a dataset or channel status means.");
    m.def("commit_interrupted", &commit_interrupted, py::arg("path"),
          "Whether the dataset lacks its header because a commit into it was cut short.");
    m.def(
        "code_number",
        [](const std::string& name) {
            // An encoding's number is its position in chan::cod, the form in which write and
            // fit_scale expect it. The order of that table is therefore part of what Python relies
            // on.
            const std::string* found = std::find(std::begin(chan::cod), std::end(chan::cod), name);
            return found == std::end(chan::cod) ? -1 : static_cast<int>(found - std::begin(chan::cod));
        },
        py::arg("name"), "The number of an encoding name (\"f4\": 3), -1 for none.");
    // Exported so that the package can compare the statuses it gets back with names instead of
    // numbers of its own, which would go wrong if the library's values changed.
    m.attr("ok") = st_ok;
    m.attr("closed") = st_closed;
    m.attr("field_unreadable") = st_field_unreadable;
    m.attr("sample_short") = st_sample_short;
    m.attr("zero_sampling") = st_zero_sampling;
    m.attr("max_index") = max_index;
}
