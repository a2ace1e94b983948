// games/texts.h — the words Snake and Pong draw over their boards.
//
// Code and tests both use these entries, so a text is written once; tests/unit/texts_test.cpp pins them.
#pragma once

#include <string>

namespace texts::games {

inline constexpr const char* PAUSED = "Paused - Press P to resume";  // both games
inline constexpr const char* SNAKE_WON = "You win!";
inline constexpr const char* SNAKE_LOST = "GAME OVER - Press Enter";
inline constexpr const char* SNAKE_CONTROLS = "Arrow keys steer, P pauses, Esc leaves.\nPress an arrow key to start.";
inline std::string snake_score(int score) { return "Score: " + std::to_string(score); }
inline constexpr const char* PONG_SERVE = "Press Enter to Serve";
inline std::string pong_score(int player, int ai) { return std::to_string(player) + "  :  " + std::to_string(ai); }

}  // namespace texts::games
