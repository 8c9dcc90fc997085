// Threads that end by themselves and are joined later: finished ones are joined as new ones
// start, the rest when the owner closes.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tovak::mcp {

class ThreadSet {
  public:
    ~ThreadSet() { join_all(); }

    void start(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        reap();
        // Shared by the entry and the thread and set as the last step, so reap can join without
        // waiting for the work. `work` must not throw: an exception leaving a thread ends the
        // program.
        auto done = std::make_shared<std::atomic<bool>>(false);
        threads_.push_back(Entry{std::thread([work = std::move(work), done] {
                                     work();
                                     *done = true;
                                 }),
                                 done});
    }

    std::size_t running() {
        std::lock_guard lock(mutex_);
        reap();
        return threads_.size();
    }

    void join_all() {
        // Joined outside the lock, because work still going may call start or running and would
        // wait for mutex_ forever.
        std::list<Entry> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& entry : threads) entry.thread.join();
    }

  private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    // The caller must hold mutex_; entries whose work is still going stay in the list.
    void reap() {
        threads_.remove_if([](Entry& entry) {
            if (!*entry.done) return false;
            entry.thread.join();
            return true;
        });
    }

    std::mutex mutex_;
    std::list<Entry> threads_;
};

}  // namespace tovak::mcp
