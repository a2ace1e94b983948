// app/lobby_logic.cpp — the lobby's buttons without a window: connect flow and result, contact list,
// self-test, theme and music choices, games and exit (see lobby_logic.h).
//
// [SECTION] Connect
// [SECTION] Contact list
// [SECTION] Self-test, themes, games, exit
#include "app/lobby_logic.h"
#include "app/texts.h"
#include "relay/texts.h"
#include "web/texts.h"
#include "storage/texts.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/endpoints.h"
#include "app/chat_logic.h"
#include "app/event_pump.h"
#include "app/relay_link_logic.h"
#include "app/shell.h"
#include "crt/audio.h"
#include "crt/styles.h"
#include "games/pong.h"
#include "games/snake.h"
#include "relay/connection.h"
#include "relay/outgoing.h"
#include "storage/chat_log.h"
#include "storage/settings.h"
#include "store/sessions.h"
#include "web/responses.h"

// Every reference below aliases a field of this one object. reset() assigns into the same `data`,
// so the aliases stay bound across resets.
LobbyState lobby_state;

char (&peer_name)[LOBBY_FIELD_SIZE] = lobby_state.data.peer_name;
std::string& peer_user = lobby_state.peer_user;
bool& connect_error = lobby_state.data.connect_error;
bool& just_entered_chat = lobby_state.data.just_entered_chat;
char (&contact_search)[LOBBY_FIELD_SIZE] = lobby_state.data.contact_search;
int& current_page = lobby_state.data.current_page;
char (&new_contact)[LOBBY_FIELD_SIZE] = lobby_state.data.new_contact;
SelfTestResult& last_selftest = lobby_state.data.last_selftest;
// Not part of Data, so reset() leaves it untouched.
std::atomic<unsigned>& signin_epoch = lobby_state.signin_epoch;

void LobbyState::reset() {
    // peer_user lives outside Data, so it must be cleared separately. This happens under
    // chat_mutex, the lock show_peer holds when it sets it.
    data = Data{};
    {
        MutexLock lock(chat_mutex);
        peer_user.clear();
    }
    orphan_connection_pending.store(false);
}

ContactList contact_list;

std::vector<Contact>& contacts = contact_list.data.contacts;
std::string& contact_fetch_error = contact_list.data.contact_fetch_error;
WebTask& contacts_task = contact_list.data.contacts_task;
WebTask& contact_change_task = contact_list.data.contact_change_task;
bool& contacts_loading = contact_list.data.contacts_loading;
bool& contact_message_ok = contact_list.data.contact_message_ok;
bool& contact_list_open = contact_list.data.contact_list_open;

void ContactList::reset() {
    // The slots are let go of properly, so the frame loop stops counting them as in flight.
    cancel_web_task(data.contacts_task);
    // Both cancels come before `data = Data{}`. Cancelling afterwards would cancel the empty new
    // tasks, not the running ones.
    cancel_web_task(data.contact_change_task);
    data = Data{};
}

// [SECTION] Connect

void replay_log_once(const std::string& peer, bool mark_replaying) {
    // Marked as loaded before reading, so a failed or throwing load is never retried for that
    // peer. operator[] inserts false for a peer not seen before.
    if (logs_loaded_for[peer]) return;
    logs_loaded_for[peer] = true;
    if (mark_replaying) replaying_logs = true;
    try {
        load_chat_log_locked(peer);
    } catch (...) {
        // An unreadable log adds no lines; the conversation itself is unaffected.
    }
    // The catch above swallows every exception, so replaying_logs is always switched back off.
    if (mark_replaying) replaying_logs = false;
}

void show_conversation_with(const std::string& peer, bool online_if_new) {
    // Looks up the conversation by peer name. online_if_new applies only when one has to be
    // created.
    auto it = std::find_if(sessions.begin(), sessions.end(), [&](const ChatSession& s) { return s.peer == peer; });
    if (it == sessions.end()) {
        ChatSession fresh;
        fresh.peer = peer;
        fresh.online = online_if_new;
        sessions.push_back(fresh);
        // Re-derived from end() because push_back may have reallocated and invalidated the old
        // iterator.
        it = sessions.end() - 1;
    }
    active_session = static_cast<int>(it - sessions.begin());
    active_chat_peer = it->peer;
}

namespace {

// The peer becomes the one the chat screen shows (its conversation made when missing, its log replayed once).
void show_peer(const std::string& peer) EXCLUDES(chat_mutex) {
    // show_conversation_with and replay_log_once both run with chat_mutex held here.
    MutexLock lock(chat_mutex);
    peer_user = peer;
    show_conversation_with(peer, false);
    replay_log_once(peer, true);
}

}  // namespace

bool press_connect() {
    // Both the signed-in name and the peer field must be non-empty. On failure, nothing but
    // connect_error changes.
    if (username[0] == '\0' || peer_name[0] == '\0') {
        connect_error = true;
        return false;
    }
    connect_error = false;
    show_peer(peer_name);
    request_chat_when_linked();
    return true;
}

std::vector<std::string> unread_conversations() {
    std::vector<std::string> peers;
    // The peers are copied out under the lock, so the caller can use them without holding it.
    MutexLock lock(chat_mutex);
    for (const ChatSession& session : sessions)
        if (session.unread) peers.push_back(session.peer);
    return peers;
}

void press_open_conversation(const std::string& peer) {
    show_peer(peer);
    open_chat_screen();
}

// [SECTION] Contact list

namespace {

// Only ASCII capitals change; every other byte stays as it is. Filtering is therefore case-blind
// for ASCII names only.
std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

void start_contacts_load(ContactsLoad kind, const ContactsRequest& request, double now) {
    const std::string token = jwt_token;
    // The token is copied when the task starts. If start_web_task refuses, load_kind and last_load
    // keep their old values, so a running task's answer is still handled as its own kind.
    if (!start_web_task(contacts_task, [request, token] { return request(token); }, now)) return;
    contact_list.data.load_kind = kind;
    contact_list.data.last_load = now;
}

bool is_waiting_text(const std::string& text) { return text == texts::web::SERVER_UNREACHABLE || text == texts::web::SERVER_TIMEOUT; }

void apply_contacts_answer(const std::string& body) {
    ContactsReply reply = read_contacts_reply(body);
    // The answer is handled according to the kind of load that started the task.
    switch (contact_list.data.load_kind) {
        case ContactsLoad::open:
            contacts_loading = false;
            contacts = reply.contacts;
            // An opening load always replaces the list, even with an empty one, and always
            // rewrites the message.
            contact_fetch_error = is_no_answer(body) ? texts::web::SERVER_UNREACHABLE : contacts_load_text(reply);
            contact_message_ok = false;
            break;
        case ContactsLoad::refresh:
            // A refresh only replaces the list; it speaks up when the server went away, and clears that
            // once the server answers again.
            if (reply.has_list) contacts = reply.contacts;
            if (is_no_answer(body)) {
                contact_fetch_error = texts::web::SERVER_UNREACHABLE;
                contact_message_ok = false;
            } else if (reply.has_list && is_waiting_text(contact_fetch_error)) {
                contact_fetch_error.clear();
            }
            break;
        case ContactsLoad::after_add:
        case ContactsLoad::after_delete:
            if (reply.has_list) contacts = reply.contacts;
            // After an add or delete, only a malformed list reply overwrites the message.
            // Otherwise the change's own message stays.
            if (reply.malformed) {
                contact_fetch_error = contact_list.data.load_kind == ContactsLoad::after_add
                                          ? texts::app::CONTACTS_NOT_REFRESHED
                                          : texts::app::CONTACTS_NOT_REFRESHED_AFTER_DELETE;
                contact_message_ok = false;
            }
            break;
    }
}

// Whether a change's answer reports a success: the service said "success": true and gave a text.
bool change_succeeded(const std::string& body) {
    return read_account_reply(body).outcome == ReplyOutcome::success && read_message_reply(body).text.has_value();
}

void apply_change_answer(const std::string& body, double now) {
    // A change the server never answered starts no reload.
    if (is_no_answer(body)) {
        contact_fetch_error = texts::web::SERVER_UNREACHABLE;
        contact_message_ok = false;
        return;
    }
    if (contact_list.data.change_kind == ContactChange::add) {
        contact_fetch_error = add_contact_result_text(body, contact_list.data.change_previous_text);
        // Add reloads only when its result text calls for it. Delete always reloads, whatever its
        // answer says.
        const bool reload = add_contact_reloads_list(contact_fetch_error);
        contact_message_ok = reload || change_succeeded(body);
        if (reload) start_contacts_load(ContactsLoad::after_add, contact_list.data.reload_request, now);
    } else {
        contact_fetch_error = delete_contact_result_text(body);
        contact_message_ok = change_succeeded(body);
        start_contacts_load(ContactsLoad::after_delete, contact_list.data.reload_request, now);
    }
}

void poll_contacts_load(double now) {
    std::string body;
    // States other than answered and timed_out leave everything as it is.
    switch (poll_web_task(contacts_task, now, body)) {
        case WebTaskState::answered: apply_contacts_answer(body); break;
        case WebTaskState::timed_out:
            contacts_loading = false;
            contact_fetch_error = texts::web::SERVER_TIMEOUT;
            contact_message_ok = false;
            break;
        default: break;
    }
}

void poll_contact_change(double now) {
    std::string body;
    switch (poll_web_task(contact_change_task, now, body)) {
        case WebTaskState::answered: apply_change_answer(body, now); break;
        case WebTaskState::timed_out:
            contact_fetch_error = texts::web::SERVER_TIMEOUT;
            contact_message_ok = false;
            break;
        default: break;
    }
}

void start_contact_change(ContactChange kind, const ContactChangeRequest& change, const std::string& name,
                          const ContactsRequest& reload) {
    const double now = web_clock();
    const std::string token = jwt_token;
    // Saved before the start attempt, and kept even if the slot is busy and nothing starts.
    contact_list.data.change_previous_text = contact_fetch_error;
    if (!start_web_task(contact_change_task, [change, token, name] { return change(token, name); }, now)) return;
    contact_list.data.change_kind = kind;
    contact_list.data.reload_request = reload;
    // Polled at once so an immediate answer is handled now. The null refresh means no periodic
    // refresh can start from here.
    poll_lobby_requests(now, nullptr);
}

}  // namespace

void open_contact_list(const ContactsRequest& request) {
    contact_fetch_error.clear();
    contact_message_ok = false;
    contacts.clear();
    const double now = web_clock();
    // A refresh already in flight is dropped: its answer would land as this load's.
    cancel_web_task(contacts_task);
    contacts_loading = true;
    start_contacts_load(ContactsLoad::open, request, now);
    poll_lobby_requests(now, nullptr);
}

void poll_lobby_requests(double now, const ContactsRequest& refresh) {
    // The change is polled first. A reload its answer starts takes contacts_task and is then
    // polled below in the same call.
    poll_contact_change(now);
    const bool due = now - contact_list.data.last_load >= CONTACTS_REFRESH_SECONDS;
    const bool wanted = contact_list_open || now < contact_list.data.presence_wanted_until;
    if (refresh && wanted && due && !web_task_busy(contacts_task) && !web_task_busy(contact_change_task))
        start_contacts_load(ContactsLoad::refresh, refresh, now);
    poll_contacts_load(now);
}

// Calling this each frame keeps refreshes going. They stop one second after the last call.
void want_peer_presence(double now) { contact_list.data.presence_wanted_until = now + 1.0; }

std::string peer_presence(const std::vector<Contact>& list, const std::string& peer) {
    for (const Contact& c : list)
        if (c.username == peer) return c.status;
    // An unlisted peer gets an empty status, which presence_colour_index maps to 2.
    return "";
}

std::vector<Contact> filter_contacts(const std::vector<Contact>& list, const std::string& search) {
    const std::string needle = ascii_lower(search);
    std::vector<Contact> kept;
    for (const Contact& c : list)
        if (ascii_lower(c.username).find(needle) != std::string::npos) kept.push_back(c);
    return kept;
}

ContactPage contact_page(int filtered_count, int& page) {
    ContactPage p;
    const int count = std::max(filtered_count, 0);
    // Example with 10 per page and 23 contacts: 3 pages, and a page of 5 is pulled back to 2,
    // giving first 20 and end 23. No contacts still gives one page with first and end both 0.
    p.pages = std::max(1, (count + CONTACTS_PER_PAGE - 1) / CONTACTS_PER_PAGE);
    if (page >= p.pages) page = p.pages - 1;
    if (page < 0) page = 0;
    p.first = page * CONTACTS_PER_PAGE;
    p.end = std::min(p.first + CONTACTS_PER_PAGE, count);
    return p;
}

void press_previous_page() {
    if (current_page > 0) --current_page;
}

void press_next_page(int pages) {
    // With one page or fewer, the page never moves.
    if (current_page < pages - 1) ++current_page;
}

// snprintf cuts the name to LOBBY_FIELD_SIZE - 1 characters and always terminates it.
void select_contact(const std::string& name) { std::snprintf(peer_name, LOBBY_FIELD_SIZE, "%s", name.c_str()); }

void press_delete_contact(const std::string& name, const ContactChangeRequest& remove, const ContactsRequest& reload) {
    start_contact_change(ContactChange::remove, remove, name, reload);
}

void press_add_contact(const ContactChangeRequest& add, const ContactsRequest& reload) {
    start_contact_change(ContactChange::add, add, new_contact, reload);
}

int presence_colour_index(const std::string& status) {
    if (status == "ONLINE") return 0;
    if (status == "OFFLINE") return 1;
    return 2;
}

std::string presence_label(const std::string& status) {
    std::string label;
    for (char c : status) {
        // Keeps only letters, upper-cased, and at most 12 of them. "away-now" becomes "AWAYNOW". A
        // status with no letters becomes UNKNOWN.
        if (label.size() == 12) break;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c >= 'A' && c <= 'Z') label += c;
    }
    return label.empty() ? "UNKNOWN" : label;
}

// [SECTION] Self-test, themes, games, exit

void press_run_self_test(const SelfTestRunner& run) { last_selftest = run("logs/salt.bin"); }

std::vector<std::string> self_test_check_lines(const SelfTestResult& r) {
    // Always four lines, in the order sodium, pwhash, secretbox, salt.
    return {
        r.sodium_ok ? texts::app::SODIUM_PASSED : texts::app::SODIUM_FAILED,
        r.pwhash_ok ? texts::app::PWHASH_PASSED : texts::app::PWHASH_FAILED,
        r.secretbox_ok ? texts::app::SECRETBOX_PASSED : texts::app::SECRETBOX_FAILED,
        r.salt_ok ? texts::app::SALT_PASSED : texts::app::SALT_FAILED,
    };
}

std::vector<std::string> self_test_detail_lines(const SelfTestResult& r) {
    // A passed step's detail only says "OK" again under its check line; failures keep their reason.
    static const std::string kRepeats[] = {texts::storage::SODIUM_OK, texts::storage::PWHASH_OK,
                                           texts::storage::SECRETBOX_OK, texts::storage::SALT_OK};
    std::vector<std::string> kept;
    for (const std::string& line : r.lines)
        if (std::find(std::begin(kRepeats), std::end(kRepeats), line) == std::end(kRepeats)) kept.push_back(line);
    return kept;
}

void choose_music_theme(int theme) {
    settings.music_theme = theme;
    // Played before last_music_theme is set, so the frame loop sees the theme as already started
    // and does not start it again.
    PlayMusicTheme(static_cast<MusicTheme>(theme));
    // The frame loop starts a theme it has not started itself; this one already plays.
    last_music_theme = theme;
    save_music_theme(theme);
}

void choose_color_theme(int theme) {
    settings.theme = theme;
    // Themes 1 to 3 get their own colours. Any other number falls back to the dark default but is
    // still stored as chosen.
    if (theme >= 1 && theme <= 3) {
        ApplyColorTheme(theme);
    } else {
        ImGui::StyleColorsDark();
    }
    save_color_theme(theme);
}

void press_play_snake() {
    // At most one game runs: the other one is stopped first. Pressing the button of the running
    // game toggles it off.
    if (IsPongActive()) TogglePongGame();
    ToggleSnakeGame();
}

void press_play_pong() {
    if (IsSnakeGameActive()) ToggleSnakeGame();
    TogglePongGame();
}

// Only clears the flag. Nothing is shut down or saved here.
void press_exit() { app_running = false; }
