// server/json_body.cpp — reads the JSON request bodies of the web service, safely.
#include "server/json_body.h"

#include <nlohmann/json.hpp>

namespace brindle::server {

// Counts brackets outside strings in one pass, without building any value; with max_depth 2, [[1]]
// peaks at 2 and passes, while [[[1]]] fails on its third opening bracket, and a bracket inside a
// string is skipped because in_string is still set.
bool json_depth_within(std::string_view text, int max_depth) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            // After a backslash the next character is taken as escaped, so an escaped quote does
            // not end the string.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > max_depth) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

std::optional<std::map<std::string, std::string>> parse_string_object(std::string_view body, std::string& error) {
    if (!json_depth_within(body, MAX_JSON_DEPTH)) {
        error = "JSON nested too deeply";
        return std::nullopt;
    }
    // With exceptions turned off (the false argument), bad JSON gives a discarded value instead of
    // a throw.
    nlohmann::json value = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_discarded()) {
        error = "Invalid JSON";
        return std::nullopt;
    }
    if (!value.is_object()) {
        error = "Expected a JSON object";
        return std::nullopt;
    }
    std::map<std::string, std::string> out;
    // Members whose values are not strings are left out rather than failing the whole body.
    for (auto it = value.begin(); it != value.end(); ++it)
        if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
    return out;
}

}  // namespace brindle::server
