// relay/blocklist.cpp — the blocked users (see blocklist.h).
#include "relay/blocklist.h"

#include <set>

#include "platform/thread_safety.h"
#include "protocol/names.h"

namespace {

// The list next to its lock; any thread.
struct Blocklist {
    Mutex mutex;
    std::set<std::string> blocked GUARDED_BY(mutex);  // folded names
};
Blocklist blocklist;
Mutex& blocklist_mutex = blocklist.mutex;
std::set<std::string>& blocked GUARDED_BY(blocklist_mutex) = blocklist.blocked;

// The server keys blocks by the folded name, so "Élodie" and "ÉLODIE" are one entry here too.
std::string name_key(const std::string& name) { return fold_user_name(name); }

}  // namespace

void set_blocked_users(const std::vector<std::string>& names) {
    std::set<std::string> fresh;
    for (const std::string& name : names) fresh.insert(name_key(name));
    MutexLock lock(blocklist_mutex);
    blocked.swap(fresh);
}

void note_blocked(const std::string& name, bool is_blocked) {
    MutexLock lock(blocklist_mutex);
    if (is_blocked) blocked.insert(name_key(name));
    else blocked.erase(name_key(name));
}

bool is_blocked_user(const std::string& name) {
    MutexLock lock(blocklist_mutex);
    return blocked.count(name_key(name)) > 0;
}
