// tests/unit/audio_test.cpp — loading and playing through SDL_mixer with SDL's dummy audio driver: theme
// switching, the hum, the message beep switch, missing files and a device that cannot be opened.
// Each test runs in a temporary working folder holding the WAVs it wants present.
#include "crt/audio.h"
#include "crt/texts.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "storage/settings.h"
#include "temp_workdir.h"

namespace {

// Every sound and music file init_audio is tested against; the music/ entries need the folder
// SetUp makes.
const char* const kAllFiles[] = {
    "click.wav",       "Beep_1.wav",      "Beep_2.wav",     "Beep_3.wav",        "soundeffect1.wav",
    "chomp.wav",       "pong_paddle.wav", "pong_score.wav", "crt_hum.wav",       "music/theme_1.wav",
    "music/theme_2.wav", "music/theme_3.wav", "music/theme_4.wav",
};

// A tenth of a second of a quiet 440 Hz sine, 22050 Hz mono 16-bit.
void write_test_wav(const std::string& path) {
    // With rate 22050, n = 2205 samples, a tenth of a second.
    const int rate = 22050, n = rate / 10;
    std::vector<int16_t> samples(n);
    // 6.2831853 is 2π, and an amplitude of 3000 stays well inside int16_t's range.
    for (int i = 0; i < n; ++i) samples[i] = static_cast<int16_t>(3000 * std::sin(6.2831853 * 440 * i / rate));
    auto u32 = [](std::ofstream& o, uint32_t v) { o.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](std::ofstream& o, uint16_t v) { o.write(reinterpret_cast<const char*>(&v), 2); };
    std::ofstream o(path, std::ios::binary);
    o.write("RIFF", 4);
    // The RIFF size counts the 36 header bytes after this field plus the data; for n = 2205 that
    // is 36 + 4410 = 4446.
    u32(o, 36 + n * 2);
    o.write("WAVEfmt ", 8);
    // The fmt chunk is 16 bytes long, followed by format 1 (PCM) and 1 channel.
    u32(o, 16);
    u16(o, 1);
    u16(o, 1);
    u32(o, rate);
    // Byte rate is rate × 2 for mono 16-bit, then block align 2 and 16 bits per sample.
    u32(o, rate * 2);
    u16(o, 2);
    u16(o, 16);
    o.write("data", 4);
    u32(o, n * 2);
    o.write(reinterpret_cast<const char*>(samples.data()), n * 2);
}

class AudioTest : public ::testing::Test {
protected:
    // The driver is set before SDL_Init so it picks the dummy driver; this runs once for the whole
    // suite, not per test.
    static void SetUpTestSuite() {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_AUDIO), 0) << SDL_GetError();
    }
    static void TearDownTestSuite() { SDL_Quit(); }

    // The mkdir must succeed, so each test starts in an empty folder. The beep switch is reset
    // because some tests turn it off.
    void SetUp() override {
        ASSERT_TRUE(workdir_.enter("audio_test"));
        ASSERT_EQ(mkdir("music", 0755), 0);
        message_beep_enabled = true;
    }
    void TearDown() override {
        // Audio is cleaned up before leaving the folder, so every handle is freed whether or not
        // the test cleaned up itself.
        cleanup_audio();
        ASSERT_TRUE(workdir_.leave());
        message_beep_enabled = true;
    }

    // Names are compared exactly, so a music file is skipped only when given with its music/
    // prefix.
    static void write_all_except(std::vector<std::string> missing) {
        for (const char* f : kAllFiles) {
            bool skip = false;
            for (const auto& m : missing) skip |= m == f;
            if (!skip) write_test_wav(f);
        }
    }

    TempWorkdir workdir_;
};

TEST_F(AudioTest, EverythingLoadsAndThemesSwitch) {
    write_all_except({});
    testing::internal::CaptureStderr();
    // Captured output from a full set of files must contain no "Failed" line.
    ASSERT_TRUE(init_audio());
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("Failed"), std::string::npos);
    {
        MutexLock lock(audio_state.mutex);  // the message beep's chunk is shared with the receive thread
        for (Mix_Chunk* c : {click_sound, beep1, beep2, beep3, glitch_sound, eat_sound, paddle_hit_sound, score_sound})
            EXPECT_NE(c, nullptr);
    }
    for (Mix_Music* m : {crtHum, theme_default, theme_retro, theme_chip, theme_vhs}) EXPECT_NE(m, nullptr);
    // Passing -1 only queries: the music volume and channel count init_audio left.
    EXPECT_EQ(Mix_VolumeMusic(-1), 15);
    EXPECT_EQ(Mix_AllocateChannels(-1), 16);

    PlayMusicTheme(MusicTheme::VHS);
    EXPECT_EQ(current_theme_track, theme_vhs);
    EXPECT_TRUE(Mix_PlayingMusic());
    EXPECT_FALSE(crtHumPlaying);

    PlayMusicTheme(MusicTheme::None);  // stops the theme, starts the hum
    EXPECT_EQ(current_theme_track, nullptr);
    EXPECT_TRUE(crtHumPlaying);
    EXPECT_TRUE(Mix_PlayingMusic());

    PlayMusicTheme(MusicTheme::Retro);
    EXPECT_EQ(current_theme_track, theme_retro);
    EXPECT_FALSE(crtHumPlaying);

    // 7 is no MusicTheme value, so it takes the unknown-theme path.
    PlayMusicTheme(static_cast<MusicTheme>(7));  // unknown: silence
    EXPECT_EQ(current_theme_track, nullptr);
    EXPECT_FALSE(crtHumPlaying);
    EXPECT_FALSE(Mix_PlayingMusic());
}

TEST_F(AudioTest, MessageBeepFollowsItsSwitch) {
    write_all_except({});
    ASSERT_TRUE(init_audio());
    message_beep_enabled = false;
    PlayMessageBeep();
    // Mix_Playing(-1) counts busy channels: 0 means the switched-off beep was skipped.
    EXPECT_EQ(Mix_Playing(-1), 0);
    message_beep_enabled = true;
    PlayMessageBeep();
    EXPECT_EQ(Mix_Playing(-1), 1);
    // PlayBeep ignores the message switch and takes a second channel.
    PlayBeep();
    EXPECT_EQ(Mix_Playing(-1), 2);
}

TEST_F(AudioTest, MissingFilesSilenceOnlyThemselves) {
    // Each missing file falls in a different group, so every group's warning should appear.
    write_all_except({"Beep_3.wav", "music/theme_2.wav", "chomp.wav", "pong_score.wav", "crt_hum.wav"});
    testing::internal::CaptureStderr();
    ASSERT_TRUE(init_audio());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to load one or more sound effects: "), std::string::npos) << err;
    EXPECT_NE(err.find(texts::crt::THEMES_NOT_LOADED), std::string::npos) << err;
    EXPECT_NE(err.find(texts::crt::EAT_SOUND_NOT_LOADED), std::string::npos) << err;
    EXPECT_NE(err.find(texts::crt::PONG_SOUNDS_NOT_LOADED), std::string::npos) << err;
    EXPECT_EQ(beep3, nullptr);
    {
        MutexLock lock(audio_state.mutex);
        EXPECT_NE(beep2, nullptr);
    }
    EXPECT_EQ(theme_retro, nullptr);
    EXPECT_NE(theme_chip, nullptr);

    PlayMusicTheme(MusicTheme::Chiptune);
    ASSERT_TRUE(Mix_PlayingMusic());
    testing::internal::CaptureStderr();  // a diagnostic: standard error, never the window
    PlayMusicTheme(MusicTheme::Retro);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(texts::crt::THEME_MUSIC_NOT_LOADED) + "\n");
    EXPECT_FALSE(Mix_PlayingMusic());  // the old track stopped, nothing replaced it
    EXPECT_EQ(current_theme_track, nullptr);

    PlayMusicTheme(MusicTheme::None);  // no hum file: silence, not marked playing
    EXPECT_FALSE(crtHumPlaying);
    EXPECT_FALSE(Mix_PlayingMusic());
    EXPECT_EQ(Mix_VolumeMusic(-1), MIX_MAX_VOLUME);  // the volume is set only when the hum loaded
}

TEST_F(AudioTest, OnlyTheBeep3FileMissingStillWarns) {
    write_all_except({"Beep_3.wav"});
    testing::internal::CaptureStderr();
    ASSERT_TRUE(init_audio());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to load one or more sound effects: "), std::string::npos);
    // A missing Beep_3 alone gives the sound-effect failure line, and no line containing "Warning"
    // may appear.
    EXPECT_EQ(err.find("Warning"), std::string::npos) << err;
}

TEST_F(AudioTest, CleanupClearsEveryHandle) {
    write_all_except({});
    ASSERT_TRUE(init_audio());
    PlayMusicTheme(MusicTheme::Default);
    // After one cleanup every chunk and music handle must be null, including the current theme
    // track.
    cleanup_audio();
    {
        MutexLock lock(audio_state.mutex);
        for (Mix_Chunk* c : {click_sound, beep1, beep2, beep3, glitch_sound, eat_sound, paddle_hit_sound, score_sound})
            EXPECT_EQ(c, nullptr);
    }
    for (Mix_Music* m : {crtHum, theme_default, theme_retro, theme_chip, theme_vhs, current_theme_track})
        EXPECT_EQ(m, nullptr);
    PlayBeep();  // after cleanup, play requests are quietly skipped
    PlayMessageBeep();
    PlayMusicTheme(MusicTheme::VHS);
    cleanup_audio();  // a second cleanup (the fixture runs a third) must not touch the closed mixer
}

TEST_F(AudioTest, NoDeviceMeansFalseAndNothingLoaded) {
    write_all_except({});
    // Audio is shut down so init_audio has to open a device through a driver that does not exist.
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    setenv("SDL_AUDIODRIVER", "no_such_driver", 1);
    testing::internal::CaptureStderr();
    const bool ok = init_audio();
    const std::string err = testing::internal::GetCapturedStderr();
    // The dummy driver is restored before any assertion, so an early-returning ASSERT cannot leave
    // later tests without audio.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0);
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find(texts::crt::AUDIO_NOT_OPENED), std::string::npos) << err;
    // A failed open loads neither chunks nor music.
    EXPECT_EQ(beep1, nullptr);
    EXPECT_EQ(crtHum, nullptr);
}

}  // namespace
