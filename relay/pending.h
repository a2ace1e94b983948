// relay/pending.h — texts typed before a session with their peer exists.
//
// A text typed to a peer with no session (first contact, the peer or this client restarted, the relay
// down) is kept here, in the order typed, and marked as waiting on its line in the conversation; once the
// session is ready it is sealed and sent, and the mark goes. When the peer is not connected, or no session
// comes within PENDING_LIMIT, it is marked as not delivered instead and the conversation says why.
// Each text leaves the queue exactly once: whoever takes it (delivery or failure) removes it.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/thread_safety.h"

using PendingClock = std::chrono::steady_clock;

constexpr std::chrono::seconds PENDING_LIMIT{20};

struct PendingMessage {
    std::uint64_t id = 0;
    std::string peer;
    std::string text;
    std::string line;  // the line the conversation shows for it without a mark ("" when none was filed)
    PendingClock::time_point queued{};
};

struct PendingQueue {
    std::vector<PendingMessage> items;  // in the order typed
    std::uint64_t next_id = 1;
};

// [SECTION] The queue itself (pure; tests drive it with their own clock)

std::uint64_t pending_add(PendingQueue& queue, const std::string& peer, const std::string& text,
                          const std::string& line, PendingClock::time_point now);
// Removes and returns the peer's texts, oldest first.
std::vector<PendingMessage> pending_take_for(PendingQueue& queue, const std::string& peer);
// Removes and returns every text queued at or before now - limit, oldest first.
std::vector<PendingMessage> pending_take_expired(PendingQueue& queue, PendingClock::time_point now,
                                                 PendingClock::duration limit);
bool pending_has(const PendingQueue& queue, const std::string& peer);
// Peers with texts waiting, each once, in the order of their oldest text.
std::vector<std::string> pending_peers(const PendingQueue& queue);
// A conversation renamed to the account's spelling keeps its waiting texts, in order.
void pending_rename(PendingQueue& queue, const std::string& from, const std::string& to);

// [SECTION] The program's queue

// The queue next to its lock, which is never held while calling out. reset(): an empty queue, as at
// start-up. Never destroyed: the watchdog thread is detached and may look at it while the process exits.
struct PendingTexts {
    Mutex mutex;
    PendingQueue queue GUARDED_BY(mutex);
    void reset() EXCLUDES(mutex);
};
extern PendingTexts& pending_texts;

extern Mutex& pending_mutex;
extern PendingQueue& pending_messages GUARDED_BY(pending_mutex);
