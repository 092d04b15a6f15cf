// wqftool convert: the inputs of the command line collected, told apart and
// given their datasets, before anything is written.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include "converter/text.h"
#include "dataset/wqf.h"
#include "tool/convert.h"
#include "tool/wqftool.h"

namespace tool::convert {

namespace {

// What a file of no format is, as its refusal says it.
std::string not_an_input() { return formats::inputs_known() + " are"; }

// Inputs kept open at once; the others are parked and opened again when
// their turn comes. The soft limit is raised to the hard one first: a
// station's years are thousands of day files.
std::size_t open_budget() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    // Half, or a quarter of a small limit: the rest is room for the
    // datasets being written.
    const rlim_t cur = std::min<rlim_t>(limit.rlim_cur, 1 << 20);
    return static_cast<std::size_t>(cur > 256 ? cur / 2 : cur / 4);
}

// The regular files of a directory in name order (its folders left out, the
// folders a conversion stages in among them); other entries go to ignored.
bool list_directory(const std::string& dir, std::vector<std::string>& names, inputs& in) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code tc;
        if (it->is_directory(tc)) continue;
        if (!it->is_regular_file(tc)) {
            in.ignored.emplace_back(it->path().string(), why_not_opened(it->path().string()));
            continue;
        }
        names.push_back(it->path().filename().string());
    }
    if (ec) {
        in.problems.push_back(dir + ": the directory cannot be read: " + ec.message());
        return false;
    }
    std::sort(names.begin(), names.end());
    return true;
}

// A file of an argument (named on the command line, or from a directory):
// a job when it is of a format, else ignored (from a directory) or refused.
void add_file(input_file file, bool from_dir, inputs& in, std::size_t& kept_open, std::size_t budget) {
    job j;
    j.form = formats::format_of(file);
    j.input = std::move(file);
    if (!j.form && from_dir) {
        in.ignored.emplace_back(j.path(), not_an_input());
        return;
    }
    if (!j.form && !j.input.opened()) j.refused = j.path() + ": cannot be read: " + why_not_opened(j.path());
    else if (!j.form) j.refused = j.path() + ": " + not_an_input() + " (wqftool convert --help tells them)";
    if (j.input.opened() && ++kept_open > budget) j.input.park();
    in.jobs.push_back(std::move(j));
}

}   // namespace

inputs collect(const std::vector<std::string>& arguments) {
    inputs in;
    const std::size_t budget = open_budget();
    std::size_t kept_open = 0;
    for (const auto& argument : arguments) {
        input_file file = open_input_file(argument, name_part(argument));
        const mode_t mode = file.st.st_mode;
        if (S_ISDIR(mode)) {
            std::vector<std::string> names;
            if (!list_directory(argument, names, in)) continue;
            const std::string dir = slash(argument.c_str());
            for (const auto& n : names) add_file(open_input_file(dir + n, n), true, in, kept_open, budget);
        } else if (mode == 0) {
            in.problems.push_back(argument + ": " + std::strerror(file.error));   // nothing there
        } else if (!S_ISREG(mode)) {
            in.problems.push_back(argument + ": cannot be read: " + why_not_opened(argument));
        } else {
            add_file(std::move(file), false, in, kept_open, budget);
        }
    }
    return in;
}

namespace {

// Whether an input's dataset is what this run would write and newer than
// the input: its header opens and says what this run's header would say,
// and every sample file holds its channel's records.
bool up_to_date(job& j, const settings& s) {
    struct stat header;
    const auto& in = j.input.st.st_mtim;
    if (::stat((j.dataset + iwqf::ext).c_str(), &header) != 0 ||
        std::make_pair(header.st_mtim.tv_sec, header.st_mtim.tv_nsec) < std::make_pair(in.tv_sec, in.tv_nsec))
        return false;
    iwqf d;
    if (!d.open(j.dataset)) return false;
    for (const auto& c : d.chans) {
        struct stat st;
        if (c->code < code_u2 || c->code > code_f4 || ::stat(c->file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_size != static_cast<off_t>(c->length) * chan::lSize[c->code])
            return false;
    }
    const bool parked = j.input.parked();
    if (parked && !j.input.reopen()) return false;
    const bool current = j.form->is_current(j.input, d, s.options);
    if (parked) j.input.park();
    return current;
}

}   // namespace

void drop_repeats(std::vector<job>& jobs) {
    std::map<std::pair<dev_t, ino_t>, int> seen;
    std::vector<job> kept;
    for (auto& j : jobs) {
        const bool known = j.input.st.st_mode != 0;
        if (known && !seen.emplace(std::make_pair(j.input.st.st_dev, j.input.st.st_ino), 0).second) continue;
        kept.push_back(std::move(j));
    }
    jobs = std::move(kept);
}

void plan(std::vector<job>& jobs, const settings& s) {
    drop_repeats(jobs);
    std::map<std::string, std::size_t> owner;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        job& j = jobs[i];
        if (!j.refused.empty()) continue;
        j.dataset = s.out_dir + j.form->dataset_name(j.input.name);
        if (const std::string why = name_refusal(j.dataset); !why.empty()) {
            j.refused = j.path() + ": " + why + ": rename the input";
            continue;
        }
        const auto [it, fresh] = owner.emplace(j.dataset, i);
        if (!fresh) {
            job& first = jobs[it->second];
            const std::string both = first.path() + " and " + j.path() + " both give the dataset " + j.dataset +
                                     ": rename one of them (neither is converted)";
            if (first.refused.empty()) first.refused = both;
            j.refused = both;
            continue;
        }
        if (s.update) j.skip = up_to_date(j, s);
    }
}

}   // namespace tool::convert
