// app/main.cpp — process entry point: start-up, the frame loop and shutdown.
//
// [SECTION] Start-up   — settings, libsodium, SDL, audio, window, GUI, fonts
// [SECTION] Frame loop — timers, events, a game or one screen, overlays, present
// [SECTION] Shutdown
#include <SDL.h>
#include <SDL_mixer.h>
#include <SDL_opengl.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>
#include <imgui_internal.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/block_logic.h"
#include "app/boot_screen.h"
#include "app/chat_logic.h"
#include "app/desktop_notifications.h"
#include "app/event_pump.h"
#include "app/font_texture_gl.h"
#include "app/fonts.h"
#include "app/frame_cache_gl.h"
#include "app/frame_logic.h"
#include "app/log_search_logic.h"
#include "app/chatroom_logic.h"
#include "app/keys.h"
#include "app/lobby_logic.h"
#include "app/relay_link_logic.h"
#include "app/screens.h"
#include "app/shell.h"
#include "app/signin_logic.h"
#include "app/web_task.h"
#include "crt/audio.h"
#include "crt/styles.h"
#include "games/pong.h"
#include "games/snake.h"
#include "relay/connection.h"
#include "relay/keys.h"
#include "relay/outgoing.h"
#include "relay/receipts.h"
#include "storage/chat_log.h"
#include "storage/settings.h"
#include "storage/working_folder.h"
#include "store/sessions.h"
#include "store/unread.h"
#include "transfer/registry.h"
#include "web/chatroom_api.h"

namespace {

// [SECTION] Start-up

struct Window {
    SDL_Window* window = nullptr;
    SDL_GLContext gl = nullptr;
};

void request_gl_attributes() {
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
}

bool open_window(Window& w) {
    w.window = SDL_CreateWindow("Brindlewhisper", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 980, 720,
                                SDL_WINDOW_OPENGL);
    if (!w.window) {
        std::fprintf(stderr, "Window creation failed: %s\n", SDL_GetError());
        return false;
    }
    w.gl = SDL_GL_CreateContext(w.window);
    if (!w.gl) {
        std::fprintf(stderr, "OpenGL context creation failed: %s\n", SDL_GetError());
        return false;
    }
    SDL_GL_MakeCurrent(w.window, w.gl);
    // Ask for vsync; where it is refused (e.g. a virtual display) the loop caps itself at 60 frames/s.
    SDL_GL_SetSwapInterval(1);
    return true;
}

void apply_start_style() {
    ImGuiIO& io = ImGui::GetIO();
    io.FontGlobalScale = 1.2f;
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowBorderSize = 0.0f;
    style.WindowRounding = 0.0f;
    style.Colors[ImGuiCol_Text] = ImVec4(0.2f, 1.0f, 0.2f, 1.0f);
    style.Colors[ImGuiCol_WindowBg] = ImVec4(0.0f, 0.1f, 0.0f, 1.0f);
}

// [SECTION] Frame loop

struct LoopState {
    EventPumpState pump;
    int frames_since_input = 0;  // presented frames since the last event
    Uint64 last_frame_ticks = 0;
    double last_iteration = -1.0;  // loop clock, seconds
    double last_present = 0.0;
    Pace last_pace = Pace::Continuous;
    // Loop clock time at which something on screen changes by itself next (a cursor blink, a busy marker,
    // the boot's next step); far off while nothing is due.
    double scheduled_change_at = NO_SCHEDULED_CHANGE;
    OverlayClock overlay;
    std::unique_ptr<ImDrawList> moving_overlay;  // flicker, noise bar, burst tint: painted over the GUI
    ScreenPainter painter;
};

// The loop's own clock in seconds: the glitch timers and the overlay steps run on it, also through
// iterations that present nothing (and so start no GUI frame).
double loop_clock() {
    return static_cast<double>(SDL_GetPerformanceCounter()) / static_cast<double>(SDL_GetPerformanceFrequency());
}

// Collects this frame's events: waits up to `wait_ms` for the first one.
std::vector<SDL_Event> collect_events(int wait_ms) {
    std::vector<SDL_Event> arrived;
    SDL_Event e;
    if (wait_ms > 0 && SDL_WaitEventTimeout(&e, wait_ms)) arrived.push_back(e);
    while (SDL_PollEvent(&e)) arrived.push_back(e);
    return arrived;
}

FrameEvents pump_events(LoopState& loop, int wait_ms) {
    FrameEvents frame = order_frame_events(loop.pump, collect_events(wait_ms));
    for (const SDL_Event& e : frame.events) ImGui_ImplSDL2_ProcessEvent(&e);
    if (frame.minimised) {
        effects_suspended = true;
        Mix_PauseMusic();
    }
    if (frame.restored) {
        effects_suspended = false;
        Mix_ResumeMusic();
    }
    if (frame.quit) app_running = false;
    // Without a compositor an uncovered window has lost its pixels: the next frame must be swapped.
    if (frame.exposed) loop.painter.forget_screen();
    return frame;
}

void keep_crt_hum() {
    if (effects_enabled && !crtHumPlaying && crtHum && !Mix_PlayingMusic()) {
        Mix_PlayMusic(crtHum, -1);
        crtHumPlaying = true;
    }
    if (!effects_enabled && crtHumPlaying) {
        Mix_HaltMusic();
        crtHumPlaying = false;
    }
}

void announce_first_frame() {
#ifdef BRINDLE_TEST_HOOKS
    // Test builds announce their first frame so benchmarks can time the start-up from outside.
    static bool announced = false;
    if (!announced) {
        announced = true;
        std::fprintf(stderr, "[TEST] first frame presented\n");
        std::fflush(stderr);
    }
#endif
}

// Paints the whole frame straight into the window (the boot screen, the games: they move every frame).
void present(SDL_Window* window, const ImVec4* clear_colour) {
    ImGui::Render();
    ImGuiIO& io = ImGui::GetIO();
    glViewport(0, 0, static_cast<int>(io.DisplaySize.x), static_cast<int>(io.DisplaySize.y));
    if (clear_colour) {
        glClearColor(clear_colour->x, clear_colour->y, clear_colour->z, clear_colour->w);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    SDL_GL_SwapWindow(window);
    announce_first_frame();
}

// A screen frame: the GUI with the scan lines is repainted only when it changed, the moving overlay is
// painted over it, and nothing is swapped when the window already shows exactly this.
void present_screen(SDL_Window* window, LoopState& loop) {
    ImGui::Render();
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    if (loop.painter.paint(ImGui::GetDrawData(), loop.moving_overlay.get(), static_cast<int>(display.x),
                           static_cast<int>(display.y))) {
        SDL_GL_SwapWindow(window);
        announce_first_frame();
    }
}

ImDrawList* fresh_moving_overlay(LoopState& loop) {
    if (!loop.moving_overlay) loop.moving_overlay = std::make_unique<ImDrawList>(ImGui::GetDrawListSharedData());
    ImDrawList* list = loop.moving_overlay.get();
    list->_ResetForNewFrame();
    list->PushClipRectFullScreen();
    list->PushTextureID(ImGui::GetIO().Fonts->TexID);
    return list;
}

// How the loop waits before this iteration.
Pace loop_pace(const LoopState& loop) {
    PacingInputs in;
    in.effects_on = effects_enabled && !effects_suspended;
    in.burst_active = glitchBurstActive;
    in.game_active = IsSnakeGameActive() || IsPongActive();
    in.boot_showing = show_crt_boot;
    in.recent_input = loop.frames_since_input < 6 || !loop.pump.held_back.empty();
    return choose_pace(in);
}

// Seconds until the screen just built changes by itself: the blink of the text cursor in the field being
// typed in, and the turn of a web request's busy marker. Other clocks on screen advance with the idle wake.
double seconds_to_next_screen_change() {
    double next = NO_SCHEDULED_CHANGE;
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    // A window that appeared this frame is measured while hidden and shown (and hoverable) only from the
    // next one: a click arriving before that frame would miss it, so the next frame comes at once.
    for (const ImGuiWindow* window : g.Windows)
        if (window->Active && (window->HiddenFramesCannotSkipItems > 0 || window->HiddenFramesCanSkipItems > 0 ||
                               window->AutoFitFramesX > 0 || window->AutoFitFramesY > 0))
            return 0.0;
    if (g.ActiveId != 0 && g.InputTextState.ID == g.ActiveId && g.IO.ConfigInputTextCursorBlink)
        next = std::min(next, seconds_to_cursor_blink(g.InputTextState.CursorAnim));
    if (any_web_task_busy()) next = std::min(next, seconds_to_spinner_turn(web_clock()));
    return next;
}

// Keeps the loop at or below MAX_FRAMES_PER_SECOND whether or not the swap waits for vsync.
void cap_frame_rate(LoopState& loop) {
    const Uint64 frequency = SDL_GetPerformanceFrequency();
    const Uint64 budget = frequency / MAX_FRAMES_PER_SECOND;
    Uint64 now = SDL_GetPerformanceCounter();
    if (loop.last_frame_ticks != 0 && now - loop.last_frame_ticks < budget) {
        Uint32 wait_ms = static_cast<Uint32>((budget - (now - loop.last_frame_ticks)) * 1000 / frequency);
        if (wait_ms > 0) SDL_Delay(wait_ms);
    }
    loop.last_frame_ticks = SDL_GetPerformanceCounter();
}

void apply_theme_and_music() {
    if (!color_palette_enabled) ImGui::StyleColorsDark();
    ApplyColorTheme(settings.theme);
    if (settings.music_theme != last_music_theme) {
        PlayMusicTheme(static_cast<MusicTheme>(settings.music_theme));
        last_music_theme = settings.music_theme;
    }
}

// Phase 8: a running game owns the whole frame. Returns true when it did.
bool run_game_frame(const Window& w, LoopState& loop, float dt) {
    bool snake = IsSnakeGameActive();
    bool pong = !snake && IsPongActive();
    if (!snake && !pong) return false;
    ImDrawList* background = ImGui::GetBackgroundDrawList();
    background->AddRectFilled(ImVec2(0, 0), ImGui::GetIO().DisplaySize, IM_COL32(10, 10, 10, 255));
    if (snake) {
        HandleSnakeInput();
        UpdateSnakeGame(dt);
        RenderSnakeGame(background, ImVec2(100, 100));
    } else {
        HandlePongInput();
        UpdatePongGame(dt);
        RenderPongGame(background, ImVec2(100, 100));
    }
    SDL_GL_MakeCurrent(w.window, w.gl);
    present(w.window, nullptr);
    loop.painter.forget_screen();
    return true;
}

// Between frames, swaps the Latin-only atlas for the full one once the worker has built it, and drops the
// CPU copy of its pixels after the upload (tens of megabytes with the full Chinese ranges).
void install_full_atlas_when_ready() {
    if (!FullAtlasReady()) return;
    FontLoadResult result;
    ImFontAtlas* full = TakeFullAtlas(result);
    if (!full) return;
    if (!result.ok) {
        std::fprintf(stderr, "%s\n", result.error.c_str());
        IM_DELETE(full);
        return;
    }
    ImGuiIO& io = ImGui::GetIO();
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImFontAtlas* latin = io.Fonts;
    io.Fonts = full;  // the GUI context frees whatever atlas io.Fonts holds at shutdown
    IM_DELETE(latin);
    bigFont = result.big_font;
    const bool one_channel = upload_alpha_font_texture(io.Fonts);
    if (!one_channel) ImGui_ImplOpenGL3_CreateFontsTexture();
#ifdef BRINDLE_TEST_HOOKS
    // For the idle benchmark's account of the client's memory.
    std::fprintf(stderr, "[TEST] font atlas %dx%d, %d bytes a pixel\n", io.Fonts->TexWidth, io.Fonts->TexHeight,
                 one_channel ? 1 : 4);
#else
    (void)one_channel;
#endif
    io.Fonts->ClearTexData();
}

void draw_selected_screen() {
    const Screen screen = select_screen();
    note_conversation_on_screen(screen == Screen::Chat);
    mark_shown_conversation_read(screen == Screen::Chat, window_has_focus.load());
    switch (screen) {
        case Screen::SignUp: DrawSignUpScreen(); break;
        case Screen::Login: DrawLoginScreen(); break;
        case Screen::Lobby: DrawLobbyScreen(); break;
        case Screen::Chat: DrawChatScreen(); break;
        case Screen::Boot: break;
    }
}

// The web answers that arrived since the last frame (every request runs on a worker).
void apply_web_answers() {
    const double now = web_clock();
    poll_signin_request(now);
    poll_lobby_requests(now);
    poll_chatroom_post(now);
    // Each log-in (a new token) loads that account's block list once.
    static std::string block_list_token;
    if (!jwt_token.empty() && jwt_token != block_list_token) {
        block_list_token = jwt_token;
        load_block_list();
    }
    poll_block_requests(now);
    poll_log_search();
}

// A fault in one screen must not end the program (and lose unsaved conversations): the frame's open
// windows are closed, the fault goes to standard error, and the next frame draws again.
void draw_screen() {
    try {
        apply_web_answers();
        draw_selected_screen();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[CLIENT ERROR] screen: %s\n", e.what());
        ImGui::ErrorCheckEndFrameRecover(nullptr);
    } catch (...) {
        std::fprintf(stderr, "[CLIENT ERROR] screen: unknown exception\n");
        ImGui::ErrorCheckEndFrameRecover(nullptr);
    }
}


// The glitch timers, on the loop clock. The burst timer also runs a second time on every frame that is
// not a game's, so bursts and pauses last half their nominal lengths there.
void advance_glitch_timers(double now, LoopState& loop) {
    const float dt = loop.last_iteration < 0.0 ? 0.0f : static_cast<float>(now - loop.last_iteration);
    loop.last_iteration = now;
    advance_glitch_burst(dt);
    keep_crt_hum();
    bool on_screens = !show_crt_boot && !show_sign_up && !show_login && is_connected.load();
    if (glitch_sound_due(dt, on_screens) && glitch_sound) Mix_PlayChannel(-1, glitch_sound, 0);
    if (!IsSnakeGameActive() && !IsPongActive()) glitchBurstTimer += dt;
}

// Waits as long as nothing on screen needs drawing, takes the events, and says whether to draw a frame.
bool wait_for_frame(const Window& w, LoopState& loop, FrameEvents& events) {
    const Pace pace = loop_pace(loop);
    double now = loop_clock();
    events = pump_events(loop, wait_budget_ms(pace, seconds_to_next_overlay_step(loop.overlay, now),
                                              now - loop.last_present, loop.scheduled_change_at - now));
    window_has_focus = (SDL_GetWindowFlags(w.window) & SDL_WINDOW_INPUT_FOCUS) != 0;
    int drawable_w = 0, drawable_h = 0;
    SDL_GL_GetDrawableSize(w.window, &drawable_w, &drawable_h);
    if (drawable_w == 0 || drawable_h == 0) {
        SDL_Delay(16);
        return false;
    }
    now = loop_clock();
    PresentInputs in;
    in.pace = pace;
    in.previous_pace = loop.last_pace;
    loop.last_pace = pace;
    in.events_arrived = events.any_event;
    in.overlay_changed = effects_enabled && !effects_suspended &&
                         step_overlay(loop.overlay, now, static_cast<float>(drawable_h));
    in.scheduled_change_due = now >= loop.scheduled_change_at;
    in.seconds_since_present = now - loop.last_present;
    return frame_needs_presenting(in);
}

// The title carries the number of unread lines; set only when it changes (the window manager repaints it).
void show_unread_in_title(SDL_Window* window) {
    static std::string shown = "Brindlewhisper";
    const std::string title = window_title_for(total_unread_count());
    if (title == shown) return;
    SDL_SetWindowTitle(window, title.c_str());
    shown = title;
}

void run_frame(const Window& w, LoopState& loop) {
    advance_glitch_timers(loop_clock(), loop);
    // The relay link is kept on every screen, in games and while minimised too.
    tick_relay_link(web_clock());
    FrameEvents events;
    if (!wait_for_frame(w, loop, events)) return;
    show_unread_in_title(w.window);
    save_unread_counts_if_changed();
    // A file dropped while a game runs is told to go to the chat screen like on any other screen.
    const bool chat_shown = select_screen() == Screen::Chat && !IsSnakeGameActive() && !IsPongActive();
    handle_dropped_files(chat_shown && !show_crt_boot, events.dropped_files);
    cap_frame_rate(loop);
    loop.last_present = loop_clock();
    loop.frames_since_input = events.any_event ? 0 : loop.frames_since_input + 1;
    install_full_atlas_when_ready();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    ImGui::NewFrame();
    const float dt = ImGui::GetIO().DeltaTime;

    if (NamedKeyPressed(ImGuiKey_Escape)) {
        if (IsPongActive()) {
            TogglePongGame();
        } else if (IsSnakeGameActive()) {
            ToggleSnakeGame();
        }
    }
    if (run_game_frame(w, loop, dt)) return;

    apply_theme_and_music();
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    if (show_crt_boot) {
        loop.scheduled_change_at = loop.last_present + DrawBootScreen(dt, events.any_key_or_click);
        const ImVec4 boot_clear(0.0f, 0.1f, 0.0f, 1.0f);
        present(w.window, &boot_clear);
        loop.painter.forget_screen();
        return;
    }
    draw_screen();
    loop.scheduled_change_at = loop.last_present + seconds_to_next_screen_change();
    DrawNotificationOverlay(dt, display.x);
    DrawCRTStaticOverlay(ImGui::GetForegroundDrawList(), display.x, display.y);
    DrawCRTMovingOverlay(fresh_moving_overlay(loop), loop.overlay.shown, display.x, display.y);
    present_screen(w.window, loop);
}

// [SECTION] Shutdown

void shut_down(Window& w) {
    // The relay goes first, and its receive thread is waited for: it reports into the store and may beep
    // or wake the loop, so it must be gone before audio, SDL and the process's globals are torn down.
    close_client_connection();
    wait_for_receive_threads(std::chrono::seconds(2));
    incoming_message_listener = nullptr;
    stop_desktop_notifications();
    DiscardFullAtlas();
    cleanup_audio();
    release_alpha_font_texture();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext();
    if (w.gl) SDL_GL_DeleteContext(w.gl);
    if (w.window) SDL_DestroyWindow(w.window);
    SDL_Quit();
    wipe_key_material();
    flush_chat_log_queue(std::chrono::seconds(2));  // lines shown last are still on their way to the log
    save_unread_counts_if_changed();
    wipe_log_key();
}

// The calls lower layers make upward, without knowing who answers: waking this frame loop, the message beep.
void install_listeners() {
    set_redraw_listener(push_redraw_event);
    message_beep_listener = PlayMessageBeep;
    install_file_transfer_listener();
}

}  // namespace

int main(int, char**) {
    install_listeners();
    std::string folder_error;
    if (!enter_working_folder(folder_error)) {
        std::fprintf(stderr, "Working folder: %s\n", folder_error.c_str());
        return 1;
    }
    init_glitch_intervals();
    // A line the chat log could not save is told like every other system line.
    set_chat_log_notice_listener(append_message);
    load_username();
    load_settings();
    set_read_receipts_enabled(settings.send_read_receipts);
    if (skip_startup_animation) show_crt_boot = false;
    std::snprintf(login_username, LOGIN_FIELD_SIZE, "%s", username);
    choose_first_signin_screen();

    if (sodium_init() < 0) {
        std::fprintf(stderr, "Failed to initialize libsodium\n");
        return 1;
    }
    // Only real displays: without one SDL would fall back to an invisible off-screen window that no
    // user could see or close. (SDL_VIDEODRIVER in the environment still overrides this.)
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11,wayland");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_AUDIO) != 0) {
        std::fprintf(stderr, "SDL initialization failed: %s\n", SDL_GetError());
        return 1;
    }
    // SDL refuses GL attributes until its video subsystem is up, so they are requested here.
    request_gl_attributes();
    init_web_clients();
    if (!init_audio()) {
        std::fprintf(stderr, "Failed to initialize audio\n");
        SDL_Quit();
        return 1;
    }
    Window w;
    if (!open_window(w)) {
        cleanup_audio();
        SDL_Quit();
        return 1;
    }

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->Clear();
    // The full font table (CJK included) takes most of a second to rasterise: the first frames use the
    // Latin fonts alone (all the boot sequence needs) while a worker builds the full atlas.
    std::string font_error;
    FontLoadResult fonts;
    if (FontFilesPresent("fonts", font_error)) fonts = LoadLatinFonts(io.Fonts, "fonts");
    if (!fonts.ok) {
        std::fprintf(stderr, "%s\n", (font_error.empty() ? fonts.error : font_error).c_str());
        ImGui::DestroyContext();
        cleanup_audio();
        SDL_GL_DeleteContext(w.gl);
        SDL_DestroyWindow(w.window);
        SDL_Quit();
        return 1;
    }
    StartFullAtlasBuild("fonts");
    bigFont = fonts.big_font;
    apply_start_style();
    ImGui_ImplSDL2_InitForOpenGL(w.window, w.gl);
    start_desktop_notifications();
    incoming_message_listener = notify_incoming;
    ImGui_ImplOpenGL3_Init("#version 130");

    app_running = true;
    std::memset(chat_input, 0, sizeof(chat_input));
    LoopState loop;
    while (app_running) run_frame(w, loop);
    loop.painter.release();  // while the GL context is still there
    loop.moving_overlay.reset();

    shut_down(w);
    return 0;
}
