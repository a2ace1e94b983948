// app/log_prompt.h — the lobby's chat-log controls: the log password prompt and the "save chats" switch.
#pragma once
#include <cstddef>

void DrawLogPasswordPrompt();

// Unlocks the logs with the password typed into `field` (and, while no log exists, typed again into
// `confirm`; both wiped whatever the outcome): the lobby's prompt and every other place that asks for the
// log password go through it. A first unlock in this log-in also brings back the unread counts kept from
// the last run.
struct LogUnlockOutcome;
LogUnlockOutcome unlock_chat_logs(char* field, std::size_t field_size, char* confirm = nullptr,
                                  std::size_t confirm_size = 0);

// Wipes what a masked password field keeps of the typed text (its edit buffers and undo history) and lets
// go of it; call after reading the field, whatever the outcome.
using ImGuiID = unsigned int;
void ForgetPasswordEdits(ImGuiID field_id);
