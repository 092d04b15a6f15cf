// wqftool convert --into DATASET: the inputs' samples into one continuous
// dataset, at the indices their times give (dataset/append.h): each input
// is converted on its own first, into a staging folder beside the dataset,
// then written in.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "dataset/append.h"
#include "tool/convert.h"
#include "tool/wqftool.h"

namespace tool::convert {

namespace {

std::string counts_text(const append_counts& n) {
    return std::to_string(n.added) + " values added, " + std::to_string(n.identical) + " already there, " +
           std::to_string(n.replaced) + " replaced";
}

}   // namespace

// Inputs are taken one at a time in the order given. A refused input, a failed conversion or a
// failed commit is reported and counted, and ends the loop only with fail_fast; trouble with the
// directory, the rollback or the staging folder ends the run at once, without the summary line.
int into(std::vector<job>& jobs, const settings& s) {
    // s.into may name the dataset with or without the extension. It is cut off here, since
    // messages below add it again; a name that is nothing but the extension is kept whole, so the
    // cut never leaves target empty.
    const std::string target = s.into.size() > iwqf::ext.size() &&
                                       s.into.compare(s.into.size() - iwqf::ext.size(), iwqf::ext.size(), iwqf::ext) == 0
                                   ? s.into.substr(0, s.into.size() - iwqf::ext.size())
                                   : s.into;
    const std::string dir = header_dir(target).empty() ? std::string(".") : header_dir(target);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir))
        return error(dir + ": the dataset's directory cannot be made: " + (ec ? ec.message() : "it is not a directory"));
    sweep_staged(dir);
    bool rolled_back = false;
    // Settled before the first input is staged, so that no new append starts on a half-written
    // one. A damaged journal has its own status text; other failures are told through errno.
    if (const int rolled = settle_appends(target, rolled_back); rolled == st_journal_damaged)
        return error(target + iwqf::ext + ": " + status_text(rolled));
    else if (rolled != st_ok) return error(target + ": the append cut short cannot be rolled back: " + std::strerror(errno));
    if (rolled_back && !s.quiet) std::cout << target << ": an append cut short was rolled back\n";
    int failed = 0, done = 0;
    for (job& j : jobs) {
        if (!j.refused.empty()) {
            error(j.refused);
            ++failed;
            if (s.fail_fast) break;
            continue;
        }
        // Converted on its own first, beside the dataset.
        append_stage stage;
        if (!stage.begin(target, s.options.sync))
            return error(dir + ": a staging folder cannot be made: " + std::strerror(errno));
        convert_options opt = s.options;
        // Only one input is converted at a time, so it may use all the threads.
        opt.threads = s.jobs;
        const conversion_end end =
            j.input.reopen() ? j.form->import(j.input, stage.input_path(), opt, j.result) : conversion_end::input_unreadable;
        j.input.park();
        if (end != conversion_end::converted) {
            // failure_text names j.dataset, which must be the dataset asked for and not the
            // staging path.
            j.dataset = target;
            error(failure_text(j, end));
            ++failed;
            if (s.fail_fast) break;
            continue;
        }
        for (const auto& w : j.result.warnings) error("warning: " + w);
        // The values the input really holds: 86400 samples of 3 channels with 3 and 1 missing give
        // 259200 - 4 = 259196.
        std::int64_t held = j.result.samples * static_cast<std::int64_t>(j.result.channels.size());
        for (std::int64_t m : j.result.missing) held -= m;
        std::string why;
        append_counts n;
        if (!stage.commit(s.replace, n, why, held)) {
            error(j.path() + " -> " + target + ": " + why + " (the dataset is as it was)");
            ++failed;
            if (s.fail_fast) break;
            continue;
        }
        ++done;
        if (!s.quiet) std::cout << j.path() << " -> " << target << ": " << counts_text(n) << "\n";
    }
    if (!s.quiet) std::cout << "written into " << target << ": " << done << ", failed " << failed << "\n";
    return failed > 0 ? 1 : 0;
}

}   // namespace tool::convert
