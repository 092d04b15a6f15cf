// A program of another project that uses the installed libraries: it writes
// a dataset of two channels, opens it again and reads the samples back.
//
//   consumer DIRECTORY     prints what it read; exit status 0 when all came back
#include <corvane/dataset/wqf.h>
#include <corvane/datetime/dts.h>

#include <cmath>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: consumer DIRECTORY\n");
        return 2;
    }
    const std::string path = std::string(argv[1]) + "/station";
    const double x[4] = {20123.5, 20124.25, NAN, 20125.0};   // NAN is stored as missing
    const double z[4] = {46874.0, 46873.5, 46873.0, 46872.5};
    {
        wqf w;
        if (!w.create(path)) return std::fprintf(stderr, "create: %s\n", status_text(w.status).c_str()), 1;
        w.date.set("01.03.2024 00:00:00");
        w.sampling.set("1s");
        w.length = 4;
        w.site = "KRV";
        w.add(1, code_f4, 0)->name = "X";
        w.add(2, code_u3, 0)->name = "Z";
        w.chans[1]->scale = 0.5;   // u3 holds integers: half nanoteslas
        if (w.write(1, 4, x) != st_ok || w.write(2, 4, z) != st_ok || !w.close(0))
            return std::fprintf(stderr, "write: %s\n", status_text(w.status).c_str()), 1;
    }
    iwqf d;
    if (!d.open(path)) return std::fprintf(stderr, "open: %s\n", status_text(d.status).c_str()), 1;
    std::printf("%s from %s every %s, %d samples\n", d.site.c_str(), d.date.getstr(0).c_str(), d.sampling.get().c_str(),
                d.length);
    int wrong = 0;
    for (const auto& c : d.chans) {
        double back[4];
        c->read(4, back, 0);
        const double* want = c->channel == 1 ? x : z;
        std::printf("%s:", c->name.c_str());
        for (int i = 0; i < 4; ++i) {
            std::printf(" %g", back[i]);
            wrong += std::isnan(want[i]) ? !std::isnan(back[i]) : back[i] != want[i];
        }
        std::printf("\n");
    }
    return wrong == 0 ? 0 : 1;
}
