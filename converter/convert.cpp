// One text file into one dataset.
//
// The file is streamed in blocks: each data line (a line after the first with
// at least three fields) gives the samples of Hx, Hy and Hz at the next index,
// and the three channels are written block by block in index order, with the
// invalid marker for the indices no line reaches. Memory stays the same
// whatever the length of the file. The dataset is staged (install.cpp): a
// conversion that fails leaves nothing, and one that succeeds replaces an
// older dataset only when it is complete.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "converter/corvane.h"
#include "dataset/wqf.h"
#include "datetime/dts.h"

namespace {

constexpr int value_block = 16384;   // samples per channel written at a time
const char* const channel_names[3] = {"Hx", "Hy", "Hz"};

// The header fields and the three channels of a new dataset.
void describe(wqf& w, const window& win, const DT::time& sampling, const std::string& input_path) {
    w.length = static_cast<int>(win.samples);
    w.date = win.start;
    w.sampling = sampling;
    w.site.clear();
    w.latitude.clear();
    w.longitude.clear();
    w.height.clear();
    w.comment = "Raw data file -> " + input_path;
    for (int c = 0; c < 3; ++c) {
        chan* ch = w.add(c + 1, code_f4, 0);
        ch->name = channel_names[c];
        ch->unit.clear();
    }
}

bool write_block(wqf& w, double* const x[3], int n) {
    for (int c = 0; c < 3; ++c)
        if (n > 0 && w.write(c + 1, n, x[c]) != st_ok) return false;
    return true;
}

// The data lines in blocks, then the marker for the indices no line reaches.
conversion_end write_samples(wqf& w, sample_reader& source, std::int64_t count) {
    std::vector<double> block[3];
    for (auto& b : block) b.resize(value_block);
    double* const x[3] = {block[0].data(), block[1].data(), block[2].data()};
    std::int64_t next = 0;
    while (next < count) {
        const int n = source.next(x, static_cast<int>(std::min<std::int64_t>(value_block, count - next)));
        if (n == 0) break;
        if (!write_block(w, x, n)) return conversion_end::write_failed;
        next += n;
    }
    // A file that cannot be read to its end is an unreadable file.
    if (source.failed()) return conversion_end::input_unreadable;
    for (auto& b : block) std::fill(b.begin(), b.end(), static_cast<double>(f4_marker));
    while (next < count) {
        const int n = static_cast<int>(std::min<std::int64_t>(value_block, count - next));
        if (!write_block(w, x, n)) return conversion_end::write_failed;
        next += n;
    }
    return conversion_end::converted;
}

}  // namespace

conversion_end convert_file(const std::string& input_path, const std::string& out_dir, const std::string& name,
                            const reporter& say) {
    const std::string base = dataset_path(out_dir, name);
    const fd_guard input(open_input(input_path));
    if (input.fd < 0) {
        say(true, "\n  Error opening txt file \n");
        return conversion_end::input_unreadable;
    }
    say(false, "Done!\n---------------------\n");

    const window win = window_of(name);
    say(true, "Start time : " + win.start.getstr(2) + "\nEnd time: " + win.end.getstr(2) + "\n");
    if (win.start.micros >= win.end.micros) {
        say(true, "End time <= start time!\n");
        return conversion_end::window_inverted;
    }
    if (!win.start_ok) {
        say(true, "Error, not correct start date in name of txt file -> " + input_path + "\n");
        return conversion_end::start_refused;
    }
    if (win.samples > std::numeric_limits<std::int32_t>::max()) {
        say(true, "Error, too long time window in name of txt file -> " + input_path + "\n");
        return conversion_end::window_too_long;
    }
    DT::time sampling;
    sampling.micros = DT::us_per_second;
    say(false, "Sampling: " + sampling.get() + "\n");
    say(false, "Number of samples: " + std::to_string(win.samples) + "\n");

    // Written aside and moved into place when complete: an older dataset
    // stays as it is until then, and a failure leaves nothing.
    staged_dataset staged;
    wqf w;
    if (!staged.begin(base) || !w.create(staged.path())) {
        say(true, "Blad utworzenia zbioru wqf : " + base + "\n");
        return conversion_end::create_failed;
    }
    say(false, "Output WQF: " + base + "\n");
    describe(w, win, sampling, input_path);

    sample_reader source(input.fd);
    const conversion_end end = write_samples(w, source, win.samples);
    if (end == conversion_end::converted && w.close(0) && staged.commit()) {
        say(false, "Done!\n");
        return end;
    }
    w.clear_chans();   // no header for a dataset that is not complete
    say(true, end == conversion_end::input_unreadable ? "\n  Error opening txt file \n" : "Data writing error\n");
    return end == conversion_end::converted ? conversion_end::write_failed : end;
}
