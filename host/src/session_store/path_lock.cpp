/*
 * Builds a lock with a visible waiter count from a mutex, a flag and a condition variable, and
 * hands out one such lock per path.
 */
#include "session_store/path_lock.h"

namespace tovak::session_store {

void PathLock::lock() {
    std::unique_lock guard(mutex_);
    ++waiting_;
    // The predicate checks held_ again after each wake-up, so a spurious one, or a lock taken
    // meanwhile, just means more waiting.
    released_.wait(guard, [this] { return !held_; });
    --waiting_;
    held_ = true;
}

void PathLock::unlock() {
    {
        std::lock_guard guard(mutex_);
        held_ = false;
    }
    released_.notify_one();
}

std::size_t PathLock::waiting() const {
    std::lock_guard guard(mutex_);
    return waiting_;
}

std::shared_ptr<PathLock> LockRegistry::lock_for_path(const std::string& path) {
    std::lock_guard guard(mutex_);
    auto& entry = locks_[path];
    if (!entry) entry = std::make_shared<PathLock>();
    return entry;
}

std::size_t LockRegistry::size() const {
    std::lock_guard guard(mutex_);
    return locks_.size();
}

}  // namespace tovak::session_store
