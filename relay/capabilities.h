// relay/capabilities.h — what this client tells its peers it understands, and what each peer told it.
//
// Peers of different versions meet, and an older client shows any sealed text it does not know as chat.
// So a new kind of line goes only to a peer that announced it understands it:
//   - right after its hello, the client tells the relay its list once: "KEYEX_CAPS:" + list;
//   - the relay puts "KEYEX_CAPS:" + user + "|" + list just ahead of every key it signs for that user;
//   - the receiver holds the list until the user's signed key arrives, and from then on it is the peer's
//     list for that session; a key with no list in front of it means the peer announced nothing.
// A list is features separated by ",", each of lower-case letters, digits, "-", "_" or ".".
// Older clients ignore both lines (they ignore every unsigned line beginning "KEYEX").
#pragma once
#include <map>
#include <string>

#include "platform/thread_safety.h"
#include "relay/options.h"

// Features of this client. "resend": it understands the sealed request "/resend " + count and answers it by
// sealing again the last count texts it had sealed under the peer's previous key.
// "file-saved": it understands the sealed reports "FILE_SAVED:" / "FILE_NOT_SAVED:" + file name that a
// receiver sends once it has saved (or failed to save) a file, and sends them itself.
// "identity": it understands the sealed identity proof (relay/identity.h) and sends its own.
// "ratchet": it publishes prekeys, takes "QUEUED:" lines and seals texts and receipts for the server's queue
// under the ratchet (relay/offline.h). Nothing depends on a peer's claim of it: peers, offline or not, are
// recognised by their published bundle, and a client whose prekeys could not be stored simply has none.
// "message-actions": it understands replies, reactions, edits and deletes (relay/message_actions.h). A
// peer reached only through the queue never sees a key exchange, so the list also rides inside sealed texts
// and receipts (their "caps" field).
constexpr const char* OWN_CAPABILITIES = "resend,file-saved,identity,ratchet,message-actions";
constexpr const char* FILE_SAVED_CAPABILITY = "file-saved";
constexpr const char* MESSAGE_ACTIONS_FEATURE = "message-actions";

// capability_announcement_enabled (relay/options.h): on in the program. Off, the client behaves as one from
// before the announcement: it sends no list and takes no notice of the lists, spelling lines and resend
// requests it receives (brindle-peer --no-caps).

// OWN_CAPABILITIES, without "message-actions" while message_actions_enabled is off.
std::string own_capability_list();
// "KEYEX_CAPS:" + own_capability_list() + "\n", or "" when the announcement is off.
std::string make_capability_announcement_line();

// Each peer's list, next to its lock. reset(): no peer announced anything, as at start-up.
struct PeerCapabilities {
    struct Data {
        std::map<std::string, std::string> held_lists;  // peer -> list received ahead of its key
        std::map<std::string, std::string> peer_lists;  // peer -> list of its current session
    };
    Mutex mutex;
    Data data GUARDED_BY(mutex);
    void reset() EXCLUDES(mutex);
};
extern PeerCapabilities peer_capabilities;

// Relay line "KEYEX_CAPS:" + peer + "|" + list: held until that peer's signed key comes.
void hold_peer_capabilities(const std::string& peer, const std::string& list);
// At a signed key from peer: the held list becomes the peer's (no held list: no capabilities).
void settle_peer_capabilities(const std::string& peer);
// True when the peer's current session announced the feature. Any thread.
bool peer_supports(const std::string& peer, const std::string& feature);
// A conversation renamed to the account's spelling takes its capabilities along.
void rename_peer_capabilities(const std::string& from, const std::string& to);
// True when the comma-separated list holds the feature as one whole item.
bool capability_list_has(const std::string& list, const std::string& feature);
