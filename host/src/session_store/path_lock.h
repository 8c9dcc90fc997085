#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tovak::session_store {

// Lock for one session file. Besides lock()/unlock() it reports how many threads are
// waiting for it, which lets tests observe contention without relying on timing.
class PathLock {
  public:
    void lock();
    void unlock();
    std::size_t waiting() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    std::size_t waiting_ = 0;
};

// Map from a session file's path text to its lock, one per Host. An entry is created on
// first use and kept for the life of the registry; the map's own mutex is held only for
// the lookup, never during file access.
class LockRegistry {
  public:
    std::shared_ptr<PathLock> lock_for_path(const std::string& path);
    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<PathLock>> locks_;
};

}  // namespace tovak::session_store
