// relay/pending.cpp — the queue of texts waiting for a session (see pending.h).
#include "relay/pending.h"

#include <algorithm>

// Allocated once and never deleted; pending_mutex and pending_messages below are references into
// its members, so both names reach the same lock and queue.
PendingTexts& pending_texts = *new PendingTexts;
Mutex& pending_mutex = pending_texts.mutex;
PendingQueue& pending_messages = pending_texts.queue;

void PendingTexts::reset() {
    MutexLock lock(mutex);
    // Replacing the whole queue also puts next_id back to 1, so ids restart after a reset.
    queue = PendingQueue{};
}

std::uint64_t pending_add(PendingQueue& queue, const std::string& peer, const std::string& text,
                          const std::string& line, PendingClock::time_point now) {
    PendingMessage message;
    // Ids count up from 1, one per add, and are never reused until reset.
    message.id = queue.next_id++;
    message.peer = peer;
    message.text = text;
    message.line = line;
    message.queued = now;
    queue.items.push_back(std::move(message));
    return queue.items.back().id;
}

namespace {
template <typename Test>
std::vector<PendingMessage> take_if(PendingQueue& queue, Test test) {
    std::vector<PendingMessage> taken;
    // stable_partition moves the kept texts to the front and the matching ones behind `keep`, each
    // group in typed order: with A(p), B(q), C(p) and peer p, the queue keeps B and A, C are
    // returned oldest first.
    auto keep = std::stable_partition(queue.items.begin(), queue.items.end(),
                                      [&](const PendingMessage& m) { return !test(m); });
    std::move(keep, queue.items.end(), std::back_inserter(taken));
    queue.items.erase(keep, queue.items.end());
    return taken;
}
}  // namespace

std::vector<PendingMessage> pending_take_for(PendingQueue& queue, const std::string& peer) {
    return take_if(queue, [&](const PendingMessage& m) { return m.peer == peer; });
}

std::vector<PendingMessage> pending_take_expired(PendingQueue& queue, PendingClock::time_point now,
                                                 PendingClock::duration limit) {
    // The bound is inclusive: queued at t=0 with a 20 s limit, the text is taken at now=20 s but
    // not at 19 s.
    return take_if(queue, [&](const PendingMessage& m) { return m.queued + limit <= now; });
}

bool pending_has(const PendingQueue& queue, const std::string& peer) {
    return std::any_of(queue.items.begin(), queue.items.end(), [&](const PendingMessage& m) { return m.peer == peer; });
}

std::vector<std::string> pending_peers(const PendingQueue& queue) {
    std::vector<std::string> peers;
    for (const PendingMessage& m : queue.items)
        if (std::find(peers.begin(), peers.end(), m.peer) == peers.end()) peers.push_back(m.peer);
    return peers;
}

void pending_rename(PendingQueue& queue, const std::string& from, const std::string& to) {
    // Only the peer field changes, so each text keeps its place in the queue.
    for (PendingMessage& m : queue.items)
        if (m.peer == from) m.peer = to;
}
