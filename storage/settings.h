// storage/settings.h — the persisted settings (config.json), the run-time switches derived from them, and
// the last user name (last_user.txt). Both files live in the working directory.
//
// All operations run on the main thread. The switches are written only by the main thread (the screens
// bind their check boxes to them) and read without a lock by worker threads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

// The settings record; the initial values are also the defaults for missing keys.
struct Settings {
    bool skip_boot = false;              // skip the boot animation at start-up
    bool typing_sounds = true;           // click sound while typing
    bool message_beep = true;            // beep when a chat line arrives
    bool screen_effects = true;          // glitch text, CRT hum and glitch sound
    bool color_palette_enabled = true;   // stored and written back; drives nothing at run time
    int32_t theme = 0;                   // colour theme: 0 none, 1 CRT, 2 amber, 3 DOS blue
    int32_t music_theme = 0;             // MusicTheme number: 0 none .. 4 VHS
    int32_t save_chats = 0;              // non-zero: write chat lines to the encrypted log
    bool message_previews = true;        // desktop notifications show the message's first line
    bool send_read_receipts = true;      // peers are told when their messages were read (and shown ours)
};

constexpr int USERNAME_SIZE = 64;

// This run's settings, the switches derived from them, and the user name. Only the main thread writes
// them, so there is no lock; the receive thread and the log writer read the switches marked below.
// reset(): the values at start-up, before load_settings and load_username.
struct SettingsState {
    struct Data {
        Settings settings;
        // Run-time switches.
        bool typing_sounds_enabled = true;     // chat screen typing click
        bool message_beep_enabled = true;      // message beep (receive thread reads)
        bool effects_enabled = true;           // glitch text, hum, glitch sound, overlay
        bool color_palette_enabled = true;     // frame loop's colour reset; starts true, not set from the file
        bool skip_startup_animation = false;   // start-up skips the boot sequence
        bool save_logs_enabled = false;        // chat lines go to the encrypted log (log writers read)
        bool message_previews_enabled = true;  // desktop notifications show the first line (receive thread reads)
        char username[USERNAME_SIZE] = {};     // NUL-terminated, at most 63 characters
    };
    Data data;
    void reset();
};
extern SettingsState settings_state;

// The names the code uses for its parts.
extern Settings& settings;
extern bool& typing_sounds_enabled;
extern bool& message_beep_enabled;
extern bool& effects_enabled;
extern bool& color_palette_enabled;
extern bool& skip_startup_animation;
extern bool& save_logs_enabled;
extern bool& message_previews_enabled;
extern char (&username)[USERNAME_SIZE];

// Reads config.json into `settings` and sets the switches from it. Never fails: a missing or unparsable
// file leaves the defaults; a key holding a value of the wrong kind keeps its default, the others are read.
void load_settings();
// Writes every key of `settings` to config.json (atomically: a crash never leaves half a file).
// An unwritable file loses the change silently.
void save_settings();
// Update one key of config.json and keep every other member of the file.
void save_color_theme(int theme);
void save_music_theme(int theme);
void save_read_receipts(bool on);
// last_user.txt: the first line, at most 63 characters, into `username`; empty when the file is missing.
void load_username();
void save_username(const char* name);

// The file logic without the files, for tests and fuzzing. None of them throws.
// Reads the keys of a config.json text into `record`; false (record untouched) when the text is not a JSON
// object. A key holding a value of the wrong kind keeps its old value.
bool read_settings_text(const std::string& text, Settings& record);
// The config.json text of a record: every key, sorted, four-space indentation, no final newline.
std::string settings_text(const Settings& record);
// `old_text` (nullopt for a missing file) with `key` set to `value`, other members kept; an unparsable or
// non-object text becomes an object holding only the key.
std::string config_text_with_key(const std::optional<std::string>& old_text, const char* key, int value);
std::string config_text_with_key(const std::optional<std::string>& old_text, const char* key, bool value);
