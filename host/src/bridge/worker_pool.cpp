/*
 * Runs submitted tasks on a fixed set of threads that share one queue under a mutex, and drains
 * that queue before stopping.
 */
#include "bridge/worker_pool.h"

#include <utility>

namespace tovak::bridge {

WorkerPool::WorkerPool(std::size_t thread_count) {
    threads_.reserve(thread_count);
    for (std::size_t i = 0; i < thread_count; ++i) {
        threads_.emplace_back([this] { work(); });
    }
}

WorkerPool::~WorkerPool() { finish(); }

void WorkerPool::finish() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that a worker about to sleep cannot miss the wake-up.
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) {
        // Lets the destructor call finish again after an explicit call.
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void WorkerPool::submit(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void WorkerPool::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Waking to an empty queue means stopping_ is set; while tasks remain, the workers
            // carry on.
            if (queue_.empty()) {
                return;
            }
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs with the mutex released, so a task may itself submit more work.
        task();
    }
}

}  // namespace tovak::bridge
