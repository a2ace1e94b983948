// relay/options.h — what the relay client tells the rest of the program (its listeners) and the switches
// tools turn, kept in one place so every relay file reads them the same way.
#pragma once
#include <chrono>
#include <functional>
#include <string>

// The receive loop's message callback; an empty one means "skip every call".
using MessageCallback = std::function<void(const std::string&)>;

// What the relay client tells the rest of the program, and how it behaves. Set at start-up, before any
// connection (main, brindle-peer, tests), cleared only after the relay's threads are gone, and only read
// while connections run (the receive, writer and watchdog threads start after), so they need no lock.
// reset(): as at start-up.
struct RelayOptions {
    struct Data {
        // Called, besides append_message, with every line the relay client itself reports to the user.
        // Empty in the program; set by tools that mirror what the user would see (brindle-peer).
        MessageCallback relay_notice_observer;
        // Told (on the receive thread) of every chat text and file offer a peer sent, after it was filed:
        // sender, the text (a file offer: the file's name) and whether it is a file offer. The program
        // installs the desktop notifications here; empty otherwise.
        std::function<void(const std::string&, const std::string&, bool)> incoming_message_listener;
        // Plays the message beep (on the receive thread) when a chat text arrives and the beep is switched
        // on. The program installs its sound here; empty otherwise (tests, brindle-peer: no sound).
        std::function<void()> message_beep_listener;
        // Off, the client behaves as one from before the capability announcement (relay/capabilities.h).
        bool capability_announcement_enabled = true;
        // Off, the client behaves as one from before replies, reactions, edits and deletes: it does not
        // announce them, shows a reply as a plain text and ignores the other kinds (brindle-peer
        // --no-message-actions).
        bool message_actions_enabled = true;
        // How long a typed text waits for a session before it is marked as not delivered (relay/conversation.h).
        std::chrono::seconds pending_limit{30};
    };
    Data data;
    void reset();
};
extern RelayOptions relay_options;

extern MessageCallback& relay_notice_observer;
extern std::function<void(const std::string&, const std::string&, bool)>& incoming_message_listener;
extern std::function<void()>& message_beep_listener;
extern bool& capability_announcement_enabled;
extern bool& message_actions_enabled;
extern std::chrono::seconds& pending_limit;
