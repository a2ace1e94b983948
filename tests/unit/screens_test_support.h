// tests/unit/screens_test_support.h — shared by the screen-logic tests: a throwaway working folder (the
// logic writes last_user.txt and config.json there), a recorder for web requests answering with a canned
// body, and a reset of the conversation store and the notification.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <thread>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/web_task.h"
#include "store/sessions.h"

// Moves the process into a fresh temporary folder for the life of the object.
class TempWorkingDir {
public:
    TempWorkingDir() {
        char pattern[] = "/tmp/brindle-screens-XXXXXX";
        const char* made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        path_ = made ? made : "/tmp";
        char previous[4096];
        previous_ = getcwd(previous, sizeof previous) ? previous : "/";
        EXPECT_EQ(chdir(path_.c_str()), 0);
    }
    ~TempWorkingDir() {
        if (chdir(previous_.c_str()) != 0) std::abort();
        std::string command = "rm -rf '" + path_ + "'";
        if (std::system(command.c_str()) != 0) {}
    }
    const std::string& path() const { return path_; }

private:
    std::string path_, previous_;
};

inline std::string read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Records each call's arguments and answers with `body`.
struct RequestRecorder {
    std::string body;
    std::vector<std::vector<std::string>> calls;

    std::string operator()(const std::string& a, const std::string& b) {
        calls.push_back({a, b});
        return body;
    }
    std::string operator()(const std::string& a, const std::string& b, const std::string& c) {
        calls.push_back({a, b, c});
        return body;
    }
    std::string operator()(const std::string& a) {
        calls.push_back({a});
        return body;
    }
};


// Runs every background web request at once, on the calling thread, for the life of the object: a
// press then applies its answer before it returns, as a frame would once the answer came.
class InlineWebTasks {
public:
    InlineWebTasks() : saved_(web_task_launcher) {
        web_task_launcher = [](std::function<void()> job) { job(); };
    }
    ~InlineWebTasks() { web_task_launcher = saved_; }

private:
    WebTaskLauncher saved_;
};

// A web request that answers only when the test opens the gate: for "still waiting" and "too late".
// Shared by pointer, so a worker that outlives the test body still finds it.
struct AnswerGate {
    std::mutex gate_mutex;
    std::condition_variable opened_cv;
    bool opened = false;
    int calls = 0;
    std::string body;

    void open(const std::string& answer) {
        std::lock_guard<std::mutex> lock(gate_mutex);
        body = answer;
        opened = true;
        opened_cv.notify_all();
    }
    std::string wait_and_answer() {
        std::unique_lock<std::mutex> lock(gate_mutex);
        ++calls;
        opened_cv.wait(lock, [this] { return opened; });
        return body;
    }
};

// Runs background requests on real threads for the life of the object (inside a test using InlineWebTasks).
class ThreadedWebTasks {
public:
    ThreadedWebTasks() : saved_(web_task_launcher) {
        web_task_launcher = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
    }
    ~ThreadedWebTasks() { web_task_launcher = saved_; }

private:
    WebTaskLauncher saved_;
};

// Calls poll(now) until `done()` holds or two seconds pass; returns done().
template <typename Poll, typename Done>
bool poll_until(Poll poll, Done done) {
    for (int i = 0; i < 200 && !done(); ++i) {
        poll(web_clock());
        if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

inline std::string notification() {
    MutexLock lock(queue_mutex);
    return system_notification;
}

inline void add_conversation(const std::string& peer) {
    MutexLock lock(chat_mutex);
    ChatSession s;
    s.peer = peer;
    sessions.push_back(s);
}
