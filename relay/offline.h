// relay/offline.h — texts through the server's queue under the ratchet: publishing the own prekeys at
// log-in, sealing a text for a peer that has a session or a published bundle, taking queued messages,
// acknowledging them and sending and showing receipts. The records and files are relay/offline_state.h.
//
// Threads: send_through_queue runs on the main thread and hands the work to one delivery worker thread (a
// bundle fetch is an HTTPS exchange; texts keep their order because the worker takes them one by one).
// The receive thread handles the queue lines and flushes a batch of them once the lines it read are
// handled. offline_state's lock is never held while calling out of this file or doing network I/O.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "crypto/prekeys.h"
#include "relay/message_actions.h"
#include "relay/options.h"

// [SECTION] The prekey requests (installed by the program: the web service's requests, or a test's fake)

enum class PrekeyCall { Ok, NotFound, Limited, Refused, Failed };

struct PrekeyHooks {
    // Publishes the identity key, the newest signed prekey, the last-resort prekey and the one-time prekeys
    // whose id is at least first_one_time (0: every one held).
    std::function<PrekeyCall(const PrekeyState& state, const Key32& identity, std::uint32_t first_one_time)> publish;
    // How many one-time prekeys the server still holds for the device, and its signed prekey's id.
    std::function<PrekeyCall(std::uint32_t device, std::size_t& one_time_left, std::uint32_t& signed_prekey_id)> status;
    // One bundle per device of the user (a one-time prekey each is used up on the server).
    std::function<PrekeyCall(const std::string& user, std::vector<PrekeyBundle>& devices)> bundle;
};

// Installed before log-in; without hooks nothing is published or fetched and texts take the older path.
void set_prekey_hooks(PrekeyHooks hooks);
// Off: this client publishes no prekeys, sends no device line and seals nothing for the queue, as a client
// from before offline delivery (brindle-peer --no-prekeys). On by default.
void set_offline_delivery_enabled(bool enabled);
// True once log-in loaded the prekeys, with the feature, the hooks and the capability announcement on.
bool offline_delivery_active();

// [SECTION] Log-in

// The device id a new profile takes. One device per user today: a profile made afresh (a reinstall, another
// computer) replaces the server's bundle of the one before instead of leaving it behind as a second device
// whose identity key no longer answers; the linked-devices work gives further devices ids of their own.
constexpr std::uint32_t FIRST_DEVICE_ID = 1;

// Loads (or makes) the user's prekeys and device id from the profile, rotates the signed prekey when due,
// and has the worker check the server's count and publish what it lacks. Needs the identity loaded
// (load_own_identity). False with `error` when the state cannot be read or written: texts then take the
// older path.
bool offline_log_in(const std::string& user, std::string& error);
std::uint32_t own_device_id();  // 0 before log-in
// "DEVICE:" + id + "\n" after the hello, or "" when offline delivery is not active.
std::string make_own_device_line();
// Wipes the keys held in memory (shutdown, another log-in).
void offline_log_out();

// [SECTION] Sending

// A chat text typed to peer: true when it goes through the queue (the worker seals it once it knows the
// peer's session or bundle, and falls back to the older path when the peer published none); false when the
// caller should send it the older way. shown_line is the own line in the conversation ("" when none).
// reply_to: the id of the message this text answers ("" for none); a peer that did not announce message
// actions gets the text alone.
bool send_through_queue(const std::string& text, const std::string& peer, const std::string& shown_line,
                        const std::string& reply_to = "");
// After a new relay connection: queue lines that were never confirmed go again (a duplicate is dropped by
// the receiver, by its id).
void resume_queue_after_connect();
// Waits until the worker has nothing left to do, at most limit_ms (tests, shutdown); true when idle.
bool wait_for_delivery_worker(int limit_ms);

// [SECTION] Reactions, edits and deletes

enum class ActionSend {
    Sent,           // applied here and sealed for the peer
    NotUnderstood,  // the peer did not announce message actions: nothing sent, its conversation says so
    Refused,        // the checks refused it (not ours, past 24 hours, unknown, unchanged); nothing sent
    Unavailable,    // no queue path (the older, relay-signed one has no message ids)
};
// The user reacted to, edited or deleted a message of the conversation with peer (main thread). Applied
// here first (an edit or delete only to an own message within EDIT_WINDOW_SECONDS), then sealed and queued
// like a text; the shown and logged lines change with it.
ActionSend send_message_action(const std::string& peer, const MessageAction& action);
// Seals plaintext (sealed JSON whose id is `id`) for peer and queues it with no check at all: brindle-peer's
// /forge plays a hostile or broken peer with it. Nothing happens without a ratchet session with peer.
void send_sealed_unchecked(const std::string& peer, const std::string& id, const std::string& plaintext);

// [SECTION] Receiving

// A queue line from the relay ("QUEUE_OK:", "QUEUE_REFUSED:", "QUEUE_EXPIRED:", "QUEUED:"): handled (a
// queued message is opened and held for the batch) and true; false for any other line.
bool handle_queue_relay_line(const std::string& line);
// The end of a batch of received lines: saves what changed, shows what arrived, acknowledges it to the
// relay and sends the delivered receipts. The receive thread calls it; tests call it after their lines.
void flush_queue_batch(const MessageCallback& on_message);
