/*
 * Collects a reply's text under one mutex and wakes waiting tests on each change, while the cancel
 * hook has a mutex of its own. The model half answers at once without any provider: text requests
 * succeed with nothing, and speech and image requests fail with a fixed message.
 */
#include "support/fake_services.h"

#include "protocol/protocol.h"

namespace tovak::testing {

void CollectingWriter::append(std::string_view piece) {
    std::lock_guard lock(mutex_);
    text_ += piece;
    changed_.notify_all();
}

void CollectingWriter::replace(std::string full_text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(full_text);
    changed_.notify_all();
}

bool CollectingWriter::wait_until(const std::function<bool(const std::string&)>& seen,
                                  std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait, so text already there returns at once. seen
    // runs with mutex_ held and must not call text() or shown().
    return changed_.wait_for(lock, limit, [&] { return seen(protocol::without_marks(text_)); });
}

std::string CollectingWriter::text() const {
    std::lock_guard lock(mutex_);
    return text_;
}

std::string CollectingWriter::shown() const { return protocol::without_marks(text()); }

void CollectingWriter::set_cancel_hook(std::function<void()> hook) {
    std::lock_guard lock(hook_mutex_);
    hook_ = std::move(hook);
}

std::string CollectingWriter::stop() {
    // Set before the hook runs, so code the hook wakes already finds cancelled() true.
    stopped.store(true);
    {
        std::lock_guard lock(hook_mutex_);
        // Runs under hook_mutex_ only: the hook may still cause writes to the text, but must not
        // call set_cancel_hook().
        if (hook_) hook_();
    }
    return text();
}

tl::expected<void, std::string> NoModel::stream(const ports::ModelRequest&, ports::ReplyWriter&) {
    return {};
}

tl::expected<std::string, std::string> NoModel::ask(const ports::ModelRequest&,
                                                    ports::ReplyWriter*) {
    return std::string();
}

tl::expected<ports::Speech, std::string> NoModel::generate_speech(std::string_view,
                                                                  ports::ReplyWriter*) {
    return tl::unexpected(std::string("没有语音模型"));
}

tl::expected<ports::MediaFile, std::string> NoModel::generate_image(std::string_view,
                                                                    ports::ReplyWriter*) {
    return tl::unexpected(std::string("没有图片模型"));
}

tl::expected<ports::MediaFile, std::string> NoModel::edit_image(
    std::string_view, const std::vector<ports::MediaFile>&, ports::ReplyWriter*) {
    return tl::unexpected(std::string("没有图片模型"));
}

}  // namespace tovak::testing
