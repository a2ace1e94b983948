// app/log_prompt_stub.cpp — no chat-log controls until encrypted logs are built.
#include "app/log_prompt.h"

void DrawLogPasswordPrompt() {}
