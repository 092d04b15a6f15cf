// What the tests share: a fresh directory for one test, removed with
// everything in it afterwards; the files a test wrote as bytes, text or f4
// records; an input file stream over a text in memory; running a command.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

struct tmpdir {
    std::string path;
    tmpdir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "wqf-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~tmpdir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline std::vector<unsigned char> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The records of an f4 sample file, little-endian, as floats (the marker is 2e38f).
inline std::vector<float> f4_records(const std::string& path) {
    const std::vector<unsigned char> b = file_bytes(path);
    std::vector<float> out(b.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint32_t w = b[4 * i] | b[4 * i + 1] << 8 | b[4 * i + 2] << 16 | std::uint32_t(b[4 * i + 3]) << 24;
        std::memcpy(&out[i], &w, 4);
    }
    return out;
}

inline bool exists(const std::string& path) { return std::filesystem::exists(path); }

// How many descriptors of this process are open on the file at path.
inline int open_count(const std::string& path) {
    int n = 0;
    const auto target = std::filesystem::weakly_canonical(path);
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto link = std::filesystem::read_symlink(e.path(), ec);
        if (!ec && link == target) ++n;
    }
    return n;
}

#include <locale>
#include <sstream>

// An input file stream that reads a text held in memory.
struct textstream {
    std::stringbuf buf;
    std::ifstream in;
    explicit textstream(const std::string& text) : buf(text) {
        in.imbue(std::locale::classic());
        in.std::ios::rdbuf(&buf);
    }
    std::string rest() {
        std::string r;
        for (int c; (c = in.get()) != EOF;) r += static_cast<char>(c);
        return r;
    }
};

#include <sys/wait.h>

// The lines of a text, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t nl = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}
// Whether one of the lines of a text is line, whole.
inline bool has_line(const std::string& text, const std::string& line) {
    const auto lines = lines_of(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}
// The first line of a text that begins with start, whole, for comparing
// with the line expected; a line saying there is none otherwise.
inline std::string line_starting(const std::string& text, const std::string& start) {
    for (const auto& l : lines_of(text))
        if (l.compare(0, start.size(), start) == 0) return l;
    return "(no line begins with '" + start + "')";
}

// The first line of a text that holds part, whole; a line saying there is
// none otherwise.
inline std::string line_containing(const std::string& text, const std::string& part) {
    for (const auto& l : lines_of(text))
        if (l.find(part) != std::string::npos) return l;
    return "(no line holds '" + part + "')";
}

// What a command printed on each stream, both streams in one, and its exit
// status.
struct command_result {
    std::string out, err, both;
    int status = -1;
};

// A command run once (for one that changes what it reads): out, err and the
// status, no both.
inline command_result run_once(const std::string& cmd) {
    tmpdir logs;
    command_result r;
    const int s = std::system((cmd + " >" + (logs / "out") + " 2>" + (logs / "err") + " </dev/null").c_str());
    r.status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    r.out = file_text(logs / "out");
    r.err = file_text(logs / "err");
    return r;
}

// A command run twice, once for each way of gathering its output.
inline command_result run_command(const std::string& cmd) {
    command_result r = run_once(cmd);
    tmpdir logs;
    const int t = std::system((cmd + " >" + (logs / "both") + " 2>&1 </dev/null").c_str());
    r.both = WIFEXITED(t) && WEXITSTATUS(t) == r.status ? file_text(logs / "both") : "(a different exit status)";
    return r;
}

// The text in single quotes for the shell.
inline std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}
inline std::string q(const std::string& s) { return shell_quote(s); }

#ifdef WQFTOOL_BIN
// wqftool, the built binary, with arguments quoted as the shell needs.
inline command_result wqftool(const std::string& args) { return run_command(std::string(WQFTOOL_BIN) + " " + args); }
inline command_result wqftool_once(const std::string& args) { return run_once(std::string(WQFTOOL_BIN) + " " + args); }
#endif

// The lines of a file without their CR LF or LF.
inline std::vector<std::string> file_lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

#include <sys/resource.h>
#include <unistd.h>

// The peak resident memory, in kilobytes, of a shell command run to its end.
inline long peak_rss_kb(const std::string& cmd) {
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    struct rusage use {};
    if (wait4(pid, &status, 0, &use) != pid) return -1;
    return use.ru_maxrss;
}

// The environment that preloads the I/O fault library (the sanitizers'
// runtime then need not come first).
inline std::string with_fail_io(const std::string& lib) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return "ASAN_OPTIONS=" + shell_quote(std::string(asan ? asan : "") + ":verify_asan_link_order=0") +
           " LD_PRELOAD=" + shell_quote(lib) + " ";
}

#include <signal.h>

#include <chrono>
#include <thread>

// Starts a command (after variable assignments, as background takes it),
// kills it (SIGKILL) after the delay unless it ended first, and waits for
// it; true when it was killed.
inline bool run_and_kill(const std::string& cmd, std::chrono::microseconds delay) {
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", ("exec env " + cmd + " >/dev/null 2>&1").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(delay);
    const bool killed = ::kill(pid, SIGKILL) == 0;
    int status = 0;
    waitpid(pid, &status, 0);
    return killed && WIFSIGNALED(status);
}

// The bytes of a dataset's header and sample files, for comparing whole datasets.
inline std::string dataset_bytes(const std::string& base, int channels) {
    std::string all = file_text(base + ".wqf");
    for (int c = 1; c <= channels; ++c) {
        all += '|';
        all += file_text(base + "." + std::to_string(c));
    }
    return all;
}

// The names in a directory that an interrupted run leaves (".NAME.part-...").
inline std::vector<std::string> staged_leftovers(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().find(".part-") != std::string::npos) found.push_back(e.path().string());
    std::sort(found.begin(), found.end());
    return found;
}

#include "dataset/wqf.h"

// A channel's values as the library reads them (NaN for missing), from the
// dataset at base; empty when it cannot be opened.
inline std::vector<double> channel_values(const std::string& base, int channel) {
    iwqf d;
    if (!d.open(base)) return {};
    chan* c = d.find(channel);
    if (!c) return {};
    std::vector<double> v(static_cast<std::size_t>(d.length));
    c->read(d.length, v.data(), 0);
    return v;
}

// Whether two lists of values are the same, NaN standing for NaN.
inline bool same_values(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i] || (a[i] != a[i] && b[i] != b[i]))) return false;
    return true;
}

// A command (after variable assignments, "A=1 B=2 prog args") started in the
// background; kill() ends it with SIGKILL.
struct background {
    pid_t pid = -1;
    explicit background(const std::string& cmd) {
        pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", ("exec env " + cmd + " >/dev/null 2>&1").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    // Waits for the command's end; its exit status, -1 when a signal ended it.
    int wait() {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void kill() {
        if (pid > 0) ::kill(pid, SIGKILL);
        wait();
    }
    ~background() {
        if (pid > 0) kill();
    }
};

// Waits up to seconds for a file to appear; whether it did.
inline bool wait_for_file(const std::string& path, double seconds = 30) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// What a dataset reads as through the library: its date, length and the
// bytes of every channel's values, or "(none)" when it does not open. Equal views
// are equal datasets, whatever files stand under the names.
inline std::string dataset_view(const std::string& base) {
    iwqf d;
    if (!d.open(base)) return "(none)";
    std::string all = d.date.getstr(6);
    all += ' ';
    all += std::to_string(d.length);
    std::vector<double> v(static_cast<std::size_t>(d.length));
    for (const auto& c : d.chans) {
        c->read(d.length, v.data(), 0);   // NaN is always the same quiet NaN
        all.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(double));
    }
    return all;
}

#include <gtest/gtest.h>

// A dataset of f4 channels named by names, values per channel, from date at sampling.
inline std::string make_dataset(const std::string& path, const char* date, std::int64_t sampling_us, const std::string& site,
                                const std::vector<std::string>& names, const std::vector<std::vector<double>>& values,
                                const std::string& unit = "nT") {
    wqf w;
    EXPECT_TRUE(w.create(path));
    EXPECT_TRUE(w.date.set(date));
    w.sampling.micros = sampling_us;
    w.site = site;
    for (std::size_t c = 0; c < names.size(); ++c) {
        chan* ch = w.add(static_cast<int>(c) + 1, code_f4, 0);
        ch->name = names[c];
        ch->unit = unit;
        EXPECT_EQ(w.write(static_cast<int>(c) + 1, static_cast<int>(values[c].size()), values[c].data()), 0);
    }
    w.length = static_cast<int>(values[0].size());
    EXPECT_TRUE(w.close(0));
    return path;
}

// A test with a fresh directory and its folder of inputs, dir/in (and dir/out
// for what it writes); put writes an input there and gives its path.
struct input_folder : testing::Test {
    tmpdir dir;
    std::string in = dir / "in", out = dir / "out";
    void SetUp() override { std::filesystem::create_directory(in); }
    std::string put(const std::string& name, const std::string& content) {
        std::ofstream(in + "/" + name, std::ios::binary) << content;
        return in + "/" + name;
    }
};

// The summary line of a convert run without its figures of input and time
// ("converted 1, skipped 0, failed 0").
inline std::string run_summary(const std::string& out) {
    const std::string line = line_starting(out, "converted ");
    return line.substr(0, line.find("; "));
}

// The value of a header key in the [info] section ("site" gives "BOU").
inline std::string info_value(const std::string& header, const std::string& key) {
    const std::size_t at = header.find("\n " + key + "{");
    if (at == std::string::npos) return "(none)";
    const std::size_t begin = at + key.size() + 3;
    return header.substr(begin, header.find("}\n", begin) - begin);
}

// An IAGA-2002 file of the given data lines, reporting H, Z, F and a NUL column.
inline std::string iaga_file(const std::string& lines) {
    return " Format                 IAGA-2002                                    |\n"
           " IAGA CODE              TST                                          |\n"
           " Geodetic Latitude      -12.5                                        |\n"
           " Geodetic Longitude     300.25                                       |\n"
           " Elevation              7                                            |\n"
           " Reported               HZF                                          |\n"
           " Data Interval Type     Average 1-Second                             |\n"
           " # a comment line                                                    |\n"
           "DATE       TIME         DOY     TSTH      TSTZ      TSTF      TSTNUL |\n" +
           lines;
}

// A data line of such a file on 4 March 2021.
inline std::string iaga_line(const std::string& time, const std::string& h, const std::string& z = "2.00") {
    return "2021-03-04 " + time + " 063     " + h + "  " + z + "  3.00  88888.00\n";
}

// Whether the Python package was built into dir (not in a sanitizer build).
inline bool python_package_in(const std::string& dir) { return std::filesystem::exists(dir + "/wqf/__init__.py"); }
