// The floor for the converter's speed: read the file, parse three numbers per
// line with std::from_chars, write three float arrays with one write() each.
// No messages, no header, none of the stream rules; the sample files it
// writes are the same as the converter's for well-formed input.
//
//   floor INPUT.txt OUTPUT_BASE
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dataset/wqf.h"   // f4_marker only: the floor uses no library code

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: floor INPUT.txt OUTPUT_BASE\n");
        return 2;
    }
    const std::string name = std::strrchr(argv[1], '/') ? std::strrchr(argv[1], '/') + 1 : argv[1];
    using namespace std::chrono;
    const auto day = [&](std::size_t at) {
        return sys_days(year(std::stoi(name.substr(at, 4))) / month(std::stoul(name.substr(at + 4, 2))) /
                        std::chrono::day(std::stoul(name.substr(at + 6, 2))));
    };
    const long count = (day(16) - day(7)).count() * 86400L + 1;
    std::vector<float> v[3];
    for (auto& c : v) c.assign(count, f4_marker);

    const int fd = open(argv[1], O_RDONLY);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<char> buf(1 << 20);
    std::size_t have = 0;
    long k = 0;
    bool first = true;
    for (;;) {
        const ssize_t r = read(fd, buf.data() + have, buf.size() - have);
        if (r > 0) have += r;
        const char* p = buf.data();
        const char* end = p + have;
        const char* nl;
        while ((nl = static_cast<const char*>(std::memchr(p, '\n', end - p))) || (r <= 0 && p < end)) {
            const char* e = nl ? nl : end;
            if (!first && k < count) {
                double x[3];
                const char* q = p;
                int f = 0;
                for (; f < 3; ++f) {
                    while (q < e && (*q == ' ' || *q == '\r')) ++q;
                    if (q == e) break;
                    const auto res = std::from_chars(q, e, x[f]);
                    if (res.ec != std::errc()) break;
                    q = res.ptr;
                }
                if (f == 3) {
                    for (int c = 0; c < 3; ++c) v[c][k] = static_cast<float>(x[c]);
                    ++k;
                }
            }
            first = false;
            p = nl ? nl + 1 : end;
        }
        if (r <= 0) break;
        have = end - p;
        std::memmove(buf.data(), p, have);
    }
    close(fd);
    for (int c = 0; c < 3; ++c) {
        const std::string out = std::string(argv[2]) + "." + std::to_string(c + 1);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const char* b = reinterpret_cast<const char*>(v[c].data());
        std::size_t left = v[c].size() * 4;
        while (left > 0) {
            const ssize_t w = write(o, b, left);
            if (w <= 0) {
                std::perror(out.c_str());
                return 1;
            }
            b += w;
            left -= static_cast<std::size_t>(w);
        }
        close(o);
    }
}
