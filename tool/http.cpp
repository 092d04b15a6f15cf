// The HTTP front of wqftool's servers (http.h).
#include "tool/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "datetime/dts.h"

namespace tool::http {

namespace {

struct stream_job {
    int read_fd = -1, write_fd = -1;
    std::thread writer;
    std::atomic<bool> ok{false};
    ~stream_job() {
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
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    return stop;
}

void serve_until_stopped(server& svr, const sigset_t& stop) {
    std::thread stopper([&svr, stop] {
        int got = 0;
        sigwait(&stop, &got);
        svr.halt();
    });
    stopper.detach();
    svr.serve();
}

std::string url_of(const std::string& bind, int port) {
    const std::string host = bind.find(':') != std::string::npos ? "[" + bind + "]" : bind;
    return "http://" + host + ":" + std::to_string(port) + "/";
}

void stream_answer(httplib::Response& res, const std::string& type, std::function<bool(int fd)> write) {
    auto job = std::make_shared<stream_job>();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        res.status = 500;
        res.set_content("the answer cannot be started\n", "text/plain");
        return;
    }
    job->read_fd = fds[0];
    job->write_fd = fds[1];
    job->writer = std::thread([job = job.get(), write = std::move(write)] {
        job->ok = write(job->write_fd);
        ::close(job->write_fd);
        job->write_fd = -1;
    });
    res.set_chunked_content_provider(type, [job](std::size_t, httplib::DataSink& sink) {
        char buf[1 << 16];
        for (;;) {
            const ssize_t n = ::read(job->read_fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) return sink.write(buf, static_cast<std::size_t>(n));
            if (n < 0) return false;
            break;
        }
        // The writer has ended: its end decides whether the answer is whole.
        if (job->writer.joinable()) job->writer.join();
        if (!job->ok) return false;
        sink.done();
        return true;
    });
}

namespace {

using clock = std::chrono::steady_clock;
constexpr std::size_t uri_bytes = 8192;   // the request line

std::string lower(std::string s) {
    for (char& c : s) c = DT::lower(c);
    return s;
}

// The value of a header in a request head ("Host"), with whether it is there.
bool header_value(const std::string& head, const std::string& name, std::string& value) {
    const std::string want = lower(name);
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        const std::size_t begin = at + 2, end = head.find("\r\n", begin);
        if (end == std::string::npos || end == begin) return false;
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
    unsigned char buf[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A request's Host split into name and port (-1 when none); false when it
// is no host.
bool split_host(const std::string& text, std::string& name, int& port) {
    port = -1;
    std::string rest;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos) return false;
        name = text.substr(1, close - 1);
        rest = text.substr(close + 1);
    } else {
        const std::size_t colon = text.rfind(':');
        name = colon == std::string::npos ? text : text.substr(0, colon);
        rest = colon == std::string::npos ? "" : text.substr(colon);
    }
    if (!rest.empty()) {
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

// A connection's request as httplib reads it: the head the front read,
// then the socket, each wait bounded.
class request_stream : public httplib::Stream {
public:
    request_stream(int fd, std::string head, int seconds) : fd_(fd), head_(std::move(head)), ms_(seconds * 1000) {}
    bool is_readable() const override { return at_ < head_.size() || wait(POLLIN); }
    bool is_writable() const override { return wait(POLLOUT); }
    ssize_t read(char* ptr, size_t size) override {
        if (at_ < head_.size()) {
            const std::size_t n = std::min(size, head_.size() - at_);
            std::memcpy(ptr, head_.data() + at_, n);
            at_ += n;
            return static_cast<ssize_t>(n);
        }
        if (!wait(POLLIN)) return -1;
        for (;;) {
            const ssize_t r = ::recv(fd_, ptr, size, 0);
            if (r < 0 && errno == EINTR) continue;
            return r;
        }
    }
    ssize_t write(const char* ptr, size_t size) override {
        std::size_t done = 0;
        while (done < size) {
            if (!wait(POLLOUT)) return -1;
            const ssize_t w = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
            if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (w <= 0) return -1;
            done += static_cast<std::size_t>(w);
        }
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(false, ip, port); }
    socket_t socket() const override { return fd_; }

private:
    bool wait(short what) const {
        pollfd p{fd_, what, 0};
        for (;;) {
            const int r = ::poll(&p, 1, ms_);
            if (r < 0 && errno == EINTR) continue;
            return r > 0 && (p.revents & what) && !(p.revents & (POLLERR | POLLNVAL));
        }
    }
    void address_of(bool peer, std::string& ip, int& port) const {
        sockaddr_storage a{};
        socklen_t n = sizeof a;
        if ((peer ? ::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &n)
                  : ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n)) != 0)
            return;
        char text[INET6_ADDRSTRLEN] = "";
        if (a.ss_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
            ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            port = ntohs(v4->sin_port);
        } else if (a.ss_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
            ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            port = ntohs(v6->sin6_port);
        }
        ip = text;
    }
    int fd_;
    std::string head_;
    std::size_t at_ = 0;
    int ms_;
};

}   // namespace

bool is_loopback(const std::string& address) {
    const std::string a = lower(address);
    if (a == "localhost" || a == "::1" || a == "[::1]" || a == "ip6-localhost") return true;
    in_addr v4;
    return ::inet_pton(AF_INET, a.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

server::server(limits l) : limits_(l) {
    if (limits_.workers <= 0) limits_.workers = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    own_names_ = {"localhost", "ip6-localhost"};
    char name[256] = "";
    if (::gethostname(name, sizeof name - 1) == 0 && name[0]) own_names_.push_back(lower(name));
}

server::~server() {
    halt();
    for (std::thread& t : workers_)
        if (t.joinable()) t.join();
    stop();
    if (idle_loop_.joinable()) idle_loop_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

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
        stopping_ = true;
    }
    cv_.notify_all();
    if (wake_fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t w = ::write(wake_fd_, &one, sizeof one);
    }
}

void server::answer(int fd, int status, const char* reason, const std::string& why) {
    const std::string body = why + "\n";
    const std::string text =
        "HTTP/1.1 " + std::to_string(status) + " " + reason +
        "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    [[maybe_unused]] const ssize_t w = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

int server::check(connection& c, bool& whole) const {
    whole = false;
    const std::size_t line = c.head.find("\r\n");
    if ((line == std::string::npos ? c.head.size() : line) > uri_bytes) return 414;
    const std::size_t end = c.head.find("\r\n\r\n");
    if (end == std::string::npos) return c.head.size() > limits_.head_bytes ? 431 : 0;
    if (end + 4 > limits_.head_bytes) return 431;
    const std::string head = c.head.substr(0, end + 2);
    std::string host, name, value;
    int port;
    if (!header_value(head, "Host", host)) return 400;
    if (!split_host(host, name, port) || (port >= 0 && port != port_)) return 421;
    name = lower(name);
    if (!ip_literal(name) && std::find(own_names_.begin(), own_names_.end(), name) == own_names_.end()) return 421;
    if (header_value(head, "Transfer-Encoding", value)) return 411;
    std::size_t body = 0;
    if (header_value(head, "Content-Length", value)) {
        if (value.empty() || value.size() > 12 || value.find_first_not_of("0123456789") != std::string::npos) return 400;
        body = static_cast<std::size_t>(std::stoull(value));
        if (body > limits_.body_bytes) return 413;
    }
    whole = c.head.size() >= end + 4 + body;
    return 0;
}

bool server::process_and_close_socket(socket_t sock) {
    ::close(sock);
    return true;
}

namespace {

// Runs what httplib's loop hands over at once, on its own thread.
struct inline_queue : httplib::TaskQueue {
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

}   // namespace

void server::serve() {
    const int idle = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un autobind{};
    autobind.sun_family = AF_UNIX;   // a name of the kernel's choosing, in the abstract namespace
    if (idle >= 0 && ::bind(idle, reinterpret_cast<sockaddr*>(&autobind), sizeof(sa_family_t)) == 0 &&
        ::listen(idle, 1) == 0) {
        svr_sock_ = idle;
        new_task_queue = [] { return new inline_queue; };
        idle_loop_ = std::thread([this] { listen_after_bind(); });
        while (!is_running() && svr_sock_ != INVALID_SOCKET) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else if (idle >= 0) {
        ::close(idle);
    }
    for (int k = 0; k < limits_.workers; ++k) workers_.emplace_back([this] { work(); });
    front();
    halt();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    stop();   // httplib's loop
    if (idle_loop_.joinable()) idle_loop_.join();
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
    std::map<int, connection> held;
    const auto drop = [&](int fd) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        held.erase(fd);
    };
    const auto refuse = [&](int fd, int status) {
        static const std::map<int, std::pair<const char*, const char*>> reasons = {
            {400, {"Bad Request", "the request has no Host header, or one that cannot be read"}},
            {408, {"Request Timeout", "the request did not arrive in time"}},
            {411, {"Length Required", "a request body needs a Content-Length"}},
            {413, {"Payload Too Large", "the request body is too large"}},
            {414, {"URI Too Long", "the request's address is too long"}},
            {421, {"Misdirected Request", "this server answers only for its own host names and addresses"}},
            {431, {"Request Header Fields Too Large", "the request's headers are too large"}},
            {503, {"Service Unavailable", "the server is busy: try again"}},
        };
        const auto& r = reasons.at(status);
        if (status == 421) ++refused_host;
        drop(fd);
        answer(fd, status, r.first, r.second);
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
        const int wait_ms = static_cast<int>(
            std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(next - clock::now()).count() + 1));
        const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), wait_ms);
        if (n < 0 && errno != EINTR) break;
        for (int k = 0; k < std::max(n, 0); ++k) {
            const int fd = events[k].data.fd;
            if (fd == wake_fd_) continue;
            if (fd == listen_fd_) {
                for (;;) {
                    const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (c < 0) break;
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
                    held[c] = connection{c, {}, clock::now()};
                }
                continue;
            }
            auto it = held.find(fd);
            if (it == held.end()) continue;
            connection& c = it->second;
            bool gone = false;
            for (;;) {
                const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
                if (r > 0) {
                    c.head.append(buf, static_cast<std::size_t>(r));
                    if (c.head.size() > limits_.head_bytes + limits_.body_bytes) break;
                    continue;
                }
                if (r == 0 || (errno != EAGAIN && errno != EINTR)) gone = true;
                if (r < 0 && errno == EINTR) continue;
                break;
            }
            bool whole = false;
            const int status = check(c, whole);
            if (status != 0) {
                refuse(fd, status);
                continue;
            }
            if (whole) {
                connection ready = std::move(c);
                drop(fd);
                bool full;
                {
                    const std::lock_guard<std::mutex> hold(m_);
                    full = ready_.size() >= limits_.queue;
                    if (!full) ready_.push_back(std::move(ready));
                }
                if (full) answer(fd, 503, "Service Unavailable", "the server is busy: try again");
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
            if (ready_.empty()) return;
            c = std::move(ready_.front());
            ready_.pop_front();
        }
        request_stream strm(c.fd, std::move(c.head), limits_.io_seconds);
        bool closed = false;
        process_request(strm, true, closed, [](httplib::Request&) {});
        // What the client sent beyond the request is read off, so that the
        // close does not reset the connection before it has read the answer.
        ::shutdown(c.fd, SHUT_WR);
        char sink[4096];
        while (::recv(c.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {}
        ::close(c.fd);
    }
}

}   // namespace tool::http
