#include "mcp/mcp_host.h"

namespace tovak::mcp {

void CancelToken::cancel() {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        hook = std::move(hook_);
    }
    if (hook) hook();
}

bool CancelToken::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void CancelToken::on_cancel(std::function<void()> hook) {
    std::unique_lock lock(mutex_);
    if (!cancelled_) {
        hook_ = std::move(hook);
        return;
    }
    lock.unlock();
    if (hook) hook();
}

}  // namespace tovak::mcp
