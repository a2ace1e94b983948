// app/event_pump.cpp — holds back same-frame key releases and classifies a frame's events.
#include "app/event_pump.h"

#include <algorithm>
#include <atomic>

namespace {

std::atomic<Uint32> g_redraw_event{0};

bool is_key_event(const SDL_Event& e) { return e.type == SDL_KEYDOWN || e.type == SDL_KEYUP; }

bool contains(const std::vector<SDL_Scancode>& keys, SDL_Scancode key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

void classify(FrameEvents& out, const SDL_Event& e) {
    out.any_event = true;
    if (e.type == SDL_QUIT) out.quit = true;
    if (e.type == SDL_KEYDOWN || e.type == SDL_MOUSEBUTTONDOWN) out.any_key_or_click = true;
    if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_MINIMIZED) out.minimised = true;
    if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_RESTORED) out.restored = true;
    if (e.type == SDL_WINDOWEVENT &&
        (e.window.event == SDL_WINDOWEVENT_EXPOSED || e.window.event == SDL_WINDOWEVENT_SHOWN ||
         e.window.event == SDL_WINDOWEVENT_RESTORED || e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED))
        out.exposed = true;
}

}  // namespace

FrameEvents order_frame_events(EventPumpState& state, const std::vector<SDL_Event>& arrived) {
    std::vector<SDL_Event> all;
    all.swap(state.held_back);
    all.insert(all.end(), arrived.begin(), arrived.end());

    FrameEvents out;
    // Each key changes state at most once per frame, or the GUI would miss the change; repeats of a
    // held key change nothing and pass.
    std::vector<SDL_Scancode> changed_now;  // keys that went down or up in this frame
    std::vector<SDL_Scancode> deferred;     // keys whose later events wait for the next frame
    for (SDL_Event& e : all) {
        if (e.type == SDL_DROPFILE) {
            if (e.drop.file) out.dropped_files.emplace_back(e.drop.file);
            SDL_free(e.drop.file);
            e.drop.file = nullptr;
        }
        if (is_key_event(e)) {
            SDL_Scancode key = e.key.keysym.scancode;
            bool is_repeat = e.type == SDL_KEYDOWN && e.key.repeat != 0;
            bool second_change = !is_repeat && contains(changed_now, key);
            if (second_change || contains(deferred, key)) {
                if (!contains(deferred, key)) deferred.push_back(key);
                state.held_back.push_back(e);
                continue;
            }
            if (!is_repeat) changed_now.push_back(key);
        }
        classify(out, e);
        out.events.push_back(e);
    }
    return out;
}

Uint32 redraw_event_type() {
    Uint32 type = g_redraw_event.load();
    if (type != 0) return type;
    Uint32 fresh = SDL_RegisterEvents(1);
    if (fresh == static_cast<Uint32>(-1)) return 0;
    Uint32 expected = 0;
    if (!g_redraw_event.compare_exchange_strong(expected, fresh)) return expected;
    return fresh;
}

void push_redraw_event() {
    if (SDL_WasInit(SDL_INIT_EVENTS) == 0) return;
    Uint32 type = redraw_event_type();
    if (type == 0) return;
    SDL_Event e{};
    e.type = type;
    SDL_PushEvent(&e);
}
