// server/oplog.cpp — the operator's log lines on standard error.
#include "server/oplog.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <unordered_map>

namespace brindle::server {

void log_event(const std::string& text) {
    std::string line = "brindlewhisper-server: ";
    line.reserve(line.size() + text.size() + 1);
    for (char c : text) line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    line += '\n';
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(2, line.data() + done, line.size() - done);
        if (n <= 0) return;  // nowhere to report a failing log; the event is lost, the server goes on
        done += static_cast<size_t>(n);
    }
}

void log_event_throttled(const std::string& key, const std::string& text) {
    static std::mutex throttle_mutex;
    static std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_logged;  // throttle_mutex
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(throttle_mutex);
        if (last_logged.size() > 10000) last_logged.clear();  // keys come from outside: stay bounded
        auto it = last_logged.find(key);
        if (it != last_logged.end() && now - it->second < std::chrono::minutes(1)) return;
        last_logged[key] = now;
    }
    log_event(text);
}

}  // namespace brindle::server
