// web/responses.h — reads the web service's answers into what the screens show; never throws.
//
// The request functions (web/account_api.h, web/chatroom_api.h) return raw bodies; these readers apply
// the response contract the service and the screens agree on. Every reader accepts any bytes: a body
// that is not JSON ("HTTP request failed", an HTML error page, empty text) is reported as malformed.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "web/account_api.h"
#include "web/chatroom_api.h"

// [SECTION] No answer

// True when the body is the request functions' "no response came" result.
bool is_no_answer(const std::string& body);

// [SECTION] Account replies (sign-up, log-in, account deletion, password change)

enum class ReplyOutcome {
    invalid,  // not a JSON object, or "error" present but not text
    success,  // "success" is the JSON boolean true (1, "true" and false do not count)
    failure,  // anything else
};

struct AccountReply {
    ReplyOutcome outcome = ReplyOutcome::invalid;
    std::optional<std::string> error;  // failure: the service's "error" text, when it sent one
    std::optional<std::string> token;  // success: the "token" text; nullopt when missing or not text
};

AccountReply read_account_reply(const std::string& body);

// The line a sign-in form shows under itself: success_text on success, the service's "error" or
// failure_default on failure, invalid_text for a malformed body. The token is not looked at: the
// log-in screen treats a success whose token is nullopt as a malformed answer itself.
std::string account_result_text(const AccountReply& reply, const std::string& success_text,
                                 const std::string& failure_default, const std::string& invalid_text);

// [SECTION] Block list replies

// The "blocked" array of names from GET /private/get_blocks.php; nullopt unless "success" is true and every
// entry is text.
std::optional<std::vector<std::string>> read_block_list(const std::string& body);

// [SECTION] Contact list replies

struct ContactsReply {
    bool has_list = false;             // "contacts" is an array; contacts holds its entries in array order
    std::vector<Contact> contacts;     // entries read before any fault (a fault stops the walk)
    std::optional<std::string> error;  // no list: the service's "error" text, when it sent one
    bool malformed = false;            // not a JSON object, or a member of the wrong type
};

// Each element of "contacts" must be an object; its "username" reads as empty text and its "status" as
// "OFFLINE" when missing, and either one present but not text is a fault.
ContactsReply read_contacts_reply(const std::string& body);

// The contact list's message line after loading the list: the service's "error" when it sent no
// list, "Failed to parse contact list." for a malformed answer, otherwise empty.
std::string contacts_load_text(const ContactsReply& reply);

// [SECTION] Add and delete contact replies

struct MessageReply {
    bool malformed = false;           // not a JSON object, or the member read is not text
    std::optional<std::string> text;  // "message" when present, otherwise "error" when present
};

MessageReply read_message_reply(const std::string& body);

// The contact list's message line after "Add": the reply's text, previous_text when the reply has
// neither "message" nor "error", "Invalid response from server." for a malformed answer.
std::string add_contact_result_text(const std::string& body, const std::string& previous_text);

// The two answers to "Add" after which the lobby loads the contact list again.
bool add_contact_reloads_list(const std::string& result_text);

// The contact list's message line after a delete: the reply's text, "Unknown error" when it has
// neither member, "Failed to parse delete response." for a malformed answer.
std::string delete_contact_result_text(const std::string& body);

// [SECTION] Chat-room replies

// True only when the post's answer is an object whose "success" is the JSON boolean true.
bool read_post_reply(const std::string& body);

// The messages of a fetch answer, in order. Walks the top-level value's elements (an array's items,
// an object's member values in key order, nothing for null, a scalar as one element) and stops at the
// first element that is not an object with text members "username", "message" and "timestamp".
// Time stamps come back shortened by format_timestamp. Not JSON at all gives an empty list.
std::vector<ChatMessage> read_chatroom_messages(const std::string& body);
