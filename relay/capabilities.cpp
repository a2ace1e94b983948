// relay/capabilities.cpp — the capability announcement (see capabilities.h).
#include "relay/capabilities.h"

PeerCapabilities peer_capabilities;

void PeerCapabilities::reset() {
    MutexLock lock(mutex);
    data = Data{};
}

namespace {
// These references name the guarded maps of the shared object, so each function locks the one
// mutex and the thread-safety annotations can check them.
Mutex& capabilities_mutex = peer_capabilities.mutex;
std::map<std::string, std::string>& held_lists GUARDED_BY(capabilities_mutex) = peer_capabilities.data.held_lists;
std::map<std::string, std::string>& peer_lists GUARDED_BY(capabilities_mutex) = peer_capabilities.data.peer_lists;
}  // namespace

std::string own_capability_list() {
    std::string list = OWN_CAPABILITIES;
    const std::size_t actions = list.find(std::string(",") + MESSAGE_ACTIONS_FEATURE);
    // Erasing from the comma to the end removes ",message-actions" and anything after it. This
    // only works while that feature is last, turning
    // "resend,file-saved,identity,ratchet,message-actions" into
    // "resend,file-saved,identity,ratchet".
    if (!message_actions_enabled && actions != std::string::npos) list.erase(actions);  // the last item
    return list;
}

std::string make_capability_announcement_line() {
    // The empty result lets start_client append this to the hello unconditionally.
    if (!capability_announcement_enabled) return std::string();
    return "KEYEX_CAPS:" + own_capability_list() + "\n";
}

void hold_peer_capabilities(const std::string& peer, const std::string& list) {
    MutexLock lock(capabilities_mutex);
    held_lists[peer] = list;
}

// The held list is consumed, so each signed key needs a list of its own in front of it. With none
// held, the peer's previous list is erased, so it does not outlive its session.
void settle_peer_capabilities(const std::string& peer) {
    MutexLock lock(capabilities_mutex);
    auto held = held_lists.find(peer);
    if (held == held_lists.end()) {
        peer_lists.erase(peer);
        return;
    }
    peer_lists[peer] = held->second;
    held_lists.erase(held);
}

// Items are compared whole. For "a,bc" and "b", "a" fails, then "bc" fails on length, giving
// false.
bool capability_list_has(const std::string& list, const std::string& feature) {
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        if (list.compare(start, comma - start, feature) == 0 && comma - start == feature.size()) return true;
        start = comma + 1;
    }
    return false;
}

bool peer_supports(const std::string& peer, const std::string& feature) {
    if (!capability_announcement_enabled) return false;
    MutexLock lock(capabilities_mutex);
    auto it = peer_lists.find(peer);
    return it != peer_lists.end() && capability_list_has(it->second, feature);
}

// An entry already under `to` wins. The `from` entry is dropped either way.
void rename_peer_capabilities(const std::string& from, const std::string& to) {
    MutexLock lock(capabilities_mutex);
    for (auto* table : {&held_lists, &peer_lists}) {
        auto it = table->find(from);
        if (it == table->end()) continue;
        if (!table->count(to)) (*table)[to] = it->second;
        table->erase(it);
    }
}
