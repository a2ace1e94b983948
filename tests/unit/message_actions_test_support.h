// tests/unit/message_actions_test_support.h — a message with an id as the message book holds it, for the
// tests of the book and of the message menu.
#pragma once
#include <cstdint>
#include <string>

#include "relay/message_actions.h"

inline KnownMessage test_message(const std::string& id, bool own, const std::string& sender, const std::string& body,
                                 std::int64_t sent_at) {
    KnownMessage m;
    m.id = id;
    m.own = own;
    m.sender = sender;
    m.sent_at = sent_at;
    m.head = "[10:00:00] [" + sender + "]: ";
    m.body = body;
    return m;
}
