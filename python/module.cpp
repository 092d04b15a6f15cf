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
#include <iterator>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dataset/wqf.h"
#include "datetime/dts.h"

namespace py = pybind11;

namespace {

std::optional<std::int64_t> unix_micros(const DT::date& d) {
    if (d.micros < 0) return std::nullopt;
    return d.micros - DT::unix_epoch;
}

// A dataset opened read only. Reads run without the interpreter's lock; the
// channels' streams are kept to one thread at a time by busy.
class reader {
public:
    iwqf d;
    std::mutex busy;

    explicit reader(const std::string& path) { d.open(path); }

    int status() const { return d.status; }
    void close() {
        py::gil_scoped_release unlocked;
        const std::lock_guard<std::mutex> hold(busy);
        d.close();
    }

    py::dict header() const {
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
        return h;
    }

    py::list channels() const {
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

    // Decodes the dataset indices start .. start + out.size() - 1 of the
    // channel with this number into out (NaN for missing samples); the
    // channel's status after the read.
    int read_into(int channel, long long start, py::array out) {
        // Into the caller's buffer itself: never a converted copy.
        if (out.ndim() != 1 || !out.dtype().is(py::dtype::of<double>()) || !out.writeable() ||
            !(out.flags() & py::array::c_style))
            throw py::value_error("read_into needs a writable, contiguous one-dimensional float64 array");
        const long long n = out.shape(0);
        double* values = static_cast<double*>(out.mutable_data());
        py::gil_scoped_release unlocked;
        const std::lock_guard<std::mutex> hold(busy);
        chan* c = d.find(channel);
        if (!c) return st_no_channel;
        if (start < 0 || start + n > max_index) return st_stream_failed;
        // chan::read takes int counts: blocks of at most 2^30 values.
        constexpr long long block = 1LL << 30;
        int status = c->status;
        for (long long done = 0; done < n;) {
            const long long k = std::min(block, n - done);
            status = c->read(static_cast<int>(k), values + done, static_cast<int>(start + done));
            if (status > 0 && status != st_sample_short) break;
            done += k;
        }
        return status;
    }
};

DT::date date_from_unix(std::optional<std::int64_t> us) {
    DT::date d;
    if (us) d.micros = *us + DT::unix_epoch;
    return d;
}

// Writes a new dataset: header fields and channels as the package passes
// them. The dataset's status: 0 when written.
int write_dataset(const std::string& path, const py::dict& header, const py::list& channels) {
    wqf w;
    if (!w.create(path)) return w.status;
    w.date = date_from_unix(header["date"].cast<std::optional<std::int64_t>>());
    w.sampling.micros = header["sampling"].cast<std::int64_t>();
    w.length = header["length"].cast<int>();
    w.site = header["site"].cast<std::string>();
    w.latitude = header["latitude"].cast<std::string>();
    w.longitude = header["longitude"].cast<std::string>();
    w.height = header["height"].cast<std::string>();
    w.comment = header["comment"].cast<std::string>();
    std::vector<py::array_t<double, py::array::c_style | py::array::forcecast>> values;
    for (const py::handle h : channels) {
        const py::dict ch = h.cast<py::dict>();
        chan* c = w.add(ch["channel"].cast<int>(), ch["code"].cast<int>(), ch["offset"].cast<int>());
        if (!c) return w.status;
        c->name = ch["name"].cast<std::string>();
        c->unit = ch["unit"].cast<std::string>();
        c->scale = ch["scale"].cast<double>();
        c->sensitivity = ch["sensitivity"].cast<double>();
        c->base = ch["base"].cast<double>();
        c->rotation = ch["rotation"].cast<double>();
        c->delay.micros = ch["delay"].cast<std::int64_t>();
        c->comment = ch["comment"].cast<std::string>();
        values.push_back(ch["values"].cast<py::array_t<double, py::array::c_style | py::array::forcecast>>());
    }
    {
        py::gil_scoped_release unlocked;
        constexpr long long block = 1 << 20;
        for (std::size_t i = 0; i < values.size() && w.status <= 0; ++i) {
            const double* x = values[i].data();
            const long long n = values[i].size();
            const int number = w.chans[i]->channel;
            for (long long done = 0; done < n && w.status <= 0; done += block)
                w.write(number, static_cast<int>(std::min(block, n - done)), x + done);
        }
    }
    if (w.status > 0) return w.status;
    return w.close(0) ? st_ok : w.status;
}

}  // namespace

PYBIND11_MODULE(_wqf, m) {
    m.doc() = "The wqf dataset library; use the package wqf, which is built on this.";
    py::class_<reader>(m, "Reader", "A dataset's header opened read only, and its samples.")
        .def(py::init<const std::string&>(), py::arg("path"))
        .def_property_readonly("status", &reader::status, "The dataset's status (0: open).")
        .def("header", &reader::header, "The header fields; times in microseconds since 1970 UTC.")
        .def("channels", &reader::channels, "The channels' fields, in header order.")
        .def("read_into", &reader::read_into, py::arg("channel"), py::arg("start"), py::arg("out"),
             "Decodes samples from dataset index start into out; the channel's status.")
        .def("close", &reader::close, "Closes the dataset.");
    m.def("write", &write_dataset, py::arg("path"), py::arg("header"), py::arg("channels"),
          "Writes a new dataset; its status (0: written).");
    m.def("status_text", &status_text, py::arg("status"), "What a dataset or channel status means.");
    m.def("code_number", [](const std::string& name) {
        const std::string* found = std::find(std::begin(chan::cod), std::end(chan::cod), name);
        return found == std::end(chan::cod) ? -1 : static_cast<int>(found - std::begin(chan::cod));
    }, py::arg("name"), "The number of an encoding name (\"f4\": 3), -1 for none.");
    m.attr("ok") = st_ok;
    m.attr("sample_short") = st_sample_short;
    m.attr("zero_sampling") = st_zero_sampling;
    m.attr("max_index") = max_index;
}
