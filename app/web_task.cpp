// app/web_task.cpp — background web requests for the screens (see web_task.h).
#include "app/web_task.h"

#include "app/frame_logic.h"
#include "web/texts.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "app/event_pump.h"
#include "web/account_api.h"

void launch_web_task_thread(std::function<void()> job) { std::thread(std::move(job)).detach(); }

WebTaskRunner web_task_runner;
WebTaskLauncher& web_task_launcher = web_task_runner.data.launcher;

void WebTaskRunner::reset() { data = Data{}; }

namespace {

std::atomic<int>& g_in_flight = web_task_runner.in_flight;

}  // namespace

double web_clock() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool web_task_busy(const WebTask& task) { return task.answer != nullptr; }

bool any_web_task_busy() { return g_in_flight.load() > 0; }

bool start_web_task(WebTask& task, std::function<std::string()> request, double now) {
    if (web_task_busy(task)) return false;
    auto answer = std::make_shared<WebTaskAnswer>();
    task.answer = answer;
    task.started = now;
    // Counted before the launch, so a launcher that runs the job at once still sees the count
    // raised; if the launch throws, both the slot and the count are rolled back.
    g_in_flight.fetch_add(1);
    // The job captures the shared answer, not the slot, so a late body lands in a record nobody
    // reads once the slot has let go of it.
    auto job = [answer, request = std::move(request)]() {
        std::string body;
        try {
            body = request();
        } catch (...) {
            body = texts::web::HTTP_REQUEST_FAILED;
        }
        {
            MutexLock lock(answer->answer_mutex);
            answer->body = std::move(body);
            answer->done = true;
        }
        request_redraw();
    };
    try {
        web_task_launcher(std::move(job));
    } catch (...) {
        task.answer.reset();
        g_in_flight.fetch_sub(1);
        return false;
    }
    return true;
}

WebTaskState poll_web_task(WebTask& task, double now, std::string& body) {
    if (!task.answer) return WebTaskState::idle;
    {
        MutexLock lock(task.answer->answer_mutex);
        // Once done, the body is moved out and the slot is cleared, so each answer is delivered
        // once and the count drops once per start.
        if (task.answer->done) {
            body = std::move(task.answer->body);
            task.answer.reset();
            g_in_flight.fetch_sub(1);
            return WebTaskState::answered;
        }
    }
    // A request started at 100.0 still waits when polled at 114.9 and is given up at 115.0.
    if (now - task.started < WEB_TASK_TIMEOUT_SECONDS) return WebTaskState::waiting;
    task.answer.reset();  // the worker keeps its own reference and drops its answer into it
    g_in_flight.fetch_sub(1);
    return WebTaskState::timed_out;
}

void cancel_web_task(WebTask& task) {
    // Only a slot with a request in flight lowers the count, which keeps it matched to starts.
    if (!task.answer) return;
    task.answer.reset();
    g_in_flight.fetch_sub(1);
}

const char* busy_spinner(double now) {
    static const char* const kFrames[] = {"|", "/", "-", "\\"};
    long step = static_cast<long>(now * BUSY_SPINNER_STEPS_PER_SECOND);
    // C++ can give a negative remainder, so the double modulo keeps the index in 0..3: a step of
    // -5 gives ((-1)+4)%4 = 3.
    return kFrames[((step % 4) + 4) % 4];
}
