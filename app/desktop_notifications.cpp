// app/desktop_notifications.cpp — libnotify notifications (see desktop_notifications.h).
#include "app/desktop_notifications.h"
#include "app/texts.h"

#include <libnotify/notify.h>

#include <iostream>

#include "storage/settings.h"

// The one notifier; `window_has_focus` aliases its flag, which any thread may read or set.
DesktopNotifier desktop_notifier;
std::atomic<bool>& window_has_focus = desktop_notifier.window_has_focus;

namespace {

constexpr std::size_t QUEUE_MAX = 32;  // a burst beyond this is not worth a notice per line

// Builds, shows and releases one notification; a failure to show it is printed only the first time
// in the process.
void show(const DesktopNotice& notice) {
    NotifyNotification* n = notify_notification_new(notice.title.c_str(), notice.body.c_str(), nullptr);
    if (!n) return;
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
        static bool told = false;
        if (!told) std::cerr << "[CLIENT] desktop notification not shown: " << (error ? error->message : "?") << "\n";
        told = true;
    }
    // The error and the notification are released on both the shown and the failed path.
    if (error) g_error_free(error);
    g_object_unref(G_OBJECT(n));
}

// The worker waits for a notice or a stop, and calls show() outside the lock, so a slow show never
// blocks notify_incoming.
void notifier_loop() EXCLUDES(desktop_notifier.mutex) {
    DesktopNotifier& n = desktop_notifier;
    for (;;) {
        DesktopNotice next;
        {
            CondLock lock(n.mutex);
            // The predicate guards against spurious wake-ups, and a stop wakes the loop even while
            // notices are queued.
            lock.wait(n.changed, [&n]() REQUIRES(n.mutex) { return !n.queue.notices.empty() || !n.queue.running; });
            if (!n.queue.running) return;
            next = std::move(n.queue.notices.front());
            n.queue.notices.pop_front();
        }
        show(next);
    }
}

}  // namespace

// Example: with max_bytes 2, "héllo\nworld" gives the line "héllo"; byte 2 lies inside "é", so the
// cut moves back to 1 and the result is "h...".
std::string first_line_preview(const std::string& text, std::size_t max_bytes) {
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() <= max_bytes) return line;
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    return line.substr(0, cut) + "...";
}

std::optional<DesktopNotice> desktop_notice_for(const std::string& sender, const std::string& text, bool file_offer,
                                                bool focused, bool switch_on, bool previews) {
    // No notice is made while the window has focus or the switch is off.
    if (focused || !switch_on) return std::nullopt;
    DesktopNotice notice;
    notice.title = sender;
    if (file_offer) notice.body = previews ? texts::app::offers_a_file(first_line_preview(text)) : texts::app::OFFERS_A_FILE;
    else notice.body = previews ? first_line_preview(text) : texts::app::SENT_A_MESSAGE;
    return notice;
}

void start_desktop_notifications() {
    if (!notify_init("Brindlewhisper")) std::cerr << "[CLIENT] desktop notifications unavailable\n";
    DesktopNotifier& n = desktop_notifier;
    MutexLock lock(n.mutex);
    // `running` is set under the lock before the thread starts, so a second call returns here; if
    // the thread cannot start, the flag is set back.
    if (n.queue.running) return;
    n.queue.running = true;
    try {
        n.thread = std::thread(notifier_loop);
    } catch (...) {
        n.queue.running = false;
    }
}

void stop_desktop_notifications() {
    DesktopNotifier& n = desktop_notifier;
    {
        MutexLock lock(n.mutex);
        if (!n.queue.running) return;
        // Pending notices are dropped, and the loop sees `running` false when it wakes.
        n.queue = DesktopNotifier::Queue{};  // not running, nothing waiting
    }
    n.changed.notify_all();
    // The join happens outside the lock, because the loop needs the lock in order to return.
    if (n.thread.joinable()) n.thread.join();
    if (notify_is_initted()) notify_uninit();
}

void notify_incoming(const std::string& sender, const std::string& text, bool file_offer) {
    std::optional<DesktopNotice> notice =
        desktop_notice_for(sender, text, file_offer, window_has_focus.load(), message_beep_enabled, message_previews_enabled);
    if (!notice) return;
    DesktopNotifier& n = desktop_notifier;
    {
        MutexLock lock(n.mutex);
        // Nothing is queued while stopped, and nothing is queued once 32 notices are waiting.
        if (!n.queue.running || n.queue.notices.size() >= QUEUE_MAX) return;
        n.queue.notices.push_back(std::move(*notice));
    }
    // The worker is woken after the lock is released, so it can take the notice at once.
    n.changed.notify_one();
}
