// Writes through the C++ library the dataset that the Python tests write
// through the module, so that the two can be compared byte for byte:
// channels H (f4, nT), D (u2, scale 0.01, base -100), Z (u3, scale 0.001,
// base 40000, from index 5) and F (u4, scale 0.0001), 1000 samples each,
// every seventh from the fourth on missing.
//
//   wqf_writer PATH      exit status 0 when written
#include <cmath>
#include <cstdio>
#include <vector>

#include "dataset/wqf.h"

int main(int argc, char** argv) {
    if (argc != 2) return std::fprintf(stderr, "usage: wqf_writer PATH\n"), 2;
    constexpr int n = 1000;
    struct spec {
        const char* name;
        const char* unit;
        int code, offset;
        double scale, base, first, step;
    };
    const spec specs[] = {{"H", "nT", code_f4, 0, 1.0, 0.0, 20000.0, 0.25},
                          {"D", "arcmin", code_u2, 0, 0.01, -100.0, -50.0, 0.01},
                          {"Z", "nT", code_u3, 5, 0.001, 40000.0, 46000.0, 0.125},
                          {"F", "nT", code_u4, 0, 0.0001, 0.0, 50000.0, -0.5}};
    wqf w;
    if (!w.create(argv[1])) return std::fprintf(stderr, "%s\n", status_text(w.status).c_str()), 1;
    w.date.set_iso("2024-03-01T00:00:00Z");
    w.sampling.set("1s");
    w.length = n + 5;
    w.site = "KRV";
    w.latitude = "56.43";
    w.longitude = "58.57";
    w.height = "290";
    w.comment = "written by the library";
    int number = 1;
    for (const spec& s : specs) {
        chan* c = w.add(number, s.code, s.offset);
        c->name = s.name;
        c->unit = s.unit;
        c->scale = s.scale;
        c->base = s.base;
        std::vector<double> x(n);
        for (int i = 0; i < n; ++i) x[i] = i % 7 == 3 ? NAN : s.first + s.step * i;
        if (w.write(number, n, x.data()) != st_ok) return std::fprintf(stderr, "%s\n", status_text(w.status).c_str()), 1;
        ++number;
    }
    if (!w.close(0)) return std::fprintf(stderr, "%s\n", status_text(w.status).c_str()), 1;
    return 0;
}
