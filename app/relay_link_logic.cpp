// app/relay_link_logic.cpp — the relay link's decisions and the program's one link (see relay_link_logic.h).
//
// [SECTION] Decisions
// [SECTION] The program's link
#include "app/relay_link_logic.h"
#include "app/texts.h"
#include "protocol/texts.h"
#include "relay/texts.h"
#include "store/texts.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <thread>

#include "app/chat_logic.h"
#include "app/event_pump.h"
#include "app/lobby_logic.h"
#include "app/shell.h"
#include "app/web_task.h"
#include "platform/endpoints.h"
#include "relay/connection.h"
#include "relay/outgoing.h"
#include "relay/tls_link.h"
#include "storage/settings.h"
#include "web/account_api.h"

// [SECTION] Decisions

namespace {

// The relay's notices that close a connection, and whether trying again would only be refused again: a
// token that was revoked or expired, a newer sign-in of the same user elsewhere (taking the link back would
// throw that one out, and it would do the same), a hello the relay cannot read.
struct PartingNotice {
    const char* text;
    bool refused;
};
const PartingNotice kPartingNotices[] = {
    {texts::protocol::AUTHENTICATION_FAILED, true}, {texts::protocol::SIGNED_IN_ELSEWHERE, true},
    {texts::protocol::EXPECTED_HELLO, true},         {texts::protocol::CLUSTER_UNREACHABLE, false},
    {texts::protocol::LINE_TOO_LONG, false},         {texts::protocol::NO_HELLO_IN_TIME, false},
    {texts::protocol::SERVER_SHUTTING_DOWN, false},
};

}  // namespace

double reconnect_delay(int failures) {
    double delay = LINK_FIRST_RETRY_SECONDS;
    for (int i = 1; i < failures && delay < LINK_MAX_RETRY_SECONDS; ++i) delay *= 2.0;
    return std::min(delay, LINK_MAX_RETRY_SECONDS);
}

bool link_attempt_due(const LinkState& state, double now) {
    return state.phase == LinkPhase::off || (state.phase == LinkPhase::waiting && now >= state.retry_at);
}

void link_attempt_started(LinkState& state) {
    state.phase = LinkPhase::connecting;
    state.notice.clear();
    state.refused = false;
}

void link_came_up(LinkState& state, double now) {
    if (state.phase != LinkPhase::connecting) return;
    state.phase = LinkPhase::up;
    state.up_since = now;
    state.reason.clear();
}

void link_went_down(LinkState& state, double now) {
    if (state.phase != LinkPhase::connecting && state.phase != LinkPhase::up) return;
    const bool was_up = state.phase == LinkPhase::up;
    if (was_up && now - state.up_since >= LINK_STABLE_SECONDS) state.failures = 0;
    if (state.refused) {
        state.phase = LinkPhase::stopped;
        state.reason = state.notice;
        return;
    }
    ++state.failures;
    state.phase = LinkPhase::waiting;
    state.retry_at = now + reconnect_delay(state.failures);
    if (!state.notice.empty()) state.reason = state.notice;
    else state.reason = was_up ? texts::app::LINK_LOST : texts::app::LINK_UNREACHABLE;
}

void link_attempt_gave_no_result(LinkState& state) {
    if (state.phase != LinkPhase::connecting) return;
    state.phase = LinkPhase::stopped;
    state.reason = texts::app::LINK_NO_KEY;
}

void link_heard_line(LinkState& state, const std::string& line) {
    if (state.phase != LinkPhase::connecting && state.phase != LinkPhase::up) return;
    for (const PartingNotice& notice : kPartingNotices) {
        if (line != texts::store::system_line(notice.text)) continue;
        state.notice = notice.text;
        state.refused = notice.refused;
        return;
    }
}

void link_connect_now(LinkState& state) {
    if (state.phase != LinkPhase::waiting && state.phase != LinkPhase::stopped) return;
    state.phase = LinkPhase::off;
    state.failures = 0;
}

std::string link_status_text(const LinkState& state, bool tls, double now) {
    switch (state.phase) {
        case LinkPhase::up: return tls ? texts::app::LINK_UP_TLS : texts::app::LINK_UP_PLAIN;
        case LinkPhase::waiting: {
            const int seconds = std::max(1, static_cast<int>(std::ceil(state.retry_at - now)));
            return texts::app::link_reconnecting(seconds, state.reason);
        }
        case LinkPhase::stopped: return texts::app::link_not_connected(state.reason);
        case LinkPhase::off:
        case LinkPhase::connecting: break;
    }
    return texts::app::LINK_CONNECTING;
}

// [SECTION] The program's link

RelayLinkSupervisor relay_link_state;

void RelayLinkSupervisor::reset() {
    MutexLock lock(mutex);
    state = LinkState{};
    epoch = signin_epoch.load();
    chat_requested = false;
}

namespace {

// Applies `change` to the link of sign-in `epoch`; false (nothing changed) when that sign-in is over.
template <typename Change>
bool change_link_of(unsigned epoch, Change change) EXCLUDES(relay_link_state.mutex) {
    MutexLock lock(relay_link_state.mutex);
    if (epoch != relay_link_state.epoch || epoch != signin_epoch.load()) return false;
    change(relay_link_state.state);
    is_connected.store(relay_link_state.state.phase == LinkPhase::up);
    return true;
}

void run_link_attempt(const std::string& user, const std::string& token, unsigned epoch, bool quiet) {
    auto reported = std::make_shared<std::atomic<bool>>(false);
    std::function<void(bool)> result = link_result_for(epoch);
    start_client(relay_host, static_cast<std::uint16_t>(relay_connect_port()), relay_link(), user, token,
                 link_messages_for(epoch, quiet), [reported, result](bool ok) {
                     reported->store(true);
                     result(ok);
                 });
    link_attempt_finished(epoch, reported->load());
}

}  // namespace

void launch_link_attempt(const std::string& user, const std::string& token, unsigned epoch, bool quiet) {
    relay_link_state.attempts_running.fetch_add(1);
    try {
        std::thread(run_link_attempt, user, token, epoch, quiet).detach();
    } catch (...) {
        // No thread to run it on: as a failed attempt, tried again after the usual wait.
        link_result_for(epoch)(false);
        link_attempt_finished(epoch, true);
    }
}

std::function<void(bool)> link_result_for(unsigned epoch) {
    return [epoch](bool ok) {
        const double now = web_clock();
        const bool mine = change_link_of(epoch, [&](LinkState& s) { ok ? link_came_up(s, now) : link_went_down(s, now); });
        if (!mine && ok) lobby_state.orphan_connection_pending.store(true);
        request_redraw();
    };
}

std::function<void(const std::string&)> link_messages_for(unsigned epoch, bool quiet) {
    return [epoch, quiet](const std::string& line) {
        change_link_of(epoch, [&](LinkState& s) { link_heard_line(s, line); });
        if (quiet && line == texts::relay::FAILED_TO_CONNECT) return;
        append_message(line);
    };
}

void link_attempt_finished(unsigned epoch, bool reported) {
    if (!reported) change_link_of(epoch, link_attempt_gave_no_result);
    relay_link_state.attempts_running.fetch_sub(1);
    request_redraw();
}

LinkState relay_link_snapshot() {
    MutexLock lock(relay_link_state.mutex);
    return relay_link_state.state;
}

void tick_relay_link(double now, const LinkLauncher& launch, const std::function<bool()>& still_open) {
    // A connection that came up for a user who has logged out since belongs to nobody.
    if (lobby_state.orphan_connection_pending.exchange(false)) close_client_connection();
    const bool signed_in = !jwt_token.empty() && !show_sign_up && !show_login;
    bool start = false, quiet = false, open_chat = false;
    unsigned epoch = 0;
    {
        MutexLock lock(relay_link_state.mutex);
        epoch = signin_epoch.load();
        if (relay_link_state.epoch != epoch) {
            relay_link_state.state = LinkState{};
            relay_link_state.epoch = epoch;
            relay_link_state.chat_requested = false;
        }
        if (!signed_in) return;
        LinkState& s = relay_link_state.state;
        // The receive loop can end without a result (the relay's "/disconnect", a peer-gone error line).
        if (s.phase == LinkPhase::up && !still_open()) link_went_down(s, now);
        // One attempt at a time, also across sign-ins: a late one of the last user is closed first (above).
        if (link_attempt_due(s, now) && relay_link_state.attempts_running.load() == 0) {
            quiet = s.failures > 0;
            link_attempt_started(s);
            start = true;
        }
        is_connected.store(s.phase == LinkPhase::up);
        if (relay_link_state.chat_requested && s.phase == LinkPhase::up) {
            open_chat = true;
            relay_link_state.chat_requested = false;
        } else if (s.phase == LinkPhase::waiting || s.phase == LinkPhase::stopped) {
            relay_link_state.chat_requested = false;  // the Connect failed: the lobby stays, the overlay says why
        }
    }
    if (start) launch(username, jwt_token, epoch, quiet);
    if (open_chat) open_chat_screen();
}

void request_chat_when_linked() {
    bool up = false;
    {
        MutexLock lock(relay_link_state.mutex);
        up = relay_link_state.state.phase == LinkPhase::up;
        if (!up) {
            link_connect_now(relay_link_state.state);
            relay_link_state.chat_requested = true;
        }
    }
    if (up) open_chat_screen();
}
