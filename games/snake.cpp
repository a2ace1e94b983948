// games/snake.cpp — Snake: a grid game stepped by dt, fed plain key values, drawn on a given draw list.
#include "games/snake.h"
#include "games/texts.h"

#include "crt/audio.h"

#include <SDL_scancode.h>

#include <cstdio>
#include <cstdlib>

SnakeSlot snake_slot;
SnakeGame& game = snake_slot.data.game;

void SnakeSlot::reset() { data = Data{}; }

namespace {

constexpr ImU32 SNAKE_GREEN = IM_COL32(0, 255, 0, 255);       // frame, snake, "You win!"
constexpr ImU32 SNAKE_GRID = IM_COL32(0, 100, 0, 80);
constexpr ImU32 SNAKE_RED = IM_COL32(255, 0, 0, 255);         // food, game over
constexpr ImU32 SNAKE_YELLOW = IM_COL32(255, 255, 0, 255);    // paused
constexpr ImU32 SNAKE_SCORE = IM_COL32(100, 255, 100, 255);
constexpr float SNAKE_STEP = 10.0f;  // one move and one drawn square, the same as cell_size

bool SamePoint(ImVec2 a, ImVec2 b) { return a.x == b.x && a.y == b.y; }

bool OutsideBoard(const SnakeGame& g, ImVec2 p) {
    return p.x < 0.0f || p.y < 0.0f || p.x >= static_cast<float>(g.grid_width * g.cell_size) ||
           p.y >= static_cast<float>(g.grid_height * g.cell_size);
}

// The tail counts although it would move away this step: running into it ends the game.
bool HitsOwnBody(const SnakeGame& g, ImVec2 head) {
    for (size_t i = 1; i < g.body.size(); ++i)
        if (SamePoint(g.body[i], head)) return true;
    return false;
}

void EatFood(SnakeGame& g) {
    g.score += 1;
    if (eat_sound) Mix_PlayChannel(-1, eat_sound, 0);
    if (g.score >= SNAKE_WINNING_SCORE) {
        g.alive = false;
        g.won = true;
    }
    if (g.score % 10 == 0 && g.step_interval > 0.02f) g.step_interval *= 0.9f;
    // Later food may land anywhere, border and snake included; rows are drawn before columns.
    const int fy = std::rand() % g.grid_height;
    const int fx = std::rand() % g.grid_width;
    g.food = ImVec2(static_cast<float>(g.cell_size * fx), static_cast<float>(g.cell_size * fy));
}

void MoveSnake(SnakeGame& g) {
    g.direction = g.next_direction;
    g.turn_pending = false;
    const ImVec2 head(g.body.front().x + g.direction.x, g.body.front().y + g.direction.y);
    if (OutsideBoard(g, head) || HitsOwnBody(g, head)) {
        g.alive = false;
        return;
    }
    g.body.insert(g.body.begin(), head);
    if (SamePoint(head, g.food))
        EatFood(g);  // the tail stays: the snake grows by one
    else
        g.body.pop_back();
}

}  // namespace

// [SECTION] Logic on any record

void ResetSnakeGame(SnakeGame& g) {
    g.body.assign(1, ImVec2(static_cast<float>(g.cell_size), static_cast<float>(g.cell_size)));
    // The first food stays off the outer ring of cells.
    const int fx = std::rand() % (g.grid_width - 2) + 1;
    const int fy = std::rand() % (g.grid_height - 2) + 1;
    g.food = ImVec2(static_cast<float>(g.cell_size * fx), static_cast<float>(g.cell_size * fy));
    g.direction = ImVec2(SNAKE_STEP, 0.0f);
    g.next_direction = ImVec2(0.0f, SNAKE_STEP);
    g.step_timer = 0.0f;
    g.step_interval = SNAKE_START_INTERVAL;
    g.alive = true;
    g.score = 0;
    g.active = true;
    g.won = false;
    // A player who just clicked "Play Snake" has a hand on the mouse: the snake waits for them.
    g.waiting_for_key = true;
}

void ApplySnakeInput(SnakeGame& g, const SnakeInput& input) {
    if (!g.active || !g.alive) return;
    if (input.pause) g.paused = !g.paused;
    if (g.turn_pending && !g.waiting_for_key) return;
    // Tested against the last move's direction, so the snake can never turn back into its neck; a new
    // game's first arrow may point anywhere and starts it. Later keys overwrite earlier ones: Down beats Up
    // and Right beats Left.
    const bool vertical_ok = g.waiting_for_key || g.direction.y == 0.0f;
    const bool horizontal_ok = g.waiting_for_key || g.direction.x == 0.0f;
    const struct { bool pressed, allowed; ImVec2 step; } turns[] = {
        {input.up, vertical_ok, ImVec2(0.0f, -SNAKE_STEP)},
        {input.down, vertical_ok, ImVec2(0.0f, SNAKE_STEP)},
        {input.left, horizontal_ok, ImVec2(-SNAKE_STEP, 0.0f)},
        {input.right, horizontal_ok, ImVec2(SNAKE_STEP, 0.0f)},
    };
    bool turned = false;
    for (const auto& t : turns) {
        if (!t.pressed || !t.allowed) continue;
        g.next_direction = t.step;
        g.turn_pending = turned = true;
    }
    if (turned && g.waiting_for_key) {
        g.waiting_for_key = false;
        g.step_timer = 0.0f;
    }
}

// The timer keeps running while paused, so the first frame after a pause moves at once. Time beyond
// one interval is carried to the next move, so the pace does not depend on the frame rate; but a
// backlog of more than one interval (a pause, a stalled frame) is dropped: at most one move per call.
void AdvanceSnakeGame(SnakeGame& g, float dt) {
    if (!g.active || !g.alive || g.body.empty() || g.waiting_for_key) return;
    if (dt > 0.0f) g.step_timer += dt;
    if (g.paused || g.step_timer < g.step_interval) return;
    g.step_timer -= g.step_interval;
    if (g.step_timer >= g.step_interval) g.step_timer = 0.0f;
    MoveSnake(g);
}

void RestartSnakeIfLost(SnakeGame& g, bool enter_pressed) {
    if (enter_pressed && g.active && !g.alive && !g.won) ResetSnakeGame(g);
}

// Pause and win texts come before the board, so the board paints over them; game over goes on top.
void DrawSnakeGame(const SnakeGame& g, ImDrawList* draw_list, ImVec2 origin) {
    if (!g.active || !draw_list) return;
    const ImVec2 o = origin;
    const ImVec2 corner_text(o.x + 10.0f, o.y + 10.0f);
    const float board_w = static_cast<float>(g.grid_width * g.cell_size);
    const float board_h = static_cast<float>(g.grid_height * g.cell_size);
    const float cell = static_cast<float>(g.cell_size);

    if (g.paused && g.alive) draw_list->AddText(corner_text, SNAKE_YELLOW, texts::games::PAUSED);
    if (!g.alive && g.won) draw_list->AddText(corner_text, SNAKE_GREEN, texts::games::SNAKE_WON);

    draw_list->AddRect(o, ImVec2(o.x + board_w, o.y + board_h), SNAKE_GREEN, 0.0f, 0, 3.0f);
    for (int i = 1; i < g.grid_width; ++i) {
        const float x = o.x + cell * static_cast<float>(i);
        draw_list->AddLine(ImVec2(x, o.y), ImVec2(x, o.y + board_h), SNAKE_GRID, 1.0f);
    }
    for (int j = 1; j < g.grid_height; ++j) {
        const float y = o.y + cell * static_cast<float>(j);
        draw_list->AddLine(ImVec2(o.x, y), ImVec2(o.x + board_w, y), SNAKE_GRID, 1.0f);
    }

    const ImVec2 food(o.x + g.food.x, o.y + g.food.y);
    draw_list->AddRectFilled(food, ImVec2(food.x + SNAKE_STEP, food.y + SNAKE_STEP), SNAKE_RED);
    for (const ImVec2& s : g.body) {
        const ImVec2 p(o.x + s.x, o.y + s.y);
        draw_list->AddRectFilled(p, ImVec2(p.x + SNAKE_STEP, p.y + SNAKE_STEP), SNAKE_GREEN);
    }

    if (!g.alive && !g.won) draw_list->AddText(corner_text, SNAKE_RED, texts::games::SNAKE_LOST);
    if (g.waiting_for_key && g.alive)
        draw_list->AddText(ImVec2(o.x + 10.0f, o.y + board_h / 2.0f - 10.0f), SNAKE_YELLOW, texts::games::SNAKE_CONTROLS);

    const std::string score = texts::games::snake_score(static_cast<int>(g.score));
    draw_list->AddText(ImVec2(o.x + 10.0f, o.y - 35.0f), SNAKE_SCORE, score.c_str());
}

// [SECTION] The frame loop's calls

void StartSnakeGame() { ResetSnakeGame(game); }

void ToggleSnakeGame() {
    if (game.active)
        game.active = false;
    else
        StartSnakeGame();
}

bool IsSnakeGameActive() { return game.active; }

// Dear ImGui 1.86 indexes key state by SDL scancode: named keys go through GetKeyIndex, letters
// are read by their scancode directly.
void HandleSnakeInput() {
    SnakeInput input;
    input.pause = ImGui::IsKeyPressed(SDL_SCANCODE_P, true);
    input.up = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_UpArrow), true);
    input.down = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_DownArrow), true);
    input.left = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_LeftArrow), true);
    input.right = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_RightArrow), true);
    ApplySnakeInput(game, input);
}

void UpdateSnakeGame(float dt) { AdvanceSnakeGame(game, dt); }

void RenderSnakeGame(ImDrawList* draw_list, ImVec2 origin) {
    if (!game.active) return;
    DrawSnakeGame(game, draw_list, origin);
    const bool lost = !game.alive && !game.won;
    RestartSnakeIfLost(game, lost && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), true));
}
