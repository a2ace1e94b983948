// relay/blocklist.cpp — the blocked users (see blocklist.h).
#include "relay/blocklist.h"

#include <mutex>
#include <set>

namespace {

std::mutex blocklist_mutex;
std::set<std::string> blocked;  // blocklist_mutex; names in ASCII lower case

std::string name_key(const std::string& name) {
    std::string key = name;
    for (char& ch : key)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return key;
}

}  // namespace

void set_blocked_users(const std::vector<std::string>& names) {
    std::set<std::string> fresh;
    for (const std::string& name : names) fresh.insert(name_key(name));
    std::lock_guard<std::mutex> lock(blocklist_mutex);
    blocked.swap(fresh);
}

void note_blocked(const std::string& name, bool is_blocked) {
    std::lock_guard<std::mutex> lock(blocklist_mutex);
    if (is_blocked) blocked.insert(name_key(name));
    else blocked.erase(name_key(name));
}

bool is_blocked_user(const std::string& name) {
    std::lock_guard<std::mutex> lock(blocklist_mutex);
    return blocked.count(name_key(name)) > 0;
}
