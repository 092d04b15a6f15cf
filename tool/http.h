// The HTTP server of wqftool's servers (view, serve): requests read whole
// by a front that no client can hold up, answered by workers through a
// table of routes. HTTP/1.1, one request a connection, plain TCP only: the
// servers listen on loopback unless told otherwise, and load no TLS.
//
// One thread accepts connections and reads each request's head (and a body
// of a declared length) without blocking, whatever the number of clients:
// a client that has not sent its whole request within limits::request_seconds
// is answered 408 and dropped, and when limits::connections are held the
// one that has waited longest for its request gives way, so that a flood
// of slow clients never keeps a normal request out. Only a whole request
// goes to a worker (limits::workers of them), which parses it, runs the
// route's handler, writes the answer and closes the connection.
//
// Before that, the front checks the request's Host: a name other than
// "localhost" or this machine's own, or another port, is answered 421, so
// that a page of another site cannot reach the server through a name that
// resolves to this machine (DNS rebinding); an IP address is always taken
// (a page cannot give one that it does not own). A head over
// limits::head_bytes is 431, a body over limits::body_bytes 413.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tool::http {

struct limits {
    int request_seconds = 10;           // to send a request's head and body
    int io_seconds = 10;                // a worker's wait for the client to read or send
    std::size_t head_bytes = 16384;     // request line and headers
    std::size_t body_bytes = 1 << 16;   // a declared body
    int connections = 4096;             // held at once, all clients
    int workers = 0;                    // requests answered at once; 0: one per core
    std::size_t queue = 1024;           // whole requests waiting for a worker (beyond: 503)
};

// A request as the handler sees it: the path and the query's parameters
// percent-decoded, the headers by name whatever their case.
struct request {
    std::string method, target;   // target: as sent ("/ws/data?id=BOU")
    std::string path;             // decoded, without the query
    std::multimap<std::string, std::string> params;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string remote_addr;

    bool has_param(const std::string& key) const { return params.count(key) > 0; }
    // The first value of a parameter, or "".
    std::string get_param_value(const std::string& key) const;
    // The first value of a header, or "".
    std::string get_header_value(const std::string& name) const;
};

// The answer: a status, headers and a body, or chunks that chunks() writes
// one after another through put (which returns false once the client has
// gone); chunks() returns whether the answer is whole.
struct response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::function<bool(const std::function<bool(const char*, std::size_t)>& put)> chunks;

    // Sets a header, in place of one of the same name.
    void set_header(const std::string& name, const std::string& value);
    void set_content(std::string text, const std::string& type);
    void set_content(const char* data, std::size_t size, const std::string& type);
};

using handler = std::function<void(const request&, response&)>;

// The request line, headers and body of a whole request (what the front
// read: a head ending in an empty line, then its declared body); false when
// it is no HTTP/1 request.
bool parse_request(const std::string& text, request& q);

// Answers res with what write puts into a pipe on a thread of its own,
// chunk by chunk as it comes (memory of a chunk whatever the answer's
// size): write gets the pipe's file descriptor and returns whether it
// wrote all. When the client goes, the pipe closes and write's next write
// fails; an answer whose writer failed ends unfinished.
void stream_answer(response& res, const std::string& type, std::function<bool(int fd)> write);

// Ctrl-C and SIGTERM for a server: block_stop_signals() before any thread
// starts (so that none takes them); serve_until_stopped() then serves until
// one comes, taken by a thread that waits for it.
sigset_t block_stop_signals();
void serve_until_stopped(class server& svr, const sigset_t& stop);
// The address of a server listening on bind:port, as a URL ("http://[::1]:8080/").
std::string url_of(const std::string& bind, int port);

// Whether an address or host name stands for this machine only
// ("127.0.0.1", "::1", "localhost", ...).
bool is_loopback(const std::string& address);

class server {
public:
    explicit server(limits l = limits{});
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;
    // The handler of the requests for a path (GET also answers HEAD).
    void get(const std::string& path, handler h) { routes_[{"GET", path}] = std::move(h); }
    void post(const std::string& path, handler h) { routes_[{"POST", path}] = std::move(h); }
    // Called for every answer of status 400 or more, last (a body for it).
    void on_error(handler h) { on_error_ = std::move(h); }
    // Listens on address:port (port 0: any free one); the port, or -1 with
    // errno.
    int listen_on(const std::string& address, int port);
    // Serves until halt(); then waits for the requests at work.
    void serve();
    // Ends serve() (from another thread; not from a signal handler).
    void halt();

    // What the front did, for tests and logs.
    std::atomic<long> dropped_slow{0}, dropped_full{0}, refused_host{0};

private:
    struct connection {
        int fd;
        std::string head;   // what the client sent so far
        std::chrono::steady_clock::time_point since;
    };
    void front();
    void work();
    // Parses a whole request, runs its route and writes the answer.
    void respond(int fd, std::string text);
    // Answers status (its reason phrase from the one table) with why and closes fd.
    void answer(int fd, int status, const std::string& why);
    // Whether the head is whole (and its body); 0 go on reading, else an HTTP status to answer.
    int check(connection& c, bool& whole) const;

    limits limits_;
    int listen_fd_ = -1, wake_fd_ = -1, port_ = 0;
    std::string address_;
    std::vector<std::string> own_names_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<connection> ready_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    std::map<std::pair<std::string, std::string>, handler> routes_;   // (method, path)
    handler on_error_;
};

}   // namespace tool::http
