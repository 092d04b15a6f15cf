// wqftool transform: a series' vector into another frame of elements (HEZ,
// HDZ, XYZ), F passed through or computed, delta F added, into a new dataset.
#include <getopt.h>

#include <cmath>

#include "formats/format.h"
#include "products/elements.h"
#include "tool/wqftool.h"

namespace tool {

namespace {

// Turns one option set into a request, then hands write_derived a callback that fills in a job for
// the selected series. The callback settles D0, has plan_transform match the input's channels to
// the request, and stores two functions in the job: build chains the source that computes the new
// elements onto the series, and plan describes the dataset to be written. Both work from copies of
// the same transform plan, so the computed channels and their names and units stay in step.
// Options must be read in full first, since the callback uses the finished request.
const std::string transform_help = std::string(
                                       "Usage: wqftool transform DATASET... --to XYZF|HDZF|HEZF -o DATASET [OPTIONS]\n"
                                       "Writes the vector of a dataset or a series (paths, directories, patterns)\n"
                                       "in other elements, into a new dataset. The input's frame is found from its\n"
                                       "channels' names (their last letter): H E Z (a variometer's, E east of the\n"
                                       "declination baseline D0), H D Z (D in minutes of arc) or X Y Z; with D0 in\n"
                                       "minutes of arc,\n"
                                       "  HEZ -> HDZ   D = D0 + atan2(E, H), H = sqrt(H^2 + E^2)\n"
                                       "  HDZ -> XYZ   X = H cos D, Y = H sin D\n"
                                       "and every way back (XYZ -> HDZ, HDZ -> HEZ with D0). Z and a scalar F pass\n"
                                       "through; D is written in minutes of arc (arcmin). A sample missing in a\n"
                                       "component is missing in every output that depends on it. Values are\n"
                                       "stored to 0.001 nT (D to 0.0001 minutes).\n"
                                       "\n"
                                       "      --to ELEMENTS     XYZF, HDZF or HEZF (the F is optional)\n"
                                       "      --declination-baseline MINUTES\n"
                                       "                        D0 in minutes of arc east (default: the IAGA-2002\n"
                                       "                        comment record '# DECBAS' an import kept, in tenths\n"
                                       "                        of minutes)\n"
                                       "      --compute-f       add F computed from the vector, sqrt(H^2 + Z^2),\n"
                                       "                        where the input has no F\n"
                                       "      --delta-f         add G = F(vector) - F(scalar), where the input has F\n") +
                                   reading_help + derived_help +
                                   "\n"
                                   "Exit status: 0 written, 1 the input could not be read or transformed, 2 a\n"
                                   "usage error.\n";

int transform_main(int argc, char** argv) {
    // Starting at 256 keeps these codes above every single-character option, so none can be taken
    // for o, j or q.
    enum { o_to_frame = 256, o_d0, o_compute_f, o_delta_f };
    // --to names the elements, or (a time) the window's end: this row comes
    // before the reading options' own --to, and getopt takes the first.
    std::vector<option> long_options = {{"to", required_argument, nullptr, o_to_frame},
                                        {"declination-baseline", required_argument, nullptr, o_d0},
                                        {"compute-f", no_argument, nullptr, o_compute_f},
                                        {"delta-f", no_argument, nullptr, o_delta_f}};
    add_derived_options(long_options);
    derived d;
    products::transform_request request;
    std::string elements, d0;
    std::vector<std::string> args;
    const int st = read_options(
        argc, argv, "o:j:q", long_options,
        [&](int c, const char* value) {
            products::frame named;
            // The value decides what --to means: a frame's name sets the target, and any other
            // value falls to the next branch as the window's end. With "--to HDZF --to TIME" both
            // are kept, in either order. A mistyped frame therefore lands in d.r.to, and the check
            // for empty elements below reports it if no other --to named a frame.
            if (c == o_to_frame && products::frame_named(value, named)) elements = value, request.to = named;
            else if (c == o_to_frame) d.r.to = value;
            else if (c == o_d0) d0 = value;
            else if (c == o_compute_f) request.compute_f = true;
            else if (c == o_delta_f) request.delta_f = true;
            else take_derived_option(c, value, d);
            // A negative result lets the option loop go on; a status of 0 or more would end the
            // command, as the test of st below shows.
            return -1;
        },
        args);
    if (st >= 0) return st;
    // The text in elements only records that a frame was named; request.to alone could not show
    // whether it had been set.
    if (elements.empty()) return usage_error("transform: --to XYZF|HDZF|HEZF is needed");
    if (!d0.empty()) {
        char* end = nullptr;
        request.d0 = std::strtod(d0.c_str(), &end);
        // The whole text must be a finite number within one full turn either way: 360 degrees
        // times 60 is 21600 minutes. So "75.5" passes, while "75.5x" stops at the x and "30000" is
        // out of range.
        if (*end || !std::isfinite(request.d0) || std::fabs(request.d0) > 21600)
            return usage_error("transform: --declination-baseline: '" + d0 + "' is no angle in minutes of arc");
        request.has_d0 = true;
    }
    return write_derived("transform", args, d, [&](selection& sel, derived_job& job) {
        const iwqf& head = sel.data.head();
        // A baseline from the command line wins; the record kept in the input's comment is looked
        // up only without one. If neither exists has_d0 stays false, and plan_transform gets a
        // hint to show the user.
        if (!request.has_d0) {
            const formats::fact_map kept = formats::kept_facts(head.comment);
            if (const auto k = kept.find(formats::fact::declination_baseline); k != kept.end()) {
                request.d0 = std::strtod(k->second.c_str(), nullptr);
                request.has_d0 = true;
            }
        }
        products::transform_plan plan;
        std::string why;
        if (!products::plan_transform(head, sel.positions, request,
                                      "give it with --declination-baseline MINUTES (or keep the IAGA-2002 record "
                                      "'# DECBAS' in the input)",
                                      plan, why))
            return error(series_name(sel.data) + ": " + why);
        const span window = sel.s;
        // More than three output names means that something beyond the three vector components is
        // written, and the label then gains an F, as in "HDZF from XYZ".
        job.what = std::string(products::letters(plan.to)) + (plan.names.size() > 3 ? "F" : "") + " from " +
                   products::letters(plan.from);
        job.sampling = head.sampling.micros;
        // The plan is captured by value because the job keeps this function after the callback has
        // returned, when the local plan is gone.
        job.build = [plan](series& s, std::vector<std::unique_ptr<products::source>>& parts, std::string&) {
            // The series source has to go in first, as the next line takes parts.front() for its
            // input. The vector owns both through pointers, so growing it does not move the source
            // itself.
            parts.push_back(std::make_unique<products::series_source>(s));
            parts.push_back(std::make_unique<products::transformed>(*parts.front(), plan));
            return true;
        };
        // The window is a copy too, so this function does not depend on sel still being there when
        // it runs.
        job.plan = [plan, window](series& s, products::source& made, products::dataset_plan& p, std::string&) {
            const iwqf& h = s.head();
            products::plan_window(h, made, window.first, window.last, p);
            // The baseline is noted only when HEZ is on one side, the case in which D0 enters the
            // formulas; XYZ to HDZ needs none. The input's comment follows on the next line, so
            // the records in it are carried along.
            p.comment = "transform: " + std::string(products::letters(plan.from)) + " to " + products::letters(plan.to) +
                        (plan.from == products::frame::hez || plan.to == products::frame::hez
                             ? ", declination baseline " + formats::value_text(plan.d0) + " minutes of arc"
                             : std::string()) +
                        "\n" + h.comment;
            // Names and units are parallel lists: entry k of both describes output channel k, so
            // they must have the same length and order.
            for (std::size_t k = 0; k < plan.names.size(); ++k) {
                products::channel_spec c;
                c.name = plan.names[k];
                c.unit = plan.units[k];
                // The unit picks the storage step. For D, 0.0001 minutes is about 2.9e-8 radians,
                // which at H = 20000 nT is some 0.0006 nT across, finer than the 0.001 nT step of
                // the other channels.
                c.scale = plan.units[k] == "arcmin" ? 0.0001 : 0.001;
                p.channels.push_back(c);
            }
            return true;
        };
        return 0;
    });
}

}   // namespace

// The command keeps a bare pointer into transform_help, so that string must be defined above it in
// this file, to be constructed first, and must not be changed later.
const command transform_command = {"transform", "DATASET... --to XYZF|HDZF|HEZF -o DATASET",
                                   "the vector in other elements (HEZ, HDZ, XYZ), F and delta F", transform_help.c_str(),
                                   transform_main};

}   // namespace tool
