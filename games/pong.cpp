// games/pong.cpp — Pong against a computer paddle: stepped by dt, fed plain key values, drawn on a given draw list.
#include "games/pong.h"
#include "games/texts.h"

#include "crt/audio.h"

#include <SDL_scancode.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

PongSlot pong_slot;
PongState& pong = pong_slot.data.pong;

void PongSlot::reset() { data = Data{}; }

namespace {

constexpr ImU32 PONG_GREEN = IM_COL32(0, 255, 0, 255);      // frame, paddles, ball
constexpr ImU32 PONG_DASH = IM_COL32(0, 100, 0, 120);
constexpr ImU32 PONG_SCORE = IM_COL32(100, 255, 100, 255);
constexpr ImU32 PONG_YELLOW = IM_COL32(255, 255, 0, 255);   // serve prompt, paused
constexpr float PONG_BALL_RADIUS = 5.0f;
constexpr float PONG_PI = 3.1415f;  // the serve angles use this value, not the exact pi

void PlayIfLoaded(Mix_Chunk* chunk) {
    if (chunk) Mix_PlayChannel(-1, chunk, 0);
}

void ScaleToSpeed(PongState& p) {
    const float len = std::sqrt(p.ball_vel.x * p.ball_vel.x + p.ball_vel.y * p.ball_vel.y);
    if (len == 0.0f) return;
    p.ball_vel.x = p.ball_vel.x / len * p.ball_speed;
    p.ball_vel.y = p.ball_vel.y / len * p.ball_speed;
}

float ClampPaddle(const PongState& p, float y) {
    if (y < 0.0f) y = 0.0f;
    if (y + p.paddle_height > p.field_height) y = p.field_height - p.paddle_height;
    return y;
}

bool WithinPaddle(const PongState& p, float paddle_y) {
    return p.ball_pos.y >= paddle_y && p.ball_pos.y <= paddle_y + p.paddle_height;
}

// The horizontal direction is set by the caller. Hitting off-centre bends the path: up to 50 px/s
// upwards at the top end, downwards at the bottom end, nothing at the middle.
void DeflectOffPaddle(PongState& p, float paddle_y) {
    p.ball_vel.y += 100.0f * ((p.ball_pos.y - paddle_y) / p.paddle_height - 0.5f);
    ScaleToSpeed(p);
    PlayIfLoaded(paddle_hit_sound);
}

void MoveAiPaddle(PongState& p, float dt) {
    const float target = p.ball_pos.y - p.paddle_height / 2.0f;
    const float reach = PONG_AI_PADDLE_SPEED * dt;
    const float gap = target - p.ai_paddle_y;
    if (std::fabs(gap) > reach)
        p.ai_paddle_y += gap > 0.0f ? reach : -reach;
    else
        p.ai_paddle_y = target;
    p.ai_paddle_y = ClampPaddle(p, p.ai_paddle_y);
}

void ScorePoint(PongState& p, bool for_player) {
    if (for_player)
        p.player_score += 1;
    else
        p.ai_score += 1;
    PlayIfLoaded(score_sound);
    p.serve_right = !for_player;  // the next serve goes towards whoever won the point
    p.waiting_for_serve = true;
}

// One sub-step. Walls and paddles only turn a ball that is moving into them: a ball still behind a
// wall or inside a paddle's strip on the next sub-step is not bounced back out again, which would
// re-apply the deflection, replay the sound, and make the outcome depend on the frame rate.
void StepPong(PongState& p, float dt) {
    p.ball_pos.x += p.ball_vel.x * dt;
    p.ball_pos.y += p.ball_vel.y * dt;

    if ((p.ball_pos.y <= 0.0f && p.ball_vel.y < 0.0f) || (p.ball_pos.y >= p.field_height && p.ball_vel.y > 0.0f)) {
        p.ball_vel.y = -p.ball_vel.y;
        PlayIfLoaded(paddle_hit_sound);
    }
    if (p.ball_pos.x <= p.paddle_width && p.ball_vel.x < 0.0f && WithinPaddle(p, p.player_paddle_y)) {
        p.ball_vel.x = std::fabs(p.ball_vel.x);
        DeflectOffPaddle(p, p.player_paddle_y);
    }
    MoveAiPaddle(p, dt);
    if (p.ball_pos.x >= p.field_width - p.paddle_width && p.ball_vel.x > 0.0f && WithinPaddle(p, p.ai_paddle_y)) {
        p.ball_vel.x = -std::fabs(p.ball_vel.x);
        DeflectOffPaddle(p, p.ai_paddle_y);
    }

    if (p.ball_pos.x < 0.0f)
        ScorePoint(p, false);
    else if (p.ball_pos.x > p.field_width)
        ScorePoint(p, true);
}

}  // namespace

// [SECTION] Logic on any record

void ResetPongMatch(PongState& p) {
    p.active = true;
    p.paused = false;
    p.player_score = 0;
    p.ai_score = 0;
    p.player_paddle_y = (p.field_height - p.paddle_height) / 2.0f;
    p.ai_paddle_y = p.player_paddle_y;
    p.waiting_for_serve = true;
    p.serve_right = true;
}

void ServePongBall(PongState& p) {
    p.ball_pos = ImVec2(p.field_width / 2.0f, p.field_height / 2.0f);
    const float angle = (p.serve_right ? 0.25f : 0.75f) * PONG_PI;
    p.ball_vel = ImVec2(std::cos(angle), std::sin(angle));
    ScaleToSpeed(p);
    p.waiting_for_serve = false;
}

void ApplyPongInput(PongState& p, const PongInput& input) {
    if (!p.active) return;
    if (input.pause) p.paused = !p.paused;
    const float dt = input.dt > 0.0f ? input.dt : 0.0f;
    if (input.up_held) p.player_paddle_y -= PONG_PLAYER_PADDLE_SPEED * dt;
    if (input.down_held) p.player_paddle_y += PONG_PLAYER_PADDLE_SPEED * dt;
    p.player_paddle_y = ClampPaddle(p, p.player_paddle_y);
    if (p.waiting_for_serve && input.serve) ServePongBall(p);
}

// A long frame is cut into equal sub-steps, so a slow frame cannot carry the ball through a paddle
// and 60 and 1000 frames per second see the same contacts. A point ends the frame's motion.
void AdvancePongGame(PongState& p, float dt) {
    if (!p.active || p.paused || p.waiting_for_serve) return;
    if (!(dt > 0.0f)) return;
    dt = std::min(dt, PONG_MAX_FRAME_TIME);
    const int steps = static_cast<int>(std::ceil(dt / PONG_MAX_SUBSTEP));
    const float sub_dt = dt / static_cast<float>(steps);
    for (int i = 0; i < steps && !p.waiting_for_serve; ++i) StepPong(p, sub_dt);
}

void DrawPongGame(const PongState& p, ImDrawList* draw_list, ImVec2 origin) {
    if (!p.active || !draw_list) return;
    const ImVec2 o = origin;
    const float mid_x = o.x + p.field_width / 2.0f;

    draw_list->AddRect(o, ImVec2(o.x + p.field_width, o.y + p.field_height), PONG_GREEN, 0.0f, 0, 2.0f);
    for (float y = o.y; y < o.y + p.field_height; y += 10.0f)
        draw_list->AddLine(ImVec2(mid_x, y), ImVec2(mid_x, y + 5.0f), PONG_DASH, 2.0f);

    draw_list->AddRectFilled(ImVec2(o.x, o.y + p.player_paddle_y),
                             ImVec2(o.x + p.paddle_width, o.y + p.player_paddle_y + p.paddle_height), PONG_GREEN);
    draw_list->AddRectFilled(ImVec2(o.x + p.field_width - p.paddle_width, o.y + p.ai_paddle_y),
                             ImVec2(o.x + p.field_width, o.y + p.ai_paddle_y + p.paddle_height), PONG_GREEN);
    // Before a serve the ball is not in play (it rests wherever the last rally left it): the prompt shows
    // in its place.
    if (!p.waiting_for_serve)
        draw_list->AddCircleFilled(ImVec2(o.x + p.ball_pos.x, o.y + p.ball_pos.y), PONG_BALL_RADIUS, PONG_GREEN, 0);

    const std::string score = texts::games::pong_score(static_cast<int>(p.player_score), static_cast<int>(p.ai_score));
    draw_list->AddText(ImVec2(mid_x - 30.0f, o.y - 20.0f), PONG_SCORE, score.c_str());

    if (p.waiting_for_serve) {
        const char* prompt = texts::games::PONG_SERVE;
        const float width = ImGui::CalcTextSize(prompt).x;
        draw_list->AddText(ImVec2(o.x + (p.field_width - width) / 2.0f, o.y + p.field_height / 2.0f - 10.0f),
                           PONG_YELLOW, prompt);
    }
    if (p.paused) draw_list->AddText(ImVec2(o.x + 10.0f, o.y + 10.0f), PONG_YELLOW, texts::games::PAUSED);
}

// [SECTION] The frame loop's calls

void StartPongGame() { ResetPongMatch(pong); }

void TogglePongGame() {
    if (pong.active)
        pong.active = false;
    else
        StartPongGame();
}

bool IsPongActive() { return pong.active; }

void ResetBallForServe() { ServePongBall(pong); }

// Dear ImGui 1.86 indexes key state by SDL scancode: named keys go through GetKeyIndex, letters
// are read by their scancode directly.
void HandlePongInput() {
    PongInput input;
    input.pause = ImGui::IsKeyPressed(SDL_SCANCODE_P, true);
    input.up_held = ImGui::IsKeyDown(ImGui::GetKeyIndex(ImGuiKey_UpArrow));
    input.down_held = ImGui::IsKeyDown(ImGui::GetKeyIndex(ImGuiKey_DownArrow));
    input.serve = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), true);
    input.dt = ImGui::GetIO().DeltaTime;
    ApplyPongInput(pong, input);
}

void UpdatePongGame(float dt) { AdvancePongGame(pong, dt); }

void RenderPongGame(ImDrawList* draw_list, ImVec2 origin) { DrawPongGame(pong, draw_list, origin); }
