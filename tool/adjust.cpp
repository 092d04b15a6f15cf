// wqftool adjust: variation data into adjusted data (an affine matrix) or
// definitive data (the baseline adopted for each day, from INTERMAGNET
// baseline files), into a new dataset.
#include <getopt.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>

#include "formats/blv.h"
#include "formats/format.h"
#include "products/adjust.h"
#include "tool/json.h"
#include "tool/wqftool.h"

namespace tool {

namespace {

// The texts --data-type accepts, compared whole and case-sensitively. The usage error in
// adjust_main spells the list out again, so a change here has to be made there too.
const char* const data_types[] = {"definitive", "quasi-definitive", "provisional", "adjusted", "variation"};

// adjust_command at the end of the file keeps a pointer into this string. Objects of one source
// file are initialized from top to bottom, so the text has to stand above the command that points
// to it.
const std::string adjust_help =
    std::string(
        "Usage: wqftool adjust DATASET... --matrix STATE.json -o DATASET [OPTIONS]\n"
        "       wqftool adjust DATASET... --baseline FILE.blv [--baseline NEXT.blv] -o DATASET [OPTIONS]\n"
        "Writes adjusted or definitive data from the variation data of a dataset or\n"
        "a series (paths, directories, patterns), into a new dataset.\n"
        "\n"
        "With --matrix, a 4 x 4 affine matrix M turns the variometer's [H, E, Z, 1]\n"
        "into [X, Y, Z, 1] (X = M11 H + M12 E + M13 Z + M14, ...), and F gets the\n"
        "pier correction added. STATE.json holds M11 ... M44 and PC, or\n"
        "{\"matrix\": [[4 numbers] x 4], \"pier_correction\": PC}. Data Type: adjusted.\n"
        "\n"
        "With --baseline, each sample gets the baseline adopted for its UTC day\n"
        "added, per component, in the file's components (HDZF: H + A, D + B in\n"
        "minutes of arc, Z + Z, F + S; XYZF likewise): HEZ variation data are\n"
        "first turned into HDZ with the declination baseline, HDZ into XYZ for an\n"
        "XYZF file. A window with a day no file adopts a baseline for is refused.\n"
        "Data Type: definitive.\n"
        "\n"
        "      --matrix FILE     the affine matrix and pier correction (JSON)\n"
        "      --baseline FILE   an INTERMAGNET baseline file (IBFV 2.00); again for\n"
        "                        the next year's\n"
        "      --to ELEMENTS     the output's elements: XYZF (default), HDZF or HEZF\n"
        "      --declination-baseline MINUTES\n"
        "                        D0 for HEZ data, in minutes of arc (default: the\n"
        "                        IAGA-2002 record '# DECBAS' an import kept)\n"
        "      --data-type TYPE  what the output is: definitive, quasi-definitive,\n"
        "                        provisional, adjusted (written by the IAGA-2002 and\n"
        "                        ImagCDF exports)\n") +
    reading_help + derived_help +
    "\n"
    "Exit status: 0 written, 1 an input could not be read or applied, 2 a usage\n"
    "error.\n";

// Gives the whole file, or an empty string with why set. An empty file also gives an empty string
// but leaves why as it was, so the caller has to test why, not the text, and pass it in empty.
std::string file_text_of(const std::string& path, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return why = path + ": cannot be opened", std::string();
    std::string text;
    char buf[4096];
    // The read that meets the end of the file fails although it may have delivered bytes, hence
    // the look at gcount. A file of 5000 bytes comes as 4096, then 904 from a failed read, then 0,
    // which ends the loop.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        text.append(buf, static_cast<std::size_t>(in.gcount()));
        // Tested after each block, so a wrong file, however large, costs little more than 1 MiB of
        // memory before it is refused. Exactly 1048576 bytes still pass.
        if (text.size() > (1 << 20)) return why = path + ": larger than a matrix file is", std::string();
    }
    return text;
}

// The matrix of a state file; false with why naming what is missing.
bool read_matrix(const std::string& path, products::affine& a, std::string& why) {
    const std::string text = file_text_of(path, why);
    // The one sign of failure here is a why that is not empty, so a message left over from an
    // earlier call would count as a failure of this one.
    if (!why.empty()) return false;
    json_value v;
    // The new message is put together from the parser's text before it is assigned, so why can
    // stand on both sides.
    if (!parse_json(text, v, why)) return why = path + ": not JSON: " + why, false;
    if (v.type != json_value::object) return why = path + ": not a JSON object", false;
    // Takes the result of a find as it is: a null pointer becomes the message that the name is
    // absent. The target is written only when the value is a finite number.
    const auto number = [&](const json_value* m, const std::string& name, double& out) {
        if (!m) return why = path + ": no " + name, false;
        if (m->type != json_value::number || !std::isfinite(m->value))
            return why = path + ": " + name + " is no number", false;
        out = m->value;
        return true;
    };
    // This form wins when both are present: the keys M11 ... M44 and PC are then not looked at,
    // and the pier correction has to be under "pier_correction".
    if (const json_value* m = v.find("matrix")) {
        if (m->type != json_value::array || m->items.size() != 4)
            return why = path + ": \"matrix\" is no array of 4 rows", false;
        // Indices count from 0 and messages from 1. The last number of the first row goes to
        // a.m[0][3], the constant term of X, and is reported as row 1 column 4.
        for (int r = 0; r < 4; ++r) {
            const json_value& row = m->items[static_cast<std::size_t>(r)];
            if (row.type != json_value::array || row.items.size() != 4)
                return why = path + ": row " + std::to_string(r + 1) + " of \"matrix\" is no array of 4 numbers", false;
            for (int c = 0; c < 4; ++c)
                if (!number(&row.items[static_cast<std::size_t>(c)],
                            std::string("\"matrix\" row ")
                                .append(std::to_string(r + 1))
                                .append(" column ")
                                .append(std::to_string(c + 1)),
                            a.m[r][c]))
                    return false;
        }
        // An absent pier correction is refused rather than taken as 0, as find then gives a null
        // pointer.
        return number(v.find("pier_correction"), "\"pier_correction\"", a.pier_correction);
    }
    // Missing keys are gathered so that one message names them together, while a key with a bad
    // value ends the reading at once.
    std::string absent;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            const std::string key = std::string("M").append(std::to_string(r + 1)).append(std::to_string(c + 1));
            const json_value* m = v.find(key);
            // The element stays unset here. That does no harm, because a non-empty absent makes
            // the function fail below.
            if (!m) {
                absent += (absent.empty() ? "" : ", ") + key;
                continue;
            }
            if (!number(m, key, a.m[r][c])) return false;
        }
    if (!v.find("PC")) absent += (absent.empty() ? "" : ", ") + std::string("PC");
    if (!absent.empty())
        return why = path +
                     ": neither \"matrix\" and \"pier_correction\" nor the keys M11 ... M44 and PC (missing: " + absent +
                     ")",
               false;
    return number(v.find("PC"), "PC", a.pier_correction);
}

// Takes a day as micros divided by us_per_day counts it, the count day_without_baseline answers
// in. The first 10 characters of the ISO text are YYYY-MM-DD, and adjust_main reads the year back
// from the first four.
std::string day_text(std::int64_t day) {
    DT::date t;
    t.micros = day * DT::us_per_day;
    return t.iso(0).substr(0, 10);
}

}   // namespace

// Checks the options first, then reads the matrix or baseline files, and last hands write_derived
// a callback that fills in the job for a selection. A usage error is thus reported before any of
// these files is opened.
int adjust_main(int argc, char** argv) {
    // Numbers from 256 up cannot collide with the character codes of the short options o, j and q,
    // which arrive through the same argument.
    enum { o_to_frame = 256, o_matrix, o_baseline, o_d0, o_data_type };
    std::vector<option> long_options = {{"to", required_argument, nullptr, o_to_frame},
                                        {"matrix", required_argument, nullptr, o_matrix},
                                        {"baseline", required_argument, nullptr, o_baseline},
                                        {"declination-baseline", required_argument, nullptr, o_d0},
                                        {"data-type", required_argument, nullptr, o_data_type}};
    add_derived_options(long_options);
    derived d;
    std::string matrix, d0, data_type;
    std::vector<std::string> baselines, args;
    products::frame target = products::frame::xyz;
    const int st = read_options(
        argc, argv, "o:j:q", long_options,
        [&](int c, const char* value) {
            products::frame named;
            // Two options share the name --to. A value frame_named knows sets the output's
            // elements; any other goes to d.r.to, so both kinds can be given in one command.
            if (c == o_to_frame && products::frame_named(value, named)) target = named;
            else if (c == o_to_frame) d.r.to = value;
            else if (c == o_matrix) matrix = value;
            else if (c == o_baseline) baselines.push_back(value);
            else if (c == o_d0) d0 = value;
            else if (c == o_data_type) data_type = value;
            else take_derived_option(c, value, d);
            return -1;
        },
        args);
    if (st >= 0) return st;
    // The two are equal when both are absent and when both are given, so this one test refuses
    // both cases. Below, a non-empty matrix means there are no baselines.
    if (matrix.empty() == baselines.empty())
        return usage_error("adjust: --matrix FILE or --baseline FILE is needed (one of them)");
    if (!data_type.empty() && std::find(std::begin(data_types), std::end(data_types), data_type) == std::end(data_types))
        return usage_error("adjust: --data-type: '" + data_type +
                           "' is none of definitive, quasi-definitive, provisional, adjusted, variation");
    // The type changes the job's description and the comment written, not the calculation, which
    // follows by_matrix.
    if (data_type.empty()) data_type = matrix.empty() ? "definitive" : "adjusted";
    // Shared because job.build holds on to it beyond the callback that sets it up, and because the
    // callback may still fill in d0 from the dataset.
    auto request = std::make_shared<products::adjust_request>();
    request->to = target;
    request->by_matrix = !matrix.empty();
    std::string why;
    if (!d0.empty()) {
        char* end = nullptr;
        request->d0 = std::strtod(d0.c_str(), &end);
        // The bound is a full turn, 360 times 60 minutes. A text without a number leaves end at
        // its first character, so the test of *end refuses it like one with trailing characters.
        if (*end || !std::isfinite(request->d0) || std::fabs(request->d0) > 21600)
            return usage_error("adjust: --declination-baseline: '" + d0 + "' is no angle in minutes of arc");
        request->has_d0 = true;
    }
    if (!matrix.empty() && !read_matrix(matrix, request->matrix, why)) return error(why);
    if (!baselines.empty() && !blv::adopted_baselines(baselines, request->baseline, why)) return error(why);

    return write_derived("adjust", args, d, [&](selection& sel, derived_job& job) {
        const iwqf& head = sel.data.head();
        // The option takes precedence over the record kept in the dataset's comment. With neither,
        // has_d0 stays false and plan_adjust gets the request so, together with the advice to put
        // in its message.
        if (!request->has_d0) {
            const formats::fact_map kept = formats::kept_facts(head.comment);
            if (const auto k = kept.find(formats::fact::declination_baseline); k != kept.end()) {
                request->d0 = std::strtod(k->second.c_str(), nullptr);
                request->has_d0 = true;
            }
        }
        const std::string name = series_name(sel.data);
        products::adjust_plan plan;
        std::string failed;
        if (!products::plan_adjust(head, sel.positions, *request,
                                   "give it with --declination-baseline MINUTES (or keep the IAGA-2002 record "
                                   "'# DECBAS' in the input)",
                                   plan, failed))
            return error(name + ": " + failed);
        const span window = sel.s;
        // The days of the window are checked before the job is filled in. A negative answer means
        // that each has a baseline; a matrix does not depend on the day and skips this.
        if (!request->by_matrix) {
            const std::int64_t missing = products::day_without_baseline(request->baseline, head.date.micros,
                                                                        head.sampling.micros, window.first, window.last);
            // The day of the year is the distance from 1 January plus 1: 4 March 2021 lies 62 days
            // after it and is reported as day 63.
            if (missing >= 0)
                return error(name + ": " + day_text(missing) + " (day " +
                             std::to_string(missing - DT::absDay(1, 1, std::stoi(day_text(missing).substr(0, 4))) + 1) +
                             " of its year) has no baseline in the files given; give its year's file with --baseline");
        }
        job.what = data_type + " " + products::letters(request->to) + (plan.first.f >= 0 ? "F" : "");
        job.sampling = head.sampling.micros;
        // The plan is captured by copy and the request by shared pointer, since the callback's own
        // variables are gone once it returns.
        job.build = [plan, request](series& s, std::vector<std::unique_ptr<products::source>>& parts, std::string&) {
            parts.push_back(std::make_unique<products::series_source>(s));
            // The first argument refers to the source itself, not to its slot in parts, so it
            // stays valid when build_adjusted appends to the vector and the vector moves its
            // pointers.
            products::build_adjusted(*parts.back(), plan, *request, parts);
            return true;
        };
        job.plan = [plan, window, data_type, matrix, baselines](series& s, products::source& src, products::dataset_plan& p,
                                                                std::string&) {
            const iwqf& h = s.head();
            products::plan_window(h, src, window.first, window.last, p);
            std::string how = matrix.empty() ? "the adopted baselines of" : "the matrix of " + matrix;
            for (const std::string& f : baselines) how += " " + f;
            // The new lines go in front and the input's comment is kept whole behind them, so what
            // earlier steps noted there is carried along.
            p.comment = "adjust: " + data_type + " data, " + how + "\n" + products::data_type_line(data_type) + h.comment;
            for (std::size_t k = 0; k < plan.last.names.size(); ++k) {
                products::channel_spec c;
                c.name = plan.last.names[k];
                c.unit = plan.last.units[k];
                // Angles get a scale ten times finer. At a horizontal field of 20000 nT, 0.0001
                // minutes of arc is about 0.0006 nT, near the 0.001 of the other units.
                c.scale = plan.last.units[k] == "arcmin" ? 0.0001 : 0.001;
                p.channels.push_back(c);
            }
            return true;
        };
        return 0;
    });
}

const command adjust_command = {"adjust", "DATASET... --matrix STATE.json | --baseline FILE.blv -o DATASET",
                                "adjusted (a matrix) and definitive data (adopted baselines)", adjust_help.c_str(),
                                adjust_main};

}   // namespace tool
