// tests/peer/brindle_peer.cpp — brindle-peer, a headless user on the client library for tests and for
// trying the system by hand.
//
//   brindle-peer USER PASSWORD [--relay-host H] [--relay-port N] [--relay-tls-port N] [--relay-plain 1]
//                [--web-host H] [--web-port N] [--ca FILE] [--no-caps 1] [--pending-limit SECONDS]
//                [--no-prekeys 1] [--no-read-receipts 1] [--no-message-actions 1]
//
// It reaches the relay over TLS on --relay-tls-port (default: --relay-port + 1), checking the certificate
// against --ca and the web host's name as the client does; --relay-plain 1 uses the plain --relay-port
// instead, as a client from before the relay spoke TLS.
// --no-caps 1 plays a client from before the capability announcement: it announces nothing and takes no
// notice of the capability, spelling and resend lines it receives. --pending-limit shortens how long a
// typed text waits for a session before it is marked as not delivered. --no-prekeys 1 plays a client from
// before offline delivery: it publishes no prekeys and sends no device line, so texts to it take the session
// path. --no-read-receipts 1 turns "Send read receipts" off. --no-message-actions 1 plays a client from before
// replies, reactions, edits and deletes: it announces none, shows a reply as a plain text and ignores the rest.
//
// Signs USER up (a taken name is fine), logs in with the client's own web functions, makes a key pair,
// connects to the relay with start_client (relay_sign_pub.key is read from the working directory), then
// reads commands from standard input, one a line:
//   /to PEER TEXT   as the chat screen's Enter: files "[time] [USER]: TEXT" in PEER's conversation, then
//                   send_message_to_peer (before a session exists the text waits for it)
//   /typing PEER    a typing notice          /bye PEER   the sealed "/disconnect"
//   /file PEER PATH      offer a file (send_file, as "Send File" with PEER's conversation shown)
//   /accept PEER NAME    /decline PEER NAME    answer PEER's offer of NAME, as the offer dialog's buttons
//   /flood PEER COUNT TEXT   COUNT sealed texts straight to PEER, "{i}" in TEXT replaced by 0, 1, ...; as a
//                   hostile client would send them (nothing is filed); prints "[FLOODED] " + COUNT when queued
//   /connect        connect to the relay again (after it went away), as the lobby's Connect
//   /list           prints "[CONVERSATIONS] " + the conversations' names, comma-separated, in order
//   /identity PEER  prints "[IDENTITY] " + PEER + " " + status + " " + safety code (as the chat screen shows)
//   /verify PEER    "Mark as verified"; prints "[VERIFIED] " + PEER + " yes" or " no"
//   /show PEER      selects PEER's conversation as the chat screen's list does; prints "[SHOWN] " + the peer
//                   of the conversation shown afterwards
//   /verify-shown   the chat screen's "Mark as verified" button; prints "[VERIFIED-SHOWN] yes" or " no"
//   /block NAME     block NAME on the service and in this client; prints "[BLOCK] NAME ok" or " failed"
//   /unblock NAME   the same for unblocking; prints "[UNBLOCK] NAME ok" or " failed"
//   /notification   prints "[NOTIFICATION] " + the notification the overlay would show (last system line)
//   /presence NAME  adds NAME to the contacts (once is enough) and prints "[PRESENCE] NAME " + the status the
//                   contact list shows (ONLINE, OFFLINE), or "unknown" when the list does not hold NAME
//   /read PEER      PEER's conversation was seen, as the chat screen showing it: read receipts go (when on)
//   /reply PEER ID TEXT   as /to, answering the message ID (the message menu's "Reply")
//   /react PEER ID EMOJI  react to message ID ("-" takes the reaction away); /edit PEER ID TEXT; /delete PEER ID
//                   each prints "[ACTION] " + the command's word + " " + ID + " " + sent, not-understood,
//                   refused or unavailable
//   /forge PEER KIND TARGET [TEXT]  a reaction ("👍"), edit (TEXT) or delete of TARGET sealed straight to PEER
//                   with none of the sender's checks, as a hostile client would; prints "[FORGED] " + KIND
// Messages with ids are printed once as "[MESSAGE] " + peer + " " + id + " own|peer " + text, a reply's quote
// as "[QUOTE] " + peer + " " + id + " " + the quote, and "[REACTIONS] " + peer + " " + id + " " + the line
// under the message whenever it changes (an edit or delete shows as the changed filed line).
//   /quit           close the connection and exit 0 (so does the end of input)
// Standard output shows every line that reaches on_message or the relay client's append_message, as it
// is, and every line filed into a conversation as the peer's name + ": " + the line, again whenever the
// line changes (a waiting mark added or taken away); each line flushed.
// A file offer, which the program announces only with its dialog, is printed as
// "[FILE_OFFER] " + peer + " " + name + " " + size + " " + type. Received files go to ./Downloads/.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <sodium.h>

#include "platform/endpoints.h"
#include "app/chat_logic.h"
#include "app/shell.h"
#include "relay/blocklist.h"
#include "relay/capabilities.h"
#include "relay/connection.h"
#include "relay/conversation.h"
#include "relay/identity.h"
#include "relay/keys.h"
#include "relay/message_actions.h"
#include "relay/offline.h"
#include "relay/offline_state.h"
#include "relay/outgoing.h"
#include "relay/receipts.h"
#include "storage/settings.h"
#include "store/sessions.h"
#include "transfer/panel_actions.h"
#include "transfer/registry.h"
#include "transfer/sending.h"
#include "web/account_api.h"
#include "web/prekey_hooks.h"
#include "web/responses.h"

namespace {

std::mutex print_mutex;

void print_line(const std::string& line) {
    std::lock_guard<std::mutex> lock(print_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// [SECTION] Filed lines: conversations are watched and every new line is printed once.

// watcher_mutex; per peer the lines as last printed, and how many of the conversation's first lines the
// store had let go of then (the first printed line is line `dropped` of the conversation)
struct PrintedLines {
    std::vector<std::string> lines;
    std::uint64_t dropped = 0;
};
std::map<std::string, PrintedLines> printed_per_peer;

// Offers not yet announced are printed once, as the chat screen would open its dialog once.
void print_new_file_offers() {
    std::vector<std::string> peers;
    {
        MutexLock lock(pending_file_mutex);
        for (const auto& [peer, offer] : pending_offers)
            if (offer.show_popup) peers.push_back(peer);
    }
    for (const std::string& peer : peers)
        if (std::optional<PendingOffer> offer = take_offer_to_announce(peer))
            print_line("[FILE_OFFER] " + peer + " " + offer->file_name + " " + std::to_string(offer->size) + " " +
                       offer->mime_type);
}

void print_new_filed_lines() {
    std::vector<std::string> fresh;
    {
        MutexLock lock(chat_mutex);
        for (const ChatSession& session : sessions) {
            PrintedLines& seen = printed_per_peer[session.peer];
            const std::uint64_t gone = session.dropped_lines - std::min(seen.dropped, session.dropped_lines);
            seen.lines.erase(seen.lines.begin(), seen.lines.begin() + static_cast<std::ptrdiff_t>(
                                                     std::min<std::uint64_t>(gone, seen.lines.size())));
            seen.dropped = session.dropped_lines;
            std::vector<std::string>& printed = seen.lines;
            for (std::size_t i = 0; i < session.messages.size(); ++i) {
                if (i < printed.size() && printed[i] == session.messages[i]) continue;
                fresh.push_back(session.peer + ": " + session.messages[i]);
                if (i < printed.size()) printed[i] = session.messages[i];
                else printed.push_back(session.messages[i]);
            }
        }
    }
    for (const std::string& line : fresh) print_line(line);
    print_new_file_offers();
}

// Under watcher_mutex: per message id, the reaction line as last printed ("" before the first).
std::map<std::string, std::string> printed_messages;

void print_new_message_facts() {
    std::vector<std::string> fresh;
    {
        MutexLock lock(message_book.mutex);
        for (const auto& [peer, conversation] : message_book.book.conversations)
            for (const KnownMessage& m : conversation.messages) {
                auto seen = printed_messages.find(m.id);
                const std::string reactions = reaction_summary(m.reactions);
                if (seen == printed_messages.end()) {
                    fresh.push_back("[MESSAGE] " + peer + " " + m.id + (m.own ? " own " : " peer ") + m.body);
                    if (!m.reply_to.empty())
                        fresh.push_back("[QUOTE] " + peer + " " + m.id + " " +
                                        reply_quote_text(find_message(message_book.book, peer, m.reply_to)));
                    seen = printed_messages.emplace(m.id, "").first;
                }
                if (seen->second == reactions) continue;
                seen->second = reactions;
                fresh.push_back("[REACTIONS] " + peer + " " + m.id + " " + reactions);
            }
    }
    for (const std::string& line : fresh) print_line(line);
}

std::mutex watcher_mutex;  // one watcher pass at a time

void watch_conversations() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(watcher_mutex);
            print_new_filed_lines();
            print_new_message_facts();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// [SECTION] Start-up

struct Options {
    std::string user, password;
};

bool parse_options(int argc, char** argv, Options& options) {
    if (argc < 3) return false;
    options.user = argv[1];
    options.password = argv[2];
    bool tls_port_given = false;
    for (int i = 3; i + 1 < argc; i += 2) {
        std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--relay-host") relay_host = value;
        else if (flag == "--relay-port") relay_port = std::atoi(value.c_str());
        else if (flag == "--relay-tls-port") relay_tls_port = std::atoi(value.c_str()), tls_port_given = true;
        else if (flag == "--relay-plain") relay_over_tls = value != "1";
        else if (flag == "--web-host") web_host = value;
        else if (flag == "--web-port") web_port = std::atoi(value.c_str());
        else if (flag == "--ca") ca_file = value;
        else if (flag == "--no-caps") capability_announcement_enabled = value != "1";
        else if (flag == "--pending-limit") pending_limit = std::chrono::seconds(std::atoi(value.c_str()));
        else if (flag == "--no-prekeys") set_offline_delivery_enabled(value != "1");
        else if (flag == "--no-read-receipts") set_read_receipts_enabled(value != "1");
        else if (flag == "--no-message-actions") message_actions_enabled = value != "1";
        else return false;
    }
    if (!tls_port_given) relay_tls_port = relay_port + 1;
    return (argc - 3) % 2 == 0;
}

// Signs up (a refusal such as a taken name is ignored) and logs in; stores the token and a fresh key pair.
bool sign_in(const Options& options) {
    sign_up(options.user, options.password);
    AccountReply reply = read_account_reply(login(options.user, options.password));
    if (reply.outcome != ReplyOutcome::success || !reply.token) {
        std::cerr << "brindle-peer: log-in failed: " << reply.error.value_or("invalid response") << "\n";
        return false;
    }
    std::snprintf(username, USERNAME_SIZE, "%s", options.user.c_str());
    make_own_key_pair();
    std::string identity_error;
    if (!load_own_identity(options.user, identity_error))
        std::cerr << "brindle-peer: identity key: " << identity_error << "\n";
    jwt_token = *reply.token;
    set_prekey_hooks(web_prekey_hooks(jwt_token));
    std::string offline_error;
    if (!offline_log_in(options.user, offline_error)) std::cerr << "brindle-peer: prekeys: " << offline_error << "\n";
    wait_for_delivery_worker(10000);  // published before "Connecting to" shows, so a script can count on them
    if (std::optional<std::vector<std::string>> blocked = read_block_list(get_blocks(jwt_token)))
        set_blocked_users(*blocked);
    return true;
}

// [SECTION] Commands

// Splits "word rest": the first blank-separated word and everything after the blank that follows it.
std::pair<std::string, std::string> split_word(const std::string& text) {
    std::size_t blank = text.find(' ');
    if (blank == std::string::npos) return {text, ""};
    return {text.substr(0, blank), text.substr(blank + 1)};
}

// Runs an action with active_chat_peer pointed at peer, as if its conversation were shown.
template <typename Action>
void with_shown_peer(const std::string& peer, Action action) {
    std::string previous;
    {
        MutexLock lock(chat_mutex);
        previous = active_chat_peer;
        active_chat_peer = peer;
    }
    action();
    MutexLock lock(chat_mutex);
    active_chat_peer = previous;
}

void send_typing_to(const std::string& peer) { with_shown_peer(peer, send_typing_signal); }

// /accept and /decline answer the peer's pending offer only when it is the named file.
void answer_file_offer(const std::string& peer, const std::string& name, bool accept) {
    std::optional<PendingOffer> offer = pending_offer_for(peer);
    if (!offer || offer->file_name != name) {
        std::cerr << "brindle-peer: no pending offer of " << name << " from " << peer << "\n";
        return;
    }
    with_shown_peer(peer, [&] { accept ? accept_file_offer(peer) : decline_file_offer(peer); });
}

// As the chat screen's Enter: the own line is filed first, then the text goes to the relay client.
void type_to(const std::string& peer, const std::string& text) {
    add_message_to_session(peer, "[" + current_time() + "] [" + username + "]: " + text);
    send_message_to_peer(text, peer);
}

void reply_to(const std::string& peer, const std::string& rest) {
    auto [id, text] = split_word(rest);
    add_message_to_session(peer, "[" + current_time() + "] [" + username + "]: " + text);
    send_reply_to_peer(text, peer, id);
}

const char* action_send_word(ActionSend outcome) {
    switch (outcome) {
        case ActionSend::Sent: return "sent";
        case ActionSend::NotUnderstood: return "not-understood";
        case ActionSend::Refused: return "refused";
        case ActionSend::Unavailable: return "unavailable";
    }
    return "?";
}

// /react, /edit, /delete: `rest` is ID, then the emoji or the new text.
void act_on_message(const std::string& command, const std::string& peer, const std::string& rest) {
    auto [id, argument] = split_word(rest);
    MessageAction action;
    action.target = id;
    if (command == "/react") action.emoji = argument == "-" ? "" : argument;
    else if (command == "/edit") action.kind = ActionKind::Edit, action.body = argument;
    else action.kind = ActionKind::Delete;
    print_line("[ACTION] " + command.substr(1) + " " + id + " " + action_send_word(send_message_action(peer, action)));
}

void forge_action(const std::string& peer, const std::string& rest) {
    auto [kind, more] = split_word(rest);
    auto [target, text] = split_word(more);
    const std::string id = new_message_id();
    const std::string sealed = kind == "edit"     ? make_sealed_edit(id, target, text)
                               : kind == "delete" ? make_sealed_delete(id, target)
                                                  : make_sealed_reaction(id, target, "\xF0\x9F\x91\x8D");
    send_sealed_unchecked(peer, id, sealed);
    print_line("[FORGED] " + kind);
}

// Sends count sealed texts to peer without filing them, each with "{i}" replaced by its number.
void flood(const std::string& peer, const std::string& rest) {
    auto [count_text, text] = split_word(rest);
    const long count = std::atol(count_text.c_str());
    const std::size_t mark = text.find("{i}");
    for (long i = 0; i < count; ++i) {
        std::string sealed = text;
        if (mark != std::string::npos) sealed.replace(mark, 3, std::to_string(i));
        send_message_to_peer(sealed, peer);
    }
    print_line("[FLOODED] " + std::to_string(count));
}

std::string options_user;  // for /connect

void connect_to_relay() {
    auto on_message = [](const std::string& line) {
        print_line(line);
        append_message(line);
    };
    auto on_connected = [](bool up) { is_connected = up; };
    start_client(relay_host, static_cast<std::uint16_t>(relay_connect_port()), relay_link(), options_user, jwt_token,
                 on_message, on_connected);
}

void show_conversation(const std::string& peer) {
    int index = -1;
    {
        MutexLock lock(chat_mutex);
        for (std::size_t i = 0; i < sessions.size(); ++i)
            if (sessions[i].peer == peer) index = static_cast<int>(i);
    }
    if (index >= 0) select_conversation(index);
    MutexLock lock(chat_mutex);
    print_line("[SHOWN] " + (active_session >= 0 ? sessions[static_cast<std::size_t>(active_session)].peer : ""));
}

void print_conversations() {
    std::string names;
    {
        MutexLock lock(chat_mutex);
        for (const ChatSession& session : sessions) names += (names.empty() ? "" : ",") + session.peer;
    }
    print_line("[CONVERSATIONS] " + names);
}

const char* identity_status_word(IdentityStatus status) {
    switch (status) {
        case IdentityStatus::None: return "none";
        case IdentityStatus::Waiting: return "waiting";
        case IdentityStatus::Unverified: return "unverified";
        case IdentityStatus::Verified: return "verified";
        case IdentityStatus::Changed: return "changed";
        case IdentityStatus::Missing: return "missing";
        case IdentityStatus::Invalid: return "invalid";
    }
    return "?";
}

void print_identity(const std::string& peer) {
    IdentityView view = identity_view(peer);
    print_line("[IDENTITY] " + peer + " " + identity_status_word(view.status) + " " + view.safety_code);
}

void change_block(const std::string& name, bool block) {
    const std::string body = block ? block_user(jwt_token, name) : unblock_user(jwt_token, name);
    const bool ok = read_account_reply(body).outcome == ReplyOutcome::success;
    if (ok) note_blocked(name, block);
    print_line(std::string(block ? "[BLOCK] " : "[UNBLOCK] ") + name + (ok ? " ok" : " failed"));
}

void print_notification() {
    std::string shown;
    {
        MutexLock lock(queue_mutex);
        shown = system_notification;
    }
    print_line("[NOTIFICATION] " + shown);
}

// As the contact list shows it: the service's presence word for `name`.
void print_presence(const std::string& name) {
    add_contact(jwt_token, name);  // "Already in contacts" after the first time
    std::string status = "unknown";
    for (const Contact& c : read_contacts_reply(get_contacts(jwt_token)).contacts)
        if (c.username == name) status = c.status;
    print_line("[PRESENCE] " + name + " " + status);
}

// Runs one command line; false for /quit.
bool run_command(const std::string& line) {
    auto [command, rest] = split_word(line);
    auto [peer, text] = split_word(rest);
    if (command == "/quit") return false;
    if (command == "/to" && !peer.empty()) type_to(peer, text);
    else if (command == "/reply" && !peer.empty()) reply_to(peer, text);
    else if (command == "/forge" && !peer.empty()) forge_action(peer, text);
    else if ((command == "/react" || command == "/edit" || command == "/delete") && !peer.empty())
        act_on_message(command, peer, text);
    else if (command == "/flood" && !peer.empty()) flood(peer, text);
    else if (command == "/connect") connect_to_relay();
    else if (command == "/list") print_conversations();
    else if (command == "/notification") print_notification();
    else if (command == "/presence" && !peer.empty()) print_presence(peer);
    else if (command == "/identity" && !peer.empty()) print_identity(peer);
    else if ((command == "/block" || command == "/unblock") && !peer.empty()) change_block(peer, command == "/block");
    else if (command == "/verify" && !peer.empty())
        print_line("[VERIFIED] " + peer + (mark_identity_verified(peer) ? " yes" : " no"));
    else if (command == "/show" && !peer.empty()) show_conversation(peer);
    else if (command == "/verify-shown") print_line(std::string("[VERIFIED-SHOWN] ") + (press_mark_verified() ? "yes" : "no"));
    else if (command == "/typing" && !peer.empty()) send_typing_to(peer);
    else if (command == "/read" && !peer.empty()) mark_conversation_read(peer);
    else if (command == "/bye" && !peer.empty()) send_message_to_peer("/disconnect", peer);
    else if (command == "/file" && !peer.empty()) send_file_to(peer, text);
    else if (command == "/accept" && !peer.empty()) answer_file_offer(peer, text, true);
    else if (command == "/decline" && !peer.empty()) answer_file_offer(peer, text, false);
    else if (!line.empty())
        std::cerr << "brindle-peer: unknown command: " << command << "\n";
    return true;
}

void quit(int status) {
    wait_for_delivery_worker(5000);  // texts typed just before /quit still leave
    close_client_connection();
    {
        std::lock_guard<std::mutex> lock(watcher_mutex);
        print_new_filed_lines();
    }
    wipe_key_material();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);  // the detached receive thread may still be winding down: skip static destructors
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::cerr << "usage: brindle-peer USER PASSWORD [--relay-host H] [--relay-port N] [--relay-tls-port N] "
                     "[--relay-plain 1] [--web-host H] [--web-port N] [--ca FILE] [--no-caps 1] "
                     "[--pending-limit SECONDS] [--no-prekeys 1] [--no-read-receipts 1] [--no-message-actions 1]\n";
        return 2;
    }
    if (sodium_init() < 0) {
        std::cerr << "brindle-peer: libsodium could not be initialised\n";
        return 1;
    }
    if (!sign_in(options)) return 1;

    relay_notice_observer = print_line;
    install_file_transfer_listener();
    options_user = options.user;
    connect_to_relay();
    if (!is_connected) {
        std::cerr << "brindle-peer: not connected to the relay\n";
        quit(1);
    }
    std::thread(watch_conversations).detach();

    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!run_command(line)) break;
    }
    quit(0);
}
