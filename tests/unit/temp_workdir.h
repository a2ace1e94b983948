// tests/unit/temp_workdir.h — a fresh folder under /tmp made the working directory for one test, so code
// that reads and writes files in the working directory (settings, sounds, logs) runs against its own copy.
#pragma once
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

struct TempWorkdir {
    // Makes "/tmp/TAG_XXXXXX" and enters it; false when either step fails.
    bool enter(const std::string& tag) {
        if (!getcwd(old_cwd, sizeof old_cwd)) return false;
        std::string pattern = "/tmp/" + tag + "_XXXXXX";
        if (!mkdtemp(pattern.data())) return false;
        path = pattern;
        return chdir(path.c_str()) == 0;
    }
    // Returns to the old working directory and removes the folder; false when the return fails.
    bool leave() {
        if (path.empty()) return true;
        bool back = chdir(old_cwd) == 0;
        std::system(("rm -rf '" + path + "'").c_str());
        path.clear();
        return back;
    }

    std::string path;
    char old_cwd[PATH_MAX] = {};
};
