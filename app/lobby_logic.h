// app/lobby_logic.h — what the lobby does when a button is pressed, without a window: Connect, the
// conversations with unread lines, the contact list (loading, search, pages, add, delete), the self-test,
// the theme and music choosers and the game buttons. The relay link itself is app/relay_link_logic.h.
//
// Frame thread only, except what the relay link's callbacks write: orphan_connection_pending.
#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "app/web_task.h"
#include "store/sessions.h"
#include "storage/self_test.h"
#include "web/account_api.h"

constexpr int LOBBY_FIELD_SIZE = 64;  // every lobby text field: 63 bytes + terminator
constexpr int CONTACTS_PER_PAGE = 10;

// The lobby's fields and the connect flow's flags. Only the frame thread touches `data`; the relay link's
// callbacks write the atomics. reset(): the lobby as at start-up, except signin_epoch, which only ever
// grows (a stale connect result must never match again).
struct LobbyState {
    struct Data {
        char peer_name[LOBBY_FIELD_SIZE] = {};       // the "Recipient Username" field
        bool connect_error = false;                  // Connect was pressed without both names
        bool just_entered_chat = false;              // the chat screen focuses its input box once
        char contact_search[LOBBY_FIELD_SIZE] = {};  // the contact list's search field
        int current_page = 0;                        // shown page of the filtered list, 0-based
        char new_contact[LOBBY_FIELD_SIZE] = {};     // the "Add Contact" field
        SelfTestResult last_selftest;                // the result shown by the self-test pop-up
    };
    Data data;
    std::string peer_user GUARDED_BY(chat_mutex);         // the peer of the last Connect
    std::atomic<bool> orphan_connection_pending{false};   // a connection of a logged-out user waits to be closed
    std::atomic<unsigned> signin_epoch{0};                // log-outs so far
    void reset() EXCLUDES(chat_mutex);
};
extern LobbyState lobby_state;

// The names the code uses for the lobby's parts.
extern char (&peer_name)[LOBBY_FIELD_SIZE];
extern std::string& peer_user GUARDED_BY(chat_mutex);
extern bool& connect_error;
extern bool& just_entered_chat;
extern char (&contact_search)[LOBBY_FIELD_SIZE];
extern int& current_page;
extern char (&new_contact)[LOBBY_FIELD_SIZE];
extern SelfTestResult& last_selftest;

// [SECTION] Connect

// "Connect": refuses empty names (connect_error), otherwise selects or creates the peer's conversation,
// replays its log once, and opens the chat screen: at once while the relay link is up, else once it comes
// up (a link waiting to reconnect tries at once). Returns true when the names were there.
bool press_connect() EXCLUDES(chat_mutex);

// The conversations with lines the user has not seen, in list order; the lobby offers them.
std::vector<std::string> unread_conversations() EXCLUDES(chat_mutex);
// A click on one of them: that conversation is shown and the chat screen opens (reading needs no link).
void press_open_conversation(const std::string& peer) EXCLUDES(chat_mutex);

// Counts log-outs (any thread reads it). A connection that comes up after the user who asked for it
// logged out belongs to nobody: the relay link drops its result and closes it.
extern std::atomic<unsigned>& signin_epoch;

// Shared with the chat screen.
// Replays the peer's stored log unless that was done in this run; `mark_replaying` sets replaying_logs
// around it so the replayed lines are not written back.
void replay_log_once(const std::string& peer, bool mark_replaying) REQUIRES(chat_mutex);
// Shows the peer's conversation (first match), creating it with `online` = online_if_new when missing.
void show_conversation_with(const std::string& peer, bool online_if_new) REQUIRES(chat_mutex);

// [SECTION] Contact list

using ContactsRequest = std::function<std::string(const std::string&)>;  // (token) -> body
using ContactChangeRequest = std::function<std::string(const std::string&, const std::string&)>;  // (token, name)

// The contact requests run on workers (app/web_task.h): one load of the list and one change (add or
// delete) at a time. While the list is open it is loaded again every CONTACTS_REFRESH_SECONDS so presence
// stays current. The message line's colour tells success (contact_message_ok) from failure.
constexpr double CONTACTS_REFRESH_SECONDS = 3.0;

enum class ContactsLoad { open, refresh, after_add, after_delete };  // why the list is being loaded
enum class ContactChange { add, remove };

// The contact list and its requests. Only the frame thread touches them; reset() forgets the list and
// every request in flight (log-out), leaving the lobby's fields alone.
struct ContactList {
    struct Data {
        std::vector<Contact> contacts;        // the list as last loaded
        std::string contact_fetch_error;      // the list's message line
        WebTask contacts_task;                // loading the list
        WebTask contact_change_task;          // an add or a delete
        bool contacts_loading = false;        // the list opened and its first answer has not come
        bool contact_message_ok = false;      // the message line reports a success
        bool contact_list_open = false;       // the list shows (the screen sets it each frame)
        ContactsLoad load_kind = ContactsLoad::open;   // the load in flight
        ContactChange change_kind = ContactChange::add;  // the change in flight
        std::string change_previous_text;     // the message line before an add (an answer without text keeps it)
        ContactsRequest reload_request;       // the list request to run after a change
        double last_load = 0.0;               // web_clock() when the last load started
        double presence_wanted_until = 0.0;   // web_clock() until which the chat screen shows a presence
    };
    Data data;
    void reset();
};
extern ContactList contact_list;

extern std::vector<Contact>& contacts;
extern std::string& contact_fetch_error;
extern WebTask& contacts_task;
extern WebTask& contact_change_task;
extern bool& contacts_loading;
extern bool& contact_message_ok;
extern bool& contact_list_open;

// "Open Contact List": empties the list and its message line, then starts loading the list.
void open_contact_list(const ContactsRequest& request = get_contacts);

// Every frame: applies contact answers that arrived, gives up on late ones, and starts the periodic
// refresh while the list is open.
void poll_lobby_requests(double now = web_clock(), const ContactsRequest& refresh = get_contacts);

// The chat screen shows the shown peer's presence: keeps the list refreshing (as while it is open) for
// the next second; called every frame the chat screen draws.
void want_peer_presence(double now = web_clock());
// The presence of `peer` in the list as last loaded: its status, or empty when `peer` is no contact.
std::string peer_presence(const std::vector<Contact>& list, const std::string& peer);

// The contacts whose user name contains `search` (ASCII letters compared without case), in list order.
std::vector<Contact> filter_contacts(const std::vector<Contact>& list, const std::string& search);

struct ContactPage {
    int pages = 1;  // max(1, ceil(count / 10))
    int first = 0;  // first shown index of the filtered list
    int end = 0;    // one past the last shown index
};
// The page to show of `filtered_count` rows; moves `page` back onto the last page when it is past it.
ContactPage contact_page(int filtered_count, int& page);
void press_previous_page();
void press_next_page(int pages);

// A contact's name button: copies the name into peer_name (at most 63 bytes).
void select_contact(const std::string& name);
// "X" of a contact row: deletes it on the service, shows the answer, reloads the list. Ignored while a
// change is in flight.
void press_delete_contact(const std::string& name, const ContactChangeRequest& remove = delete_contact,
                          const ContactsRequest& reload = get_contacts);
// "Add": adds new_contact on the service, shows the answer, reloads the list after a real addition.
// Ignored while a change is in flight.
void press_add_contact(const ContactChangeRequest& add = add_contact, const ContactsRequest& reload = get_contacts);

// Presence word -> marker colour: 0 green (ONLINE), 1 red (OFFLINE), 2 grey (anything else).
int presence_colour_index(const std::string& status);
// The word a contact's presence shows as: "ONLINE", "OFFLINE", or the service's own word (upper case,
// at most 12 bytes of letters); "UNKNOWN" for an empty or unprintable status.
std::string presence_label(const std::string& status);

// [SECTION] Self-test, themes, games, exit

using SelfTestRunner = std::function<SelfTestResult(const std::string&)>;
// "Run Self-Test": runs the test on "logs/salt.bin" and keeps the result in last_selftest.
void press_run_self_test(const SelfTestRunner& run = run_security_self_test);
// The four check lines of the self-test pop-up, in order.
std::vector<std::string> self_test_check_lines(const SelfTestResult& result);
// The detail lines shown under the check lines: only those that add to them (why a step failed).
std::vector<std::string> self_test_detail_lines(const SelfTestResult& result);

// Combo box choices: take effect at once and are saved to config.json.
void choose_music_theme(int theme);
void choose_color_theme(int theme);

void press_play_snake();
void press_play_pong();
void press_exit();
