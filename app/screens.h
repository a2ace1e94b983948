// app/screens.h — the screens the frame loop dispatches to; each draws its windows for one frame.
#pragma once

void DrawSignUpScreen();  // "Sign Up" window
void DrawLoginScreen();   // "Login" window, with account deletion and password change
void DrawLobbyScreen();   // the lobby ("Connect" window), hosting the chat-room screen while it shows
void DrawChatScreen();    // the chat window with its file-transfer panel

// The log-in form's user-name field (64 bytes, login_username in app/signin_logic.h), pre-filled at
// start-up with the last user name.
constexpr int LOGIN_FIELD_SIZE = 64;

// The chat-room screen, drawn from the lobby frame while show_chatroom_screen is set, and its poll,
// which starts a fetch of the shown room when none is in flight and two seconds have passed.
void DrawChatroomScreen();
void PollChatroomIfDue();
