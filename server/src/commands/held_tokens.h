// Values held behind random single-use tokens that expire: what a confirm link
// ("确认执行#<token>") brings back. The guardrail holds chains in one, the Agent paused runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace tovak::commands {

// A fresh random token for a confirm link (128 bits, hex); fails only when the system has no
// random bytes to give.
tl::expected<std::string, std::string> new_confirmation_token();

// Thread-safe; lives as long as the server (a restart forgets every held value).
template <typename T>
class HeldTokens {
  public:
    using time_point = std::chrono::system_clock::time_point;

    HeldTokens(std::size_t max_held, std::chrono::minutes lifetime)
        : max_held_(max_held), lifetime_(lifetime) {}

    // Holds `value` and returns its token; expired values go, and the oldest one when too many
    // wait.
    tl::expected<std::string, std::string> hold(T value, time_point now) {
        auto token = new_confirmation_token();
        if (!token) return token;
        std::lock_guard lock(mutex_);
        std::erase_if(held_, [&](const auto& entry) { return entry.second.expires <= now; });
        while (!held_.empty() && held_.size() >= max_held_) {
            auto oldest = held_.begin();
            for (auto it = held_.begin(); it != held_.end(); ++it) {
                if (it->second.expires < oldest->second.expires) oldest = it;
            }
            held_.erase(oldest);
        }
        held_.emplace(*token, Held{std::move(value), now + lifetime_});
        return token;
    }

    // The held value, once: the token is spent whether or not it had expired.
    std::optional<T> redeem(std::string_view token, time_point now) {
        std::lock_guard lock(mutex_);
        auto found = held_.find(token);
        if (found == held_.end()) return std::nullopt;
        Held held = std::move(found->second);
        held_.erase(found);
        if (now >= held.expires) return std::nullopt;
        return std::move(held.value);
    }

    bool holds(std::string_view token) const {
        std::lock_guard lock(mutex_);
        return held_.find(token) != held_.end();
    }

  private:
    struct Held {
        T value;
        time_point expires;
    };
    const std::size_t max_held_;
    const std::chrono::minutes lifetime_;
    mutable std::mutex mutex_;
    std::map<std::string, Held, std::less<>> held_;
};

}  // namespace tovak::commands
