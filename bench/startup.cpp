// bench/startup.cpp — start-up and idle cost of the real client: font atlas build time and size, process
// start to first presented frame, and idle CPU over 10 s on the sign-up screen with effects on and off.
// Needs an X display (scripts/bench-startup starts Xvfb) and a test build (brindlewhisper-test prints its first frame).
#include <imgui.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/fonts.h"
#include "bench/proc_stat.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// BRINDLE_BINARY_DIR is a compile-time string, and the font folder, profiles and client binary are
// all located under it.
const std::string build_dir = BRINDLE_BINARY_DIR;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // Takes the vector by copy because it sorts. With 5 samples it returns the third smallest, and
    // with 3 the second.
    return v[v.size() / 2];
}

void bench_font_atlas() {
    std::vector<double> times;
    int width = 0, height = 0;
    for (int i = 0; i < 5; ++i) {
        // Each run starts from a new context so the atlas is loaded and built from scratch, and is
        // destroyed at the end of the run.
        ImGui::CreateContext();
        auto t0 = Clock::now();
        FontLoadResult r = LoadFontTable(ImGui::GetIO().Fonts, build_dir + "/assets/fonts");
        unsigned char* pixels = nullptr;
        // GetTexDataAsRGBA32 builds the atlas, so the timing covers both loading and building. The
        // width and height printed are those of the last run.
        ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!r.ok) std::printf("font table failed: %s\n", r.error.c_str());
        ImGui::DestroyContext();
    }
    std::printf("| font atlas build (median of 5)     | %8.0f ms | %d x %d, %.1f MiB as RGBA |\n", median(times), width,
                height, width * static_cast<double>(height) * 4 / (1024 * 1024));
}

std::string make_profile(const std::string& name, bool effects) {
    std::string dir = build_dir + "/bench-startup/" + name;
    // The old profile is removed and recreated with scripts/profile. A failing command makes the
    // function return an empty path.
    std::string cmd = "rm -rf '" + dir + "' && '" BRINDLE_SOURCE_DIR "/scripts/profile' '" + dir + "' >/dev/null";
    if (std::system(cmd.c_str()) != 0) return "";
    std::ofstream(dir + "/config.json") << "{\"skip_boot\": true, \"theme\": 1, \"screen_effects\": "
                                        << (effects ? "true" : "false") << "}";
    return dir;
}

struct Client {
    // -1 in either field means not started or not opened, and stop_client then skips it.
    pid_t pid = -1;
    int err_fd = -1;
};

Client spawn_client(const std::string& profile) {
    Client c;
    int fds[2];
    if (pipe(fds) != 0) return c;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string binary = build_dir + "/brindlewhisper-test";
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    // chdir changes this process's directory, which the spawned client inherits, so the profile
    // folder is the client's working directory.
    if (chdir(profile.c_str()) != 0) return c;
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    if (posix_spawn(&c.pid, binary.c_str(), &actions, nullptr, argv, environ) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end so read returns 0 once the child exits.
    close(fds[1]);
    c.err_fd = fds[0];
    return c;
}

// Reads the client's standard error until the first-frame line; returns false if it does not come
// within 60 s.
bool wait_first_frame(const Client& c) {
    std::string seen;
    char buf[512];
    ssize_t n;
    pollfd p{c.err_fd, POLLIN, 0};
    // The 60000 ms limit applies to each poll, and the loop also stops on end of file or a read
    // error.
    while (poll(&p, 1, 60000) > 0 && (n = read(c.err_fd, buf, sizeof buf)) > 0) {
        // Output is accumulated because the marker can be split across two reads.
        seen.append(buf, static_cast<size_t>(n));
        if (seen.find("[TEST] first frame presented") != std::string::npos) return true;
    }
    return false;
}

void stop_client(Client& c) {
    if (c.pid > 0) {
        kill(c.pid, SIGTERM);
        // The child is reaped after SIGTERM so repeated runs leave no zombies.
        waitpid(c.pid, nullptr, 0);
    }
    if (c.err_fd >= 0) close(c.err_fd);
}

void bench_first_frame() {
    std::string profile = make_profile("first-frame", true);
    std::vector<double> times;
    for (int i = 0; i < 3; ++i) {
        // The timer starts before the spawn, so the figure includes process start, not only
        // rendering.
        auto t0 = Clock::now();
        Client c = spawn_client(profile);
        bool ok = c.pid > 0 && wait_first_frame(c);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        stop_client(c);
        if (!ok) {
            std::printf("| first frame                         |   failed   | (no display, or not a test build?) |\n");
            return;
        }
        times.push_back(ms);
    }
    std::printf("| process start to first frame (med 3)| %8.0f ms | Latin fonts first, full table swapped in when built |\n",
                median(times));
}

void bench_idle(bool effects) {
    std::string profile = make_profile(effects ? "idle-effects" : "idle-plain", effects);
    Client c = spawn_client(profile);
    if (c.pid <= 0 || !wait_first_frame(c)) {
        stop_client(c);
        std::printf("| idle CPU                            |   failed   | |\n");
        return;
    }
    sleep(2);  // let the first frames and the font upload settle
    // Busy CPU is the difference of two cpu_seconds readings. Dividing by wall time gives percent
    // of one core; for example, 0.5 s over 10 s is 5.0 %.
    double before = cpu_seconds(c.pid);
    auto t0 = Clock::now();
    sleep(10);
    double used = cpu_seconds(c.pid) - before;
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    stop_client(c);
    std::printf("| idle CPU over 10 s, effects %-3s     | %8.1f %% | of one core, sign-up screen |\n",
                effects ? "on" : "off", 100.0 * used / wall);
}

}  // namespace

int main() {
    std::printf("| measure                             |   figure   | notes |\n");
    std::printf("|-------------------------------------|------------|-------|\n");
    bench_font_atlas();
    // The font atlas needs no window; the remaining measures spawn the client, which needs a
    // display.
    if (!std::getenv("DISPLAY")) {
        std::printf("(no DISPLAY: window figures skipped; run scripts/bench-startup)\n");
        return 0;
    }
    bench_first_frame();
    bench_idle(true);
    bench_idle(false);
    return 0;
}
