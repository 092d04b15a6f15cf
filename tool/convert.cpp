// wqftool convert: text and IAGA-2002 files into datasets, for scripts and
// people. The conversions are the core's (the same bytes as corvane for its
// text files); this is the command line around them: inputs from files and
// directories, several files at once, reruns, messages, progress and an exit
// status that tells failure from success.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "converter/corvane.h"
#include "converter/iaga2002.h"
#include "dataset/stage.h"
#include "tool/wqftool.h"

namespace tool {

namespace {

const char* const convert_usage =
    "Usage: wqftool convert [OPTIONS] INPUT... -o OUTDIR\n"
    "Convert magnetometer files into wqf datasets in OUTDIR (made if missing).\n"
    "INPUT is a file or a directory, which stands for its files in name order.\n"
    "\n"
    "Inputs:\n"
    "  IAGA-2002 files (recognised by their header, whatever their name) give the\n"
    "    dataset OUTDIR/NAME, NAME being the file name without its extension: one\n"
    "    f4 channel per reported element, named by its letter, in nT (D and I in\n"
    "    minutes of arc); 99999.00, 88888.00 and time steps no line holds are\n"
    "    missing samples; the IAGA code, coordinates and elevation go into the\n"
    "    header's site, latitude, longitude and height, the other header records\n"
    "    and comments into its comment.\n"
    "  Text files named as corvane's inputs (more than 25 characters ending in\n"
    "    txt or TXT, the first and last day as YYYYMMDD at characters 8 and 17)\n"
    "    give exactly corvane's dataset: OUTDIR/ and the name without its last\n"
    "    four characters.\n"
    "  Other files of a directory are ignored, with a warning; other files named\n"
    "  on the command line fail.\n"
    "\n"
    "Options:\n"
    "  -o, --output OUTDIR   where the datasets go (required)\n"
    "  -j, --jobs N          cores to use (default: all): several files at once,\n"
    "                        and a long file in chunks parsed in parallel; the\n"
    "                        datasets are the same bytes for every N\n"
    "      --update          convert only inputs whose dataset is missing or older\n"
    "                        than the input\n"
    "      --fail-fast       stop at the first input that fails\n"
    "      --sync            make each dataset durable (fsync of its files and\n"
    "                        folders) before it replaces an older one, so that it\n"
    "                        survives a power cut\n"
    "  -q, --quiet           no line per file and no summary on standard output\n"
    "      --missing VALUE   store samples equal to VALUE as missing (repeatable)\n"
    "      --site TEXT       the header's site (IAGA-2002: instead of the IAGA code)\n"
    "      --latitude TEXT, --longitude TEXT, --height TEXT\n"
    "                        the header's coordinates (IAGA-2002: instead of the\n"
    "                        file's)\n"
    "      --names A,B,C     text files: the three channels' names (default Hx,Hy,Hz)\n"
    "      --allow-gaps      IAGA-2002: convert a file whatever its gaps (without it,\n"
    "                        a file whose lines span more than 100 samples for every\n"
    "                        line, and more than a day of seconds, is refused)\n"
    "      --unit TEXT       every channel's unit\n"
    "  -h, --help            this text\n"
    "\n"
    "A dataset is written in a private folder in OUTDIR and moved into place\n"
    "when complete: an older dataset stays readable until then, and an\n"
    "interrupted or failed conversion leaves nothing under the final name. A\n"
    "run killed within the few system calls of that move leaves the dataset\n"
    "without its header (info says so); the next run into OUTDIR finishes it.\n"
    "\n"
    "Standard output: one line per input (dataset, window in UTC, sampling,\n"
    "samples, missing samples) and a summary. Standard error: warnings and\n"
    "errors, and a progress line when it is a terminal.\n"
    "Exit status: 0 every input converted or skipped, 1 an input failed, 2 a\n"
    "usage error.\n";

enum class kind { text, iaga };

// One input of the run and what became of it.
struct job {
    std::string path, name, dataset;
    kind form = kind::text;
    std::int64_t size = 0;
    std::string refused;          // why it fails before any conversion, when it does
    bool skip = false;            // --update: the dataset is newer
    // Filled by the conversion.
    bool done = false, ok = false;
    convert_result result;
    std::string out, err;          // its lines for standard output and standard error
};

struct settings {
    std::string out_dir;
    int jobs = 0;
    bool update = false, fail_fast = false, quiet = false;
    convert_options options;
};

bool ends_in_txt(const std::string& name) {
    if (name.size() < 3) return false;
    const std::string e = name.substr(name.size() - 3);
    return e == "txt" || e == "TXT";
}

bool text_input(const std::string& name) { return name.size() > 25 && ends_in_txt(name) && window_of(name).named; }

std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", s);
    return buf;
}

std::string mb_text(double bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MB", bytes / 1e6);
    return buf;
}

// "2024-03-01T00:00:00Z to 2024-03-01T23:59:59Z, 1s sampling, 86400 samples
// of Hx Hy Hz, missing: none" (or "missing: Hx 3, Hz 1").
std::string describe(const convert_result& r) {
    const bool whole = r.start.micros % DT::us_per_second == 0 && r.sampling.micros % DT::us_per_second == 0;
    const int digits = whole ? 0 : 6;
    DT::date last;
    last.micros = r.start.micros + (r.samples > 0 ? r.samples - 1 : 0) * r.sampling.micros;
    std::string s = r.start.iso(digits) + " to " + last.iso(digits) + ", " + r.sampling.get() + " sampling, " +
                    std::to_string(r.samples) + " samples of";
    for (const auto& c : r.channels) s += " " + c;
    std::string missing;
    for (std::size_t c = 0; c < r.missing.size() && c < r.channels.size(); ++c)
        if (r.missing[c] > 0) missing += (missing.empty() ? "" : ", ") + r.channels[c] + " " + std::to_string(r.missing[c]);
    return s + ", missing: " + (missing.empty() ? std::string("none") : missing);
}

// The plain-English cause of a failed conversion.
std::string failure_text(const job& j, conversion_end end) {
    const std::string& why = j.result.why;
    switch (end) {
    case conversion_end::input_unreadable:
        return j.path + ": cannot be read: " + (why.empty() ? "not a regular file" : why);
    case conversion_end::window_inverted:
        return j.path + ": the last day in the name is not after the first day";
    case conversion_end::start_refused:
        return j.path + ": the first day in the name (characters 8 to 15) is not a date";
    case conversion_end::window_too_long:
        return j.path + ": the days in the name span more samples than a dataset holds";
    case conversion_end::create_failed:
        return j.dataset + ": the dataset cannot be created: " + why;
    case conversion_end::write_failed:
        return j.dataset + ": the dataset cannot be written: " + why + " (nothing was left under its name)";
    case conversion_end::malformed:
        return why + " (no dataset written)";
    case conversion_end::converted: break;
    }
    return j.path + ": failed";
}

void convert_one(job& j, const settings& s, int threads, std::atomic<std::int64_t>* counter) {
    convert_options opt = s.options;
    opt.threads = threads;
    opt.read_bytes = counter;
    conversion_end end;
    if (j.form == kind::iaga) {
        opt.names.clear();
        end = iaga2002::convert(j.path, j.dataset, opt, j.result);
    } else {
        // corvane's messages are for corvane's log; this tool says its own.
        const reporter quiet = [](bool, const std::string&) {};
        end = convert_file(j.path, s.out_dir, j.name, quiet, opt, &j.result);
    }
    j.ok = end == conversion_end::converted;
    if (!j.ok) {
        j.err = "wqftool: " + failure_text(j, end) + "\n";
        return;
    }
    const line_count& odd = j.result.odd_lines;
    if (odd.count > 0)
        j.err += "wqftool: warning: " + j.path + ": " + std::to_string(odd.count) +
                (odd.count == 1 ? " data line whose" : " data lines whose") +
                " first three fields are not all numbers, the first at line " + std::to_string(odd.first) +
                " (read as corvane reads it: a field that is no number as 0)\n";
    const line_count& beyond = j.result.beyond_lines;
    if (beyond.count > 0)
        j.err += "wqftool: warning: " + j.path + ": " + std::to_string(beyond.count) +
                 (beyond.count == 1 ? " data line holds" : " data lines hold") +
                 " a value that a four-byte float cannot store (above 1e38, or below -3.4e38), the first at line " +
                 std::to_string(beyond.first) + " (stored as corvane stores it: as missing, or as -3.4e38 or -inf)\n";
    for (const auto& w : j.result.warnings) j.err += "wqftool: warning: " + w + "\n";
    j.out = j.path + " -> " + j.dataset + ": " + describe(j.result) + "\n";
}

// The files an INPUT stands for, or why it stands for none.
void collect(const std::string& input, std::vector<job>& jobs, std::vector<std::string>& problems,
             std::vector<std::pair<std::string, std::string>>& ignored) {
    struct stat st;
    if (::stat(input.c_str(), &st) != 0) {
        problems.push_back(input + ": " + std::strerror(errno));
        return;
    }
    std::vector<std::pair<std::string, std::string>> files;   // path, name
    bool from_dir = false;
    if (S_ISDIR(st.st_mode)) {
        from_dir = true;
        std::error_code ec;
        std::vector<std::string> names;
        for (std::filesystem::directory_iterator it(input, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string n = it->path().filename().string();
            std::error_code tc;
            if (it->is_directory(tc)) continue;   // also the folders a conversion stages in
            if (!it->is_regular_file(tc)) {
                ignored.emplace_back(it->path().string(), why_not_opened(it->path().string()));
                continue;
            }
            names.push_back(n);
        }
        if (ec) {
            problems.push_back(input + ": the directory cannot be read: " + ec.message());
            return;
        }
        std::sort(names.begin(), names.end());
        const std::string dir = slash(input.c_str());
        for (const auto& n : names) files.emplace_back(dir + n, n);
    } else if (!S_ISREG(st.st_mode)) {
        problems.push_back(input + ": cannot be read: " + why_not_opened(input));
        return;
    } else {
        files.emplace_back(input, name_part(input));
    }
    for (const auto& [path, name] : files) {
        job j;
        j.path = path;
        j.name = name;
        struct stat fs;
        if (::stat(path.c_str(), &fs) == 0) j.size = fs.st_size;
        if (iaga2002::detect(path)) {
            j.form = kind::iaga;
        } else if (text_input(name)) {
            j.form = kind::text;
        } else if (from_dir) {
            ignored.emplace_back(path, "neither an IAGA-2002 file nor a text file named as corvane's inputs are");
            continue;
        } else {
            const int fd = open_input(path);
            if (fd < 0) {
                j.refused = path + ": cannot be read: " + why_not_opened(path);
            } else {
                ::close(fd);
                j.refused = path + ": neither an IAGA-2002 file nor a text file named as corvane's inputs are "
                                   "(more than 25 characters ending in txt or TXT, the days as YYYYMMDD at "
                                   "characters 8 and 17)";
            }
        }
        jobs.push_back(std::move(j));
    }
}

// Whether an input's dataset is what this run would write and newer than
// the input: its header opens and says what this run's header would say,
// and every sample file holds its channel's records.
bool up_to_date(const job& j, const settings& s) {
    struct stat in, out;
    const std::string header = j.dataset + iwqf::ext;
    if (::stat(j.path.c_str(), &in) != 0 || ::stat(header.c_str(), &out) != 0 ||
        std::make_pair(out.st_mtim.tv_sec, out.st_mtim.tv_nsec) < std::make_pair(in.st_mtim.tv_sec, in.st_mtim.tv_nsec))
        return false;
    iwqf d;
    if (!d.open(j.dataset)) return false;
    for (const auto& c : d.chans) {
        struct stat st;
        if (c->code < code_u2 || c->code > code_f4 || ::stat(c->file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_size != static_cast<off_t>(c->length) * chan::lSize[c->code])
            return false;
    }
    if (j.form == kind::iaga) return iaga2002::is_current(j.path, d, s.options);
    std::ifstream text(header, std::ios::binary);
    const std::string on_disk{std::istreambuf_iterator<char>(text), std::istreambuf_iterator<char>()};
    return on_disk == expected_header(j.path, j.name, j.dataset, s.options);
}

// Datasets: the path, the name check, two inputs on one dataset, --update.
void plan(std::vector<job>& jobs, const settings& s) {
    std::map<std::string, std::size_t> owner;
    std::map<std::pair<dev_t, ino_t>, std::size_t> seen;
    std::vector<job> kept;
    for (auto& j : jobs) {
        struct stat st;
        if (::stat(j.path.c_str(), &st) == 0 && !seen.emplace(std::make_pair(st.st_dev, st.st_ino), 0).second)
            continue;   // the same file named twice
        kept.push_back(std::move(j));
    }
    jobs = std::move(kept);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        job& j = jobs[i];
        if (!j.refused.empty()) continue;
        j.dataset = j.form == kind::iaga ? iaga2002::dataset_path(s.out_dir, j.name) : dataset_path(s.out_dir, j.name);
        if (!name_reads_back(j.dataset)) {
            j.refused = j.path + ": its dataset name '" + name_part(j.dataset) +
                        "' has leading, trailing or repeated blanks, or tabs, which the header cannot keep (it "
                        "would read back as '" + collapse_blanks(name_part(j.dataset)) +
                        "' and the dataset would not open): rename the input";
            continue;
        }
        const auto [it, fresh] = owner.emplace(j.dataset, i);
        if (!fresh) {
            job& first = jobs[it->second];
            const std::string both = first.path + " and " + j.path + " both give the dataset " + j.dataset +
                                     ": rename one of them (neither is converted)";
            if (first.refused.empty()) first.refused = both;
            j.refused = both;
            continue;
        }
        if (s.update) j.skip = up_to_date(j, s);
    }
}

// The line kept up to date on a terminal's standard error while the run works.
class progress_line {
public:
    progress_line(const std::vector<job>& jobs, const std::vector<std::atomic<std::int64_t>>& read)
        : jobs_(jobs), read_(read), on_(::isatty(2) == 1), start_(std::chrono::steady_clock::now()) {
        for (const auto& j : jobs_)
            if (j.refused.empty() && !j.skip) total_ += j.size, ++files_;
        if (on_) thread_ = std::thread([this] { loop(); });
    }
    ~progress_line() { stop(); }
    void stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> g(m_);
            stopping_ = true;
        }
        cv_.notify_all();
        thread_.join();
        clear();
    }
    // Taken while printing, so that printed lines and the progress line do not mix.
    std::mutex& lock() { return m_; }
    // Clears the progress line (with lock() held).
    void clear() {
        if (on_ && shown_) {
            std::cerr << "\r\033[K" << std::flush;
            shown_ = false;
        }
    }
    void file_done() { ++done_; }

private:
    void loop() {
        std::unique_lock<std::mutex> g(m_);
        while (!cv_.wait_for(g, std::chrono::milliseconds(250), [this] { return stopping_; })) {
            std::int64_t bytes = 0;
            for (std::size_t i = 0; i < jobs_.size(); ++i) bytes += std::min<std::int64_t>(read_[i], jobs_[i].size);
            const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
            const double rate = secs > 0 ? bytes / secs : 0;
            char buf[160];
            const double left = rate > 0 ? (total_ - bytes) / rate : 0;
            std::snprintf(buf, sizeof buf, "\r\033[K%d of %d files, %.1f MB/s, %s left", done_.load(), files_,
                          rate / 1e6, rate > 0 ? (std::to_string(static_cast<long long>(std::ceil(left))) + " s").c_str() : "?");
            std::cerr << buf << std::flush;
            shown_ = true;
        }
    }
    const std::vector<job>& jobs_;
    const std::vector<std::atomic<std::int64_t>>& read_;
    bool on_, shown_ = false, stopping_ = false;
    std::chrono::steady_clock::time_point start_;
    std::int64_t total_ = 0;
    int files_ = 0;
    std::atomic<int> done_{0};
    std::mutex m_;
    std::condition_variable cv_;
    std::thread thread_;
};

int parse_options(int argc, char** argv, settings& s, std::vector<std::string>& inputs) {
    enum { o_update = 256, o_fail_fast, o_missing, o_site, o_latitude, o_longitude, o_height, o_names, o_unit, o_sync,
           o_allow_gaps };
    const std::vector<option> long_options = {
        {"output", required_argument, nullptr, 'o'},    {"jobs", required_argument, nullptr, 'j'},
        {"quiet", no_argument, nullptr, 'q'},
        {"update", no_argument, nullptr, o_update},     {"fail-fast", no_argument, nullptr, o_fail_fast},
        {"missing", required_argument, nullptr, o_missing}, {"site", required_argument, nullptr, o_site},
        {"latitude", required_argument, nullptr, o_latitude}, {"longitude", required_argument, nullptr, o_longitude},
        {"height", required_argument, nullptr, o_height}, {"names", required_argument, nullptr, o_names},
        {"unit", required_argument, nullptr, o_unit},   {"sync", no_argument, nullptr, o_sync},
        {"allow-gaps", no_argument, nullptr, o_allow_gaps},
    };
    const int st = read_options(argc, argv, "o:j:q", long_options, [&](int c, const char* value) {
        switch (c) {
        case 'o': s.out_dir = value; break;
        case 'j': {
            char* end = nullptr;
            const long n = std::strtol(value, &end, 10);
            if (!*value || *end || n < 1 || n > 1024)
                return usage_error(std::string("convert: -j: not a number of cores from 1 to 1024: '") + value + "'");
            s.jobs = static_cast<int>(n);
            break;
        }
        case 'q': s.quiet = true; break;
        case o_update: s.update = true; break;
        case o_fail_fast: s.fail_fast = true; break;
        case o_missing: {
            char* end = nullptr;
            const double v = std::strtod(value, &end);
            if (!*value || *end || !std::isfinite(v))
                return usage_error(std::string("convert: --missing: not a number: '") + value + "'");
            s.options.missing.push_back(v);
            break;
        }
        case o_site: s.options.site = value; break;
        case o_latitude: s.options.latitude = value; break;
        case o_longitude: s.options.longitude = value; break;
        case o_height: s.options.height = value; break;
        case o_unit: s.options.unit = value; break;
        case o_sync: s.options.sync = true; break;
        case o_allow_gaps: s.options.allow_gaps = true; break;
        case o_names: {
            s.options.names = comma_list(value);
            if (s.options.names.size() != 3 ||
                std::any_of(s.options.names.begin(), s.options.names.end(), [](const std::string& n) { return n.empty(); }))
                return usage_error(std::string("convert: --names: three names separated by commas expected: '") +
                                   value + "'");
            break;
        }
        }
        return -1;
    }, inputs);
    if (st >= 0) return st;
    if (s.out_dir.empty()) return usage_error("convert: -o OUTDIR is needed");
    if (inputs.empty()) return usage_error("convert: at least one INPUT is needed");
    if (s.jobs == 0) s.jobs = std::max(1u, std::thread::hardware_concurrency());
    return -1;
}

int convert_main(int argc, char** argv) {
    settings s;
    std::vector<std::string> inputs;
    if (const int st = parse_options(argc, argv, s, inputs); st >= 0) return st;
    const auto start = std::chrono::steady_clock::now();

    std::vector<job> jobs;
    std::vector<std::string> problems;
    std::vector<std::pair<std::string, std::string>> ignored;   // path, why
    for (const auto& in : inputs) collect(in, jobs, problems, ignored);
    for (const auto& p : problems) error(p);
    for (const auto& [path, why] : ignored) error("warning: " + path + ": ignored: " + why);

    std::error_code ec;
    std::filesystem::create_directories(s.out_dir, ec);
    if (ec || !std::filesystem::is_directory(s.out_dir)) {
        error(s.out_dir + ": the output directory cannot be made: " + (ec ? ec.message() : "it is not a directory"));
        return 1;
    }
    s.out_dir = slash(s.out_dir.c_str());
    sweep_staged(s.out_dir);
    plan(jobs, s);

    // Refusals first: with --fail-fast they stop the run before anything is written.
    int failed = static_cast<int>(problems.size()), skipped = 0;
    std::set<std::string> said;   // two inputs on one dataset share their message
    for (const auto& j : jobs) {
        if (!j.refused.empty()) {
            if (said.insert(j.refused).second) error(j.refused);
            ++failed;
        }
    }
    std::vector<std::size_t> todo;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (!jobs[i].refused.empty()) continue;
        if (jobs[i].skip) {
            ++skipped;
            if (!s.quiet) std::cout << jobs[i].path << " -> " << jobs[i].dataset << ": up to date, skipped\n";
            continue;
        }
        todo.push_back(i);
    }
    std::cout.flush();

    std::vector<std::atomic<std::int64_t>> read(jobs.size());
    std::atomic<bool> stop{failed > 0 && s.fail_fast};
    std::atomic<std::size_t> next{0};
    std::size_t printed = 0;
    int converted = 0;
    const int workers = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(s.jobs), std::max<std::size_t>(todo.size(), 1)));
    const int per_file = std::max(1, s.jobs / workers);
    progress_line progress(jobs, read);
    // Prints the finished files in input order.
    const auto print_ready = [&] {
        progress.clear();
        for (; printed < todo.size() && jobs[todo[printed]].done; ++printed) {
            job& j = jobs[todo[printed]];
            if (!s.quiet) std::cout << j.out;
            std::cout.flush();
            std::cerr << j.err;
        }
        std::cerr.flush();
    };
    const auto work = [&] {
        for (;;) {
            if (stop) return;
            const std::size_t k = next++;
            if (k >= todo.size()) return;
            job& j = jobs[todo[k]];
            convert_one(j, s, per_file, &read[todo[k]]);
            read[todo[k]] = j.size;
            progress.file_done();
            std::lock_guard<std::mutex> g(progress.lock());
            j.done = true;
            if (j.ok) ++converted;
            else {
                ++failed;
                if (s.fail_fast) stop = true;
            }
            print_ready();
        }
    };
    {
        std::vector<std::thread> pool;
        for (int w = 1; w < workers; ++w) pool.emplace_back(work);
        work();
        for (auto& t : pool) t.join();
    }
    progress.stop();
    int not_started = 0;
    for (std::size_t k = printed; k < todo.size(); ++k) {
        job& j = jobs[todo[k]];
        if (j.done) {
            if (!s.quiet) std::cout << j.out;
            std::cout.flush();
            std::cerr << j.err;
        } else {
            ++not_started;
        }
    }

    std::int64_t bytes = 0;
    for (const auto& j : jobs)
        if (j.done) bytes += j.size;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!s.quiet) {
        std::cout << "converted " << converted << ", skipped " << skipped << (s.update ? " (up to date)" : "")
                  << ", failed " << failed;
        if (!ignored.empty()) std::cout << ", ignored " << ignored.size();
        if (not_started > 0) std::cout << ", not started " << not_started << " (--fail-fast)";
        std::cout << "; " << mb_text(static_cast<double>(bytes)) << " of input in " << seconds_text(secs) << "\n";
    }
    std::cout.flush();
    if (not_started > 0 && s.quiet)
        error(std::to_string(not_started) + " inputs not converted: stopped at the first failure (--fail-fast)");
    return failed > 0 || not_started > 0 ? 1 : 0;
}

}  // namespace

const command convert_command = {"convert", "[OPTIONS] INPUT... -o OUTDIR",
                                 "text and IAGA-2002 files into datasets, on all cores", convert_usage, convert_main};

}  // namespace tool
