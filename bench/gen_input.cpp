// Writes a benchmark input file: a header line, then one line per second of
// the window named by the file with Hx Hy Hz in nT with three decimals, a
// slow daily variation and noise; about one line in 5000 is dropped and one
// in 7000 is a short comment line, as in real recordings.
//
//   gen_input OUTPUT_DIRECTORY NAME.txt
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: gen_input DIRECTORY NAME.txt\n");
        return 2;
    }
    const std::string name = argv[2];
    using namespace std::chrono;
    const auto day = [&](std::size_t at) {
        return sys_days(year(std::stoi(name.substr(at, 4))) / month(std::stoul(name.substr(at + 4, 2))) /
                        std::chrono::day(std::stoul(name.substr(at + 6, 2))));
    };
    const long seconds = (day(16) - day(7)).count() * 86400L;
    std::FILE* f = std::fopen((std::string(argv[1]) + "/" + name).c_str(), "w");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    std::setvbuf(f, nullptr, _IOFBF, 1 << 20);
    std::mt19937 rng(static_cast<unsigned>(seconds));
    std::normal_distribution<double> noise(0.0, 0.05);
    std::fprintf(f, "HX HY HZ\n");
    for (long t = 0; t < seconds; ++t) {
        if (rng() % 5000 == 0) continue;
        if (rng() % 7000 == 0) std::fprintf(f, "# gap\n");
        const double a = 2 * std::numbers::pi * static_cast<double>(t % 86400) / 86400.0;
        std::fprintf(f, "%.3f %.3f %.3f\n", 20826.0 + 12.0 * std::sin(a) + noise(rng),
                     -86.0 + 6.0 * std::cos(a) + noise(rng), 46874.0 - 4.0 * std::sin(a) + noise(rng));
    }
    return std::fclose(f) == 0 ? 0 : 1;
}
