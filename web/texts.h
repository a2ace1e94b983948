// web/texts.h — the texts the account, contact and chat-room clients give the screens when the service's
// own words are missing or unreadable, and the sentinel a request returns when no answer came.
//
// Code and tests both use these entries, so a text is written once; tests/unit/texts_test.cpp pins them.
#pragma once

namespace texts::web {

// The result of an account or contact call when no response arrived (resolution, connection, TLS or
// certificate failure, time-out, unreadable response) or when an argument could not be sent safely. It is
// not JSON, so the callers report it as an invalid response.
inline constexpr const char* HTTP_REQUEST_FAILED = "HTTP request failed";

// What a screen shows when a request got no answer at all (server down, refused, TLS failure), and when
// the screen gave up waiting for one.
inline constexpr const char* SERVER_UNREACHABLE = "Cannot reach the server. Check your connection and try again.";
inline constexpr const char* SERVER_TIMEOUT = "The server did not answer in time. Try again.";

// An answer that came but could not be read.
inline constexpr const char* INVALID_RESPONSE_FROM_SERVER = "Invalid response from server.";
inline constexpr const char* CONTACTS_UNREADABLE = "Failed to parse contact list.";
inline constexpr const char* DELETE_UNREADABLE = "Failed to parse delete response.";
inline constexpr const char* UNKNOWN_ERROR = "Unknown error";

}  // namespace texts::web
