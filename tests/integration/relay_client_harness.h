// tests/integration/relay_client_harness.h — runs the relay client inside the test process: a working
// folder holding relay_sign_pub.key, clean key tables and store, and the callbacks' lines collected.
#pragma once
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/connection.h"
#include "relay/keys.h"
#include "relay/outgoing.h"
#include "storage/settings.h"
#include "store/sessions.h"
#include "tests/unit/relay_test_support.h"

// What the callbacks record. Shared with the receive thread through the callbacks' captures, so a thread
// still winding down after the test never writes into freed memory.
struct ClientState {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;       // on_message and the relay's append_message lines, in order
    std::vector<bool> connected_calls;    // every on_connected argument
    // When set, on_message blocks on a line equal to hold_on until release() (a busy receive thread).
    std::string hold_on;
    bool holding = false, released = false;

    void add(const std::string& line) {
        std::unique_lock<std::mutex> lock(mutex);
        lines.push_back(line);
        changed.notify_all();
        if (!hold_on.empty() && line == hold_on) {
            holding = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        }
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
};

struct ClientHarness {
    std::string folder, previous_folder;
    std::shared_ptr<ClientState> state = std::make_shared<ClientState>();

    // Copies the key file into a fresh folder and makes it the working directory.
    explicit ClientHarness(const std::string& sign_key_file) {
        char tmpl[] = "/tmp/brindle-relay-client-XXXXXX";
        folder = mkdtemp(tmpl);
        std::filesystem::copy_file(sign_key_file, folder + "/relay_sign_pub.key");
        previous_folder = std::filesystem::current_path();
        std::filesystem::current_path(folder);
        if (sodium_init() < 0) abort();
        relay_test::reset_client_parts();
        message_beep_enabled = false;
        install_file_transfer_listener();  // the receive loop hands file payloads on, as in the program
        make_own_key_pair();
        relay_notice_observer = [state = state](const std::string& line) { state->add(line); };
    }
    // Ends the connection and waits for its receive thread to let go of the callbacks before the next test.
    ~ClientHarness() {
        state->release();
        close_client_connection();
        for (int waited = 0; waited < 5000 && state.use_count() > 2; waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        relay_notice_observer = nullptr;
        std::filesystem::current_path(previous_folder);
        std::filesystem::remove_all(folder);
    }

    void connect(int port, const std::string& user, const std::string& token) {
        connect(port, RelayLink{}, user, token);
    }
    void connect(int port, const RelayLink& link, const std::string& user, const std::string& token) {
        start_client("127.0.0.1", static_cast<std::uint16_t>(port), link, user, token,
                     [state = state](const std::string& line) { state->add(line); },
                     [state = state](bool up) {
                         std::lock_guard<std::mutex> lock(state->mutex);
                         state->connected_calls.push_back(up);
                         state->changed.notify_all();
                     });
    }

    void release() { state->release(); }
    bool wait_until(const std::function<bool()>& test, int timeout_ms = 10000) {
        std::unique_lock<std::mutex> lock(state->mutex);
        return state->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), test);
    }
    bool wait_for_line(const std::string& line, int timeout_ms = 10000) {
        return wait_until([&] { return count_locked(line) > 0; }, timeout_ms);
    }
    int count(const std::string& line) {
        std::lock_guard<std::mutex> lock(state->mutex);
        return count_locked(line);
    }
    std::vector<bool> connected_calls() {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->connected_calls;
    }
    std::string dump() {
        std::lock_guard<std::mutex> lock(state->mutex);
        std::string all;
        for (const auto& l : state->lines) all += l.substr(0, 200) + "\n";
        return all;
    }

private:
    int count_locked(const std::string& line) {
        int n = 0;
        for (const auto& l : state->lines) n += l == line;
        return n;
    }
};

// Polls a condition that no callback announces (key tables, socket state).
inline bool eventually(const std::function<bool()>& test, int timeout_ms = 10000) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (test()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return test();
}
