// app/log_prompt.h — the lobby's chat-log controls: the log password prompt and the "save chats" switch.
#pragma once

void DrawLogPasswordPrompt();
