// app/desktop_notifications.h — desktop notifications (libnotify) for messages and file offers that arrive
// while the window is not focused.
//
// The "Chat Notification" switch governs them; "Previews" off shows only who wrote. The relay's receive
// thread reports each arrival (relay/connection.h, incoming_message_listener); what to show is decided at
// once and handed to one notifier thread, so a slow or missing notification service never holds the
// receive thread up. Without a service (or a session bus) every notification fails quietly: one line on
// standard error, then nothing.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <optional>
#include <string>
#include <thread>

#include "platform/thread_safety.h"

struct DesktopNotice {
    std::string title;  // the sender's name
    std::string body;   // the first line of the text, or a word on what came when previews are off
};

// The notifier: the window's focus, the notices waiting to be shown and the thread that shows them.
// start_desktop_notifications and stop_desktop_notifications bring it up and down.
struct DesktopNotifier {
    struct Queue {
        std::deque<DesktopNotice> notices;  // waiting to be shown, oldest first
        bool running = false;               // the notifier thread runs and takes notices
    };
    std::atomic<bool> window_has_focus{true};  // the frame thread writes it each frame; any thread reads
    Mutex mutex;
    std::condition_variable changed;  // a notice came or the notifier is to stop
    Queue queue GUARDED_BY(mutex);
    std::thread thread;               // started and joined by the frame thread
};
extern DesktopNotifier desktop_notifier;

extern std::atomic<bool>& window_has_focus;

// The notice for an arrival, or nullopt when none is due (window focused, or the switch off).
std::optional<DesktopNotice> desktop_notice_for(const std::string& sender, const std::string& text, bool file_offer,
                                                bool focused, bool switch_on, bool previews);
// The text's first line, cut to at most max_bytes on a character boundary ("..." marks a cut).
std::string first_line_preview(const std::string& text, std::size_t max_bytes = 160);

// Start-up: connects to the notification service (notify_init) and starts the notifier thread.
void start_desktop_notifications() EXCLUDES(desktop_notifier.mutex);
// Shutdown: the notifier thread ends after the notice it shows, if any.
void stop_desktop_notifications() EXCLUDES(desktop_notifier.mutex);
// The receive thread's report of an arrival: decides with the current switches and focus, then queues.
void notify_incoming(const std::string& sender, const std::string& text, bool file_offer)
    EXCLUDES(desktop_notifier.mutex);
