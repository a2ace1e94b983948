// server/relay.h — the relay: routes lines between signed-in users over TCP and TLS, signs key offers.
// One asio thread owns every connection; other threads only read presence or ask for a kick.
// It listens on a TLS port (the web service's certificate; the same lines inside) and, for older clients,
// on a plain TCP port the operator can turn off.
//
// Behaviour worth knowing (the client protocol leaves it open):
//  - A line "TO:" peer "|" ... whose peer is not connected earns the sender one notice
//    "SYSTEM: " peer " is not connected." (at most one per peer every 2 s; never for "/typing").
//  - A header-less "KEYEX_FROM:" name "|" key re-announcement goes, signed like a key offer and
//    under the connection's own name, to the user who last sent this user a message or key.
//  - Only the typing notice and sealed payloads ("TO:" peer "|" nonce "::" ciphertext) are forwarded to
//    another user; any other "TO:" payload is refused with "SYSTEM: Only sealed messages are forwarded; ...",
//    so no user can hand another a clear-text line the receiving client might take for the relay's own.
//  - A header-less "KEYEX_CAPS:" list sets what the connection's client announces; every key the relay
//    signs for that user is preceded, for the receiver, by "KEYEX_CAPS:" user "|" list.
//  - A "TO:" line whose name differs in ASCII case from the account's spelling earns the sender, once per
//    spelling and connection, "KEYEX_NAME:" typed "|" account spelling.
//  - Limits: 4 KiB lines before the hello (and the TLS handshake) within 10 s, 64 KiB after.
//    A sender whose next line would take its target's queue past 256 KiB is not read further (that line
//    waits) until the queue is below 64 KiB, whatever the number of senders, so a fast upload to a slower
//    reader is paced instead of dropped. A reader whose socket takes not one byte for 15 s while senders
//    wait is dropped (a reader that keeps reading, however slowly, never is), and so is one whose queue of
//    the relay's own lines would pass 1 MiB. Each sender whose lines were still queued for it is then told
//    "SYSTEM: " reader " stopped reading; " n " of your lines to " reader " were dropped." followed by the
//    usual "SYSTEM: " reader " is not connected.". In a cluster the same holds across nodes: a node keeps at
//    most 256 KiB of lines in flight to a reader on another node until that node credits them back (once
//    the reader's queue is below 64 KiB), and senders wait meanwhile; a dropped reader's senders on other
//    nodes are told there.
//  - Idle signed-in connections get "TO:" own name "|ping" every 30 s; the client ignores it.
//  - The queue (server/queue.h): "DEVICE:" after the hello names the connection's device, once. "QUEUE:"
//    lines may be up to 128 KiB (a payload past 96 KiB is refused as too-large); each is answered
//    "QUEUE_OK:" only after the worker committed it, "QUEUE_REFUSED:" with a reason otherwise, and a line
//    to a recipient who blocked the sender is answered "QUEUE_OK:" and dropped, as it would be if the
//    recipient had not blocked anyone. A connection with QUEUE lines of 1 MiB not yet answered is not read
//    further until they are. A connection with a device gets its entries oldest first after DEVICE, in
//    reads of at most 256 KiB as its queue drains, and new ones at once, on whichever node of a cluster
//    holds it; "QUEUE_ACK:" deletes one of them. Senders still connected hear "QUEUE_EXPIRED:" when an
//    entry outlived the time to live.
#pragma once
#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "server/accounts.h"
#include "server/queue.h"
#include "server/relay_route.h"

namespace brindle::server {

struct RelayConfig {
    std::string bind_address = "127.0.0.1";
    int port = 6000;                                  // plain TCP; 0: pick a free port
    bool plain = true;                                // false: no plain TCP listener
    int tls_port = -1;                                // TLS; 0: pick a free port, -1: no TLS listener
    std::string cert_file, key_file;                  // PEM chain and key for the TLS port
    std::array<unsigned char, 64> sign_secret{};      // Ed25519 secret key
    TokenKey token_key{};
    std::string db_url;                               // the relay opens its own read connection
    RemoteRoute* remote = nullptr;                    // users on other nodes of a cluster (none: alone)
    std::vector<std::string> proxy_from;              // balancers sending a PROXY v2 header (none: direct)
    // Connections that have not signed in yet, at most: in all, and from one client address (an IPv6
    // /64 counting as one). Past either, a new connection is closed as it is accepted.
    size_t pre_hello_max = 4096;
    size_t pre_hello_per_address = 256;
    QueueLimits queue;                                // caps and time to live of the offline queue
};

struct RelayPorts {
    int plain = 0;  // 0 when not listening
    int tls = 0;
};

// Binds and starts the relay thread. On success `bound` holds the real ports.
bool relay_start(const RelayConfig& config, RelayPorts& bound, std::string& error);
// Reads the certificate and key again for new TLS connections (SIGHUP, a renewal); open connections keep
// theirs. False (the old pair keeps serving) when the files cannot be used or TLS is not on.
bool relay_reload_tls(std::string& error);
// Closes every connection and joins the relay thread. Safe to call when not started.
void relay_stop();

// True while the user (any ASCII case) holds a signed-in relay connection. Any thread.
bool relay_user_online(const std::string& name);
// Closes the user's connection (account deleted), on whichever node of a cluster holds it. Any thread;
// returns at once.
void relay_kick_user(const std::string& name, const std::string& notice);
// The same for a connection on this node only (what another node of the cluster asks for).
void relay_kick_local(const std::string& key, const std::string& notice);

// What another node sent this node's users, queued in order (each delivery that finds its user gone, or
// blocking the sender, goes back through the route's `undeliverable`). Any thread; returns at once.
void relay_deliver(RemoteBatch batch);
// A reader on another node took `bytes` of what this node sent it: senders waiting for it may go on. Any thread.
void relay_remote_credit(const std::string& reader_key, size_t bytes);
// Opens every window to readers on other nodes (credits may have been lost). Any thread.
void relay_remote_resume_all();
// Reads the user's block list again (another node changed it); holds for the next routed line. Any thread.
void relay_blocks_changed(const std::string& name);
// (routing key, account spelling) of every signed-in user. Any thread.
std::vector<std::pair<std::string, std::string>> relay_signed_in_users();

// Deletes the queue's expired entries now (after the operator shifted the queue's clock), telling their
// senders. Any thread; returns at once.
void relay_queue_expire();

// Live figures for the operator. Any thread.
struct RelayCounts {
    size_t connections = 0;  // open TCP connections, signed in or not yet
    size_t signed_in = 0;    // users with a signed-in connection
};
RelayCounts relay_counts();

}  // namespace brindle::server
