// The run's pool of threads (pool.h).
#include "converter/pool.h"

#include <chrono>

// Runs closures on a fixed set of threads, from a leaf queue and a job queue under one mutex, with
// leaves taken first. run() wraps each closure so that its completion or exception reaches the
// future, and wait() works off queued leaves in the waiting thread.
task_pool::task_pool(int threads) {
    for (int t = 0; t < threads; ++t) threads_.emplace_back([this] { work(); });
}

task_pool::~task_pool() {
    {
        std::lock_guard<std::mutex> g(m_);
        stop_ = true;
    }
    cv_.notify_all();
    // A worker leaves only when stop_ is set and both queues are empty, so tasks already queued
    // still run before the joins return.
    for (auto& t : threads_) t.join();
}

std::future<void> task_pool::run(std::function<void()> f, bool leaf) {
    // Shared, because std::function needs a copyable callable and a packaged_task can only be
    // moved.
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(f));
    std::future<void> result = task->get_future();
    {
        std::lock_guard<std::mutex> g(m_);
        (leaf ? leaves_ : jobs_).push_back([task] { (*task)(); });
    }
    cv_.notify_one();
    return result;
}

bool task_pool::run_leaf() {
    std::function<void()> job;
    {
        std::lock_guard<std::mutex> g(m_);
        if (leaves_.empty()) return false;
        job = std::move(leaves_.front());
        leaves_.pop_front();
    }
    job();
    return true;
}

void task_pool::wait(std::future<void>& done) {
    // With no leaf queued it sleeps in turns of 200 microseconds, as new leaves may be queued
    // meanwhile.
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        if (!run_leaf()) done.wait_for(std::chrono::microseconds(200));
}

void task_pool::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> g(m_);
            cv_.wait(g, [this] { return stop_ || !leaves_.empty() || !jobs_.empty(); });
            auto& queue = !leaves_.empty() ? leaves_ : jobs_;
            if (queue.empty()) return;
            job = std::move(queue.front());
            queue.pop_front();
        }
        job();
    }
}
