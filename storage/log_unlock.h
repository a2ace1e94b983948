// storage/log_unlock.h — what the lobby's chat-log controls do: unlock the logs with the typed password,
// and switch the saving of chat lines on or off. Main thread; no GUI calls, so tests drive them directly.
#pragma once
#include <cstddef>
#include <string>

struct LogUnlockOutcome {
    bool unlocked = false;  // the key is set and logging/replays are on
    std::string message;    // the text to show under the prompt
};

// Takes the password typed into `field` (a NUL-terminated buffer of `field_size` bytes), tries to derive
// and accept the log key, and wipes the field and every copy of the password whatever the outcome. An
// empty field is refused without deriving anything. `confirm` (when given) is the field the password was
// typed again in, wiped too: while no log exists yet (the password is being chosen) the two must match,
// or nothing is derived or created.
LogUnlockOutcome press_unlock_logs(char* field, std::size_t field_size, char* confirm = nullptr,
                                   std::size_t confirm_size = 0);

// The "Save chats" switch: sets save_logs_enabled and the settings' save_chats, and writes config.json.
void set_save_chats(bool on);
