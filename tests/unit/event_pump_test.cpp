// tests/unit/event_pump_test.cpp — a key pressed and released within one frame must still read as pressed.
#include <gtest/gtest.h>

#include "app/event_pump.h"

namespace {

// A minimal key event: only the type and scancode are set, and everything else is zero.
SDL_Event key(Uint32 type, SDL_Scancode code) {
    SDL_Event e{};
    e.type = type;
    e.key.keysym.scancode = code;
    return e;
}

SDL_Event window_event(Uint8 kind) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = kind;
    return e;
}

// The event types of a frame in order, for comparing whole frames at once.
std::vector<Uint32> types(const FrameEvents& f) {
    std::vector<Uint32> out;
    for (const SDL_Event& e : f.events) out.push_back(e.type);
    return out;
}

}  // namespace

// A release in the same frame as its press moves into held_back. The next call hands it out, even
// one with no new events, so the press is seen for a whole frame.
TEST(EventPump, SameFrameReleaseIsHeldToTheNextFrame) {
    EventPumpState state;
    FrameEvents first = order_frame_events(state, {key(SDL_KEYDOWN, SDL_SCANCODE_RETURN),
                                                   key(SDL_KEYUP, SDL_SCANCODE_RETURN)});
    EXPECT_EQ(types(first), std::vector<Uint32>{SDL_KEYDOWN});
    EXPECT_TRUE(first.any_key_or_click);
    FrameEvents second = order_frame_events(state, {});
    EXPECT_EQ(types(second), std::vector<Uint32>{SDL_KEYUP});
    EXPECT_TRUE(state.held_back.empty());
}

TEST(EventPump, FastTypingKeepsOrderPerKeyAndLetsOtherKeysThrough) {
    EventPumpState state;
    // a down, a up, a down again, b down: the second a must wait behind the first a's release.
    FrameEvents f1 = order_frame_events(state, {key(SDL_KEYDOWN, SDL_SCANCODE_A), key(SDL_KEYUP, SDL_SCANCODE_A),
                                                key(SDL_KEYDOWN, SDL_SCANCODE_A), key(SDL_KEYDOWN, SDL_SCANCODE_B)});
    // Frame 1 passes A's first press and B's press. A's release and A's second press wait, in
    // order, in held_back.
    ASSERT_EQ(f1.events.size(), 2u);
    EXPECT_EQ(f1.events[0].key.keysym.scancode, SDL_SCANCODE_A);
    EXPECT_EQ(f1.events[1].key.keysym.scancode, SDL_SCANCODE_B);
    FrameEvents f2 = order_frame_events(state, {});  // a up; the next a down is its own frame
    EXPECT_EQ(types(f2), std::vector<Uint32>{SDL_KEYUP});
    // A's second press comes out only after its release has had a frame.
    FrameEvents f3 = order_frame_events(state, {});
    EXPECT_EQ(types(f3), std::vector<Uint32>{SDL_KEYDOWN});
    EXPECT_TRUE(state.held_back.empty());
}

// A release whose press came in an earlier frame is not held back, and a release alone does not
// count as a key or click.
TEST(EventPump, ReleaseOfAKeyPressedEarlierPassesAtOnce) {
    EventPumpState state;
    order_frame_events(state, {key(SDL_KEYDOWN, SDL_SCANCODE_LEFT)});
    FrameEvents f = order_frame_events(state, {key(SDL_KEYUP, SDL_SCANCODE_LEFT)});
    EXPECT_EQ(types(f), std::vector<Uint32>{SDL_KEYUP});
    EXPECT_FALSE(f.any_key_or_click);
}

TEST(EventPump, ClassifiesQuitMinimiseRestoreAndClicks) {
    EventPumpState state;
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_Event click{};
    click.type = SDL_MOUSEBUTTONDOWN;
    // Minimise, click and quit arriving in one frame set their flags together, while restored
    // stays false.
    FrameEvents f = order_frame_events(state, {window_event(SDL_WINDOWEVENT_MINIMIZED), click, quit});
    EXPECT_TRUE(f.minimised);
    EXPECT_FALSE(f.restored);
    EXPECT_TRUE(f.quit);
    EXPECT_TRUE(f.any_key_or_click);
    f = order_frame_events(state, {window_event(SDL_WINDOWEVENT_RESTORED)});
    EXPECT_TRUE(f.restored);
    // A frame holding only a restore must not report a quit along with its events.
    EXPECT_FALSE(f.any_event && f.quit);
}

TEST(EventPump, WindowEventsThatLosePixelsAskForAFreshFrame) {
    struct Case { Uint8 kind; bool exposed; };
    const Case cases[] = {
        {SDL_WINDOWEVENT_EXPOSED, true},      {SDL_WINDOWEVENT_SHOWN, true},
        {SDL_WINDOWEVENT_RESTORED, true},     {SDL_WINDOWEVENT_SIZE_CHANGED, true},
        {SDL_WINDOWEVENT_FOCUS_GAINED, false}, {SDL_WINDOWEVENT_MOVED, false},
        {SDL_WINDOWEVENT_MINIMIZED, false},
    };
    for (const Case& c : cases) {
        // A fresh state per case, so nothing held back in one case reaches the next.
        EventPumpState state;
        EXPECT_EQ(order_frame_events(state, {window_event(c.kind)}).exposed, c.exposed) << int(c.kind);
    }
}

// A dropped file's path is taken once, in order, and SDL's copy freed; the other events pass as before.
TEST(EventPump, DroppedFilesAreCollectedInOrder) {
    EventPumpState state;
    auto drop = [](const char* path) {
        SDL_Event e{};
        e.type = SDL_DROPFILE;
        // SDL_strdup gives each path an SDL-allocated copy, like the one a real drop event
        // carries.
        e.drop.file = SDL_strdup(path);
        return e;
    };
    SDL_Event empty_drop{};
    empty_drop.type = SDL_DROPFILE;  // no path: nothing to offer
    FrameEvents frame = order_frame_events(
        state, {drop("/tmp/a photo.png"), key(SDL_KEYDOWN, SDL_SCANCODE_A), empty_drop, drop("/tmp/b.txt")});
    // The null-path drop is skipped, and the two paths keep their order around the key event.
    EXPECT_EQ(frame.dropped_files, (std::vector<std::string>{"/tmp/a photo.png", "/tmp/b.txt"}));
    EXPECT_TRUE(frame.any_event);
    // Forwarded drop events have their path pointer nulled, so nothing downstream touches the
    // freed copy.
    for (const SDL_Event& e : frame.events)
        if (e.type == SDL_DROPFILE) EXPECT_EQ(e.drop.file, nullptr);
    // Dropped paths are not kept in the state: the next frame reports none.
    EXPECT_TRUE(order_frame_events(state, {}).dropped_files.empty());
}
