// tests/unit/pong_test.cpp — Pong's rules driven without a window, and its drawing in a headless GUI.
#include "games/pong.h"
#include "games/texts.h"

#include "crt/audio.h"

#include "games_gui_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// The tests find drawn shapes by these colours: green for paddles and ball, yellow for text.
const ImU32 GREEN = IM_COL32(0, 255, 0, 255);
const ImU32 YELLOW = IM_COL32(255, 255, 0, 255);
// The field is drawn offset by ORIGIN, so the field point (x, y) appears at (x + 100, y + 100).
const ImVec2 ORIGIN(100.0f, 100.0f);

// Builds a fresh match with the ball placed and already served, so the next step moves it.
PongState Playing(ImVec2 pos, ImVec2 vel) {
    PongState p;
    ResetPongMatch(p);
    p.ball_pos = pos;
    p.ball_vel = vel;
    p.waiting_for_serve = false;
    return p;
}

// The ball's speed is the length of its velocity vector; the tests expect 200 after serves and
// returns.
float Speed(const PongState& p) { return std::hypot(p.ball_vel.x, p.ball_vel.y); }

// An input with only the held arrow keys and the frame time set.
PongInput Keys(bool up, bool down, float dt) {
    PongInput in;
    in.up_held = up;
    in.down_held = down;
    in.dt = dt;
    return in;
}

// An input whose only effect is the serve key.
PongInput Serve() {
    PongInput in;
    in.serve = true;
    return in;
}

}  // namespace

// A reset clears the scores and the pause and centres both 60 px paddles in the 200 px high field:
// (200 − 60) / 2 = 70. It waits to serve to the right and leaves the ball untouched.
TEST(Pong, StartCentresBothPaddlesAndLeavesTheBallWhereItWas) {
    PongState p;
    p.ball_pos = ImVec2(-3, 42);
    p.player_score = 4;
    p.ai_score = 9;
    p.paused = true;
    ResetPongMatch(p);
    EXPECT_TRUE(p.active);
    EXPECT_FALSE(p.paused);
    EXPECT_EQ(p.player_score, 0);
    EXPECT_EQ(p.ai_score, 0);
    EXPECT_FLOAT_EQ(p.player_paddle_y, 70.0f);
    EXPECT_FLOAT_EQ(p.ai_paddle_y, 70.0f);
    EXPECT_TRUE(p.waiting_for_serve);
    EXPECT_TRUE(p.serve_right);
    EXPECT_FLOAT_EQ(p.ball_pos.x, -3.0f) << "the ball rests where the last match left it";
    EXPECT_FLOAT_EQ(p.ball_pos.y, 42.0f);

    // While waiting to serve, even a full second moves neither the ball nor the computer's paddle.
    AdvancePongGame(p, 1.0f);
    EXPECT_FLOAT_EQ(p.ai_paddle_y, 70.0f) << "the computer's paddle stands still while waiting";
    EXPECT_FLOAT_EQ(p.ball_pos.x, -3.0f);
}

// A serve puts the ball at the field centre (160, 100) and sends it at 200 px/s at 45°, so each
// component is 200 / √2 ≈ 141.42. The horizontal sign follows serve_right.
TEST(Pong, ServesFromTheCentreAtFortyFiveDegreesDownwards) {
    struct Case { bool serve_right; float vx_sign; } cases[] = {{true, 1.0f}, {false, -1.0f}};
    for (const Case& c : cases) {
        PongState p;
        ResetPongMatch(p);
        p.serve_right = c.serve_right;
        ApplyPongInput(p, Serve());
        EXPECT_FALSE(p.waiting_for_serve);
        EXPECT_FLOAT_EQ(p.ball_pos.x, 160.0f);
        EXPECT_FLOAT_EQ(p.ball_pos.y, 100.0f);
        EXPECT_NEAR(p.ball_vel.x, c.vx_sign * 141.42f, 0.05f);
        EXPECT_NEAR(p.ball_vel.y, 141.42f, 0.05f);
        EXPECT_NEAR(Speed(p), 200.0f, 1e-3f);
    }
}

// In both cases the ball sits at y 180, below both paddles, and starts within 2 px of the edge it
// is heading for. One frame at 200 px/s covers 3.3 px and carries it out. The side that did not
// miss scores, and serve_right is set as the case expects.
TEST(Pong, MissedBallScoresForTheOtherSideAndSetsTheNextServe) {
    struct Case {
        const char* name;
        ImVec2 pos, vel;
        int player, ai;
        bool serve_right;
    } cases[] = {
        // Paddles are at 70..130; both balls pass below them.
        {"computer scores", ImVec2(2, 180), ImVec2(-200, 0), 0, 1, true},
        {"player scores", ImVec2(318, 180), ImVec2(200, 0), 1, 0, false},
    };
    for (const Case& c : cases) {
        PongState p = Playing(c.pos, c.vel);
        // A paddle at y 0 spans 0..60, far above the ball at 180.
        p.ai_paddle_y = 0.0f;  // far from the ball, and it cannot catch up in one frame
        AdvancePongGame(p, 1.0f / 60.0f);
        EXPECT_EQ(p.player_score, c.player) << c.name;
        EXPECT_EQ(p.ai_score, c.ai) << c.name;
        EXPECT_TRUE(p.waiting_for_serve) << c.name;
        EXPECT_EQ(p.serve_right, c.serve_right) << c.name;
        // After a point the ball rests at its spot until the next serve.
        const ImVec2 rest = p.ball_pos;
        AdvancePongGame(p, 1.0f);
        EXPECT_FLOAT_EQ(p.ball_pos.x, rest.x) << c.name << ": the ball rests until the serve";
    }
}

// Hits at the paddle's ends bend the ball. For the top end the vector (200, −50) has length √42500
// ≈ 206.16, and scaling it back to speed 200 gives (194.03, −48.51).
TEST(Pong, PaddleHitsSendTheBallBackBentByWhereItLanded) {
    struct Case {
        const char* name;
        float y;        // where the ball meets the player's paddle (paddle spans 70..130)
        float vy_in;    // vertical velocity on arrival
        float vx_out, vy_out;
    } cases[] = {
        {"middle, straight", 100.0f, 0.0f, 200.0f, 0.0f},
        // Top end: -50 px/s added, then scaled back to 200: 200 * (200, -50) / |(200, -50)|.
        {"top end", 70.0f, 0.0f, 194.029f, -48.507f},
        {"bottom end", 130.0f, 0.0f, 194.029f, 48.507f},
    };
    for (const Case& c : cases) {
        PongState p = Playing(ImVec2(10.5f, c.y), ImVec2(-200.0f, c.vy_in));
        AdvancePongGame(p, 0.005f);  // one step of 1 px reaches the paddle's face
        EXPECT_NEAR(p.ball_vel.x, c.vx_out, 0.01f) << c.name;
        EXPECT_NEAR(p.ball_vel.y, c.vy_out, 0.01f) << c.name;
        EXPECT_NEAR(Speed(p), 200.0f, 1e-3f) << c.name;
    }

    // Arriving downwards at the middle keeps going downwards, at speed 200.
    PongState p = Playing(ImVec2(11.0f, 99.0f), ImVec2(-141.42f, 141.42f));
    AdvancePongGame(p, 1.0f / 60.0f);
    EXPECT_GT(p.ball_vel.x, 0.0f);
    EXPECT_GT(p.ball_vel.y, 0.0f);
    EXPECT_NEAR(Speed(p), 200.0f, 1e-3f);

    // The computer's paddle sends it back to the left.
    PongState q = Playing(ImVec2(309.5f, 100.0f), ImVec2(200.0f, 0.0f));
    AdvancePongGame(q, 0.005f);
    EXPECT_NEAR(q.ball_vel.x, -200.0f, 0.01f);
    // A return scores nothing for either side.
    EXPECT_EQ(q.player_score + q.ai_score, 0);
}

// A bounce only turns a ball that is heading into the surface, so a ball already turned is not
// turned back while still overlapping.
TEST(Pong, ABallAlreadyTurnedIsNotBouncedAgainWhileStillInsideAStripOrBehindAWall) {
    // Leaving the player's strip, leaving the top wall: one more step must not turn it back.
    PongState p = Playing(ImVec2(5.0f, 71.0f), ImVec2(20.0f, 199.0f));
    const ImVec2 vel = p.ball_vel;
    AdvancePongGame(p, 0.001f);
    EXPECT_FLOAT_EQ(p.ball_vel.x, vel.x);
    EXPECT_FLOAT_EQ(p.ball_vel.y, vel.y);

    // This ball is above the top wall but already falling, so it must not be turned back up.
    PongState w = Playing(ImVec2(160.0f, -0.5f), ImVec2(141.42f, 141.42f));
    AdvancePongGame(w, 0.001f);
    EXPECT_GT(w.ball_vel.y, 0.0f) << "a ball behind the top wall already heading back stays heading back";

    // In 0.01 s the rising ball moves 1.41 px, from 0.5 past the wall at 0, and is turned down;
    // the falling case at 199.5 mirrors it at the 200 px floor.
    PongState hit = Playing(ImVec2(160.0f, 0.5f), ImVec2(141.42f, -141.42f));
    AdvancePongGame(hit, 0.01f);
    EXPECT_GT(hit.ball_vel.y, 0.0f) << "the top wall turns a rising ball";
    PongState floor = Playing(ImVec2(160.0f, 199.5f), ImVec2(141.42f, 141.42f));
    AdvancePongGame(floor, 0.01f);
    EXPECT_LT(floor.ball_vel.y, 0.0f) << "the bottom wall turns a falling ball";
}

// The hit sound and a silent raw chunk standing for the score sound are played through the
// fixture's mixer. Each case runs once with both loaded and once with both null: a null sound
// plays nothing, but the rules, scoring included, still run.
TEST(Pong, BouncesAndReturnsPlayTheHitSoundAndPointsTheScoreSoundOnlyWhenLoaded) {
    DummyMixer mixer;
    ASSERT_TRUE(mixer.open) << SDL_GetError();
    Mix_Chunk* other = Mix_QuickLoad_RAW(mixer.silence.data(), 4096);
    struct Case { const char* name; ImVec2 pos, vel; int hits, scores; } cases[] = {
        {"top wall", ImVec2(160, 0.5f), ImVec2(141.42f, -141.42f), 1, 0},
        {"player's paddle", ImVec2(10.5f, 100), ImVec2(-200, 0), 1, 0},
        {"computer's paddle", ImVec2(309.5f, 100), ImVec2(200, 0), 1, 0},
        {"computer scores", ImVec2(0.5f, 190), ImVec2(-200, 0), 0, 1},
        {"open field", ImVec2(160, 100), ImVec2(200, 0), 0, 0},
    };
    for (const Case& c : cases) {
        for (bool loaded : {true, false}) {
            Mix_HaltChannel(-1);
            paddle_hit_sound = loaded ? mixer.chunk : nullptr;
            score_sound = loaded ? other : nullptr;
            PongState p = Playing(c.pos, c.vel);
            // The computer's paddle is placed over 70..130 so the "computer's paddle" ball at y
            // 100 is returned.
            p.ai_paddle_y = 70.0f;
            // Three steps of 5 ms move the ball 3 px, enough for exactly one hit, point or nothing
            // in each case.
            for (int i = 0; i < 3; ++i) AdvancePongGame(p, 0.005f);
            EXPECT_EQ(DummyMixer::Playing(mixer.chunk), loaded ? c.hits : 0) << c.name;
            EXPECT_EQ(DummyMixer::Playing(other), loaded ? c.scores : 0) << c.name;
            EXPECT_EQ(p.player_score + p.ai_score, c.scores) << c.name << (loaded ? "" : " (silent)");
        }
    }
    // The sound pointers are cleared and every channel halted before the raw chunk is freed.
    audio_state.reset();
    Mix_HaltChannel(-1);
    Mix_FreeChunk(other);
}

// The paddle moves 300 px/s: 0.1 s takes it from 70 to 40 or to 100. It is clamped to 0..140, and
// both keys held together cancel out.
TEST(Pong, PlayerPaddleMovesWithDtAndStaysInTheField) {
    struct Case { const char* name; bool up, down; float start, seconds, expected; } cases[] = {
        {"up for a tenth", true, false, 70.0f, 0.1f, 40.0f},
        {"down for a tenth", false, true, 70.0f, 0.1f, 100.0f},
        {"both cancel", true, true, 70.0f, 0.1f, 70.0f},
        {"held up at the top", true, false, 0.0f, 2.0f, 0.0f},
        {"held down at the bottom", false, true, 140.0f, 2.0f, 140.0f},
        {"long up from the middle", true, false, 70.0f, 2.0f, 0.0f},
    };
    for (const Case& c : cases) {
        // The same results at 60 and 1000 fps show that movement scales with dt and not with the
        // number of frames.
        for (float fps : {60.0f, 1000.0f}) {
            PongState p;
            ResetPongMatch(p);
            p.player_paddle_y = c.start;
            // The frame count is rounded, so 0.1 s at 60 fps is 6 frames of 1/60 s.
            const int frames = static_cast<int>(std::lround(c.seconds * fps));
            for (int i = 0; i < frames; ++i) ApplyPongInput(p, Keys(c.up, c.down, 1.0f / fps));
            EXPECT_NEAR(p.player_paddle_y, c.expected, 0.05f) << c.name << " at " << fps << " fps";
        }
    }
}

// Enter serves only while a serve is awaited. A serve made during a pause is kept, but the ball
// holds still until the pause is lifted, and the player's paddle moves all the while (70 + 300 ×
// 0.1 = 100).
TEST(Pong, EnterServesOnlyWhileWaitingAndAPausedServeWaitsForTheResume) {
    PongState playing = Playing(ImVec2(50, 50), ImVec2(-141.42f, 141.42f));
    ApplyPongInput(playing, Serve());
    EXPECT_FLOAT_EQ(playing.ball_pos.x, 50.0f) << "Enter while playing does nothing";
    EXPECT_FLOAT_EQ(playing.ball_vel.x, -141.42f);

    PongState p;
    ResetPongMatch(p);
    PongInput pause;
    pause.pause = true;
    ApplyPongInput(p, pause);
    ASSERT_TRUE(p.paused);
    ApplyPongInput(p, Serve());
    EXPECT_FALSE(p.waiting_for_serve) << "serving works while paused";
    AdvancePongGame(p, 0.5f);
    EXPECT_FLOAT_EQ(p.ball_pos.x, 160.0f) << "but the ball waits for the pause to end";
    ApplyPongInput(p, Keys(false, true, 0.1f));
    EXPECT_FLOAT_EQ(p.player_paddle_y, 100.0f) << "the paddle moves while paused";
    ApplyPongInput(p, pause);
    // After the pause is lifted, the ball served to the right moves past the centre.
    AdvancePongGame(p, 0.1f);
    EXPECT_GT(p.ball_pos.x, 160.0f);
}

// A ball speed of 1 keeps the ball near y 190 while the computer's paddle chases it at 200 px/s.
// In 0.1 s the paddle goes from 70 to 90, and then it is stopped at 140, the lowest top edge that
// keeps 60 px inside 200.
TEST(Pong, ComputerPaddleChasesTheBallAtItsOwnSpeed) {
    PongState p = Playing(ImVec2(160, 190), ImVec2(-1.0f, 0.0f));
    p.ball_speed = 1.0f;
    AdvancePongGame(p, 0.1f);
    EXPECT_NEAR(p.ai_paddle_y, 90.0f, 0.01f) << "20 px towards the target in 0.1 s";
    AdvancePongGame(p, 1.0f);
    EXPECT_NEAR(p.ai_paddle_y, 140.0f, 0.01f) << "then clamped at the bottom";
}

// This test works on the shared pong game. Closing it keeps the score, and reopening starts a new
// match at nil, with the ball still where it was left.
TEST(Pong, ANewMatchAfterToggleStartsAtNilWithTheBallWhereItLeft) {
    pong_slot.reset();
    TogglePongGame();
    ASSERT_TRUE(IsPongActive());
    ResetBallForServe();
    pong.ball_pos = ImVec2(-2, 60);
    pong.ai_score = 3;
    pong.waiting_for_serve = true;
    TogglePongGame();
    EXPECT_FALSE(IsPongActive());
    EXPECT_EQ(pong.ai_score, 3) << "closing keeps the record";
    TogglePongGame();
    EXPECT_TRUE(IsPongActive());
    EXPECT_EQ(pong.ai_score, 0);
    EXPECT_FLOAT_EQ(pong.ball_pos.x, -2.0f);
    pong_slot.reset();
}

// The same match played at two frame rates, the player's paddle parked in the middle and each serve
// made on the next frame: every return, bounce and point happens at nearly the same height (within
// the distance the ball covers in one sub-step), so the two matches do not drift apart.
TEST(Pong, SameMatchAtSixtyAndAThousandFramesPerSecond) {
    // Each event records the ball's height when a point, a return or a wall bounce happened in a
    // frame.
    struct Event { char kind; float y; };  // 'r' return off a paddle, 'w' wall, 'p'/'a' point
    auto play = [](float fps, float seconds) {
        std::vector<Event> events;
        PongState p;
        ResetPongMatch(p);
        const int frames = static_cast<int>(std::lround(fps * seconds));
        for (int i = 0; i < frames; ++i) {
            // Serving on the first waiting frame keeps both runs' serves at the same game time.
            if (p.waiting_for_serve) ServePongBall(p);
            const ImVec2 vel = p.ball_vel;
            const int player = p.player_score, ai = p.ai_score;
            AdvancePongGame(p, 1.0f / fps);
            // A score takes precedence, then a change of horizontal direction (a return), then a
            // change of vertical direction (a wall); one frame logs at most one event.
            if (p.player_score != player || p.ai_score != ai)
                events.push_back({p.player_score != player ? 'p' : 'a', p.ball_pos.y});
            else if ((vel.x < 0.0f) != (p.ball_vel.x < 0.0f))
                events.push_back({'r', p.ball_pos.y});
            else if ((vel.y < 0.0f) != (p.ball_vel.y < 0.0f))
                events.push_back({'w', p.ball_pos.y});
        }
        return events;
    };
    // Twenty seconds at each rate must give at least 20 events of the same kinds, in the same
    // order, at heights within 2.5 px of each other.
    const std::vector<Event> a = play(60.0f, 20.0f);
    const std::vector<Event> b = play(1000.0f, 20.0f);
    ASSERT_GE(a.size(), 20u);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].kind, b[i].kind) << "event " << i;
        EXPECT_NEAR(a[i].y, b[i].y, 2.5f) << "event " << i;
    }
}

TEST(Pong, ASlowFrameCannotCarryTheBallThroughAPaddleNorAStallAcrossTheField) {
    // A 0.2 s frame would carry the ball 40 px, from x 30 past the player's face at 10. It must
    // still be returned, with no point scored.
    PongState slow = Playing(ImVec2(30, 100), ImVec2(-200, 0));
    AdvancePongGame(slow, 0.2f);
    EXPECT_EQ(slow.ai_score, 0);
    EXPECT_GT(slow.ball_vel.x, 0.0f);

    // A stalled frame (here an hour) moves the ball only as far as a quarter of a second would.
    PongState stalled = Playing(ImVec2(160, 100), ImVec2(200, 0));
    AdvancePongGame(stalled, 3600.0f);
    EXPECT_NEAR(stalled.ball_pos.x, 210.0f, 0.1f);
    EXPECT_EQ(stalled.player_score, 0);
}

TEST(Pong, DrawsPaddlesBallAndServePrompt) {
    // The paddles at field y 20 and 130 must appear as 10 × 60 green rectangles shifted by ORIGIN:
    // x 100..110 for the player and 410..420 for the computer.
    HeadlessGui gui;
    ImDrawList* dl = gui.Frame();
    PongState p;
    ResetPongMatch(p);
    p.player_paddle_y = 20.0f;
    p.ai_paddle_y = 130.0f;
    p.ball_pos = ImVec2(80.0f, 50.0f);
    DrawPongGame(p, dl, ORIGIN);

    EXPECT_TRUE(HasFilledRect(dl, ImVec2(100, 120), ImVec2(110, 180), GREEN)) << "player's paddle";
    EXPECT_TRUE(HasFilledRect(dl, ImVec2(410, 230), ImVec2(420, 290), GREEN)) << "computer's paddle";
    // Regression: before the serve the ball was drawn where the last rally left it (a corner at first).
    EXPECT_TRUE(VerticesIn(dl, GREEN, ImVec2(170, 140), ImVec2(190, 160)).empty()) << "a ball before the serve";

    // The serve prompt's left edge should be 100 + (320 − text width) / 2, centring it over the
    // 320 px field.
    const float prompt_w = ImGui::CalcTextSize(texts::games::PONG_SERVE).x;
    const float left = 100.0f + (320.0f - prompt_w) / 2.0f;
    // Yellow vertices are searched for in the band y 180..210 on screen, which is y 80..110 in the
    // field.
    const auto prompt = VerticesIn(dl, YELLOW, ImVec2(100, 180), ImVec2(420, 210));
    ASSERT_FALSE(prompt.empty()) << "serve prompt";
    float min_x = 1e9f;
    for (const ImVec2& v : prompt) min_x = std::min(min_x, v.x);
    EXPECT_NEAR(min_x, left, 3.0f) << "centred across the field";
    // This region holds the pause text, which must be absent while the game is not paused.
    EXPECT_TRUE(VerticesIn(dl, YELLOW, ImVec2(105, 105), ImVec2(300, 125)).empty()) << "no pause text";

    // Once served, the ball at field (80, 50) is drawn at (180, 150). Its vertices average to that
    // centre, and the farthest one is about 5 px out.
    ImDrawList* served = gui.Frame();
    p.waiting_for_serve = false;
    DrawPongGame(p, served, ORIGIN);
    const auto ball = VerticesIn(served, GREEN, ImVec2(170, 140), ImVec2(190, 160));
    ASSERT_FALSE(ball.empty());
    float sx = 0, sy = 0, far = 0;
    for (const ImVec2& v : ball) {
        sx += v.x;
        sy += v.y;
        far = std::max(far, std::hypot(v.x - 180.0f, v.y - 150.0f));
    }
    EXPECT_NEAR(sx / ball.size(), 180.0f, 0.5f);
    EXPECT_NEAR(sy / ball.size(), 150.0f, 0.5f);
    EXPECT_NEAR(far, 5.0f, 0.6f) << "radius 5";
}

// HandlePongInput takes the keys held and the frame time from the GUI: 0.1 s of Down moves the
// paddle from 70 to 100.
TEST(Pong, KeysReachTheGameThroughTheGuiKeyStateAndItsDeltaTime) {
    HeadlessGui gui;
    pong_slot.reset();
    StartPongGame();
    gui.Frame({SDL_SCANCODE_DOWN}, 0.1f);
    HandlePongInput();
    EXPECT_NEAR(pong.player_paddle_y, 100.0f, 1e-3f);
    // Enter serves while Down is still held.
    gui.Frame({SDL_SCANCODE_DOWN, SDL_SCANCODE_RETURN}, 0.1f);
    HandlePongInput();
    EXPECT_FALSE(pong.waiting_for_serve) << "Enter serves";
    // P pauses the game.
    gui.Frame({SDL_SCANCODE_P}, 0.01f);
    HandlePongInput();
    EXPECT_TRUE(pong.paused);

    // RenderPongGame draws the shared game, which now shows the pause text.
    ImDrawList* dl = gui.Frame({}, 0.01f);
    RenderPongGame(dl, ORIGIN);
    EXPECT_FALSE(VerticesIn(dl, YELLOW, ImVec2(105, 105), ImVec2(300, 125)).empty()) << "pause text";
    pong_slot.reset();
}
