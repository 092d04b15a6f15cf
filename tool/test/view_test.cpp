// wqftool view's server, the built binary on a series written here: the
// min/max of each pixel column against a direct computation over the
// samples (from the summaries and without them), the summaries' staleness
// check, and hostile requests, each answered with a 4xx while the server
// goes on serving.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "dataset/wqf.h"
#include "formats/format.h"
#include "test/support.h"

namespace {

namespace fs = std::filesystem;
constexpr double missing = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t t0 = 1709251200;   // 2024-03-01T00:00:00Z
constexpr int days = 3, per_day = 86400;

// The values of channel c at second i since t0.
double value_at(int c, std::int64_t i) {
    if (i >= 100000 && i < 130000) return missing;   // a gap across the first midnight
    if (i % 9973 == 0) return missing;
    return 20000.0 * c + 30.0 * std::sin(static_cast<double>(i) / 4000.0) + static_cast<double>(i % 17) * 0.25;
}

void write_day(const std::string& base, int day, int shift = 0) {
    wqf w;
    ASSERT_TRUE(w.create(base));
    w.date.set("1.3.2024 0:0:0");
    w.date.micros += static_cast<std::int64_t>(day) * per_day * 1000000;
    w.sampling.micros = 1000000;
    w.site = "TST";
    for (int c = 1; c <= 2; ++c) {
        chan* ch = w.add(c, code_f4, 0);
        ch->name = c == 1 ? "X" : "Z";
        ch->unit = "nT";
        std::vector<double> v(per_day);
        for (int k = 0; k < per_day; ++k)
            v[static_cast<std::size_t>(k)] = value_at(c, static_cast<std::int64_t>(day) * per_day + k) + shift;
        ASSERT_EQ(w.write(c, per_day, v.data()), 0);
    }
    w.length = per_day;
    ASSERT_TRUE(w.close(0));
}

// wqftool view running in the background, and where it listens.
struct server {
    pid_t pid = -1;
    int port = 0;
    server(const std::string& args, const std::string& log, const std::string& env = "TMPDIR=/tmp") {
        std::filesystem::remove(log);
        pid = fork();
        if (pid == 0) {
            const std::string cmd = "exec env " + env + " " + std::string(WQFTOOL_BIN) + " view --port 0 " + args + " >" +
                                    shell_quote(log) + " 2>&1";
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        const std::regex address(R"(http://127\.0\.0\.1:(\d+)/)");
        for (int k = 0; k < 500 && port == 0; ++k) {
            std::smatch m;
            const std::string text = file_text(log);
            if (std::regex_search(text, m, address)) port = std::stoi(m[1]);
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Stops it as Ctrl-C does; its exit status.
    int stop() {
        ::kill(pid, SIGINT);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~server() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The numbers of a JSON array "key":[...] (null as NaN).
std::vector<double> array_of(const std::string& json, const std::string& key, std::size_t from = 0) {
    std::vector<double> out;
    const std::size_t at = json.find("\"" + key + "\":[", from);
    if (at == std::string::npos) return out;
    std::size_t p = at + key.size() + 4;
    while (p < json.size() && json[p] != ']') {
        const std::size_t end = json.find_first_of(",]", p);
        const std::string item = json.substr(p, end - p);
        out.push_back(item == "null" ? missing : std::stod(item));
        p = json[end] == ',' ? end + 1 : end;
    }
    return out;
}

struct View : testing::Test {
    tmpdir dir;
    std::string series = dir / "s";
    void SetUp() override {
        fs::create_directory(series);
        for (int d = 0; d < days; ++d) write_day(series + "/TST" + std::to_string(d), d);
    }
};

// The columns the server gives for [from, to] at width, against the samples.
void expect_columns(httplib::Client& cli, std::int64_t from, std::int64_t to, int width) {
    const auto r = cli.Get(
        ("/api/window?from=" + std::to_string(from) + "&to=" + std::to_string(to) + "&width=" + std::to_string(width))
            .c_str());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const std::int64_t first = std::max<std::int64_t>(from - t0, 0),
                       last = std::min<std::int64_t>(to - t0, days * per_day - 1);
    const std::int64_t n = last - first + 1;
    const std::size_t z = r->body.find("\"name\":\"Z\"");
    for (int c = 1; c <= 2; ++c) {
        const std::size_t at = c == 1 ? 0 : z;   // the values are f4: their shortest text reads back as the float
        if (n <= width) {
            const std::vector<double> v = array_of(r->body, "values", at);
            ASSERT_EQ(v.size(), static_cast<std::size_t>(n));
            for (std::int64_t i = 0; i < n; ++i) {
                const double want = value_at(c, first + i);
                EXPECT_TRUE(std::isnan(want) ? std::isnan(v[i]) : static_cast<float>(want) == static_cast<float>(v[i])) << i;
            }
            continue;
        }
        const std::vector<double> lo = array_of(r->body, "min", at), hi = array_of(r->body, "max", at);
        ASSERT_EQ(lo.size(), static_cast<std::size_t>(width));
        std::vector<double> want_lo(width, missing), want_hi(width, missing);
        for (std::int64_t i = first; i <= last; ++i) {
            const double v = static_cast<float>(value_at(c, i));
            if (std::isnan(v)) continue;
            const std::size_t k = static_cast<std::size_t>((i - first) * width / n);
            if (!(want_lo[k] <= v)) want_lo[k] = v;
            if (!(want_hi[k] >= v)) want_hi[k] = v;
        }
        for (int k = 0; k < width; ++k) {
            EXPECT_TRUE(std::isnan(want_lo[k]) ? std::isnan(lo[k]) : want_lo[k] == static_cast<float>(lo[k]))
                << "column " << k << " of " << width << ": " << want_lo[k] << " " << lo[k] << " " << want_hi[k] << " "
                << hi[k];
            EXPECT_TRUE(std::isnan(want_hi[k]) ? std::isnan(hi[k]) : want_hi[k] == static_cast<float>(hi[k]))
                << "column " << k << " of " << width << ": " << want_lo[k] << " " << lo[k] << " " << want_hi[k] << " "
                << hi[k];
        }
    }
}

bool summaries_ready(httplib::Client& cli) {
    for (int k = 0; k < 500; ++k) {
        const auto r = cli.Get("/api/info");
        if (r && r->body.find("\"summaries\":" + std::to_string(days)) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}   // namespace

TEST_F(View, ColumnsAreTheMinimaAndMaximaOfTheSamples) {
    std::mt19937 rng(5);
    for (const char* options : {"", "--no-cache "}) {
        server s(options + shell_quote(series), dir / "log");
        ASSERT_GT(s.port, 0) << file_text(dir / "log");
        httplib::Client cli("127.0.0.1", s.port);
        if (*options == '\0') { ASSERT_TRUE(summaries_ready(cli)); }
        expect_columns(cli, t0, t0 + days * per_day, 1500);   // the whole
        expect_columns(cli, t0 + 86000, t0 + 86900, 1000);    // samples across a midnight
        // columns of whole fine and coarse blocks, and of parts of them
        for (int width : {1, 2, 3, 7, 50})
            for (std::int64_t a : {t0, t0 + 1023, t0 + 65537}) expect_columns(cli, a, t0 + days * per_day - 5, width);
        for (int k = 0; k < 12; ++k) {
            const std::int64_t a = t0 - 500 + static_cast<std::int64_t>(rng() % (days * per_day));
            const std::int64_t b = a + 1 + static_cast<std::int64_t>(rng() % (days * per_day));
            expect_columns(cli, a, b, 1 + static_cast<int>(rng() % 3000));
        }
        EXPECT_EQ(s.stop(), 0);
    }
    for (int d = 0; d < days; ++d) EXPECT_TRUE(exists(series + "/TST" + std::to_string(d) + ".wqf-summary"));
}

// A summary whose dataset changed after it is not used but built again; a
// damaged one too.
TEST_F(View, StaleSummariesAreBuiltAgain) {
    {
        server s(shell_quote(series), dir / "log");
        httplib::Client cli("127.0.0.1", s.port);
        ASSERT_TRUE(summaries_ready(cli));
    }
    const std::string day1 = series + "/TST1";
    write_day(day1, 1, 1000);   // every value of the second day 1000 more
    std::ofstream(series + "/TST2.wqf-summary", std::ios::binary | std::ios::trunc) << "wqfSUMM1 damaged";
    server s(shell_quote(series), dir / "log");
    httplib::Client cli("127.0.0.1", s.port);
    ASSERT_TRUE(summaries_ready(cli));
    const auto r = cli.Get(
        ("/api/window?from=" + std::to_string(t0 + per_day) + "&to=" + std::to_string(t0 + 2 * per_day - 1) + "&width=4")
            .c_str());
    ASSERT_TRUE(r);
    const std::vector<double> hi = array_of(r->body, "max");
    ASSERT_EQ(hi.size(), 4u);
    EXPECT_GT(hi[3], 1000.0) << r->body;
    EXPECT_GT(fs::file_size(series + "/TST2.wqf-summary"), 1000u);
}

TEST_F(View, HostileRequestsAreRefusedAndTheServerGoesOn) {
    server s(shell_quote(series), dir / "log");
    ASSERT_GT(s.port, 0);
    httplib::Client cli("127.0.0.1", s.port);
    const std::string w = "/api/window?from=" + std::to_string(t0) + "&to=" + std::to_string(t0 + 3600);
    struct row {
        std::string path;
        int status;
    };
    const std::vector<row> rows = {
        {w + "&width=0", 400},
        {w + "&width=100000000", 400},
        {w + "&width=12.5", 400},
        {w + "&width=abc", 400},
        {w, 400},
        {"/api/window?from=nan&to=1&width=10", 400},
        {"/api/window?from=1e400&to=1e401&width=10", 400},
        {"/api/window?from=" + std::to_string(t0 + 10) + "&to=" + std::to_string(t0) + "&width=10", 400},
        {w + "&width=10&channels=nosuch", 400},
        {w + "&width=10&channels=X,X,X", 400},
        {"/api/export?format=exe&from=1&to=2", 400},
        {"/etc/passwd", 404},
        {"/../../etc/passwd", 404},
        {"/%2e%2e/%2e%2e/etc/passwd", 404},
        {"/api/window/../../etc/passwd", 404},
        {"/" + std::string(20000, 'a'), 414},
        {w + "&width=10&x=" + std::string(9000, '9'), 414},
    };
    for (const row& r : rows) {
        const auto got = cli.Get(r.path.c_str());
        ASSERT_TRUE(got) << r.path.substr(0, 80);
        EXPECT_EQ(got->status, r.status) << r.path.substr(0, 80);
    }
    const auto posted = cli.Post("/api/window", "x", "text/plain");
    ASSERT_TRUE(posted);
    EXPECT_GE(posted->status, 400);
    EXPECT_LT(posted->status, 500);
    // A window far beyond the data: empty, not an error.
    const auto beyond = cli.Get("/api/window?from=1e12&to=2e12&width=10");
    ASSERT_TRUE(beyond);
    EXPECT_EQ(beyond->status, 200);
    // Many at once, and then a normal request.
    std::vector<std::thread> many;
    std::atomic<int> good{0};
    for (int k = 0; k < 40; ++k)
        many.emplace_back([&, k] {
            httplib::Client c("127.0.0.1", s.port);
            const auto r = c.Get((w + "&width=" + std::to_string(100 + k)).c_str());
            if (r && r->status == 200) ++good;
        });
    for (auto& t : many) t.join();
    EXPECT_EQ(good.load(), 40);
    const auto after = cli.Get((w + "&width=50").c_str());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    const auto page = cli.Get("/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("<script src=\"/uplot.js\">"), std::string::npos);
    const auto csv =
        cli.Get(("/api/export?format=csv&from=" + std::to_string(t0) + "&to=" + std::to_string(t0 + 9)).c_str());
    ASSERT_TRUE(csv);
    EXPECT_EQ(csv->status, 200) << csv->body;
    EXPECT_EQ(lines_of(csv->body).size(), 11u) << csv->body;
    EXPECT_EQ(s.stop(), 0);
}

namespace {

// A connection to the server on loopback.
int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends a request as it is and reads the answer until the server closes.
std::string raw_request(int port, const std::string& text) {
    const int fd = connect_to(port);
    if (fd < 0) return "";
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

int status_of(const std::string& answer) { return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0; }

// The CPU time a process has used, in clock ticks, and its resident memory in kB.
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int k = 3; k <= 15 && fields >> f; ++k) {
        if (k == 14) utime = std::stol(f);
        if (k == 15) stime = std::stol(f);
    }
    return utime + stime;
}

long rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
    return 0;
}

}   // namespace

// The server answers only requests for its own names and addresses, so that
// a page of another site cannot read the data through a name that resolves
// to this machine (DNS rebinding); no cross-origin preflight is answered.
TEST_F(View, OnlyRequestsForItsOwnHostAreAnswered) {
    server s(shell_quote(series), dir / "log");
    ASSERT_GT(s.port, 0);
    const std::string port = std::to_string(s.port);
    const struct {
        std::string host;
        int status;
    } rows[] = {
        {"Host: evil.example\r\n", 421},
        {"Host: evil.example:" + port + "\r\n", 421},
        {"Host: 127.0.0.1.evil.example:" + port + "\r\n", 421},
        {"Host: localhost:" + std::to_string(s.port + 1) + "\r\n", 421},
        {"Host: localhost:" + port + "\r\n", 200},
        {"Host: LOCALHOST.:" + port + "\r\n", 200},
        {"Host: 127.0.0.1:" + port + "\r\n", 200},
        {"Host: [::1]:" + port + "\r\n", 200},
        {"Host: 127.0.0.1\r\n", 200},
        {"", 400},
        {"Host: a\r\nHost: localhost:" + port + "\r\n", 421},   // the first counts
    };
    for (const auto& r : rows) {
        const std::string answer = raw_request(s.port, "GET /api/info HTTP/1.1\r\n" + r.host + "\r\n");
        EXPECT_EQ(status_of(answer), r.status) << r.host;
        if (r.status != 200) { EXPECT_EQ(answer.find("\"title\""), std::string::npos) << r.host; }
    }
    const std::string preflight =
        raw_request(s.port, "OPTIONS /api/info HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                "\r\nOrigin: http://evil.example\r\nAccess-Control-Request-Method: GET\r\n\r\n");
    EXPECT_GE(status_of(preflight), 400);
    EXPECT_EQ(preflight.find("Access-Control-Allow-Origin"), std::string::npos);
    EXPECT_EQ(s.stop(), 0);
}

// Five hundred clients that send a header line now and then hold no worker:
// a normal request is answered at once; a request too large is refused.
TEST_F(View, SlowClientsKeepNoOneOut) {
    server s(shell_quote(series), dir / "log");
    ASSERT_GT(s.port, 0);
    std::vector<int> slow;
    for (int k = 0; k < 500; ++k) {
        const int fd = connect_to(s.port);
        ASSERT_GE(fd, 0) << k;
        const std::string start = "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
        slow.push_back(fd);
    }
    for (int round = 0; round < 3; ++round) {
        for (int fd : slow) ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
        const auto t = std::chrono::steady_clock::now();
        const std::string answer =
            raw_request(s.port, "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) + "\r\n\r\n");
        EXPECT_EQ(status_of(answer), 200);
        EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(1)) << round;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    for (int fd : slow) ::close(fd);
    EXPECT_EQ(
        status_of(raw_request(s.port, "POST /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10000000\r\n\r\n")),
        413);
    EXPECT_EQ(status_of(raw_request(
                  s.port, "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(20000, 'x') + "\r\n\r\n")),
              431);
    EXPECT_EQ(s.stop(), 0);
}

// An export is streamed as the writer writes it, the same bytes as wqftool
// export gives; a client that goes stops it, memory stays bounded, and
// neither a finished nor a killed server leaves a temporary file.
TEST_F(View, ExportsAreStreamedAndStopWithTheClient) {
    const std::string tmp = dir / "tmp";
    fs::create_directory(tmp);
    server s(shell_quote(series), dir / "log", "TMPDIR=" + shell_quote(tmp));
    ASSERT_GT(s.port, 0);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(s.port) + "\r\n\r\n";
    // One day in full in every format that writes one stream, against the
    // tool's own export of it; the page is offered each of them.
    httplib::Client cli("127.0.0.1", s.port);
    const auto info = cli.Get("/api/info");
    ASSERT_TRUE(info);
    int streams = 0;
    for (const formats::format& f : formats::all_formats()) {
        if (!f.export_samples || !f.media_type || f.missing) continue;
        ++streams;
        EXPECT_NE(info->body.find("{\"format\":\"" + std::string(f.name) + "\",\"label\":\"" + f.label + "\""),
                  std::string::npos)
            << info->body;
        const auto got = cli.Get(("/api/export?format=" + std::string(f.name) + "&from=" + std::to_string(t0 + per_day) +
                                  "&to=" + std::to_string(t0 + 2 * per_day - 1))
                                     .c_str());
        ASSERT_TRUE(got);
        ASSERT_EQ(got->status, 200) << f.name << ": " << got->body;
        EXPECT_EQ(got->get_header_value("Content-Type"), f.media_type);
        const command_result e = wqftool("export " + q(series) + " --format " + f.name +
                                         " --from 2024-03-02T00:00:00 --to 2024-03-02T23:59:59 -o -");
        ASSERT_EQ(e.status, 0) << e.err;
        EXPECT_TRUE(got->body == e.out) << f.name;
        const auto refused = cli.Get("/api/export?format=nosuch&from=1&to=2");
        EXPECT_NE(refused->body.find(f.name), std::string::npos) << refused->body;
    }
    EXPECT_GE(streams, 2);
    EXPECT_EQ(info->body.find("imagcdf"), std::string::npos);   // files of a directory, not one stream
    // A format whose files hold a day refuses more.
    const auto iaga = cli.Get(
        ("/api/export?format=iaga2002&from=" + std::to_string(t0) + "&to=" + std::to_string(t0 + 2 * per_day)).c_str());
    ASSERT_TRUE(iaga);
    EXPECT_EQ(iaga->status, 422);
    EXPECT_NE(iaga->body.find("IAGA-2002 holds a UTC day a file"), std::string::npos) << iaga->body;
    // The whole series, left after its first bytes.
    const long before = cpu_ticks(s.pid);
    const int fd = connect_to(s.port);
    const std::string all = "GET /api/export?format=csv&from=" + std::to_string(t0) +
                            "&to=" + std::to_string(t0 + days * per_day) + " HTTP/1.1\r\n" + host;
    ::send(fd, all.data(), all.size(), MSG_NOSIGNAL);
    char buf[4096];
    ASSERT_GT(::recv(fd, buf, sizeof buf, MSG_WAITALL), 0);
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long stopped = cpu_ticks(s.pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(cpu_ticks(s.pid) - stopped, 5) << "the export goes on without its client (" << stopped - before << ")";
    EXPECT_LT(rss_kb(s.pid), 200 * 1024);
    EXPECT_TRUE(fs::is_empty(tmp));
    // Killed in the middle of an export.
    const int again = connect_to(s.port);
    ::send(again, all.data(), all.size(), MSG_NOSIGNAL);
    ASSERT_GT(::recv(again, buf, sizeof buf, MSG_WAITALL), 0);
    ::kill(s.pid, SIGKILL);
    ::close(again);
    EXPECT_TRUE(fs::is_empty(tmp));
}

// Requests as HTTP/1.1 has them, read by the server's own parser: a query
// percent-encoded or empty, HEAD, a method a path does not take, and
// requests that are none.
TEST_F(View, RequestsAreReadAsHttpHasThem) {
    server s(shell_quote(series), dir / "log");
    ASSERT_GT(s.port, 0);
    const std::string host = "Host: 127.0.0.1\r\n\r\n";
    const auto ask = [&](const std::string& line) { return raw_request(s.port, line + "\r\n" + host); };
    const std::string w = std::to_string(t0) + "&to=" + std::to_string(t0 + 3600);
    const std::string plain = ask("GET /api/window?from=" + w + "&width=10 HTTP/1.1");
    ASSERT_EQ(status_of(plain), 200) << plain;
    const std::string body = plain.substr(plain.find("\r\n\r\n"));
    // The same window asked with its parameters encoded and in another order.
    const std::string encoded = ask("GET /api/%77indow?width=1%30&from=" + w + "&&unused HTTP/1.1");
    EXPECT_EQ(status_of(encoded), 200) << encoded;
    EXPECT_EQ(encoded.substr(encoded.find("\r\n\r\n")), body);
    EXPECT_EQ(status_of(ask("GET /api/info? HTTP/1.1")), 200);
    // HEAD: the headers of GET, no body.
    const std::string head = ask("HEAD /api/info HTTP/1.1");
    EXPECT_EQ(status_of(head), 200) << head;
    EXPECT_NE(head.find("Content-Length: "), std::string::npos) << head;
    EXPECT_EQ(head.substr(head.find("\r\n\r\n")), "\r\n\r\n") << head;
    const std::string put = ask("PUT /api/flags HTTP/1.1");
    EXPECT_EQ(status_of(put), 405) << put;
    EXPECT_NE(put.find("Allow: GET, HEAD, POST"), std::string::npos) << put;
    for (const char* none : {"GET /api/info", "GET /api/info HTTP/2", "GET  HTTP/1.1", "/api/info HTTP/1.1",
                             "GET /api/info HTTP/1.1x", "G(T /api/info HTTP/1.1", "GET /api/\x01info HTTP/1.1"})
        EXPECT_EQ(status_of(ask(none)), 400) << none;
    for (const char* header : {"no colon", "X-A\nX-B: 1", "X: a\rb", "X Y: 1"})
        EXPECT_EQ(status_of(raw_request(s.port,
                                        "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(header) + "\r\n\r\n")),
                  400)
            << header;
    EXPECT_EQ(s.stop(), 0);
}

// Listening beyond this machine says so.
TEST_F(View, ListeningBeyondLoopbackWarns) {
    background run("sh -c " + shell_quote(std::string("exec ") + WQFTOOL_BIN + " view --bind 0.0.0.0 --port 0 " +
                                          shell_quote(series) + " 2>" + shell_quote(dir / "err")));
    for (int k = 0; k < 500 && file_text(dir / "err").empty(); ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(file_text(dir / "err"),
              "wqftool: warning: view: listening on 0.0.0.0, not this machine's loopback: every machine that can reach "
              "this one can read the data\n");
}

// The viewer picks channels as every command does: a name two channels
// have is ambiguous, a channel asked for twice refused, a number taken.
TEST_F(View, ChannelsArePickedAsEveryCommandPicksThem) {
    const std::string twice = dir / "twice/T";
    fs::create_directories(dir / "twice");
    {
        wqf w;
        ASSERT_TRUE(w.create(twice));
        w.date.set("1.3.2024 0:0:0");
        w.sampling.micros = 1000000;
        const double v[3] = {1, 2, 3};
        for (int c = 1; c <= 2; ++c) {
            w.add(c, code_f4, 0)->name = "A";
            ASSERT_EQ(w.write(c, 3, v), 0);
        }
        w.length = 3;
        ASSERT_TRUE(w.close(0));
    }
    server s(shell_quote(twice), dir / "log");
    ASSERT_GT(s.port, 0);
    httplib::Client cli("127.0.0.1", s.port);
    const std::string w = "/api/window?from=" + std::to_string(t0) + "&to=" + std::to_string(t0 + 2) + "&width=10";
    const auto ambiguous = cli.Get((w + "&channels=A").c_str());
    ASSERT_TRUE(ambiguous);
    EXPECT_EQ(ambiguous->status, 400);
    EXPECT_NE(ambiguous->body.find("the name is ambiguous"), std::string::npos) << ambiguous->body;
    EXPECT_NE(
        run_command(std::string(WQFTOOL_BIN) + " dump --channels A " + shell_quote(twice)).err.find("the name is ambiguous"),
        std::string::npos);
    const auto by_number = cli.Get((w + "&channels=2").c_str());
    ASSERT_TRUE(by_number);
    EXPECT_EQ(by_number->status, 200) << by_number->body;
    const auto repeated = cli.Get((w + "&channels=1,1").c_str());
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->status, 400);
    EXPECT_EQ(s.stop(), 0);
}
