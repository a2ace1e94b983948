// tools/brindle_assets.cpp — `brindle-assets OUTDIR`: synthesises every sound the client loads into OUTDIR
// (effects and crt_hum.wav at the top, the four theme loops under music/). Exit status 0 on success,
// 1 with a message on standard error otherwise. Output is byte-for-byte the same on every run.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "synth.h"

namespace {

bool make_dir(const std::string& path) { return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

struct Asset {
    const char* file;
    Track (*make)();
};

Track beep_1() { return make_beep(1); }
Track beep_2() { return make_beep(2); }
Track beep_3() { return make_beep(3); }

const Asset kAssets[] = {
    {"click.wav", make_click},
    {"Beep_1.wav", beep_1},
    {"Beep_2.wav", beep_2},
    {"Beep_3.wav", beep_3},
    {"soundeffect1.wav", make_glitch},
    {"chomp.wav", make_chomp},
    {"pong_paddle.wav", make_paddle_hit},
    {"pong_score.wav", make_score},
    {"crt_hum.wav", make_crt_hum},
    {"music/theme_1.wav", make_theme_default},
    {"music/theme_2.wav", make_theme_retro},
    {"music/theme_3.wav", make_theme_chiptune},
    {"music/theme_4.wav", make_theme_vhs},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: brindle-assets OUTDIR\n");
        return 1;
    }
    const std::string out = argv[1];
    if (!make_dir(out) || !make_dir(out + "/music")) {
        std::fprintf(stderr, "brindle-assets: cannot create %s: %s\n", out.c_str(), std::strerror(errno));
        return 1;
    }
    for (const Asset& asset : kAssets) {
        std::string error;
        if (!write_wav(out + "/" + asset.file, asset.make(), error)) {
            std::fprintf(stderr, "brindle-assets: %s\n", error.c_str());
            return 1;
        }
    }
    return 0;
}
