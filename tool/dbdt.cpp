// wqftool dbdt: each channel's change from one sample to the next, into a
// new dataset.
#include <getopt.h>

#include "products/elements.h"
#include "tool/wqftool.h"

namespace tool {

namespace {

const std::string dbdt_help = std::string(
                                  "Usage: wqftool dbdt DATASET... -o DATASET [OPTIONS]\n"
                                  "Writes dB/dt of a dataset or a series (paths, directories, patterns) into a\n"
                                  "new dataset: per channel the difference from the previous sample, in the\n"
                                  "channel's unit per sampling interval (\"nT/s\", \"nT/min\"), missing where\n"
                                  "either sample is; across the datasets of a series as across one. The\n"
                                  "first sample of the window has a previous one only when the series holds\n"
                                  "it; the channels keep their encodings.\n"
                                  "\n") +
                              reading_help + derived_help +
                              "\n"
                              "Exit status: 0 written, 1 the input could not be read, 2 a usage error.\n";

// Only collects the options; write_derived checks them, opens the input and then calls the
// function given here to fill in the job.
int dbdt_main(int argc, char** argv) {
    std::vector<option> long_options;
    add_derived_options(long_options);
    derived d;
    std::vector<std::string> args;
    const int st = read_options(
        argc, argv, "o:j:q", long_options,
        [&](int c, const char* value) {
            take_derived_option(c, value, d);
            return -1;
        },
        args);
    if (st >= 0) return st;
    return write_derived("dbdt", args, d, [&](selection& sel, derived_job& job) {
        // Copies, because build and plan run after this function has returned: a reference to a
        // local would be dead by then.
        const std::vector<std::size_t> chosen = sel.positions;
        const span window = sel.s;
        job.what = "dB/dt";
        job.sampling = sel.data.head().sampling.micros;
        if (job.sampling <= 0) return error(series_name(sel.data) + ": its samples have no times");
        // A chain in which each part reads from the one before it: the series, the chosen
        // channels, their differences. The parts refer to one another by reference, which holds
        // while the vector grows because it stores pointers. Picking comes before differencing, so
        // channels not asked for are not differenced. The window is left out here, so that the
        // first sample can still use the one before it.
        job.build = [chosen](series& s, std::vector<std::unique_ptr<products::source>>& parts, std::string&) {
            parts.push_back(std::make_unique<products::series_source>(s));
            parts.push_back(std::make_unique<products::picked>(*parts.back(), chosen));
            parts.push_back(std::make_unique<products::differenced>(*parts.back()));
            return true;
        };
        // Works on the series it is given, not on the selection. The window limits what is
        // written, while the source itself spans more.
        job.plan = [chosen, window](series& s, products::source& made, products::dataset_plan& p, std::string&) {
            const iwqf& h = s.head();
            products::plan_window(h, made, window.first, window.last, p);
            p.comment = "dbdt: the difference from the previous sample\n" + h.comment;
            // Goes through the same list as the picked part above, so the descriptions and the
            // channels of the source stay in step.
            for (const std::size_t c : chosen) {
                products::channel_spec spec;
                // A plain pointer into the header of the series, which still owns the channel; the
                // series has to outlive the plan.
                spec.like = h.chans[c].get();
                spec.unit = products::per_sampling(h.chans[c]->unit, h.sampling.micros);
                p.channels.push_back(spec);
            }
            return true;
        };
        return 0;
    });
}

}   // namespace

const command dbdt_command = {"dbdt", "DATASET... -o DATASET", "dB/dt: each channel's change per sample", dbdt_help.c_str(),
                              dbdt_main};

}   // namespace tool
