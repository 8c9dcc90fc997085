// Fakes and fixtures shared by the agents and management unit tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "agents/user_data.h"
#include "ports/agent_services.h"
#include "protocol/protocol.h"
#include "storage/database.h"

namespace tovak::testing_support {

class FakeWriter : public ports::ReplyWriter {
  public:
    void append(std::string_view piece) override { text_ += piece; }
    void replace(std::string full_text) override { text_ = std::move(full_text); }
    std::string text() const override { return text_; }
    // The text as the page shows it: without the marks of who wrote what.
    std::string shown() const { return protocol::without_marks(text_); }
    void set_html(std::string_view message, std::string_view title,
                  std::string_view html) override {
        html_message = message;
        html_title = title;
        html_body = html;
        is_html = true;
    }
    bool cancelled() const override { return cancelled_flag; }
    void set_cancel_hook(std::function<void()> hook) override { cancel_hook = std::move(hook); }
    void exclude_from_history() override { excluded = true; }

    std::string text_;
    bool is_html = false;
    std::string html_message, html_title, html_body;
    bool excluded = false;
    bool cancelled_flag = false;
    std::function<void()> cancel_hook;
};

// Answers stream() and ask() from the same two fields: a non-empty error makes both fail,
// otherwise both give answer.
class FakeModel : public ports::ModelClient {
  public:
    tl::expected<void, std::string> stream(const ports::ModelRequest& request,
                                           ports::ReplyWriter& out) override {
        // Stored before the error check, so requests also shows calls that failed.
        requests.push_back(request);
        if (!error.empty()) return tl::unexpected(error);
        // The whole answer goes out as one piece.
        out.append(answer);
        return {};
    }
    // The writer is ignored; the answer comes back only as the return value.
    tl::expected<std::string, std::string> ask(const ports::ModelRequest& request,
                                               ports::ReplyWriter* = nullptr) override {
        requests.push_back(request);
        if (!error.empty()) return tl::unexpected(error);
        return answer;
    }
    // Speech and image calls fail whatever error holds, and they leave no entry in requests.
    tl::expected<ports::Speech, std::string> generate_speech(std::string_view,
                                                             ports::ReplyWriter*) override {
        return tl::unexpected(std::string("没有语音模型"));
    }
    tl::expected<ports::MediaFile, std::string> generate_image(std::string_view,
                                                               ports::ReplyWriter*) override {
        return tl::unexpected(std::string("没有图片模型"));
    }
    tl::expected<ports::MediaFile, std::string> edit_image(std::string_view,
                                                           const std::vector<ports::MediaFile>&,
                                                           ports::ReplyWriter*) override {
        return tl::unexpected(std::string("没有图片模型"));
    }
    std::vector<ports::ModelRequest> requests;
    std::string answer = "我是Tovak助手。";
    std::string error;
};

// The order of names is the state: selecting a provider moves it to the front, and the others keep
// their order. Selecting deepseek turns {本地大模型, deepseek} into {deepseek, 本地大模型}.
class FakeProviders : public ports::ProviderDirectory {
  public:
    std::vector<std::string> provider_names() override { return names; }
    tl::expected<void, std::string> select_provider(std::string_view name) override {
        for (auto it = names.begin(); it != names.end(); ++it) {
            if (*it == name) {
                // Copied first, because erase destroys the element. Erase and insert also
                // invalidate the iterator, so the loop must end here.
                std::string chosen = *it;
                names.erase(it);
                names.insert(names.begin(), chosen);
                return {};
            }
        }
        // An unknown name leaves the order as it was.
        return tl::unexpected(std::string("没有这个模型服务商"));
    }
    std::vector<std::string> names = {"本地大模型", "deepseek"};
};

// A fresh folder under the system temp folder, removed at the end of the test.
class TempDir {
  public:
    TempDir() {
        // The process id and a random number keep tests that run at the same time in separate
        // folders.
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("tovak-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        // With an error code remove_all reports failure without throwing a filesystem error, which
        // must not leave a destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    // Lets tests name files in folders that do not exist yet. An existing file is replaced.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Each call gives a separate database with the schema in place, owned by the caller. The checks
// are EXPECT because ASSERT needs a function that returns void.
inline std::unique_ptr<storage::Database> user_data_db() {
    auto db = storage::Database::open_in_memory();
    EXPECT_TRUE(db.has_value());
    EXPECT_TRUE(agents::ensure_user_data_schema(**db).has_value());
    return std::move(*db);
}

// Percent-decoding as the renderer does for action-link payloads.
inline std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A percent sign needs two characters after it; closer to the end, as in "a%4", it is
        // copied unchanged. Those two must start with a hex digit, or std::stoi throws.
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(
                static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            // Skips the two digits; the loop itself steps over the percent sign.
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The payloads of every "[label](scheme@payload)" link of that scheme, decoded.
inline std::vector<std::string> link_payloads(const std::string& markdown,
                                              std::string_view scheme) {
    std::vector<std::string> out;
    // Starting at the bracket makes the scheme match as a whole: "](copy@" does not match a longer
    // name that ends in copy.
    const std::string opener = "](" + std::string(scheme) + "@";
    for (std::size_t at = markdown.find(opener); at != std::string::npos;
         at = markdown.find(opener, at + 1)) {
        const std::size_t start = at + opener.size();
        // The first ) ends the payload, which works because action links encode parentheses as %28
        // and %29. Decoding therefore has to come after the cut.
        const std::size_t end = markdown.find(')', start);
        out.push_back(percent_decode(markdown.substr(start, end - start)));
    }
    return out;
}

}  // namespace tovak::testing_support
