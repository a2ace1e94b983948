// app/web_task.h — one web request run off the frame thread, and how the frame loop learns its answer.
//
// The screens start a request with start_web_task and look at it once per frame with poll_web_task; the
// frame never waits. A request that has not answered within WEB_TASK_TIMEOUT_SECONDS is given up: the
// screen says so, and the late answer, when it comes, is dropped (the worker owns its own copy of
// everything it touches). Frame thread only, except the worker, which only fills its shared record.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/thread_safety.h"

// How long an interactive request may take before the screen gives up on it.
constexpr double WEB_TASK_TIMEOUT_SECONDS = 15.0;

// The worker's side of one request: the body arrives here once.
struct WebTaskAnswer {
    Mutex answer_mutex;
    bool done GUARDED_BY(answer_mutex) = false;
    std::string body GUARDED_BY(answer_mutex);  // the request's return value
};

// One request slot of a screen (a form, the contact list, a chat-room post).
struct WebTask {
    std::shared_ptr<WebTaskAnswer> answer;  // null while no request is in flight
    double started = 0.0;                   // web_clock() when it began
};

// Runs a job somewhere other than the calling thread (a detached thread by default). Tests may swap in
// one that runs the job at once, before start_web_task returns.
using WebTaskLauncher = std::function<void(std::function<void()>)>;
// The client's launcher: a new detached thread per job.
void launch_web_task_thread(std::function<void()> job);

// Who runs the workers, and how many requests are in flight. Only the frame thread touches them (the
// workers only fill their answers); reset() brings back the client's launcher. The count follows the
// slots, which their owners' reset() let go of.
struct WebTaskRunner {
    struct Data {
        WebTaskLauncher launcher = launch_web_task_thread;
    };
    Data data;
    std::atomic<int> in_flight{0};  // requests started and not yet answered or given up
    void reset();
};
extern WebTaskRunner web_task_runner;

extern WebTaskLauncher& web_task_launcher;

// Seconds on a monotonic clock; the time base of started/now.
double web_clock();

// True while a request of this slot is in flight (the buttons that would repeat it are disabled).
bool web_task_busy(const WebTask& task);

// Starts `request` on a worker unless one is already in flight; returns false when it did not start
// (busy, or no thread could be made: then the slot stays idle). The worker catches anything the request
// throws and answers "HTTP request failed" instead, and wakes the frame loop when it is done.
bool start_web_task(WebTask& task, std::function<std::string()> request, double now);

enum class WebTaskState {
    idle,       // nothing in flight
    waiting,    // in flight, still within its time
    answered,   // the answer is in `body`; the slot is idle again
    timed_out,  // given up; the slot is idle again and a late answer will be dropped
};
WebTaskState poll_web_task(WebTask& task, double now, std::string& body);

// Drops the request in flight, if any: its answer will be ignored. The slot is idle afterwards.
void cancel_web_task(WebTask& task);

// Whether the frame loop has a request in flight anywhere (it keeps drawing so the busy marks move).
bool any_web_task_busy();

// A small turning marker for busy lines: one of "|/-\" chosen by time.
const char* busy_spinner(double now);
