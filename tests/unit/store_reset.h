// tests/unit/store_reset.h — puts the conversation store back to its start-of-process state between tests.
#pragma once
#include <mutex>

#include "store/sessions.h"

inline void reset_store() {
    std::lock_guard<std::recursive_mutex> lock(chat_mutex);
    sessions.clear();
    active_session = -1;
    active_chat_peer.clear();
    logs_loaded_for.clear();
    replaying_logs = false;
    loading_logs = false;
    std::lock_guard<std::mutex> queue_lock(queue_mutex);
    system_notification.clear();
    notification_timer = 0.0f;
}
