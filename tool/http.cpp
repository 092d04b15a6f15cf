// The HTTP front of wqftool's servers (http.h).
#include "tool/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

#include "datetime/dts.h"

namespace tool::http {

namespace {

// The pipe and writer thread behind one streamed answer. A descriptor of -1 is not open, so the
// destructor can clean up after any partial start. The callback in response::chunks shares
// ownership, so the job ends when the response does.
struct stream_job {
    int read_fd = -1, write_fd = -1;
    std::thread writer;
    std::atomic<bool> ok{false};
    ~stream_job() {
        // The read end closes before the join: a writer blocked on a full pipe then fails with
        // EPIPE and returns, where a join first could wait forever. write_fd is looked at only
        // after the join, since the writer thread changes it.
        if (read_fd >= 0) ::close(read_fd);
        if (writer.joinable()) writer.join();
        if (write_fd >= 0) ::close(write_fd);
    }
};

}   // namespace

sigset_t block_stop_signals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Threads started later inherit this mask, which leaves the signals pending until sigwait in
    // serve_until_stopped takes them.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    return stop;
}

void serve_until_stopped(server& svr, const sigset_t& stop) {
    std::thread stopper([&svr, stop] {
        int got = 0;
        // sigwait returns in ordinary thread context, so halt() may lock its mutex here, which a
        // signal handler could not do safely.
        sigwait(&stop, &got);
        svr.halt();
    });
    stopper.detach();
    svr.serve();
}

std::string url_of(const std::string& bind, int port) {
    // A colon can only mean an IPv6 address here, and a URL needs that in brackets to tell its
    // colons from the port's. bind must come without brackets, or it gets a second pair.
    const std::string host = bind.find(':') != std::string::npos ? "[" + bind + "]" : bind;
    return "http://" + host + ":" + std::to_string(port) + "/";
}

void stream_answer(response& res, const std::string& type, std::function<bool(int fd)> write) {
    auto job = std::make_shared<stream_job>();
    int fds[2];
    // O_CLOEXEC keeps a program started meanwhile from inheriting the write end, which would hold
    // back the end of file that the reader waits for.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        res.status = 500;
        res.set_content("the answer cannot be started\n", "text/plain");
        return;
    }
    job->read_fd = fds[0];
    job->write_fd = fds[1];
    // The thread takes a plain pointer, not a share of the job: a share would keep the job alive
    // after the response is gone, so the read end would stay open and a blocked writer would never
    // be released. The destructor's join keeps the pointer valid.
    job->writer = std::thread([job = job.get(), write = std::move(write)] {
        job->ok = write(job->write_fd);
        ::close(job->write_fd);
        // The writer closes its own end so that read() below gets its end of file, and the -1
        // keeps the destructor from closing the same number again after it may have been reused.
        job->write_fd = -1;
    });
    res.set_header("Content-Type", type);
    // Runs on the worker's thread when respond() calls it; until then the writer can fill the pipe
    // and no more. An early return of false leaves the writer running, and the destructor of the
    // job stops it.
    res.chunks = [job](const std::function<bool(const char*, std::size_t)>& put) {
        char buf[1 << 16];
        for (;;) {
            const ssize_t n = ::read(job->read_fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                if (!put(buf, static_cast<std::size_t>(n))) return false;
                continue;
            }
            if (n < 0) return false;
            break;
        }
        // The writer has ended: its end decides whether the answer is whole.
        if (job->writer.joinable()) job->writer.join();
        // An end of file alone does not tell success from failure, as the pipe closes in both
        // cases. The join before this makes sure that the result is the final one.
        return job->ok.load();
    };
}

namespace {

using clock = std::chrono::steady_clock;
constexpr std::size_t uri_bytes = 8192;   // the request line
constexpr const char* busy = "the server is busy: try again";

std::string lower(std::string s) {
    for (char& c : s) c = DT::lower(c);
    return s;
}

// The value of a header in a request head ("Host"), with whether it is there.
bool header_value(const std::string& head, const std::string& name, std::string& value) {
    // Names are compared in lower case, and the first header of that name wins. On false, value
    // keeps what it had. The head must have a CRLF after its last header, as the one passed by
    // check() does.
    const std::string want = lower(name);
    // The search starts at the end of the request line, so that a colon in the request's target is
    // not taken for a header's.
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        const std::size_t begin = at + 2, end = head.find("\r\n", begin);
        if (end == std::string::npos || end == begin) return false;
        // The first colon ends the name, so later ones stay in the value: "Host: localhost:8080"
        // gives "localhost:8080".
        const std::size_t colon = head.find(':', begin);
        if (colon != std::string::npos && colon < end && lower(head.substr(begin, colon - begin)) == want) {
            std::size_t v = colon + 1;
            while (v < end && (head[v] == ' ' || head[v] == '\t')) ++v;
            std::size_t e = end;
            while (e > v && (head[e - 1] == ' ' || head[e - 1] == '\t')) --e;
            value = head.substr(v, e - v);
            return true;
        }
        at = end;
    }
    return false;
}

bool ip_literal(const std::string& host) {
    // An in6_addr has 16 bytes, which also holds the 4 of an IPv4 address, so one buffer serves
    // both attempts.
    unsigned char buf[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A request's Host split into name and port (-1 when none); false when it
// is no host.
bool split_host(const std::string& text, std::string& name, int& port) {
    port = -1;
    std::string rest;
    // Brackets hold an IPv6 address: "[::1]:8080" gives the name "::1" and the rest ":8080".
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos) return false;
        name = text.substr(1, close - 1);
        rest = text.substr(close + 1);
    } else {
        // Without brackets the last colon starts the port, so a bare IPv6 address is cut: "::1"
        // becomes the name ":" and port 1.
        const std::size_t colon = text.rfind(':');
        name = colon == std::string::npos ? text : text.substr(0, colon);
        rest = colon == std::string::npos ? "" : text.substr(colon);
    }
    if (!rest.empty()) {
        // At most five digits after the colon, so the sum below stays under 100000 and cannot
        // overflow. A lone colon is refused.
        if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
        port = 0;
        for (std::size_t i = 1; i < rest.size(); ++i) {
            if (rest[i] < '0' || rest[i] > '9') return false;
            port = port * 10 + (rest[i] - '0');
        }
    }
    if (!name.empty() && name.back() == '.') name.pop_back();   // "localhost." is localhost
    return !name.empty();
}

// Writes all of n bytes to a socket, each wait for it bounded by ms.
bool send_all(int fd, const char* p, std::size_t n, int ms) {
    while (n > 0) {
        // The accepted sockets do not block, so poll() does the waiting. ms bounds each wait, not
        // the whole call, and a wait that runs out gives false.
        pollfd w{fd, POLLOUT, 0};
        int r;
        while ((r = ::poll(&w, 1, ms)) < 0 && errno == EINTR) {}
        if (r <= 0 || !(w.revents & POLLOUT) || (w.revents & (POLLERR | POLLNVAL))) return false;
        const ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
        // Nothing was sent in these cases, so the loop goes back to poll() with the same position.
        if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (put <= 0) return false;
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// The address of a connection's client, as text ("127.0.0.1", "::1").
std::string peer_address(int fd) {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return "";
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, text, sizeof text);
    else if (a.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr, text, sizeof text);
    return text;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = DT::lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Percent-decoding ("%2C" is ','); in a query '+' is a blank too. A '%'
// without two hexadecimal digits after it stands for itself.
std::string decoded(std::string_view text, bool query) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both digits must lie within the text. "%2C" gives 2 * 16 + 12 = 44, a comma, while "%2"
        // at the end or "%zz" is copied as it stands.
        if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += query && c == '+' ? ' ' : c;
        }
    }
    return out;
}

// "a=1&b=2&b=3&c" into its parameters (c with an empty value); empty parts
// are skipped.
void parse_query(std::string_view text, std::multimap<std::string, std::string>& params) {
    while (!text.empty()) {
        const std::size_t amp = text.find('&');
        const std::string_view part = text.substr(0, amp);
        // The rest is cut off before the part is looked at, so skipping an empty part still moves
        // on and the loop ends.
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        if (part.empty()) continue;
        const std::size_t eq = part.find('=');
        // Splitting comes before decoding, so an encoded "%26" or "%3D" ends up inside a name or
        // value rather than dividing it. Without '=', eq is npos and the whole part is the name.
        params.emplace(decoded(part.substr(0, eq), true),
                       eq == std::string_view::npos ? std::string{} : decoded(part.substr(eq + 1), true));
    }
}

// The reason phrase of a status.
const char* reason_of(int status) {
    static const std::map<int, const char*> reasons = {
        {200, "OK"},
        {204, "No Content"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {411, "Length Required"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {503, "Service Unavailable"},
    };
    const auto it = reasons.find(status);
    return it != reasons.end() ? it->second : "Unknown";
}

}   // namespace

// q is filled as the parsing goes on, so after false it may hold the method and some headers.
// respond() still passes it to the error handler.
bool parse_request(const std::string& text, request& q) {
    // RFC 9110's token characters (methods, header names); a target of
    // visible characters; header values without control characters but tabs,
    // so that no lone CR or LF is taken as anything.
    const auto token = [](std::string_view t) {
        return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                   std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        });
    };
    const auto visible = [](std::string_view t) {
        return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c > 0x20 && c < 0x7f; });
    };
    const auto field_value = [](std::string_view t) {
        return std::all_of(t.begin(), t.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u == '\t' || (u >= 0x20 && u != 0x7f);
        });
    };
    const std::size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::size_t eol = text.find("\r\n");
    const std::string_view line(text.data(), eol);
    const std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    // Equal positions mean a single space, so a part is missing. With more than two spaces the
    // extra ones fall into the target, which visible() then refuses.
    if (sp1 == std::string_view::npos || sp2 == sp1) return false;
    const std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                           version = line.substr(sp2 + 1);
    if (!token(method) || !visible(target) || (version != "HTTP/1.1" && version != "HTTP/1.0")) return false;
    q.method = std::string(method);
    q.target = std::string(target);
    const std::size_t mark = q.target.find('?');
    // The target is split at '?' before decoding, so "%3F" in a path stays part of the path.
    q.path = decoded(std::string_view(q.target).substr(0, mark), false);
    if (mark != std::string::npos) parse_query(std::string_view(q.target).substr(mark + 1), q.params);
    // eol moves from line end to line end and equals end after the last header. A request without
    // headers has eol == end at once, and the loop does not run.
    while (eol < end) {
        const std::size_t begin = eol + 2;
        eol = text.find("\r\n", begin);
        const std::string_view h(text.data() + begin, eol - begin);
        const std::size_t colon = h.find(':');
        if (colon == std::string_view::npos || !token(h.substr(0, colon)) || !field_value(h.substr(colon + 1))) return false;
        std::size_t v = colon + 1, e = h.size();
        while (v < e && (h[v] == ' ' || h[v] == '\t')) ++v;
        while (e > v && (h[e - 1] == ' ' || h[e - 1] == '\t')) --e;
        q.headers.emplace_back(std::string(h.substr(0, colon)), std::string(h.substr(v, e - v)));
    }
    // No Content-Length gives 0 and an empty body. For requests from the front, check() has
    // already limited the length and seen that this many bytes are there; anything after them is
    // left out.
    q.body = text.substr(end + 4, static_cast<std::size_t>(std::atoll(q.get_header_value("Content-Length").c_str())));
    return true;
}

bool is_loopback(const std::string& address) {
    const std::string a = lower(address);
    if (a == "localhost" || a == "::1" || a == "[::1]" || a == "ip6-localhost") return true;
    in_addr v4;
    return ::inet_pton(AF_INET, a.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

server::server(limits l) : limits_(l) {
    // hardware_concurrency() may return 0 when the count is unknown; the maximum gives two workers
    // then, and on a single core as well.
    if (limits_.workers <= 0) limits_.workers = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    own_names_ = {"localhost", "ip6-localhost"};
    char name[256] = "";
    // One byte of the zeroed buffer is held back, so the name ends in a zero even if it was cut
    // short.
    if (::gethostname(name, sizeof name - 1) == 0 && name[0]) own_names_.push_back(lower(name));
    // A client that goes makes writes to its socket, and to the pipe of an
    // answer streamed to it, fail with EPIPE rather than end the program.
    ::signal(SIGPIPE, SIG_IGN);
}

server::~server() {
    // Workers may be asleep on cv_, so they are told to stop before they are joined. After a
    // finished serve(), workers_ is empty and only the descriptors are left to close.
    halt();
    for (std::thread& t : workers_)
        if (t.joinable()) t.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Tries the addresses that the name resolves to in order and keeps the first that both binds and
// listens.
int server::listen_on(const std::string& address, int port) {
    addrinfo hints{}, *found = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(address.c_str(), service.c_str(), &hints, &found) != 0 || !found) return errno = EADDRNOTAVAIL, -1;
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 1024) != 0) {
            // close() may change errno, and the caller is to see why bind or listen failed.
            const int e = errno;
            ::close(fd);
            fd = -1;
            errno = e;
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) return -1;
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    // Asked from the socket, since port 0 lets the system choose. check() compares the Host's port
    // with this one.
    port_ = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    listen_fd_ = fd;
    address_ = lower(address);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return port_;
}

void server::halt() {
    {
        const std::lock_guard<std::mutex> hold(m_);
        // Set under m_, so that a worker cannot miss the change between testing its condition and
        // going to sleep. Nothing sets it back, so a halted server does not serve again. Repeated
        // calls do no harm.
        stopping_ = true;
    }
    cv_.notify_all();
    if (wake_fd_ >= 0) {
        const std::uint64_t one = 1;
        // Nobody reads the counter back, so the descriptor stays readable and the front wakes even
        // if this was written before it reached epoll_wait.
        [[maybe_unused]] const ssize_t w = ::write(wake_fd_, &one, sizeof one);
    }
}

// Runs on the front's thread, so it makes one send that does not wait, whatever the client takes.
// It closes fd, so the connection must be out of the front's table first.
void server::answer(int fd, int status, const std::string& why) {
    const std::string body = why + "\n";
    const std::string text =
        "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) +
        "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    [[maybe_unused]] const ssize_t w = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// Called again after each read, over everything received so far. The result 0 with whole false
// means to read on.
int server::check(connection& c, bool& whole) const {
    whole = false;
    const std::size_t line = c.head.find("\r\n");
    // Until the first CRLF arrives, all that was received counts as the request line, so an
    // endless one is refused without waiting for its end.
    if ((line == std::string::npos ? c.head.size() : line) > uri_bytes) return 414;
    const std::size_t end = c.head.find("\r\n\r\n");
    if (end == std::string::npos) return c.head.size() > limits_.head_bytes ? 431 : 0;
    if (end + 4 > limits_.head_bytes) return 431;
    // Keeps the CRLF of the last header, which header_value needs to find the end of that line.
    const std::string head = c.head.substr(0, end + 2);
    std::string host, name, value;
    int port;
    if (!header_value(head, "Host", host)) return 400;
    // A Host without a port gives -1 and passes this test; one with a port must name the port
    // listened on.
    if (!split_host(host, name, port) || (port >= 0 && port != port_)) return 421;
    name = lower(name);
    if (!ip_literal(name) && std::find(own_names_.begin(), own_names_.end(), name) == own_names_.end()) return 421;
    // Only a declared length can be read here. Testing this before Content-Length refuses a
    // request that has both.
    if (header_value(head, "Transfer-Encoding", value)) return 411;
    std::size_t body = 0;
    if (header_value(head, "Content-Length", value)) {
        // Twelve digits fit easily into 64 bits, so stoull below cannot throw. A sign or a blank
        // inside is refused as well.
        if (value.empty() || value.size() > 12 || value.find_first_not_of("0123456789") != std::string::npos) return 400;
        body = static_cast<std::size_t>(std::stoull(value));
        if (body > limits_.body_bytes) return 413;
    }
    whole = c.head.size() >= end + 4 + body;
    return 0;
}

void server::serve() {
    // Workers start before the front, so that a request it queues finds one waiting. The front
    // also returns when epoll fails, and the halt() below then releases the workers.
    for (int k = 0; k < limits_.workers; ++k) workers_.emplace_back([this] { work(); });
    front();
    halt();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    // What was waiting is dropped: the server stops.
    const std::lock_guard<std::mutex> hold(m_);
    for (const connection& c : ready_) ::close(c.fd);
    ready_.clear();
}

void server::front() {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = listen_fd_;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd_, &e);
    e.data.fd = wake_fd_;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, wake_fd_, &e);
    // The connections still being read, by descriptor. Only the front's thread touches this map,
    // so it needs no lock.
    std::map<int, connection> held;
    const auto drop = [&](int fd) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        held.erase(fd);
    };
    const auto refuse = [&](int fd, int status) {
        // Needs an entry for each status that check() returns and for the front's own 408 and 503:
        // at() throws for a missing one.
        static const std::map<int, const char*> why = {
            {400, "the request has no Host header, or one that cannot be read"},
            {408, "the request did not arrive in time"},
            {411, "a request body needs a Content-Length"},
            {413, "the request body is too large"},
            {414, "the request's address is too long"},
            {421, "this server answers only for its own host names and addresses"},
            {431, "the request's headers are too large"},
            {503, busy},
        };
        if (status == 421) ++refused_host;
        // Out of epoll and the map before answer() closes fd, because the next accept may hand out
        // the same number.
        drop(fd);
        answer(fd, status, why.at(status));
    };
    std::vector<epoll_event> events(256);
    char buf[16384];
    for (;;) {
        {
            const std::lock_guard<std::mutex> hold(m_);
            if (stopping_) break;
        }
        // The next deadline, at most a second away.
        auto next = clock::now() + std::chrono::seconds(1);
        for (const auto& [fd, c] : held) next = std::min(next, c.since + std::chrono::seconds(limits_.request_seconds));
        // The added millisecond makes up for the cast rounding down; without it the loop would
        // wake just before a deadline and spin until it passed.
        const int wait_ms = static_cast<int>(
            std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(next - clock::now()).count() + 1));
        const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), wait_ms);
        if (n < 0 && errno != EINTR) break;
        for (int k = 0; k < std::max(n, 0); ++k) {
            const int fd = events[k].data.fd;
            if (fd == wake_fd_) continue;
            if (fd == listen_fd_) {
                // Takes all the connections that wait, until accept4 has none left and fails.
                for (;;) {
                    const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (c < 0) break;
                    // Answers are written whole or a chunk at a time: the end of
                    // one waits for no acknowledgement (Nagle's algorithm).
                    const int yes = 1;
                    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
                    if (static_cast<int>(held.size()) >= limits_.connections) {
                        // The one that has waited longest for its request gives way.
                        auto oldest = held.begin();
                        for (auto it = held.begin(); it != held.end(); ++it)
                            if (it->second.since < oldest->second.since) oldest = it;
                        ++dropped_full;
                        refuse(oldest->first, 503);
                    }
                    epoll_event ce{};
                    ce.events = EPOLLIN | EPOLLRDHUP;
                    ce.data.fd = c;
                    if (::epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce) != 0) {
                        ::close(c);
                        continue;
                    }
                    // The time counts from the accept and is not renewed by data, so sending a
                    // byte now and then does not extend the deadline.
                    held[c] = connection{c, {}, clock::now()};
                }
                continue;
            }
            auto it = held.find(fd);
            // A connection that gave way to a new one earlier in this batch may still have an
            // event here.
            if (it == held.end()) continue;
            connection& c = it->second;
            bool gone = false;
            for (;;) {
                const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
                if (r > 0) {
                    c.head.append(buf, static_cast<std::size_t>(r));
                    // Beyond both limits together, check() finds either a whole request or an
                    // error, so no connection is held with more than this plus one buffer.
                    if (c.head.size() > limits_.head_bytes + limits_.body_bytes) break;
                    continue;
                }
                if (r == 0 || (errno != EAGAIN && errno != EINTR)) gone = true;
                if (r < 0 && errno == EINTR) continue;
                break;
            }
            bool whole = false;
            // Checked before gone is acted on: a client that sends its whole request and then
            // closes its sending side still gets its answer.
            const int status = check(c, whole);
            if (status != 0) {
                refuse(fd, status);
                continue;
            }
            if (whole) {
                // Moved out first, since c refers into the map entry that drop() erases. From here
                // on the request deadline no longer applies.
                connection ready = std::move(c);
                drop(fd);
                bool full;
                {
                    const std::lock_guard<std::mutex> hold(m_);
                    full = ready_.size() >= limits_.queue;
                    if (!full) ready_.push_back(std::move(ready));
                }
                if (full) answer(fd, 503, busy);
                else cv_.notify_one();
                continue;
            }
            if (gone) {
                drop(fd);
                ::close(fd);
            }
        }
        // Requests that did not arrive in time.
        const auto now = clock::now();
        // Collected first, because refuse() erases from the map that the loop walks through.
        std::vector<int> late;
        for (const auto& [fd, c] : held)
            if (now - c.since >= std::chrono::seconds(limits_.request_seconds)) late.push_back(fd);
        for (int fd : late) {
            ++dropped_slow;
            refuse(fd, 408);
        }
    }
    for (const auto& [fd, c] : held) ::close(fd);
    ::close(ep);
}

void server::work() {
    for (;;) {
        connection c;
        {
            std::unique_lock<std::mutex> hold(m_);
            cv_.wait(hold, [&] { return stopping_ || !ready_.empty(); });
            // Returns only on an empty queue, so after a halt the workers still answer what was
            // queued before they leave.
            if (ready_.empty()) return;
            c = std::move(ready_.front());
            ready_.pop_front();
        }
        respond(c.fd, std::move(c.head));
        // What the client sent beyond the request is read off, so that the
        // close does not reset the connection before it has read the answer.
        ::shutdown(c.fd, SHUT_WR);
        char sink[4096];
        while (::recv(c.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {}
        ::close(c.fd);
    }
}

void server::respond(int fd, std::string text) {
    request q;
    response res;
    const bool parsed = parse_request(text, q);
    text.clear();
    q.remote_addr = peer_address(fd);
    // For a request that failed to parse, the method may be empty or already set; a HEAD gets no
    // body in either case.
    const bool head = q.method == "HEAD";
    if (!parsed) {
        res.status = 400;
    } else {
        // HEAD runs the GET handler, and the body is held back further down, so its headers match
        // those of a GET.
        const auto route = routes_.find({head ? "GET" : q.method, q.path});
        if (route != routes_.end()) {
            try {
                route->second(q, res);
            } catch (...) {   // a handler's failure is the request's, not the server's
                // Drops whatever the handler had set before it threw, headers and chunks included.
                res = response{};
                res.status = 500;
            }
        } else {
            std::string allow;
            // The path exists under another method, or it is unknown. With both GET and POST
            // routes, Allow becomes "GET, HEAD, POST".
            for (const auto& [key, h] : routes_)
                if (key.second == q.path)
                    allow += (allow.empty() ? "" : ", ") + key.first + (key.first == "GET" ? ", HEAD" : "");
            res.status = allow.empty() ? 404 : 405;
            if (!allow.empty()) res.set_header("Allow", allow);
        }
    }
    // Comes before the head is put together, so a body set here is counted in Content-Length.
    if (res.status >= 400 && on_error_) on_error_(q, res);
    const bool no_body = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason_of(res.status) + "\r\n";
    for (const auto& [name, value] : res.headers) out += name + ": " + value + "\r\n";
    if (!no_body)
        out += res.chunks ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    const int ms = limits_.io_seconds * 1000;
    // A streamed answer to HEAD never calls chunks. Its job ends with res on return, which stops
    // the writer through the closed pipe.
    if (no_body || head) {
        send_all(fd, out.data(), out.size(), ms);
        return;
    }
    if (!res.chunks) {
        out += res.body;
        send_all(fd, out.data(), out.size(), ms);
        return;
    }
    // Chunks as they come; an answer that fails midway ends without the last
    // chunk, which tells the client that it is unfinished.
    if (!send_all(fd, out.data(), out.size(), ms)) return;
    std::string chunk;
    const bool whole = res.chunks([&](const char* p, std::size_t n) {
        // A chunk of size 0 would mark the end of the body, so an empty piece is passed over.
        if (n == 0) return true;
        char size[24];
        // The size is hexadecimal: a full buffer of 65536 bytes from stream_answer gives "10000".
        // Even 16 digits with the CRLF fit into size.
        const int k = std::snprintf(size, sizeof size, "%zx\r\n", n);
        chunk.assign(size, static_cast<std::size_t>(k)).append(p, n).append("\r\n");
        return send_all(fd, chunk.data(), chunk.size(), ms);
    });
    if (whole) send_all(fd, "0\r\n\r\n", 5, ms);
}

std::string request::get_param_value(const std::string& key) const {
    const auto it = params.find(key);
    return it != params.end() ? it->second : "";
}

std::string request::get_header_value(const std::string& name) const {
    const std::string want = lower(name);
    for (const auto& [k, v] : headers)
        if (lower(k) == want) return v;
    return "";
}

void response::set_header(const std::string& name, const std::string& value) {
    // Names match whatever their case, and a replaced header keeps the spelling and place it had.
    const std::string want = lower(name);
    for (auto& [k, v] : headers)
        if (lower(k) == want) return void(v = value);
    headers.emplace_back(name, value);
}

void response::set_content(std::string text, const std::string& type) {
    // respond() sends body only when chunks is not set.
    body = std::move(text);
    set_header("Content-Type", type);
}

void response::set_content(const char* data, std::size_t size, const std::string& type) {
    // The size is given, so the data may contain zero bytes.
    set_content(std::string(data, size), type);
}

}   // namespace tool::http
