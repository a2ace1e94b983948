// app/relay_link_logic.h — the relay link of a logged-in user: it comes up at log-in and again after a drop
// (with back-off), stays on every screen until Log Out or Exit, and the lobby says how it stands.
//
// The decisions are plain functions on a LinkState (tests drive them with their own clock). The program's
// one link, `relay_link`, applies them: the frame thread ticks it every iteration and launches attempts;
// the connect thread and the receive thread report into it through the callbacks it hands start_client.
#pragma once
#include <atomic>
#include <functional>
#include <string>

#include "platform/thread_safety.h"
#include "relay/connection.h"
#include "store/sessions.h"

constexpr double LINK_FIRST_RETRY_SECONDS = 1.0;  // the wait after the first failure; doubled after each
constexpr double LINK_MAX_RETRY_SECONDS = 30.0;   // the longest wait between attempts
// A link that stayed up this long has worked: the back-off starts again from the first wait. A relay that
// takes the hello and closes at once (a cluster that cannot reach its peers) keeps the waits growing.
constexpr double LINK_STABLE_SECONDS = 10.0;

enum class LinkPhase {
    off,         // no link and none wanted yet (nobody logged in, or the first attempt is due)
    connecting,  // an attempt runs
    up,          // the hello went out and the receive thread reads
    waiting,     // down; the next attempt is due at retry_at
    stopped,     // down for good until the user asks (a refused hello, another sign-in, no relay key file)
};

struct LinkState {
    LinkPhase phase = LinkPhase::off;
    int failures = 0;        // attempts failed and links lost since the last link that held
    double retry_at = 0.0;   // clock seconds of the next attempt (waiting)
    double up_since = 0.0;   // clock seconds when the link came up (up)
    std::string reason;      // why the link is down (waiting, stopped)
    std::string notice;      // the relay's parting notice on this link, heard before it drops
    bool refused = false;    // that notice means another attempt would be refused the same way
};

// Seconds to wait after `failures` failures in a row (at least 1): 1, 2, 4, ... at most 30.
double reconnect_delay(int failures);
// Whether an attempt should start now: nothing runs and the link is off, or its wait is over.
bool link_attempt_due(const LinkState& state, double now);
void link_attempt_started(LinkState& state);
void link_came_up(LinkState& state, double now);
// An attempt failed (connecting) or the link dropped (up): wait for the next attempt, or stop after a
// refusal. Nothing changes in any other phase (the drop was already seen).
void link_went_down(LinkState& state, double now);
// An attempt ended without any result (no relay key file): no attempt helps until the user acts.
void link_attempt_gave_no_result(LinkState& state);
// A line the relay client reported: the relay's notices that close a connection become the reason.
void link_heard_line(LinkState& state, const std::string& line);
// The user asked for the relay (Connect): a waiting or stopped link tries again at once, its back-off
// started afresh.
void link_connect_now(LinkState& state);
// The lobby's line about the link, e.g. "Relay link: connected over TLS", "Relay link: reconnecting in
// 4 s (the relay could not be reached)".
std::string link_status_text(const LinkState& state, bool tls, double now);

// [SECTION] The program's link

// Starts one attempt for (user, token) on a worker; `epoch` is the sign-in it belongs to; a `quiet` attempt
// (a retry) keeps the overlay free of its progress lines: the lobby shows the link's state instead.
using LinkLauncher = std::function<void(const std::string&, const std::string&, unsigned, bool)>;
void launch_link_attempt(const std::string& user, const std::string& token, unsigned epoch, bool quiet);

// The link of the signed-in user. `state` and `epoch` are guarded by the mutex (the frame thread, the
// connect thread and the receive thread reach them); the rest is the frame thread's.
struct RelayLinkSupervisor {
    Mutex mutex;
    LinkState state GUARDED_BY(mutex);
    unsigned epoch GUARDED_BY(mutex) = 0;  // the sign-in (signin_epoch) the state belongs to
    std::atomic<int> attempts_running{0};  // attempts of any sign-in still on their workers
    bool chat_requested = false;           // Connect waits for the link to open the chat screen
    void reset() EXCLUDES(mutex);
};
extern RelayLinkSupervisor relay_link_state;

// Every frame-loop iteration: starts over after a log-out, closes a connection left over from the last
// user, notices a link that went away without a word, starts an attempt when one is due, and opens the chat
// screen that a Connect waits for. `now` in clock seconds (web_clock()).
// `still_open` tells whether the relay client still holds its connection.
void tick_relay_link(double now, const LinkLauncher& launch = launch_link_attempt,
                     const std::function<bool()>& still_open = relay_connection_open)
    EXCLUDES(relay_link_state.mutex, chat_mutex);
// A copy of the link's state, for the lobby.
LinkState relay_link_snapshot() EXCLUDES(relay_link_state.mutex);
// Connect: the chat screen opens once the link is up (at once when it is); a link that waits tries now.
void request_chat_when_linked() EXCLUDES(relay_link_state.mutex, chat_mutex);

// The callbacks one attempt hands start_client, for the sign-in `epoch` (any thread). A result or line of an
// earlier sign-in changes nothing; a connection it brought up is closed by the next tick.
std::function<void(bool)> link_result_for(unsigned epoch);
std::function<void(const std::string&)> link_messages_for(unsigned epoch, bool quiet);
// Called by the attempt's worker when start_client returned: `reported` tells whether it gave a result.
void link_attempt_finished(unsigned epoch, bool reported);
