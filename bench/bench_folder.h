// bench/bench_folder.h — a private temporary working folder for a benchmark's files, removed at the end.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <string>

struct BenchFolder {
    std::string path;
    // Makes "/tmp/" + tag + "_XXXXXX" and enters it; aborts when it cannot (the figures would mean nothing).
    explicit BenchFolder(const std::string& tag) {
        std::string pattern = "/tmp/" + tag + "_XXXXXX";
        if (!mkdtemp(pattern.data()) || chdir(pattern.c_str()) != 0) std::abort();
        path = pattern;
    }
    ~BenchFolder() { std::system(("rm -rf '" + path + "'").c_str()); }
};
