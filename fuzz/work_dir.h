// The folder a fuzz target writes its files in: one per process, in memory
// where /dev/shm exists.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

// Made on first use and removed when the process ends.
struct work_folder {
    std::string path;
    explicit work_folder(const char* target) {
        const std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/" : "/tmp/";
        path = base + target + "." + std::to_string(getpid());
        std::filesystem::create_directories(path);
    }
    ~work_folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

inline const std::string& work_dir(const char* target) {
    static const work_folder dir(target);
    return dir.path;
}

// Empties the work folder.
inline void clear_dir(const std::string& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(e.path());
}
