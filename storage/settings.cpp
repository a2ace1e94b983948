// storage/settings.cpp — reads and writes config.json and last_user.txt in the working directory.
//
// config.json is one JSON object, written with four-space indentation and keys in alphabetical order.
// Reading is forgiving: a missing, empty or unparsable file leaves the defaults, and a key holding a value
// of the wrong kind keeps its default while every other key is still read, so one bad hand edit never
// costs the other settings. Writes go through a temporary file and a rename, so a crash mid-write leaves
// either the old file or the new one.
#include "storage/settings.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unistd.h>

using nlohmann::json;

SettingsState settings_state;

Settings& settings = settings_state.data.settings;
bool& typing_sounds_enabled = settings_state.data.typing_sounds_enabled;
bool& message_beep_enabled = settings_state.data.message_beep_enabled;
bool& effects_enabled = settings_state.data.effects_enabled;
bool& color_palette_enabled = settings_state.data.color_palette_enabled;
bool& skip_startup_animation = settings_state.data.skip_startup_animation;
bool& save_logs_enabled = settings_state.data.save_logs_enabled;
bool& message_previews_enabled = settings_state.data.message_previews_enabled;
char (&username)[USERNAME_SIZE] = settings_state.data.username;

void SettingsState::reset() { data = Data{}; }

namespace {

const char* const saved_user_file = "last_user.txt";
const char* const config_file = "config.json";

// Deeper values of a hand-edited file are dropped: it keeps the serialiser's recursion (and the stack)
// bounded.
constexpr std::size_t kMaxJsonDepth = 64;
// Anything larger is not a settings file; refusing it bounds memory.
constexpr std::streamoff kMaxConfigBytes = 1 << 20;

std::optional<std::string> read_file(const char* path, std::streamoff limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    char buffer[4096];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (static_cast<std::streamoff>(text.size()) > limit) return std::nullopt;
    }
    return text;
}

// Writes `bytes` to `path` through "<path>.tmp" + rename. Returns false (and leaves `path` untouched)
// when anything fails.
bool write_file_atomically(const char* path, const std::string& bytes) {
    const std::string temp = std::string(path) + ".tmp";
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = std::fflush(f) == 0 && ok;
    ok = fsync(fileno(f)) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    if (ok && std::rename(temp.c_str(), path) == 0) return true;
    std::remove(temp.c_str());
    return false;
}

// Parses the text as JSON; nullopt when it is not valid JSON. Never throws. Values nested deeper than
// kMaxJsonDepth are dropped while parsing (the rest of the document is kept), so a hostile hand edit cannot
// make the serialiser recurse without bound.
std::optional<json> parse_json(const std::string& text) {
    json::parser_callback_t drop_deep = [](int depth, json::parse_event_t, json&) {
        return static_cast<std::size_t>(depth) <= kMaxJsonDepth;
    };
    try {
        json value = json::parse(text, drop_deep, /*allow_exceptions=*/false);
        if (value.is_discarded()) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;  // out of memory on a huge hand-edited file: treat it as unparsable
    }
}

std::string serialise(const json& object) {
    return object.dump(4, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
}

// A boolean field accepts only a JSON boolean.
void read_bool(const json& object, const char* key, bool& field) {
    auto it = object.find(key);
    if (it != object.end() && it->is_boolean()) field = it->get<bool>();
}

// An integer field accepts a JSON number (fractions cut towards zero) or a boolean (0 or 1). A value
// outside the 32-bit range is not a valid setting and keeps the default.
void read_int(const json& object, const char* key, int32_t& field) {
    auto it = object.find(key);
    if (it == object.end()) return;
    constexpr double lo = std::numeric_limits<int32_t>::min();
    constexpr double hi = std::numeric_limits<int32_t>::max();
    if (it->is_boolean()) {
        field = it->get<bool>() ? 1 : 0;
    } else if (it->is_number_integer() && !it->is_number_unsigned()) {
        int64_t v = it->get<int64_t>();
        if (v >= lo && v <= hi) field = static_cast<int32_t>(v);
    } else if (it->is_number_unsigned()) {
        uint64_t v = it->get<uint64_t>();
        if (v <= static_cast<uint64_t>(hi)) field = static_cast<int32_t>(v);
    } else if (it->is_number_float()) {
        double v = std::trunc(it->get<double>());
        if (std::isfinite(v) && v >= lo && v <= hi) field = static_cast<int32_t>(v);
    }
}

json settings_to_json(const Settings& s) {
    json object = json::object();
    object["color_palette_enabled"] = s.color_palette_enabled;
    object["message_beep"] = s.message_beep;
    object["message_previews"] = s.message_previews;
    object["music_theme"] = s.music_theme;
    object["save_chats"] = s.save_chats;
    object["screen_effects"] = s.screen_effects;
    object["send_read_receipts"] = s.send_read_receipts;
    object["skip_boot"] = s.skip_boot;
    object["theme"] = s.theme;
    object["typing_sounds"] = s.typing_sounds;
    return object;
}

}  // namespace

bool read_settings_text(const std::string& text, Settings& record) {
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return false;
    const json& object = *parsed;
    read_bool(object, "skip_boot", record.skip_boot);
    read_bool(object, "typing_sounds", record.typing_sounds);
    read_bool(object, "message_beep", record.message_beep);
    read_bool(object, "message_previews", record.message_previews);
    read_bool(object, "screen_effects", record.screen_effects);
    read_bool(object, "color_palette_enabled", record.color_palette_enabled);
    read_bool(object, "send_read_receipts", record.send_read_receipts);
    read_int(object, "theme", record.theme);
    read_int(object, "music_theme", record.music_theme);
    read_int(object, "save_chats", record.save_chats);
    return true;
}

std::string settings_text(const Settings& record) { return serialise(settings_to_json(record)); }

namespace {

std::string config_text_with_member(const std::optional<std::string>& old_text, const char* key, json value) {
    json object = json::object();
    if (old_text) {
        if (auto parsed = parse_json(*old_text); parsed && parsed->is_object()) object = std::move(*parsed);
    }
    object[key] = std::move(value);
    return serialise(object);
}

// config.json with one key changed, written at once.
void save_key(const char* key, json value) {
    write_file_atomically(config_file,
                          config_text_with_member(read_file(config_file, kMaxConfigBytes), key, std::move(value)));
}

}  // namespace

std::string config_text_with_key(const std::optional<std::string>& old_text, const char* key, int value) {
    return config_text_with_member(old_text, key, value);
}

std::string config_text_with_key(const std::optional<std::string>& old_text, const char* key, bool value) {
    return config_text_with_member(old_text, key, value);
}

void load_settings() {
    auto text = read_file(config_file, kMaxConfigBytes);
    if (!text || !read_settings_text(*text, settings)) return;
    typing_sounds_enabled = settings.typing_sounds;
    message_beep_enabled = settings.message_beep;
    message_previews_enabled = settings.message_previews;
    effects_enabled = settings.screen_effects;
    skip_startup_animation = settings.skip_boot;
    save_logs_enabled = settings.save_chats != 0;
    // The stored color_palette_enabled is written back but drives nothing: the switch stays as it is.
}

void save_settings() { write_file_atomically(config_file, settings_text(settings)); }

// A file that is missing, unparsable or not an object is replaced by an object holding only the key.
void save_color_theme(int theme) { save_key("theme", theme); }

void save_music_theme(int theme) { save_key("music_theme", theme); }

void save_read_receipts(bool on) { save_key("send_read_receipts", on); }

void load_username() {
    std::ifstream in(saved_user_file, std::ios::binary);
    if (!in) return;
    std::string line;
    char ch;
    while (line.size() < USERNAME_SIZE - 1 && in.get(ch) && ch != '\n') line.push_back(ch);
    std::snprintf(username, sizeof username, "%s", line.c_str());
}

void save_username(const char* name) {
    if (!name) return;
    write_file_atomically(saved_user_file, std::string(name));
}
