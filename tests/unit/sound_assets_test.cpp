// tests/unit/sound_assets_test.cpp — the asset tool's output: every file the client loads, as valid 16-bit
// PCM WAV, short effects that stay quiet, music loops under 2 MB that repeat without a jump at the seam,
// four themes that differ, and the same bytes on every run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Wav {
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    std::vector<int16_t> samples;
    size_t file_size = 0;
};

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

uint32_t le32(const std::string& b, size_t at) {
    return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 |
           static_cast<uint8_t>(b[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
uint16_t le16(const std::string& b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

// Parses the canonical 44-byte-header PCM layout the tool writes; false with a reason otherwise.
bool parse_wav(const std::string& bytes, Wav& wav, std::string& why) {
    wav.file_size = bytes.size();
    if (bytes.size() < 44) return why = "shorter than a header", false;
    if (bytes.compare(0, 4, "RIFF") || bytes.compare(8, 8, "WAVEfmt ")) return why = "not RIFF/WAVE", false;
    if (le32(bytes, 4) != bytes.size() - 8) return why = "RIFF size does not match the file", false;
    if (le32(bytes, 16) != 16) return why = "unexpected fmt chunk size", false;
    wav.format = le16(bytes, 20);
    wav.channels = le16(bytes, 22);
    wav.rate = le32(bytes, 24);
    wav.bits = le16(bytes, 34);
    if (le32(bytes, 28) != wav.rate * wav.channels * wav.bits / 8) return why = "byte rate inconsistent", false;
    if (le16(bytes, 32) != wav.channels * wav.bits / 8) return why = "block align inconsistent", false;
    if (bytes.compare(36, 4, "data")) return why = "no data chunk", false;
    const uint32_t data = le32(bytes, 40);
    if (data != bytes.size() - 44 || data % 2) return why = "data size does not match the file", false;
    wav.samples.resize(data / 2);
    std::memcpy(wav.samples.data(), bytes.data() + 44, data);
    return true;
}

double peak(const Wav& w) {
    int m = 0;
    for (int16_t s : w.samples) m = std::max(m, std::abs(static_cast<int>(s)));
    return m / 32768.0;
}

// Mean sample value: a loop or effect that sits off centre thumps when it starts and stops.
double dc_offset(const Wav& w) {
    double sum = 0;
    for (int16_t s : w.samples) sum += s;
    return sum / std::max<size_t>(1, w.samples.size()) / 32768.0;
}

double rms(const Wav& w) {
    double sum = 0;
    for (int16_t s : w.samples) sum += static_cast<double>(s) * s;
    return std::sqrt(sum / std::max<size_t>(1, w.samples.size())) / 32768.0;
}

class SoundAssetsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string tool = std::string(BRINDLE_BINARY_DIR) + "/brindle-assets";
        ASSERT_EQ(access(tool.c_str(), X_OK), 0) << tool << " is not built";
        char pattern[] = "/tmp/sound_assets_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_EQ(std::system(("'" + tool + "' '" + dir_ + "/a'").c_str()), 0);
        ASSERT_EQ(std::system(("'" + tool + "' '" + dir_ + "/b'").c_str()), 0);
    }
    static void TearDownTestSuite() { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    static Wav load(const std::string& name) {
        Wav wav;
        std::string why;
        EXPECT_TRUE(parse_wav(read_all(dir_ + "/a/" + name), wav, why)) << name << ": " << why;
        EXPECT_EQ(wav.format, 1) << name;
        EXPECT_EQ(wav.bits, 16) << name;
        EXPECT_EQ(wav.channels, 1) << name;
        return wav;
    }

    static std::string dir_;
};
std::string SoundAssetsTest::dir_;

TEST_F(SoundAssetsTest, EffectsAreShortAudibleAndQuiet) {
    for (const char* name : {"click.wav", "Beep_1.wav", "Beep_2.wav", "Beep_3.wav", "soundeffect1.wav", "chomp.wav",
                             "pong_paddle.wav", "pong_score.wav"}) {
        Wav w = load(name);
        ASSERT_GT(w.rate, 0u);
        const double seconds = static_cast<double>(w.samples.size()) / w.rate;
        EXPECT_GT(seconds, 0.01) << name;
        EXPECT_LT(seconds, 1.0) << name;
        EXPECT_GT(peak(w), 0.05) << name;
        EXPECT_LE(peak(w), 0.4) << name;  // effect channels play at full volume
        EXPECT_LT(std::fabs(dc_offset(w)), 0.01) << name;
        // Starts and ends near silence, so a play never begins or stops with a pop.
        EXPECT_LT(std::abs(w.samples.front()), 1000) << name;
        EXPECT_LT(std::abs(w.samples.back()), 1000) << name;
    }
}

TEST_F(SoundAssetsTest, LoopsAreSmallAndSeamless) {
    for (const char* name : {"crt_hum.wav", "music/theme_1.wav", "music/theme_2.wav", "music/theme_3.wav",
                             "music/theme_4.wav"}) {
        Wav w = load(name);
        EXPECT_EQ(w.rate, 22050u) << name;
        EXPECT_LT(w.file_size, 2u * 1024 * 1024) << name;
        const double seconds = static_cast<double>(w.samples.size()) / w.rate;
        EXPECT_GE(seconds, 2.0) << name;
        EXPECT_GT(rms(w), 0.05) << name;
        EXPECT_LT(peak(w), 0.99) << name;  // headroom: never clipped
        EXPECT_LT(std::fabs(dc_offset(w)), 0.01) << name;
        // The jump from the last sample back to the first is no bigger than the steps the sound itself
        // takes: compare it with the 99th percentile of all sample-to-sample steps.
        std::vector<int> steps;
        for (size_t i = 1; i < w.samples.size(); ++i) steps.push_back(std::abs(w.samples[i] - w.samples[i - 1]));
        std::nth_element(steps.begin(), steps.begin() + steps.size() * 99 / 100, steps.end());
        const int p99 = steps[steps.size() * 99 / 100];
        EXPECT_LE(std::abs(w.samples.back() - w.samples.front()), std::max(p99, 200)) << name;
    }
}

TEST_F(SoundAssetsTest, FourDifferentThemesAndDeterministicOutput) {
    std::vector<std::string> themes;
    for (int i = 1; i <= 4; ++i) themes.push_back(read_all(dir_ + "/a/music/theme_" + std::to_string(i) + ".wav"));
    for (size_t i = 0; i < themes.size(); ++i)
        for (size_t j = i + 1; j < themes.size(); ++j) EXPECT_NE(themes[i], themes[j]) << i + 1 << " vs " << j + 1;

    for (const char* name : {"click.wav", "Beep_1.wav", "Beep_2.wav", "Beep_3.wav", "soundeffect1.wav", "chomp.wav",
                             "pong_paddle.wav", "pong_score.wav", "crt_hum.wav", "music/theme_1.wav",
                             "music/theme_2.wav", "music/theme_3.wav", "music/theme_4.wav"})
        EXPECT_EQ(read_all(dir_ + "/a/" + name), read_all(dir_ + "/b/" + name)) << name;
}

TEST_F(SoundAssetsTest, UsageErrors) {
    const std::string tool = std::string(BRINDLE_BINARY_DIR) + "/brindle-assets";
    EXPECT_NE(std::system(("'" + tool + "' 2>/dev/null").c_str()), 0);
    EXPECT_NE(std::system(("'" + tool + "' /proc/no/such/place 2>/dev/null").c_str()), 0);
}

}  // namespace
