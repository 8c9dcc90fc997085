#include "bridge/host_bridge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "bridge/command_table.h"
#include "test_services.h"

namespace tovak::bridge {
namespace {

using nlohmann::json;

// Both outcomes raise settle_count, which is how send() knows when to stop waiting. An outcome
// that did not happen leaves its optional empty, so tests can use the field as a condition.
struct RecordingReply : platform::BridgeReply {
    void resolve_json(const std::string& value) override {
        ++settle_count;
        resolved = value;
    }
    void reject(const std::string& message) override {
        ++settle_count;
        rejected = message;
    }
    int settle_count = 0;
    std::optional<std::string> resolved;
    std::optional<std::string> rejected;
};

class HostBridgeTest : public ::testing::Test {
  protected:
    // Only the built-in operations: named commands are the dispatcher's tests' concern.
    HostBridgeTest()
        : dir_(std::filesystem::temp_directory_path() /
               ("tovak-bridge-" + std::to_string(getpid()))),
          services_(dir_ / "data", services()),
          pool_(1),
          dispatcher_(CommandTable{{}, build_command_table().builtins}, services_.get(), pool_,
                      [this](std::function<void()> task) { post(std::move(task)); }),
          bridge_(dispatcher_) {
        // The process id in the folder name keeps test programs running at the same time from
        // sharing files or removing each other's folder.
        std::filesystem::create_directories(dir_);
    }
    ~HostBridgeTest() override { std::filesystem::remove_all(dir_); }

    WindowServices services() {
        return WindowServices{
            .open_dialog = {},
            .save_dialog =
                [this](const platform::SaveDialogOptions& options) {
                    last_options_ = options;
                    return chosen_;
                },
            .write_clipboard_text = [this](const std::string& text) { clipboard_ = text; },
            .begin_drag = [this] { ++drags_; },
            .toggle_maximized = [this] { ++maximize_toggles_; },
        };
    }

    void post(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(task));
    }

    // Sends a message and runs posted main-thread steps until the reply is settled.
    std::shared_ptr<RecordingReply> send(const json& message) {
        auto reply = std::make_shared<RecordingReply>();
        bridge_.handle_message(message.dump(), reply);
        // A reply settled inside handle_message() skips the loop. Otherwise it waits about two
        // seconds at most and then returns the reply unsettled, with both optionals empty, so the
        // caller's expectation fails instead of the test hanging.
        for (int i = 0; i < 2000 && reply->settle_count == 0; ++i) {
            std::vector<std::function<void()>> batch;
            {
                std::lock_guard lock(mutex_);
                // Emptied under the lock but run outside it, because a step that posts again would
                // otherwise block on the mutex its own thread holds.
                batch.swap(posted_);
            }
            for (auto& task : batch) {
                task();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return reply;
    }

    static std::string contents(const std::filesystem::path& file) {
        // Binary mode keeps the bytes as written. A file that cannot be opened gives an empty
        // string, not an error.
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Members are initialised in declaration order, and the constructor depends on it: services_
    // uses dir_, dispatcher_ uses services_ and pool_, and bridge_ uses dispatcher_.
    std::filesystem::path dir_;
    std::optional<std::filesystem::path> chosen_;
    test_support::TestServices services_;
    WorkerPool pool_;
    Dispatcher dispatcher_;
    HostBridge bridge_;
    std::mutex mutex_;
    std::vector<std::function<void()>> posted_;
    platform::SaveDialogOptions last_options_;
    std::string clipboard_;
    int drags_ = 0;
    int maximize_toggles_ = 0;
};

TEST_F(HostBridgeTest, WritesOnlyFilesChosenInTheSaveDialog) {
    const auto chosen = dir_ / "导出.png";
    const auto other = dir_ / "other.txt";
    const auto write_text = [&](const std::filesystem::path& path) {
        return send({{"kind", "builtin"},
                     {"op", "fs.writeTextFile"},
                     {"args", {{"path", path.string()}, {"text", "第一行\n"}}}});
    };

    // The same message is sent again after the dialog and then succeeds, so the dialog's answer is
    // what makes the difference. The refusal must also leave no file behind.
    auto refused = write_text(chosen);
    EXPECT_TRUE(refused->rejected && refused->rejected->find("not allowed") != std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(chosen));

    chosen_ = chosen;
    auto dialog = send({{"kind", "builtin"},
                        {"op", "dialog.save"},
                        {"args",
                         {{"defaultPath", "导出.png"},
                          {"filters", {{{"name", "Image"}, {"extensions", {"png", "jpg"}}}}}}}});
    EXPECT_EQ(dialog->resolved, json(chosen.string()).dump());
    EXPECT_EQ(last_options_.default_path, "导出.png");
    // Stops the test when the count is wrong, since the next lines index the first filter.
    ASSERT_EQ(last_options_.filters.size(), 1u);
    EXPECT_EQ(last_options_.filters[0].name, "Image");
    EXPECT_EQ(last_options_.filters[0].extensions, (std::vector<std::string>{"png", "jpg"}));

    EXPECT_EQ(write_text(chosen)->resolved, "null");
    EXPECT_EQ(contents(chosen), "第一行\n");

    // "AAEC/w==" is the bytes 0, 1, 2, 255.
    auto binary = send({{"kind", "builtin"},
                        {"op", "fs.writeBinaryFile"},
                        {"args", {{"path", chosen.string()}, {"base64", "AAEC/w=="}}}});
    EXPECT_EQ(binary->resolved, "null");
    // The explicit length is needed because the data begins with a zero byte, where a plain C
    // string would end. Four bytes in total also show that the earlier ten-byte text was replaced,
    // not appended to.
    EXPECT_EQ(contents(chosen), std::string("\x00\x01\x02\xff", 4));

    // This file lies in the same folder as the chosen one, so permission covers the single path
    // and not its directory.
    EXPECT_TRUE(write_text(other)->rejected);
    EXPECT_FALSE(std::filesystem::exists(other));
}

TEST_F(HostBridgeTest, ReportsAFailedWriteAndACancelledDialog) {
    // The folder is never created, so the dialog's answer permits the path and the write then
    // fails in the file system. The error text tells this apart from a "not allowed" refusal.
    chosen_ = dir_ / "missing-folder" / "x.txt";
    ASSERT_TRUE(
        send({{"kind", "builtin"}, {"op", "dialog.save"}, {"args", json::object()}})->resolved);
    auto failed = send({{"kind", "builtin"},
                        {"op", "fs.writeTextFile"},
                        {"args", {{"path", chosen_->string()}, {"text", "x"}}}});
    ASSERT_TRUE(failed->rejected);
    EXPECT_NE(failed->rejected->find("No such file or directory (os error 2)"), std::string::npos);

    // Cancelling counts as a normal result: the reply resolves with null and is not rejected. The
    // empty args object shows that neither a default path nor filters are required.
    chosen_.reset();
    EXPECT_EQ(
        send({{"kind", "builtin"}, {"op", "dialog.save"}, {"args", json::object()}})->resolved,
        "null");
}

TEST_F(HostBridgeTest, ClipboardAndWindowOperations) {
    EXPECT_EQ(
        send({{"kind", "builtin"}, {"op", "clipboard.writeText"}, {"args", {{"text", "复制"}}}})
            ->resolved,
        "null");
    EXPECT_EQ(clipboard_, "复制");
    // A number is not converted to text; the operation is rejected.
    EXPECT_TRUE(send({{"kind", "builtin"}, {"op", "clipboard.writeText"}, {"args", {{"text", 1}}}})
                    ->rejected);

    send({{"kind", "builtin"}, {"op", "window.startDragging"}, {"args", json::object()}});
    send({{"kind", "builtin"}, {"op", "window.toggleMaximize"}, {"args", json::object()}});
    // Exactly one call each: send() has already waited for both replies, and a crossed mapping
    // would leave one counter at zero and the other at two.
    EXPECT_EQ(drags_, 1);
    EXPECT_EQ(maximize_toggles_, 1);
}

TEST_F(HostBridgeTest, MalformedMessagesAndUnknownOperationsAreRejected) {
    auto reply = std::make_shared<RecordingReply>();
    // Goes to the bridge directly because send() serialises its argument and so could only produce
    // valid JSON. The rejection is expected without running any posted step.
    bridge_.handle_message("not json", reply);
    EXPECT_EQ(reply->rejected, "malformed bridge message");

    // An invoke message without a name, and an unknown kind that does have one, get the same text
    // as unparsable input. An unknown op is different: it is named in the message, and "writeText"
    // is not matched to "clipboard.writeText".
    EXPECT_EQ(send({{"kind", "invoke"}})->rejected, "malformed bridge message");
    EXPECT_EQ(send({{"kind", "other"}, {"name", "x"}})->rejected, "malformed bridge message");
    EXPECT_EQ(send({{"kind", "builtin"}, {"op", "writeText"}})->rejected,
              "unknown built-in operation writeText");
    // Named commands go to the dispatcher; a missing args object counts as empty.
    EXPECT_EQ(send({{"kind", "invoke"}, {"name", "clear_cache"}})->rejected,
              "command clear_cache not found");
}

}  // namespace
}  // namespace tovak::bridge
