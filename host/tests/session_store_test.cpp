#include "session_store/session_store.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bridge/error_text.h"
#include "common/utf8.h"
#include "session_store/path_lock.h"
#include "session_store/scramble.h"

namespace fs = std::filesystem;
using namespace tovak::session_store;
using tovak::bridge::page_text;
using namespace tovak::common;

namespace {

// Returns the stored bytes without unscrambling them. A file that cannot be opened gives an empty
// string.
std::string read_bytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Replaces the file's content and closes it at the end of the statement, so the store sees all the
// bytes on the next line.
void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Every path below root, so a test can prove that nothing else was created.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        entries.push_back(fs::relative(entry.path(), root).string());
    }
    // Directory iteration has no fixed order; sorting makes two trees comparable with ==.
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Polls `condition` until it holds; the deadline only guards against hanging forever.
template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

fs::path make_temp_dir() {
    // mkdtemp fills in the name in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/session-store-test-XXXXXX";
    return mkdtemp(pattern);
}

class SessionStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A sibling of the data folder standing for everything outside it.
        fs::create_directories(root_ / "outside");
        // The refusal test aims "../outside/victim" at this file and checks that its content
        // survives.
        write_bytes(root_ / "outside" / "victim", "keep me");
    }
    void TearDown() override { fs::remove_all(root_); }

    // SetUp does not create this folder, so tests can check when the store creates it.
    fs::path data() const { return root_ / "data"; }

    // Members are initialised in the order they are declared: store_ takes its folder from root_
    // and uses locks_, so it must stay last.
    fs::path root_ = make_temp_dir();
    LockRegistry locks_;
    SessionStore store_{root_ / "data", locks_};
};

TEST_F(SessionStoreTest, SavedTextsReadBackUnchanged) {
    const std::string cases[] = {
        "",
        "plain ascii",
        "多字节 UTF-8：你好，世界 🤔 ünïcödé",
        std::string("embedded\0nul", 12),
        std::string(5000, 'x') + "长文本",
    };
    // The counter gives each text its own file, and makes "msg0" the file of the empty text, whose
    // size is checked after the loop.
    int n = 0;
    for (const auto& text : cases) {
        const std::string id = "msg" + std::to_string(n++);
        auto saved = store_.save(text, id, "0");
        ASSERT_TRUE(saved) << page_text(saved.error());
        EXPECT_EQ(*saved, (data() / "0" / id).string());
        auto read = store_.read(id, "0");
        ASSERT_TRUE(read) << page_text(read.error());
        EXPECT_EQ(*read, text);
    }
    // An empty text still creates a file, and nothing is added to it: no header, length or line
    // break.
    EXPECT_EQ(fs::file_size(data() / "0" / "msg0"), 0u);
}

TEST_F(SessionStoreTest, FileHoldsEveryByteScrambledWithTheKeyRestartingPerFile) {
    const std::string text = "你好 hello, 这是一个较长的文本 with a key cycle";
    ASSERT_TRUE(store_.save(text, "a", "1"));
    ASSERT_TRUE(store_.save(text, "b", "2"));
    const std::string stored = read_bytes(data() / "1" / "a");
    // The stored size equals the text's size, so the byte at index i in the file belongs to the
    // byte at index i of the text.
    ASSERT_EQ(stored.size(), text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        EXPECT_NE(stored[i], text[i]) << "byte " << i;
        // XOR of the stored and the original byte gives back the key byte. The key repeats every
        // 11 bytes, so byte 11 uses key byte 0 again.
        EXPECT_EQ(static_cast<char>(stored[i] ^ text[i]), scramble_key()[i % 11]) << "byte " << i;
    }
    // The same text gives the same bytes under another name and folder, so neither takes part in
    // the scrambling.
    EXPECT_EQ(read_bytes(data() / "2" / "b"), stored);
}

TEST_F(SessionStoreTest, ResaveReplacesTheWholeFileAndLeavesNoTemporaryFiles) {
    ASSERT_TRUE(store_.save(std::string(3000, 'L'), "id", "0"));
    ASSERT_TRUE(store_.save("short", "id", "0"));
    EXPECT_EQ(*store_.read("id", "0"), "short");
    // Exactly 5 bytes: nothing of the 3000 written before is left behind "short".
    EXPECT_EQ(fs::file_size(data() / "0" / "id"), 5u);
    EXPECT_EQ(tree(data()), (std::vector<std::string>{"0", "0/id"}));
}

TEST_F(SessionStoreTest, SaveCreatesMissingFolders) {
    // Neither the data folder nor its subfolder exists yet, so save has to create two levels.
    ASSERT_FALSE(fs::exists(data()));
    auto saved = store_.save("x", "id", "4");
    ASSERT_TRUE(saved) << page_text(saved.error());
    EXPECT_TRUE(fs::is_directory(data() / "4"));
}

TEST_F(SessionStoreTest, SaveReportsAFolderThatCannotBeCreated) {
    fs::create_directories(data());
    // A plain file takes the name of the folder, so save must fail with the folder error instead
    // of replacing the file.
    write_bytes(data() / "3", "a file where the folder should be");
    auto saved = store_.save("x", "id", "3");
    ASSERT_FALSE(saved);
    EXPECT_EQ(page_text(saved.error()), "创建目录失败: Not a directory (os error 20)");
}

// A write that fails part-way must leave the previous text intact; RLIMIT_FSIZE makes the
// write fail after a few bytes even for root.
TEST_F(SessionStoreTest, FailedWriteKeepsThePreviousFile) {
    const std::string old_text(300, 'o');
    ASSERT_TRUE(store_.save(old_text, "id", "0"));

    struct sigaction ignore {
    }, previous_action{};
    // By default SIGXFSZ ends the process. When it is ignored, the write past the limit fails with
    // EFBIG, which is error 27 in the expected message.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous_action);
    rlimit previous{};
    getrlimit(RLIMIT_FSIZE, &previous);
    rlimit small = previous;
    // The limit lies between the two texts: the 300 bytes already saved fit, while the new 5000
    // bytes fail part-way.
    small.rlim_cur = 1000;
    setrlimit(RLIMIT_FSIZE, &small);
    auto saved = store_.save(std::string(5000, 'n'), "id", "0");
    // The limit and the signal action belong to the whole process, so both are restored before any
    // assertion can leave the test.
    setrlimit(RLIMIT_FSIZE, &previous);
    sigaction(SIGXFSZ, &previous_action, nullptr);

    ASSERT_FALSE(saved);
    EXPECT_EQ(page_text(saved.error()), "写入失败: File too large (os error 27)");
    EXPECT_EQ(*store_.read("id", "0"), old_text);
    // The unfinished write must also leave no temporary file beside the old one.
    EXPECT_EQ(tree(data()), (std::vector<std::string>{"0", "0/id"}));
}

TEST_F(SessionStoreTest, ReadFailuresCarryTheSystemMessage) {
    fs::create_directories(data() / "0" / "folder");
    EXPECT_EQ(page_text(store_.read("missing", "0").error()),
              "读取失败: No such file or directory (os error 2)");
    EXPECT_EQ(page_text(store_.read_file("missing", "0").error()),
              "读取失败: No such file or directory (os error 2)");
    // A folder can be opened for reading, and the error comes only from the read itself, so this
    // covers a later step than the missing file does.
    EXPECT_EQ(page_text(store_.read("folder", "0").error()),
              "读取失败: Is a directory (os error 21)");
}

TEST_F(SessionStoreTest, ReadSessionFileRejectsBytesThatDoNotUnscrambleToUtf8) {
    fs::create_directories(data() / "0");
    std::string bytes = "ok \xFF";
    // Scrambling by hand stands in for save, so that read unscrambles the file back to "ok \xFF".
    // The three bytes "ok " are valid, which puts the bad byte at index 3.
    scramble_bytes(bytes);
    write_bytes(data() / "0" / "bad", bytes);
    EXPECT_EQ(page_text(store_.read("bad", "0").error()),
              "解密失败: invalid utf-8 sequence of 1 bytes from index 3");
}

TEST_F(SessionStoreTest, ReadFileReturnsPlainFilesAsTheyAre) {
    fs::create_directories(data() / "2");
    write_bytes(data() / "2" / "code", "int main() { return 0; } // 代码");
    // 0xC3 starts a two-byte character, but the file ends there. That is reported as incomplete at
    // index 2, not as an invalid sequence.
    write_bytes(data() / "2" / "binary", "ab\xC3");
    EXPECT_EQ(*store_.read_file("code", "2"), "int main() { return 0; } // 代码");
    EXPECT_EQ(page_text(store_.read_file("binary", "2").error()),
              "解码失败: incomplete utf-8 byte sequence from index 2");
}

TEST_F(SessionStoreTest, ReadFileDoesNotUnscrambleSavedTexts) {
    const std::string texts[] = {"中文内容", "plain ascii text"};
    for (const auto& text : texts) {
        ASSERT_TRUE(store_.save(text, "s", "0"));
        auto raw = store_.read_file("s", "0");
        // Scrambled bytes may or may not happen to be valid UTF-8, so both outcomes are accepted:
        // a text of the same length that differs from the saved one, or a decoding error.
        if (raw) {
            EXPECT_NE(*raw, text);
            EXPECT_EQ(raw->size(), text.size());
        } else {
            EXPECT_EQ(page_text(raw.error()).rfind("解码失败: ", 0), 0u) << page_text(raw.error());
        }
    }
}

TEST_F(SessionStoreTest, ClearOfAMissingFolderCreatesNothing) {
    // Clearing what is not there counts as success, and does not create the data folder on the
    // way.
    EXPECT_TRUE(store_.clear("3"));
    EXPECT_FALSE(fs::exists(data()));
}

TEST_F(SessionStoreTest, ClearEmptiesOnlyItsOwnFolder) {
    ASSERT_TRUE(store_.save("a", "one", "1"));
    ASSERT_TRUE(store_.save("b", "two", "1"));
    // A folder inside the cleared one has to go as well, while "1" itself stays, as the expected
    // tree shows.
    fs::create_directories(data() / "1" / "nested");
    ASSERT_TRUE(store_.save("c", "other", "2"));
    write_bytes(data() / "mk", "key");
    ASSERT_TRUE(store_.clear("1"));
    EXPECT_EQ(tree(data()), (std::vector<std::string>{"1", "2", "2/other", "mk"}));
}

TEST_F(SessionStoreTest, RemoveDeletesOneFileAndAcceptsOneAlreadyGone) {
    ASSERT_TRUE(store_.save("a", "one", "1"));
    ASSERT_TRUE(store_.save("b", "two", "1"));
    ASSERT_TRUE(store_.remove("one", "1"));
    EXPECT_EQ(tree(data()), (std::vector<std::string>{"1", "1/two"}));
    EXPECT_TRUE(store_.remove("one", "1"));
    const auto refused = store_.remove("../mk", "1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, tovak::ErrorCode::delete_failed);
}

// The data folder also holds the key file "mk" and the web view's storage "webview": a command
// aimed at them (or anywhere else) is refused with the command's own error before any disk access.
TEST_F(SessionStoreTest, OtherFoldersAndForeignNamesAreRefusedBeforeTouchingTheDisk) {
    fs::create_directories(data() / "0");
    fs::create_directories(data() / "webview" / "localstorage");
    write_bytes(data() / "mk", "key");
    write_bytes(data() / "webview" / "localstorage" / "db", "storage");
    write_bytes(data() / "0" / "existing", "x");
    // The snapshot starts at root_, not at the data folder, so something created or deleted in
    // "outside" would show too.
    const auto before = tree(root_);
    // Only the exact names "0" to "4" are folders of the store. "00" is refused although its
    // number is 0, and the two-byte "0\0" is refused although a C string would end after the "0".
    const std::string bad_subdirs[] = {
        "mk", "webview", "5",          "00",   "",       ".",
        "..", "/",       "../outside", "0/..", "/tmp/x", std::string("0\0", 2),
    };
    // Sixty-five letters is one more than the longest identifier accepted in the test below. The
    // text with a NUL inside would be cut to "a" if it were used as a C string.
    const std::string bad_ids[] = {
        "",
        ".",
        "..",
        ".hidden",
        "a/b",
        "a\\b",
        "../outside/victim",
        "/etc/passwd",
        "名字",
        "a b",
        "c:",
        std::string("a\0b", 3),
        std::string(65, 'a'),
    };
    // True only for a failure whose message starts with the prefix. The prefix names both the
    // command's own error and the argument that was refused.
    const auto refused = [](const auto& outcome, std::string_view prefix) {
        return !outcome && page_text(outcome.error()).starts_with(prefix);
    };
    for (const auto& bad : bad_subdirs) {
        SCOPED_TRACE("subdir \"" + bad + "\"");
        // The identifiers here are good ones, so the refusal can only come from the subdir. For
        // save it carries the folder-creation error, while a bad sessionid below carries the write
        // error.
        EXPECT_TRUE(refused(store_.save("text", "id", bad), "创建目录失败: subdir"));
        EXPECT_TRUE(refused(store_.read("existing", bad), "读取失败: subdir"));
        EXPECT_TRUE(refused(store_.read_file("existing", bad), "读取失败: subdir"));
        EXPECT_TRUE(refused(store_.clear(bad), "清空失败: subdir"));
    }
    // clear takes no sessionid, so only the three other commands are tried here.
    for (const auto& bad : bad_ids) {
        SCOPED_TRACE("sessionid \"" + bad + "\"");
        EXPECT_TRUE(refused(store_.save("text", bad, "0"), "写入失败: sessionid"));
        EXPECT_TRUE(refused(store_.read(bad, "0"), "读取失败: sessionid"));
        EXPECT_TRUE(refused(store_.read_file(bad, "0"), "读取失败: sessionid"));
    }
    // The tree shows only names; the two content checks that follow cover a file overwritten in
    // place.
    EXPECT_EQ(tree(root_), before);
    EXPECT_EQ(read_bytes(data() / "mk"), "key");
    EXPECT_EQ(read_bytes(root_ / "outside" / "victim"), "keep me");
}

TEST_F(SessionStoreTest, AppIdentifiersInEveryKindFolderAreAccepted) {
    // The 64-letter identifier is the longest one accepted, and "a" the shortest. "Z-_9" has both
    // punctuation marks that identifiers may contain.
    const std::string ids[] = {"V1StGXR8_Z5jdHi6B-myT", std::string(64, 'f'), "a", "Z-_9"};
    for (const std::string kind : {"0", "1", "2", "3", "4"}) {
        for (const auto& id : ids) {
            // sessionid_problem gives a value only when it objects, so false means the identifier
            // is accepted.
            EXPECT_FALSE(sessionid_problem(id)) << id;
            ASSERT_TRUE(store_.save("t", id, kind)) << kind << "/" << id;
            EXPECT_EQ(*store_.read(id, kind), "t");
        }
        EXPECT_TRUE(store_.clear(kind));
    }
}

// Under the common umask 022 the Host's folders and files still come out private.
TEST_F(SessionStoreTest, FoldersAndFilesAreOnlyTheOwners) {
    // With this umask the usual modes 0777 and 0666 would end up as 0755 and 0644, so the private
    // modes checked below have to be asked for by the store itself.
    const mode_t previous = ::umask(022);
    auto saved = store_.save("secret", "id", "2");
    // Saving again after a clear makes sure that clearing does not leave the folder with wider
    // rights.
    ASSERT_TRUE(store_.clear("2"));
    auto resaved = store_.save("secret", "id", "2");
    ::umask(previous);
    ASSERT_TRUE(saved) << page_text(saved.error());
    ASSERT_TRUE(resaved) << page_text(resaved.error());
    const auto mode = [](const fs::path& path) {
        // The mask keeps the permission bits and the set-id and sticky bits, so an unexpected
        // special bit would fail the comparison too.
        return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::mask);
    };
    EXPECT_EQ(mode(data()), 0700u);
    EXPECT_EQ(mode(data() / "2"), 0700u);
    EXPECT_EQ(mode(data() / "2" / "id"), 0600u);
}

// Two accesses of one path: the first holds the path's lock inside the hook until the second is
// seen waiting for that very lock, so the test proves the second was held back, not merely late.
TEST_F(SessionStoreTest, AccessesOfOnePathRunOneAfterAnother) {
    enum class Second { save, read };
    for (const Second second : {Second::save, Second::read}) {
        SCOPED_TRACE(second == Second::save ? "save then save" : "save then read");
        // Each round starts from a known text, saved while no hook is set, so this save is not
        // counted among the calls.
        ASSERT_TRUE(store_.save("old", "same", "0"));
        const std::string path = (data() / "0" / "same").string();
        std::mutex mutex;
        std::vector<std::string> events;
        std::atomic<int> inside{0}, most_inside{0}, calls{0};
        std::atomic<bool> first_inside{false}, saw_second_waiting{false};
        // The store calls this while it holds the lock of the path passed in. Both threads run it,
        // so what it touches is atomic or guarded by mutex.
        store_.set_locked_hook([&](const std::string& locked) {
            EXPECT_EQ(locked, path);
            // The second thread starts only after the first is inside the hook, so call 0 is
            // always the first save.
            const int call = calls.fetch_add(1);
            const int now = ++inside;
            most_inside = std::max(most_inside.load(), now);
            {
                // The mutex is released before the wait below; otherwise a second call that got
                // past the path's lock would be stuck here and could not record its entry.
                std::lock_guard g(mutex);
                events.push_back("enter" + std::to_string(call));
            }
            if (call == 0) {
                first_inside = true;
                // The lock is looked up by the same path text, so this is the very lock the first
                // save holds. A count of 1 means that the other thread has reached it and is
                // blocked.
                saw_second_waiting =
                    eventually([&] { return locks_.lock_for_path(path)->waiting() == 1; });
            }
            {
                std::lock_guard g(mutex);
                events.push_back("leave" + std::to_string(call));
            }
            --inside;
        });
        std::thread first([&] { EXPECT_TRUE(store_.save("new text", "same", "0")); });
        // Without this wait the other thread could take the lock first and become call 0.
        ASSERT_TRUE(eventually([&] { return first_inside.load(); }));
        std::string read_result;
        std::thread other([&] {
            if (second == Second::save) {
                EXPECT_TRUE(store_.save("newest", "same", "0"));
            } else {
                // The result is only stored here and compared after join(), when the thread can no
                // longer write to it.
                read_result = store_.read("same", "0").value_or("<error>");
            }
        });
        first.join();
        other.join();
        // The hook refers to local variables of this round. It is removed once both threads have
        // ended, and before the read below would call it again.
        store_.set_locked_hook(nullptr);

        EXPECT_TRUE(saw_second_waiting);
        EXPECT_EQ(most_inside, 1);
        // Had the two overlapped, "enter1" would stand before "leave0".
        EXPECT_EQ(events, (std::vector<std::string>{"enter0", "leave0", "enter1", "leave1"}));
        if (second == Second::save) {
            EXPECT_EQ(*store_.read("same", "0"), "newest");
        } else {
            // The waiting read sees the finished first save, neither "old" nor a mixture of the
            // two texts.
            EXPECT_EQ(read_result, "new text");
        }
    }
}

// Accesses of different paths: each waits inside its lock until the other is inside too, which
// can only happen when they overlap.
TEST_F(SessionStoreTest, AccessesOfDifferentPathsOverlap) {
    // Saved before the hook is set, because a lone access would wait in the hook for two others
    // until its deadline.
    ASSERT_TRUE(store_.save("to read", "r", "1"));
    std::atomic<int> inside{0};
    std::atomic<int> overlapped{0};
    store_.set_locked_hook([&](const std::string&) {
        // The count never goes down, so a call that leaves early does not keep the others waiting.
        ++inside;
        // If one lock covered all paths, the first call would see 1 and the second 2 until their
        // deadlines, and only the third would reach 3. overlapped would then be 1 instead of 3.
        if (eventually([&] { return inside.load() >= 3; })) ++overlapped;
    });
    std::thread a([&] { EXPECT_TRUE(store_.save("a", "a", "0")); });
    std::thread b([&] { EXPECT_TRUE(store_.save("b", "b", "0")); });
    std::thread c([&] { EXPECT_EQ(store_.read("r", "1").value_or(""), "to read"); });
    a.join();
    b.join();
    c.join();
    store_.set_locked_hook(nullptr);
    EXPECT_EQ(overlapped, 3);
}

// The word-at-a-time XOR must match byte i ^ key[i % key length] across block boundaries.
TEST(ScrambleBytesTest, MatchesTheBytewiseDefinitionForAnyKeyAndLength) {
    // The lengths run from a single byte to 66. In the last key only the final byte differs, so
    // leaving it out or misplacing it changes the result.
    const std::string keys[] = {"k", "abc", std::string(scramble_key()), std::string(64, 'q'),
                                std::string(65, 'z') + "!"};
    for (const auto& key : keys) {
        // 88 is the smallest length that both 8 and 11 divide, so an 11-byte key and eight-byte
        // words line up again there; 87 and 89 lie just on either side. Size 0 must work and stay
        // empty.
        for (const std::size_t size : {0u, 1u, 7u, 87u, 88u, 89u, 1000u, 4099u}) {
            std::string data(size, '\0');
            // Multiplying by an odd number makes any 256 bytes in a row all different, so a byte
            // taken from the wrong position nearby shows up.
            for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 37 + 11);
            std::string expected = data;
            for (std::size_t i = 0; i < size; ++i) expected[i] ^= key[i % key.size()];
            std::string scrambled = data;
            scramble_bytes(scrambled, key);
            EXPECT_EQ(scrambled, expected) << "key length " << key.size() << ", size " << size;
            // XOR with the same key twice gives back the input, which is why one function both
            // scrambles and unscrambles.
            scramble_bytes(scrambled, key);
            EXPECT_EQ(scrambled, data);
        }
    }
}

TEST(LockRegistryTest, OneLockPerPathKeptForTheProcessLife) {
    LockRegistry registry;
    const auto first = registry.lock_for_path("/data/0/a");
    EXPECT_EQ(registry.lock_for_path("/data/0/a"), first);
    EXPECT_NE(registry.lock_for_path("/data/0/b"), first);
    // Three lookups but only two paths: asking again for a known path adds no entry.
    EXPECT_EQ(registry.size(), 2u);
}

TEST(Utf8Test, DecoderMessagesNameTheFirstBadSequence) {
    struct Case {
        std::string bytes;
        const char* message;  // nullptr: valid
    };
    // The byte count covers the part that still looked like a character. In "x\xE4\xB8" followed
    // by "A", 0xE4 announces three bytes and 0xB8 fits, so 2 bytes from index 1 are bad. Without
    // the "A" the text ends too early, and the sequence is incomplete instead. The literals are
    // split because "A" is a hex digit and would become part of the escape before it.
    const Case cases[] = {
        {"", nullptr},
        {"ascii 中文 🤔", nullptr},
        {"eight ascii bytes then \xFF", "invalid utf-8 sequence of 1 bytes from index 23"},
        {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong
        {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
        {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
        {"x\xE4\xB8"
         "A",
         "invalid utf-8 sequence of 2 bytes from index 1"},
        {"\xF0\x9F\xA4"
         "A",
         "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xE4\xB8", "incomplete utf-8 byte sequence from index 0"},
        {"ok\xF0\x9F\xA4", "incomplete utf-8 byte sequence from index 2"},
    };
    for (const auto& c : cases) {
        const auto error = utf8_error(c.bytes);
        if (c.message == nullptr) {
            EXPECT_FALSE(error) << c.bytes;
        } else {
            // If a bad text is taken as valid, the placeholder makes the comparison fail with a
            // readable message.
            EXPECT_EQ(error.value_or("<valid>"), c.message);
        }
    }
}

// Differential check against GLib's validator over random strings of bytes that sit on the
// boundaries of the encoding (NUL left out: GLib treats it as invalid).
TEST(Utf8Test, AgreesWithGlibOnWhereValidTextEnds) {
    // A small alphabet makes lead bytes meet fitting and just unfitting continuation bytes often,
    // which evenly random bytes would seldom do.
    const unsigned char alphabet[] = {'a',  0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                      0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED,
                                      0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
    // The fixed seed gives the same strings in every run, so a failure can be repeated.
    std::mt19937 random(20260101);
    for (int run = 0; run < 20000; ++run) {
        // Lengths run from 0 to 11, enough for several characters and for sequences cut off by the
        // end of the text.
        std::string bytes(random() % 12, 'a');
        for (char& byte : bytes) byte = static_cast<char>(alphabet[random() % sizeof alphabet]);
        const gchar* end = nullptr;
        // GLib sets end to the first byte that is not part of valid text, so its distance from the
        // start can be compared with valid_up_to.
        const bool glib_valid = g_utf8_validate_len(bytes.data(), bytes.size(), &end);
        const auto problem = find_utf8_problem(bytes);
        ASSERT_EQ(!problem, glib_valid) << testing::PrintToString(bytes);
        if (problem) {
            ASSERT_EQ(problem->valid_up_to, static_cast<std::size_t>(end - bytes.data()))
                << testing::PrintToString(bytes);
        }
    }
}

TEST(Utf8Test, LossyConversionReplacesEachBadSequence) {
    // One U+FFFD stands for a whole bad sequence, not for each byte: 0xE4 0xB8 gives a single one,
    // both before "c" and where the text ends.
    EXPECT_EQ(to_utf8_lossy("a\xFF"
                            "b\xE4\xB8"
                            "c\xE4\xB8"),
              "a\uFFFDb\uFFFDc\uFFFD");
    EXPECT_EQ(to_utf8_lossy("中文"), "中文");
}

}  // namespace
