// server/worker.h — a thread of its own that takes jobs queued by other threads, every waiting job at once.
// The relay's thread never waits on the database: it hands such work to one of these, whose answer comes
// back to the relay's loop (the caller's `run` posts it there).
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brindle::server {

template <typename Job>
class JobThread {
public:
    using Run = std::function<void(std::vector<Job>& jobs)>;

    JobThread() = default;
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;
    ~JobThread() { stop(); }

    // `run` is called on the thread with every job waiting when it wakes (at least one), oldest first.
    void start(Run run) {
        run_ = std::move(run);
        thread_ = std::thread([this] { loop(); });
    }

    // Queues the jobs (moved from) unless `max_waiting` are waiting already or the thread is stopping:
    // false then, and nothing is queued. Any thread.
    bool push(std::vector<Job>& jobs, size_t max_waiting = static_cast<size_t>(-1)) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_ || waiting_.size() >= max_waiting) return false;
            for (auto& job : jobs) waiting_.push_back(std::move(job));
        }
        jobs.clear();
        wake_.notify_one();
        return true;
    }
    bool push(Job job, size_t max_waiting = static_cast<size_t>(-1)) {
        std::vector<Job> one;
        one.push_back(std::move(job));
        return push(one, max_waiting);
    }

    // Lets the batch in hand finish, drops the jobs still waiting and joins. Safe to call twice.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

private:
    void loop() {
        std::vector<Job> batch;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            if (stopping_) return;
            for (auto& job : waiting_) batch.push_back(std::move(job));
            waiting_.clear();
            lock.unlock();
            run_(batch);
            batch.clear();
            lock.lock();
        }
    }

    Run run_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> waiting_;  // guarded by mutex_
    bool stopping_ = false;    // guarded by mutex_
    std::thread thread_;
};

}  // namespace brindle::server
