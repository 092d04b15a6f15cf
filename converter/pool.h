// The one pool of threads of a run: it serves whole files and the chunks of
// a long one alike. Chunks are leaves (they wait for nothing); a task that
// waits for leaves runs queued leaves meanwhile, so that files and their
// chunks share the threads without one ever waiting on a thread that waits
// on it, and without a wait running a whole other file.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class task_pool {
public:
    explicit task_pool(int threads);
    ~task_pool();
    task_pool(const task_pool&) = delete;
    task_pool& operator=(const task_pool&) = delete;

    // Queues f; its future tells when it has run. A leaf waits for nothing;
    // leaves go first.
    std::future<void> run(std::function<void()> f, bool leaf = false);
    // Waits for a leaf, running queued leaves meanwhile.
    void wait(std::future<void>& done);
    int threads() const { return static_cast<int>(threads_.size()); }

private:
    // Runs a queued leaf, or returns false when none is queued now.
    bool run_leaf();
    void work();
    std::vector<std::thread> threads_;
    std::deque<std::function<void()>> leaves_, jobs_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
};
