// server/json_body.h — reads the JSON request bodies of the web service, safely.
// The nesting depth is checked on the raw bytes before any value is built: nlohmann-json copies and
// destroys values recursively, so 64 KiB of "[" would otherwise exhaust the stack.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brindle::server {

constexpr int MAX_JSON_DEPTH = 32;

// True when no array/object nesting in text goes deeper than max_depth (strings are skipped).
bool json_depth_within(std::string_view text, int max_depth);

// Parses a body that must be one JSON object; returns its members whose values are strings.
// Fails (nullopt, with `error` set to a short text for the client) on bad JSON, too deep nesting,
// or a top-level value that is not an object.
std::optional<std::map<std::string, std::string>> parse_string_object(std::string_view body, std::string& error);

}  // namespace brindle::server
