// A source written as a new dataset: each thread builds the same source
// over a series of its own, the threads compute chunks of the outputs side
// by side, and the chunks are written in order into a staged dataset that
// replaces the target safely. The products (filter.h), the element
// transforms (elements.h), adjusted and definitive data (adjust.h) and dB/dt
// are written this way; memory holds a chunk per thread, whatever the span.
//
// Nothing here prints or throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dataset/series.h"
#include "products/filter.h"

namespace products {

// A channel of the written dataset. With like, its description (encoding,
// scale, base, sensitivity, delay, rotation, name, unit) is like's, and the
// name and unit given here replace like's when not empty.
struct channel_spec {
    const chan* like = nullptr;
    int code = code_u4;
    double scale = 0.001, base = 0;
    std::string name, unit;
};

// What the dataset is: the time of the source's index 0 and its sampling,
// the indices written, the header's fields and its channels (numbered from
// 1 in order, one per channel of the source).
struct dataset_plan {
    std::int64_t first = 0, sampling = 0;
    std::int64_t k0 = 0, k1 = -1;
    std::string site, latitude, longitude, height, comment;
    std::vector<channel_spec> channels;
};

// One thread's source, built over its own series s: every part it needs
// goes into parts (the output is the last), or why.
using build_fn = std::function<bool(series& s, std::vector<std::unique_ptr<source>>& parts, std::string& why)>;
// Fills the plan from the first thread's series and source, or why.
using plan_fn = std::function<bool(series& s, source& made, dataset_plan& plan, std::string& why)>;

struct output_settings {
    int threads = 1;
    int chunk = 1 << 14;   // outputs a thread computes at a time
    series::prefer prefer = series::prefer::none;
    bool honour_flags = true;   // flagged samples read as missing
    bool sync = false;
    std::function<void(double)> progress;   // told the share done
};
struct output_result {
    std::int64_t values = 0, missing = 0;   // values written, of them missing
    std::int64_t first = 0, length = 0;     // the dataset's first time and length
};

// Runs job(t, k) for k = 0 .. jobs - 1 on threads threads (t tells which),
// each taking the lowest k not taken yet; once a job returns false no other
// is started. progress, when given, is told the share of jobs done, every
// 0.1 s, from the calling thread. False when a job failed.
bool run_jobs(int threads, std::int64_t jobs, const std::function<bool(int t, std::int64_t k)>& job,
              const std::function<void(double)>& progress = {});

// Writes the source build gives over the series at paths into the dataset
// at out, as plan says; false with why (nothing is left under out then).
bool write_source(const std::vector<std::string>& paths, const build_fn& build, const plan_fn& plan, const std::string& out,
                  const output_settings& settings, output_result& result, std::string& why);

// Some channels of a source, in the order given: channel k is in's
// channel positions[k].
class picked : public source {
public:
    picked(source& in, std::vector<std::size_t> positions);
    bool read(std::size_t c, std::int64_t index, int n, double* out, std::string& why) override;

private:
    source& in_;
    std::vector<std::size_t> positions_;
};

// The header fields of the series' head in a plan.
void take_place(const iwqf& head, dataset_plan& plan);
// A plan for the outputs k0..k1 of a source on its own grid, with the header
// fields of the series' head.
void plan_window(const iwqf& head, const source& made, std::int64_t k0, std::int64_t k1, dataset_plan& plan);

// A note of a dataset's comment that says what its data are: "definitive",
// "quasi-definitive", "adjusted", "provisional" or "variation" (the
// writers' data type, IAGA-2002's Data Type and ImagCDF's PublicationLevel).
inline constexpr const char* data_type_note = "product.data-type";
// The data type a comment names; empty for none.
std::string data_type_of(const std::string& comment);
// The comment line that names it.
std::string data_type_line(const std::string& type);

}   // namespace products
