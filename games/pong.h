// games/pong.h — one-player Pong against a computer paddle: its one record, the frame-loop entry points,
// and the plain functions behind them (input as values, a step by dt, drawing into a given draw list).
//
// Everything here runs on the main thread. Positions are pixels from the field's top-left corner,
// y grows downwards; velocities are pixels per second.
#pragma once
#include <imgui.h>

#include <cstdint>

struct PongState {
    bool active = false;            // the game is open: shown and fed with frames
    bool paused = false;
    ImVec2 ball_pos{0.0f, 0.0f};    // centre of the ball
    ImVec2 ball_vel{0.0f, 0.0f};
    float ball_speed = 200.0f;      // length of ball_vel after every serve and paddle hit
    float player_paddle_y = 0.0f;   // top edge of the player's (left) paddle
    float ai_paddle_y = 0.0f;       // top edge of the computer's (right) paddle
    int32_t player_score = 0;
    int32_t ai_score = 0;
    float paddle_width = 10.0f;
    float paddle_height = 60.0f;
    float field_width = 320.0f;
    float field_height = 200.0f;
    bool waiting_for_serve = true;  // the ball rests until the player serves
    bool serve_right = true;        // the next serve goes towards the computer's side
};

// The frame loop's one Pong game. Only the frame thread touches it, so it has no lock. reset(): a fresh
// record, no game open.
struct PongSlot {
    struct Data {
        PongState pong;
    };
    Data data;
    void reset();
};
extern PongSlot pong_slot;
extern PongState& pong;  // the name the frame loop's calls below use

// Keys seen this frame as plain values. The paddle moves by the frame's own delta time.
struct PongInput {
    bool pause = false;      // P pressed (key repeat on)
    bool up_held = false;
    bool down_held = false;
    bool serve = false;      // Enter pressed (key repeat on)
    float dt = 0.0f;         // seconds since the last frame
};

constexpr float PONG_PLAYER_PADDLE_SPEED = 300.0f;  // pixels per second
constexpr float PONG_AI_PADDLE_SPEED = 200.0f;
// Longest stretch of time the ball moves in one go: at most about 1.7 pixels at serve speed, so a
// paddle's 10-pixel strip is never jumped over and every frame rate sees the same contacts.
constexpr float PONG_MAX_SUBSTEP = 1.0f / 120.0f;
// A frame longer than this is a stall (a suspended machine, a blocked event loop), not play: the ball
// moves only this far, instead of crossing the field unseen or looping over millions of sub-steps.
constexpr float PONG_MAX_FRAME_TIME = 0.25f;

// ---- the frame loop's calls, all on `pong` --------------------------------------------------------
void StartPongGame();                 // starts a new match (scores 0) and opens the game
void TogglePongGame();                // closes an open game (keeping its record), else starts one
bool IsPongActive();
void ResetBallForServe();             // puts the ball in play from the field's centre
void HandlePongInput();               // reads the GUI key state and delta time of this frame
void UpdatePongGame(float dt);        // moves ball and computer paddle by dt seconds, scores points
void RenderPongGame(ImDrawList* draw_list, ImVec2 origin);

// ---- the same logic on any record, for the calls above and for tests ------------------------------
void ResetPongMatch(PongState& p);    // the ball is not touched: it rests where the last match left it
void ServePongBall(PongState& p);     // 45 degrees downwards, right or left by serve_right
// P flips the pause; the paddle moves and a serve can be made even while paused.
void ApplyPongInput(PongState& p, const PongInput& input);
// Runs the ball, wall and paddle rules in sub-steps of at most PONG_MAX_SUBSTEP, for at most
// PONG_MAX_FRAME_TIME of dt; plays the sounds.
void AdvancePongGame(PongState& p, float dt);
void DrawPongGame(const PongState& p, ImDrawList* draw_list, ImVec2 origin);
