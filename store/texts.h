// store/texts.h — the display-line conventions every subsystem files into a conversation: the system
// marker that raises a notification and the typing marker that lights the indicator.
//
// Code and tests both use these entries, so a text is written once; tests/unit/texts_test.cpp pins them.
#pragma once

#include <string>

namespace texts::store {

// A line holding SYSTEM_MARKER anywhere is a system line; the ones this program makes begin SYSTEM_PREFIX.
inline constexpr const char* SYSTEM_MARKER = "[SYSTEM]:";
inline constexpr const char* SYSTEM_PREFIX = "[SYSTEM]: ";
inline std::string system_line(const std::string& text) { return SYSTEM_PREFIX + text; }

// "[TYPING_SIGNAL:" + name + "]": lights name's typing indicator, never shown as a line.
inline constexpr const char* TYPING_PREFIX = "[TYPING_SIGNAL:";
inline std::string typing_marker(const std::string& name) { return TYPING_PREFIX + name + "]"; }

}  // namespace texts::store
