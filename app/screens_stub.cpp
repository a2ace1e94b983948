// app/screens_stub.cpp — empty screens until the real ones are built.
#include "app/screens.h"

void DrawSignUpScreen() {}
void DrawLoginScreen() {}
void DrawLobbyScreen() {}
void DrawChatScreen() {}
void ConsumeConnectionResult() {}

char login_username[LOGIN_FIELD_SIZE] = {};
