// tests/unit/snake_test.cpp — Snake's rules driven without a window, and its drawing in a headless GUI.
#include "games/snake.h"

#include "crt/audio.h"

#include "games_gui_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Colours the draw checks match on: GREEN for the frame, segments and win text, RED for food and
// game-over text, YELLOW for the paused text and the controls hint.
const ImU32 GREEN = IM_COL32(0, 255, 0, 255);
const ImU32 RED = IM_COL32(255, 0, 0, 255);
const ImU32 YELLOW = IM_COL32(255, 255, 0, 255);
// Board origin passed to every DrawSnakeGame call; a cell at (x, y) covers screen (100 + x, 100 +
// y) to (110 + x, 110 + y), so food at (200, 150) fills (300, 250)..(310, 260).
const ImVec2 ORIGIN(100.0f, 100.0f);

// A reset game with waiting_for_key cleared, so the first Move steps at once instead of waiting
// for an arrow.
SnakeGame Started() {
    SnakeGame g;
    ResetSnakeGame(g);
    g.waiting_for_key = false;
    g.food = ImVec2(300.0f, 200.0f);  // out of the way unless a case puts it somewhere
    return g;
}

// A running game whose head is `head`, with the last move `dir` and the same direction queued.
SnakeGame Heading(std::vector<ImVec2> body, ImVec2 dir) {
    SnakeGame g = Started();
    g.body = std::move(body);
    // Both directions are set alike, so no turn is pending and the reversal check in
    // ApplySnakeInput treats dir as the last move made.
    g.direction = g.next_direction = dir;
    return g;
}

// One full step_interval of elapsed time, which every test below counts on to give exactly one
// move.
void Move(SnakeGame& g) { AdvanceSnakeGame(g, g.step_interval); }

// Exact equality holds because every position is built from whole steps of ten.
bool Eq(ImVec2 a, ImVec2 b) { return a.x == b.x && a.y == b.y; }

// One cell is ten units; y grows downward, so UP is negative.
const ImVec2 UP(0, -10), DOWN(0, 10), LEFT(-10, 0), RIGHT(10, 0);

}  // namespace

TEST(Snake, StartPutsOneSegmentInColumnOneRowOneAndFirstMoveGoesDown) {
    SnakeGame g;
    ResetSnakeGame(g);
    ASSERT_EQ(g.body.size(), 1u);
    EXPECT_TRUE(Eq(g.body[0], ImVec2(10, 10)));
    EXPECT_FLOAT_EQ(g.step_interval, 0.12f);
    EXPECT_TRUE(g.active && g.alive && !g.won);
    g.food = ImVec2(300, 200);

    // A new game holds still until an arrow key, whose direction is the first move's.
    EXPECT_TRUE(g.waiting_for_key);
    // Five seconds of 60 fps frames, long enough for dozens of moves if the game were not waiting.
    for (int i = 0; i < 300; ++i) AdvanceSnakeGame(g, 1.0f / 60.0f);
    EXPECT_TRUE(Eq(g.body[0], ImVec2(10, 10))) << "moved before any key";
    // SnakeInput fields, as used throughout this file: P, Up, Down, Left, Right; this presses
    // Down.
    ApplySnakeInput(g, {false, false, true, false, false});
    EXPECT_FALSE(g.waiting_for_key);
    AdvanceSnakeGame(g, 0.11f);
    EXPECT_TRUE(Eq(g.body[0], ImVec2(10, 10))) << "no move before the interval has passed";
    // 0.11 plus 0.011 is 0.121, just past the 0.12 interval, so time left over from one call
    // counts towards the next.
    AdvanceSnakeGame(g, 0.011f);
    ASSERT_EQ(g.body.size(), 1u);
    EXPECT_TRUE(Eq(g.body[0], ImVec2(10, 20)));
    EXPECT_TRUE(Eq(g.direction, DOWN));
}

// Regression: the snake ran off at once, before the player had found the keys, with nothing saying which.
TEST(Snake, ANewGameShowsTheControlsAndAnyArrowStartsItThatWay) {
    // The start cell (10, 10) plus one step in the key's direction gives first_move, e.g. Left
    // gives (0, 10).
    const struct { const char* name; SnakeInput key; ImVec2 first_move; } cases[] = {
        {"right", {false, false, false, false, true}, ImVec2(20, 10)},
        {"left", {false, false, false, true, false}, ImVec2(0, 10)},
        {"up", {false, true, false, false, false}, ImVec2(10, 0)},
        {"down", {false, false, true, false, false}, ImVec2(10, 20)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SnakeGame g;
        ResetSnakeGame(g);
        g.food = ImVec2(300, 200);
        HeadlessGui gui;
        ImDrawList* dl = gui.Frame();
        DrawSnakeGame(g, dl, ORIGIN);
        // The controls hint is looked for as yellow vertices in the screen box (100, 200)..(500,
        // 300).
        EXPECT_FALSE(VerticesIn(dl, YELLOW, ImVec2(100, 200), ImVec2(500, 300)).empty()) << "no controls shown";
        ApplySnakeInput(g, {true, false, false, false, false});  // P is no start
        // The second P undoes the pause set by the first, leaving only waiting_for_key to check.
        ApplySnakeInput(g, {true, false, false, false, false});
        EXPECT_TRUE(g.waiting_for_key);
        ApplySnakeInput(g, c.key);
        Move(g);
        EXPECT_TRUE(Eq(g.body[0], c.first_move));
        ImDrawList* after = gui.Frame();
        DrawSnakeGame(g, after, ORIGIN);
        // Once a move has been made, the same box has no yellow left.
        EXPECT_TRUE(VerticesIn(after, YELLOW, ImVec2(100, 200), ImVec2(500, 300)).empty()) << "controls left on";
    }
}

TEST(Snake, FirstFoodNeverOnTheOuterRing) {
    // Food placement is random, so many resets are checked; 10..380 by 10..280 leaves out the
    // outer ring of the 0..390 by 0..290 board, and fmod keeps it on the ten-unit grid.
    for (int i = 0; i < 2000; ++i) {
        SnakeGame g;
        ResetSnakeGame(g);
        ASSERT_GE(g.food.x, 10.0f);
        ASSERT_LE(g.food.x, 380.0f);
        ASSERT_GE(g.food.y, 10.0f);
        ASSERT_LE(g.food.y, 280.0f);
        ASSERT_EQ(std::fmod(g.food.x, 10.0f), 0.0f);
        ASSERT_EQ(std::fmod(g.food.y, 10.0f), 0.0f);
    }
}

TEST(Snake, TurnsAreCheckedAgainstTheLastMove) {
    struct Case {
        const char* name;
        bool moved_once;  // false: still the start direction (right); true: after the first move (down)
        SnakeInput keys;
        bool turn;
        ImVec2 next;
    } cases[] = {
        {"up before first move", false, {false, true, false, false, false}, true, UP},
        {"down before first move", false, {false, false, true, false, false}, true, DOWN},
        {"left before first move ignored", false, {false, false, false, true, false}, false, DOWN},
        {"right before first move ignored", false, {false, false, false, false, true}, false, DOWN},
        {"down beats up", false, {false, true, true, false, false}, true, DOWN},
        {"left after first move", true, {false, false, false, true, false}, true, LEFT},
        {"up after first move ignored (no reversal)", true, {false, true, false, false, false}, false, DOWN},
        {"right beats left", true, {false, false, false, true, true}, true, RIGHT},
    };
    // turn_pending tells whether the key was accepted; after the one Move the last move is down,
    // so Up becomes a reversal. With two keys held, Down wins over Up and Right over Left.
    for (const Case& c : cases) {
        SnakeGame g = Started();
        if (c.moved_once) Move(g);
        ApplySnakeInput(g, c.keys);
        EXPECT_EQ(g.turn_pending, c.turn) << c.name;
        EXPECT_TRUE(Eq(g.next_direction, c.next)) << c.name;
    }
}

TEST(Snake, OnlyOneTurnPerMoveAndTheSecondKeyIsForgotten) {
    SnakeGame g = Heading({ImVec2(100, 100)}, RIGHT);
    ApplySnakeInput(g, {false, true, false, false, false});   // Up
    // A second key within the same move is dropped rather than queued, as the second Move below
    // shows.
    ApplySnakeInput(g, {false, false, false, true, false});   // Left, a frame later, same move
    EXPECT_TRUE(Eq(g.next_direction, UP));
    Move(g);
    EXPECT_TRUE(Eq(g.body[0], ImVec2(100, 90)));
    EXPECT_FALSE(g.turn_pending);
    Move(g);
    EXPECT_TRUE(Eq(g.body[0], ImVec2(100, 80))) << "Left was not remembered for the next move";
}

TEST(Snake, LeavingTheBoardOnAnySideEndsTheGameWithoutMovingTheHead) {
    struct Case { const char* name; ImVec2 head, dir; } cases[] = {
        {"left", ImVec2(0, 100), LEFT},
        {"right", ImVec2(390, 100), RIGHT},
        {"top", ImVec2(100, 0), UP},
        {"bottom", ImVec2(100, 290), DOWN},
    };
    for (const Case& c : cases) {
        // Each head sits on the last cell of an edge and faces outward; the move is refused, so
        // the body keeps its old cell.
        SnakeGame g = Heading({c.head}, c.dir);
        Move(g);
        EXPECT_FALSE(g.alive) << c.name;
        EXPECT_FALSE(g.won) << c.name;
        ASSERT_EQ(g.body.size(), 1u) << c.name;
        EXPECT_TRUE(Eq(g.body[0], c.head)) << c.name << ": head drawn outside the board";
    }
}

TEST(Snake, RunningIntoTheTailKillsEvenThoughTheTailWouldMoveAway) {
    // A closed square: the head at (20,20) moving right faces the tail at (30,20).
    SnakeGame g = Heading({ImVec2(20, 20), ImVec2(20, 30), ImVec2(30, 30), ImVec2(30, 20)}, RIGHT);
    Move(g);
    EXPECT_FALSE(g.alive);
    // Four segments remain: the tail at (30, 20) was counted as still there when the head moved
    // onto it.
    EXPECT_EQ(g.body.size(), 4u);

    // Moving right from (20, 20) enters (30, 20), which this body does not hold.
    SnakeGame h = Heading({ImVec2(20, 20), ImVec2(10, 20), ImVec2(10, 30)}, RIGHT);
    Move(h);
    EXPECT_TRUE(h.alive) << "an empty cell ahead is fine";
}

TEST(Snake, EatingGrowsScoresAndSpeedsUpEveryTenPoints) {
    // The interval is multiplied by 0.9 when the new score is a multiple of ten: 9 to 10 gives
    // 0.12 * 0.9 = 0.108, 19 to 20 gives 0.0972, 89 to 90 gives 0.0517 * 0.9 = 0.04653; scores of
    // 1 and 9 keep 0.12.
    struct Case { int score_before; float interval_before, interval_after; } cases[] = {
        {0, 0.12f, 0.12f},
        {8, 0.12f, 0.12f},
        {9, 0.12f, 0.108f},
        {19, 0.108f, 0.0972f},
        {89, 0.0517f, 0.04653f},
    };
    for (const Case& c : cases) {
        SnakeGame g = Heading({ImVec2(100, 100), ImVec2(90, 100)}, RIGHT);
        g.score = c.score_before;
        g.step_interval = c.interval_before;
        // Food in the cell straight ahead, so this Move eats it.
        g.food = ImVec2(110, 100);
        Move(g);
        EXPECT_TRUE(g.alive);
        EXPECT_EQ(g.score, c.score_before + 1);
        ASSERT_EQ(g.body.size(), 3u) << "the tail stays";
        EXPECT_TRUE(Eq(g.body[0], ImVec2(110, 100)));
        // The old tail (90, 100) is still last, so growing adds the new head and drops nothing.
        EXPECT_TRUE(Eq(g.body[2], ImVec2(90, 100)));
        EXPECT_NEAR(g.step_interval, c.interval_after, 1e-5f) << "after " << c.score_before + 1 << " points";
        EXPECT_TRUE(g.food.x >= 0 && g.food.x <= 390 && g.food.y >= 0 && g.food.y <= 290);
    }
}

TEST(Snake, EatingPlaysTheEatSoundOnceWhenItIsLoadedAndIsSilentOtherwise) {
    DummyMixer mixer;
    ASSERT_TRUE(mixer.open) << SDL_GetError();
    // One pass with the mixer's chunk as eat_sound and one with null, so the same count check
    // covers both.
    for (Mix_Chunk* sound : {mixer.chunk, static_cast<Mix_Chunk*>(nullptr)}) {
        // Halting every channel clears the first pass's playback before the silent pass is
        // counted.
        Mix_HaltChannel(-1);
        eat_sound = sound;
        SnakeGame g = Heading({ImVec2(100, 100)}, RIGHT);
        g.food = ImVec2(110, 100);
        Move(g);
        Move(g);  // a move without food plays nothing more
        EXPECT_EQ(g.score, 1);
        EXPECT_EQ(g.body.size(), 2u);
        // Two moves, but only the first ate, so a loaded sound plays once.
        EXPECT_EQ(DummyMixer::Playing(mixer.chunk), sound ? 1 : 0);
    }
    audio_state.reset();
}

TEST(Snake, HundredthFoodWinsAndEnterThenDoesNothingWhileAfterALossItRestarts) {
    SnakeGame g = Heading({ImVec2(100, 100)}, RIGHT);
    g.score = 99;
    g.food = ImVec2(110, 100);
    // The score goes from 99 to 100, which sets won and clears alive together.
    Move(g);
    EXPECT_EQ(g.score, 100);
    EXPECT_TRUE(g.won);
    EXPECT_FALSE(g.alive);
    RestartSnakeIfLost(g, true);
    EXPECT_TRUE(g.won) << "no restart after a win";
    EXPECT_EQ(g.score, 100);
    const auto before = g.body;
    // One second covers several intervals, yet the won board does not move.
    AdvanceSnakeGame(g, 1.0f);
    EXPECT_EQ(g.body.size(), before.size());

    SnakeGame lost = Heading({ImVec2(0, 0)}, LEFT);
    lost.score = 7;
    Move(lost);
    ASSERT_FALSE(lost.alive);
    // false means Enter is not pressed, so the lost game stays as it is.
    RestartSnakeIfLost(lost, false);
    EXPECT_FALSE(lost.alive);
    RestartSnakeIfLost(lost, true);
    EXPECT_TRUE(lost.alive);
    EXPECT_EQ(lost.score, 0);
    // A restart puts the snake back on the start cell with the score at zero.
    EXPECT_TRUE(Eq(lost.body[0], ImVec2(10, 10)));
}

TEST(Snake, PauseHoldsMovesAndTheFirstFrameAfterItMovesExactlyOnce) {
    SnakeGame g = Heading({ImVec2(100, 100)}, RIGHT);
    ApplySnakeInput(g, {true, false, false, false, false});
    ASSERT_TRUE(g.paused);
    // Down is accepted even while paused and is taken by the first move after the pause.
    ApplySnakeInput(g, {false, false, true, false, false});  // a turn chosen during the pause
    for (int i = 0; i < 300; ++i) AdvanceSnakeGame(g, 1.0f / 60.0f);  // five seconds
    EXPECT_TRUE(Eq(g.body[0], ImVec2(100, 100)));

    ApplySnakeInput(g, {true, false, false, false, false});
    ASSERT_FALSE(g.paused);
    AdvanceSnakeGame(g, 1.0f / 60.0f);
    EXPECT_TRUE(Eq(g.body[0], ImVec2(100, 110))) << "one move, downwards as chosen while paused";
    AdvanceSnakeGame(g, 1.0f / 60.0f);
    // A second frame brings no further move: time spent paused is not kept as a backlog.
    EXPECT_TRUE(Eq(g.body[0], ImVec2(100, 110))) << "the pause's backlog is not spent as extra moves";
}

TEST(Snake, ClosingWhilePausedReopensPausedAndPResumes) {
    // The shared slot is cleared so no state from earlier tests reaches the global game.
    snake_slot.reset();
    ToggleSnakeGame();
    ASSERT_TRUE(IsSnakeGameActive());
    ApplySnakeInput(game, {true, false, false, false, false});
    ToggleSnakeGame();  // Escape
    EXPECT_FALSE(IsSnakeGameActive());
    EXPECT_TRUE(game.paused) << "closing keeps the record";

    // Reopening starts a new game at (10, 10) but keeps the paused flag set before closing.
    ToggleSnakeGame();
    EXPECT_TRUE(IsSnakeGameActive());
    EXPECT_TRUE(game.paused);
    EXPECT_TRUE(Eq(game.body[0], ImVec2(10, 10))) << "reopening starts a new game";
    ApplySnakeInput(game, {true, false, false, false, false});
    EXPECT_FALSE(game.paused);
    snake_slot.reset();
}

TEST(Snake, SamePaceAtSixtyAndAThousandFramesPerSecond) {
    // A tall board so ten seconds of moving down never meets a wall.
    auto moves_after = [](float fps, float seconds) {
        SnakeGame g = Started();
        g.grid_height = 1000;
        // 600 frames at 60 fps and 10000 frames at 1000 fps, both ten seconds.
        const int frames = static_cast<int>(std::lround(fps * seconds));
        for (int i = 0; i < frames; ++i) AdvanceSnakeGame(g, 1.0f / fps);
        // Moves made, counted from the start row y = 10 in ten-unit steps.
        return static_cast<int>((g.body[0].y - 10.0f) / 10.0f);
    };
    const int at60 = moves_after(60.0f, 10.0f);
    const int at1000 = moves_after(1000.0f, 10.0f);
    // 10 s / 0.12 s is 83.3, so 83 whole moves.
    EXPECT_NEAR(at1000, 83, 1);  // 10 s / 0.12 s
    EXPECT_NEAR(at60, at1000, 1);
}

TEST(Snake, DrawsFrameFoodAndEverySegmentAtTheirCells) {
    HeadlessGui gui;
    ImDrawList* dl = gui.Frame();
    SnakeGame g = Heading({ImVec2(50, 40), ImVec2(40, 40), ImVec2(40, 50)}, RIGHT);
    g.food = ImVec2(200, 150);
    DrawSnakeGame(g, dl, ORIGIN);

    EXPECT_TRUE(HasFilledRect(dl, ImVec2(300, 250), ImVec2(310, 260), RED)) << "food";
    for (const ImVec2& s : g.body)
        EXPECT_TRUE(HasFilledRect(dl, ImVec2(100 + s.x, 100 + s.y), ImVec2(110 + s.x, 110 + s.y), GREEN))
            << "segment at " << s.x << "," << s.y;
    // Cell (60, 40), next to the head and outside the body, draws at screen (160, 140) and must
    // not be green.
    EXPECT_FALSE(HasFilledRect(dl, ImVec2(160, 140), ImVec2(170, 150), GREEN));
    // The 3-pixel frame reaches out to the board's far corner (500, 400).
    const auto frame = VerticesIn(dl, GREEN, ImVec2(498, 398), ImVec2(502, 402));
    EXPECT_FALSE(frame.empty());
    EXPECT_TRUE(VerticesIn(dl, RED, ImVec2(100, 100), ImVec2(300, 140)).empty()) << "no game-over text while alive";
}

TEST(Snake, DrawsTheTextOfEachEndStateInTheCorner) {
    struct Case { const char* name; bool alive, won, paused; ImU32 col; } cases[] = {
        {"game over", false, false, false, RED},
        {"paused", true, false, true, YELLOW},
        {"won", false, true, false, GREEN},
    };
    for (const Case& c : cases) {
        HeadlessGui gui;
        ImDrawList* dl = gui.Frame();
        // The head at (300, 250) draws far from the text corner, so its green does not fall in the
        // box checked for the won text.
        SnakeGame g = Heading({ImVec2(300, 250)}, RIGHT);
        g.alive = c.alive;
        g.won = c.won;
        g.paused = c.paused;
        DrawSnakeGame(g, dl, ORIGIN);
        // The texts start at (110, 110); the first grid cell there (100..110) holds no other colour.
        EXPECT_FALSE(VerticesIn(dl, c.col, ImVec2(110, 110), ImVec2(200, 130)).empty()) << c.name;
    }
}

TEST(Snake, KeysReachTheGameThroughTheGuiKeyStateAndEnterRestartsAfterALoss) {
    HeadlessGui gui;
    snake_slot.reset();
    StartSnakeGame();
    // Each Frame call starts a GUI frame with the listed keys held, which HandleSnakeInput then
    // reads.
    gui.Frame({SDL_SCANCODE_UP});
    HandleSnakeInput();
    EXPECT_TRUE(Eq(game.next_direction, UP)) << "arrows are read by their mapped key index";

    gui.Frame({SDL_SCANCODE_P});
    HandleSnakeInput();
    EXPECT_TRUE(game.paused) << "P is read by its scancode";
    // P still held in the next frame counts as the same press, so pause is not toggled back.
    gui.Frame({SDL_SCANCODE_P});
    HandleSnakeInput();
    EXPECT_TRUE(game.paused) << "a held P repeats only after the key-repeat delay";

    game.alive = false;
    ImDrawList* dl = gui.Frame({SDL_SCANCODE_RETURN});
    // RenderSnakeGame reads Enter and draws in one call; together the two checks below show this
    // frame drew game over while Enter restarted the game.
    RenderSnakeGame(dl, ORIGIN);
    EXPECT_TRUE(game.alive) << "Enter on the game-over board starts again";
    EXPECT_FALSE(VerticesIn(dl, RED, ImVec2(110, 110), ImVec2(200, 130)).empty()) << "the frame showed game over";
    snake_slot.reset();
}
