// Stand-ins for what the chat engine hands agents and commands, shared by the unit tests and
// the benchmarks that drive them without a page or a provider.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ports/agent_services.h"

namespace tovak::testing {

// A reply that keeps what is written to it. Thread-safe: a test may read or stop it from its
// own thread while the code under test writes.
class CollectingWriter : public ports::ReplyWriter {
  public:
    void append(std::string_view piece) override;
    void replace(std::string full_text) override;
    std::string text() const override;
    // The text as the page shows it: without the marks of who wrote what.
    std::string shown() const;
    void set_html(std::string_view, std::string_view, std::string_view) override {}
    bool cancelled() const override { return stopped.load(); }
    void set_cancel_hook(std::function<void()> hook) override;
    void exclude_from_history() override { excluded = true; }

    // What the reply registry does for `cl`, up to ending the reply: the flag first, then the
    // hook. The text then is what the user keeps.
    std::string stop();

    // Waits until the text as the page shows it satisfies `seen` (true), or `limit` passes with
    // it never doing so (false).
    bool wait_until(const std::function<bool(const std::string& shown)>& seen,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    std::atomic<bool> stopped{false};
    std::atomic<bool> excluded{false};

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string text_;
    std::mutex hook_mutex_;
    std::function<void()> hook_;
};

// A model that gives nothing: empty answers, no speech, no pictures and no tool calling.
class NoModel : public ports::ModelClient {
  public:
    tl::expected<void, std::string> stream(const ports::ModelRequest&,
                                           ports::ReplyWriter&) override;
    tl::expected<std::string, std::string> ask(const ports::ModelRequest&,
                                               ports::ReplyWriter*) override;
    tl::expected<ports::Speech, std::string> generate_speech(std::string_view,
                                                             ports::ReplyWriter*) override;
    tl::expected<ports::MediaFile, std::string> generate_image(std::string_view,
                                                               ports::ReplyWriter*) override;
    tl::expected<ports::MediaFile, std::string> edit_image(std::string_view,
                                                           const std::vector<ports::MediaFile>&,
                                                           ports::ReplyWriter*) override;
};

// No provider to show or choose.
class NoProviders : public ports::ProviderDirectory {
  public:
    std::vector<std::string> provider_names() override { return {}; }
    tl::expected<void, std::string> select_provider(std::string_view) override { return {}; }
};

}  // namespace tovak::testing
