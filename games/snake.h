// games/snake.h — the Snake mini-game: its one record, the frame-loop entry points, and the plain
// functions behind them (input as values, a step by dt, drawing into a given draw list).
//
// Everything here runs on the main thread. Positions are pixels from the board origin and always
// whole multiples of the 10-pixel cell, stored as floats so they compare exactly.
#pragma once
#include <imgui.h>

#include <cstdint>
#include <vector>

struct SnakeGame {
    std::vector<ImVec2> body;           // top-left corner of each segment, head first
    ImVec2 direction{10.0f, 0.0f};      // step applied at the last move
    ImVec2 next_direction{10.0f, 0.0f}; // step to apply at the next move
    bool turn_pending = false;          // a turn was accepted since the last move
    bool paused = false;
    bool waiting_for_key = false;       // a new game shows the controls and holds still until an arrow key
    bool won = false;                   // ended by reaching the winning score
    ImVec2 food{0.0f, 0.0f};            // top-left corner of the food
    float step_timer = 0.0f;            // seconds gathered towards the next move
    float step_interval = 0.1f;         // seconds between moves (a new game starts at 0.12)
    bool alive = true;                  // false once the game is over, lost or won
    bool active = false;                // the game is open: shown and fed with frames
    int32_t score = 0;                  // foods eaten
    int32_t cell_size = 10;
    int32_t grid_width = 40;            // board width in cells
    int32_t grid_height = 30;           // board height in cells
};

// The frame loop's one Snake game. Only the frame thread touches it, so it has no lock. reset(): a fresh
// record, no game open.
struct SnakeSlot {
    struct Data {
        SnakeGame game;
    };
    Data data;
    void reset();
};
extern SnakeSlot snake_slot;
extern SnakeGame& game;  // the name the frame loop's calls below use

// Keys seen this frame, already turned into plain values (key-press tests, key repeat on).
struct SnakeInput {
    bool pause = false;  // P
    bool up = false;
    bool down = false;
    bool left = false;
    bool right = false;
};

constexpr int32_t SNAKE_WINNING_SCORE = 100;
constexpr float SNAKE_START_INTERVAL = 0.12f;

// ---- the frame loop's calls, all on `game` --------------------------------------------------------
void StartSnakeGame();                 // starts a new game and opens it
void ToggleSnakeGame();                // closes an open game (keeping its record), else starts one
bool IsSnakeGameActive();
void HandleSnakeInput();               // reads the GUI key state of this frame
void UpdateSnakeGame(float dt);        // advances by dt seconds
void RenderSnakeGame(ImDrawList* draw_list, ImVec2 origin);  // draws; Enter after a loss restarts

// ---- the same logic on any record, for the calls above and for tests ------------------------------
// New game: one segment at column 1, row 1, food off the outer ring (two rand() draws: x then y),
// waiting for the first arrow key, which also gives the first move's direction. `paused` and `turn_pending` are kept, so a game closed paused reopens paused.
void ResetSnakeGame(SnakeGame& g);
// P flips the pause; the first arrow of a new game starts it in that direction; afterwards at most one
// turn per move, never straight back into the neck.
void ApplySnakeInput(SnakeGame& g, const SnakeInput& input);
// Gathers dt and makes at most one move per call; plays eat_sound when food is eaten.
void AdvanceSnakeGame(SnakeGame& g, float dt);
// Enter on the game-over board starts a new game; after a win it does nothing.
void RestartSnakeIfLost(SnakeGame& g, bool enter_pressed);
// Draws the board, grid, food, snake and texts of `g` with `origin` as the board's top-left corner.
void DrawSnakeGame(const SnakeGame& g, ImDrawList* draw_list, ImVec2 origin);
