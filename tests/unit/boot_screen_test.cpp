// tests/unit/boot_screen_test.cpp — the boot sequence's timing: lines, beeps, prompt, waiting bar, end.
#include <gtest/gtest.h>

#include "app/boot_screen.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Runs frames of `dt` until `seconds` have passed; returns the last frame and counts beeps.
BootFrame run_for(float seconds, float dt, int& beeps) {
    BootFrame f;
    int frames = static_cast<int>(seconds / dt + 0.5f);
    for (int i = 0; i < frames; ++i) {
        f = advance_boot(dt, false);
        if (f.beep) ++beeps;
    }
    return f;
}

}  // namespace

TEST(BootSequence, NineLinesAndNineBeepsJustBeforeFiveSeconds) {
    boot_screen.reset();
    int beeps = 0;
    BootFrame f = run_for(4.9f, 0.01f, beeps);
    EXPECT_EQ(f.visible, 9);
    EXPECT_EQ(beeps, 9);
    EXPECT_FALSE(f.all_shown);
    EXPECT_FALSE(f.sleep);
}

TEST(BootSequence, PromptAndBarAtFiveSecondsWithoutATenthBeep) {
    boot_screen.reset();
    int beeps = 0;
    BootFrame f = run_for(5.0f, 0.01f, beeps);
    EXPECT_EQ(f.visible, 10);
    EXPECT_TRUE(f.all_shown);
    EXPECT_EQ(beeps, 9);
    EXPECT_EQ(f.prompt, "Press any key to continue_");
    EXPECT_TRUE(f.sleep);
    f = advance_boot(0.5f, false);  // 5.5 s: the cursor blinks off
    EXPECT_EQ(f.prompt, "Press any key to continue ");
}

TEST(BootSequence, WaitingBarIsATriangleWave) {
    struct Case { float at; float bar; };
    const Case cases[] = {{5.0f, 0.0f}, {6.25f, 0.5f}, {7.5f, 1.0f}, {8.75f, 0.5f}};
    for (const Case& c : cases) {
        boot_screen.reset();
        boot_timer = c.at - 0.001f;
        last_line_count = 9;
        BootFrame f = advance_boot(0.001f, false);
        EXPECT_NEAR(f.bar, c.bar, 1e-3) << "at " << c.at;
    }
}

TEST(BootSequence, KeyEndsItOnlyOnceThePromptShows) {
    boot_screen.reset();
    BootFrame f = advance_boot(1.0f, true);
    EXPECT_FALSE(f.finished);
    f = advance_boot(4.0f, true);
    EXPECT_TRUE(f.finished);
    EXPECT_FALSE(f.sleep);
}

TEST(BootSequence, EndsByItselfTenSecondsAfterThePrompt) {
    boot_screen.reset();
    int beeps = 0;
    BootFrame f = run_for(14.9f, 0.01f, beeps);
    EXPECT_FALSE(f.finished);
    f = run_for(0.11f, 0.01f, beeps);
    EXPECT_TRUE(f.finished);
}

TEST(BootSequence, AFrameRevealingSeveralLinesBeepsOnce) {
    boot_screen.reset();
    BootFrame f = advance_boot(2.0f, false);
    EXPECT_TRUE(f.beep);
    EXPECT_EQ(f.visible, 4);
    EXPECT_EQ(last_line_count, 4);
}

// The boot says when it changes next, and a loop that draws only then still shows every line, every blink
// of the cursor and a moving bar, and ends when it should: 15 s of boot take about 5 x 2 + 10 x BOOT_BAR_STEPS_PER_SECOND frames,
// not one every 1/60 s.
TEST(BootSequence, DrawnOnlyWhenSomethingChanges) {
    boot_screen.reset();
    int frames = 0, beeps = 0;
    BootFrame f = advance_boot(0.0f, false);
    std::vector<std::string> prompts;
    std::vector<float> bars;
    while (!f.finished && frames < 1000) {
        ASSERT_GT(f.next_change, 0.0f) << boot_timer;
        EXPECT_LE(f.next_change, 0.5f + 1e-4f);
        if (f.all_shown) {
            EXPECT_LE(f.next_change, 1.0f / BOOT_BAR_STEPS_PER_SECOND + 1e-4f);
        }
        const int lines_before = f.visible;
        f = advance_boot(f.next_change + 1e-4f, false);  // the loop wakes a little after the change
        ++frames;
        if (f.beep) ++beeps;
        EXPECT_LE(f.visible, lines_before + 1) << "a line was skipped at " << boot_timer;
        if (f.all_shown) {
            prompts.push_back(f.prompt);
            bars.push_back(f.bar);
        }
    }
    EXPECT_TRUE(f.finished);
    EXPECT_EQ(beeps, 9);
    EXPECT_NEAR(boot_timer, 15.0f, 0.1f);
    EXPECT_LE(frames, 10 + 10 * BOOT_BAR_STEPS_PER_SECOND + 5);
    // The cursor blinks on and off, and the bar takes many positions between 0 and 1.
    EXPECT_NE(std::find(prompts.begin(), prompts.end(), "Press any key to continue_"), prompts.end());
    EXPECT_NE(std::find(prompts.begin(), prompts.end(), "Press any key to continue "), prompts.end());
    std::sort(bars.begin(), bars.end());
    EXPECT_GT(std::unique(bars.begin(), bars.end()) - bars.begin(), 5 * BOOT_BAR_STEPS_PER_SECOND);
}
