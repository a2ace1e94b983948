// relay/offline_state.h — the client's side of offline delivery as plain records and functions: the own
// device's prekeys, the ratchet sessions with each peer's devices and the message ids already taken, kept
// in the profile; the sealed JSON the ratchet carries; the queue lines of the relay. No globals, no socket:
// relay/offline.h wires these to the connection, and tests call them directly.
//
// Files, under the working folder: "ratchet/" + hex(folded own name) + "/prekeys" and "/" + hex(folded peer)
// + ".peer", owner-only, each replaced whole with write_file_atomically. Names are hex-encoded so that no
// user name can point a path elsewhere.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crypto/prekeys.h"
#include "crypto/ratchet.h"
#include "crypto/wire.h"

constexpr const char* RATCHET_CAPABILITY = "ratchet";
constexpr std::size_t TAKEN_IDS_KEPT = 4096;     // per peer: enough for any queue the server keeps (2,000)
constexpr std::size_t PREVIOUS_SESSIONS_KEPT = 4;  // per peer: older sessions still read what was on its way
constexpr std::size_t MAX_QUEUED_PAYLOAD = 96 * 1024;

// [SECTION] Records

// One ratchet session with one device of a peer.
struct DeviceSession {
    std::uint32_t device = 0;
    RatchetSession session;
    // This side started the session from a bundle and has not read anything on it yet: every message
    // carries the X3DH header again (as `initial`), so the peer can start it from whichever arrives first.
    bool awaiting_reply = false;
    InitialMessage initial;  // the header while awaiting_reply (its `first` unused)
    Key32 started_by{};      // the ephemeral key of the initial message that started it (both sides)
};

struct PeerRecord {
    std::vector<DeviceSession> sessions;  // the current session per device
    std::vector<DeviceSession> previous;  // replaced sessions, newest last
    std::deque<std::string> taken_ids;    // message ids taken from this peer, oldest first
};

// What this profile holds for its own user on this device.
struct OwnDevice {
    IdentityKeyPair identity;
    PrekeyState prekeys;
};

// [SECTION] Files

std::string hex_name(const std::string& name);
std::string offline_folder(const std::string& own_user);  // "ratchet/" + hex(fold(own_user))
std::string peer_record_path(const std::string& own_user, const std::string& peer);

std::string serialize_peer_record(const PeerRecord& record);
std::optional<PeerRecord> load_peer_record(const std::string& bytes);

// Reads the file at path: nullopt when it does not exist; `damaged` set when it exists but cannot be read
// or does not load (the caller then refuses to overwrite state it cannot trust).
std::optional<std::string> read_state_file(const std::string& path, bool& damaged);
// Creates the folder (and "ratchet/") owner-only when missing. False with `error` when it cannot.
bool make_offline_folder(const std::string& own_user, std::string& error);

// [SECTION] Sealing and opening

// Seals plaintext for one device session: a ratchet message line, or an initial message line while the
// session awaits the peer's first reply. Nullopt when the session cannot send.
std::optional<std::string> seal_for_device(DeviceSession& device, const std::string& plaintext);
// Starts a session from a peer's bundle and seals the first plaintext into it. Nullopt when the bundle's
// signature or keys fail.
std::optional<std::pair<DeviceSession, std::string>> start_device_session(const OwnDevice& own,
                                                                          const PrekeyBundle& bundle,
                                                                          const std::string& plaintext);

enum class PayloadOpen {
    Opened,
    Duplicate,        // a message of a session this side already read
    Unreadable,       // tampered, truncated, for another device, a huge skip, or from a session that is gone
};

struct OpenedPayload {
    PayloadOpen result = PayloadOpen::Unreadable;
    std::string plaintext;
    bool prekeys_changed = false;           // a one-time prekey was used up: save the prekeys too
    std::optional<Key32> presented_identity;  // a session the peer started: the identity key it bound, for the
                                              // caller to pin or compare with the pin (and warn, as a renewed
                                              // session under another key does)
};

// Opens a queued payload from the peer's device `sender_device`. The record (and own.prekeys) change only
// when the result is Opened.
OpenedPayload open_from_peer(OwnDevice& own, PeerRecord& record, std::uint32_t sender_device,
                             const std::string& payload, std::int64_t now);

// True when the id was taken from this peer before; otherwise remembers it (bounded) and returns false.
bool take_message_id(PeerRecord& record, const std::string& id);

// [SECTION] What the ratchet carries

struct SealedMessage {
    std::string id;
    std::string kind;   // "text", "receipt", "reaction", "edit", "delete"; others are ignored
    std::string body;   // text, edit
    std::string state;  // receipt: "delivered" or "read"
    std::vector<std::string> ids;  // receipt
    std::string reply_to;  // text: the id of the message it answers ("" for none)
    std::string target;    // reaction, edit, delete: the id of the message it changes
    std::string emoji;     // reaction: at most MAX_REACTION_BYTES; "" takes the sender's reaction away
    std::string caps;      // the sender's capability list, carried by texts and receipts ("" when none)
};

constexpr std::size_t MAX_REACTION_BYTES = 32;

std::string new_message_id();  // 32 lower-case hex characters, random
bool valid_message_id(const std::string& id);
// caps: this client's capability list, so a peer reached only through the queue (no relay-signed key
// exchange carries a list to it) learns what it understands; "" leaves the field out. reply_to: "" for none.
std::string make_sealed_text(const std::string& id, const std::string& body, const std::string& caps = "",
                             const std::string& reply_to = "");
std::string make_sealed_receipt(const std::string& id, const std::string& state, const std::vector<std::string>& ids,
                                const std::string& caps = "");
std::string make_sealed_reaction(const std::string& id, const std::string& target, const std::string& emoji);
std::string make_sealed_edit(const std::string& id, const std::string& target, const std::string& body);
std::string make_sealed_delete(const std::string& id, const std::string& target);
// Nullopt when the text is not a version-1 object with a valid id (a receipt's ids are checked as well, and
// so are the target of a reaction, edit or delete and a text's reply_to; a reaction's emoji is bounded).
std::optional<SealedMessage> parse_sealed(const std::string& plaintext);

// [SECTION] Queue lines

std::string make_queue_line(const std::string& peer, std::uint32_t device, const std::string& id,
                            const std::string& payload);
std::string make_queue_ack_line(const std::string& entry_id);
std::string make_device_line(std::uint32_t device);

enum class QueueLineKind { Stored, Refused, Expired, Queued };
struct QueueLine {
    QueueLineKind kind = QueueLineKind::Stored;
    std::string peer;  // the other user (the sender of a queued message)
    std::string message_id;
    std::string reason;  // refused
    std::uint32_t sender_device = 0;
    std::string entry_id;  // queued: decimal
    std::string payload;   // queued
};
// Nullopt when the line is not one of the relay's queue lines or a field is malformed.
std::optional<QueueLine> parse_queue_line(const std::string& line);
