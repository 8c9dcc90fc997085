// The real desktop side: child processes, a notification over a private session bus with a
// fake notification service, and a screen shot of a virtual X screen. The bus and the screen
// are skipped (with the reason) where dbus-daemon or Xvfb is not installed.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "agents_test_support.h"
#include "desktop/child_process.h"
#include "desktop/system_actions.h"
#include "support/spawned_helper.h"

// Last: Xlib's macros must not reach the headers above.
#include <X11/Xlib.h>

extern char** environ;

namespace tovak::desktop {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using tovak::testing::Helper;

// A program that starts and then exits non-zero still gives a value, with its status in exit_code.
// An error result is kept for a program that could not be started, so callers have to check both.
TEST(ChildProcess, ExitCodeAndBothStreamsAreCollected) {
    auto ran = run_program({"sh", "-c", "echo out; echo err >&2; exit 4"}, {}, {});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exit_code, 4);
    // Both streams land in the one output string, in the order the shell wrote them.
    EXPECT_EQ(ran->output, "out\nerr\n");
    EXPECT_FALSE(ran->timed_out || ran->output_cut || ran->stopped);

    auto missing = run_program({"no-such-program-here"}, {}, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "找不到程序“no-such-program-here”");
    // Detached starts report a missing program to the caller too, although nobody waits for the
    // child's exit status.
    EXPECT_FALSE(spawn_detached({"no-such-program-here"}, {}).has_value());
}

TEST(ChildProcess, ChildrenInheritNoDescriptorsOfTheServer) {
    // A descriptor opened without close-on-exec, like a socket some library leaves open.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    // dup2 leaves close-on-exec off on the new descriptor. 77 lies well above the few numbers ls
    // uses itself, so an inherited copy would show up as an extra line in the listing.
    ASSERT_EQ(::dup2(leaked, 77), 77);
    auto ran = run_program({"ls", "/proc/self/fd"}, {}, {});
    ::close(77);
    ::close(leaked);
    // Checked after both closes, because a failing ASSERT returns at once and would leave the
    // descriptors open for later tests in this process.
    ASSERT_TRUE(ran) << ran.error();
    // stdin, stdout, stderr and the folder ls itself reads.
    EXPECT_EQ(ran->output, "0\n1\n2\n3\n");
}

// The flag is already true when the run starts. The shell puts sleep in the background and waits
// for it, so without a stop the call would have a 30-second child to deal with.
TEST(ChildProcess, AStopEndsTheProgramAndWhatItStarted) {
    TempDir tmp;
    std::atomic<bool> stop{true};
    auto ran = run_program({"sh", "-c", "sleep 30 & wait"}, tmp.path(), {}, &stop);
    // A stopped run is a value, not an error. stopped tells it apart, and exit_code is -1 in place
    // of a status from the program.
    ASSERT_TRUE(ran);
    EXPECT_TRUE(ran->stopped);
    EXPECT_EQ(ran->exit_code, -1);
}

TEST(ChildProcess, DetachedProgramsRunInTheirFolder) {
    TempDir tmp;
    // The output goes to where.tmp first because the redirection creates its file before pwd has
    // written anything. The rename makes the name where appear with its content complete.
    ASSERT_TRUE(spawn_detached({"sh", "-c", "pwd > where.tmp && mv where.tmp where"}, tmp.path()));
    // Waits for the file the program writes (renamed into place once complete).
    for (int i = 0; i < 500 && !fs::exists(tmp.path() / "where"); ++i) {
        // At most 500 rounds of 20 ms, so about ten seconds. If the file never appears, getline
        // leaves the string empty and the comparison below fails instead of hanging.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream in(tmp.path() / "where");
    std::string where;
    std::getline(in, where);
    EXPECT_EQ(where, tmp.path().string());
}

TEST(LinuxDesktop, WithoutASessionTheErrorsSayWhatIsMissing) {
    // A default LinuxDesktop carries neither a display nor a bus address. Creating the actions
    // still succeeds, and each call then reports its own missing setting.
    auto actions = make_linux_system_actions(LinuxDesktop{});
    TempDir tmp;
    auto shot = actions->screenshot(tmp.path() / "x.png");
    ASSERT_FALSE(shot);
    EXPECT_NE(shot.error().find("DISPLAY 未设置"), std::string::npos) << shot.error();
    auto note = actions->notify("a", "b");
    ASSERT_FALSE(note);
    EXPECT_NE(note.error().find("DBUS_SESSION_BUS_ADDRESS"), std::string::npos) << note.error();
    // The failed shot must not leave a file behind, not even an empty one.
    EXPECT_FALSE(fs::exists(tmp.path() / "x.png"));
}

// A program started for the test, with the first line it writes to descriptor 3.

constexpr char kNotificationsXml[] =
    "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
    "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method></interface></node>";

// org.freedesktop.Notifications on the given bus, answering in its own thread.
class FakeNotificationService {
  public:
    // Blocks until the service thread has left Starting, so ready() gives a settled answer
    // straight after construction. The predicate also covers a thread that finishes before the
    // wait begins.
    explicit FakeNotificationService(std::string address) : address_(std::move(address)) {
        thread_ = std::thread([this] { serve(); });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return state_ != State::Starting; });
    }
    // loop_ is null once serve() has finished with its loop, for example after a failed start, and
    // then there is nothing to quit. The lock is released before the join because serve() takes
    // the same mutex to clear loop_, and holding it here would deadlock.
    ~FakeNotificationService() {
        {
            std::lock_guard lock(mutex_);
            if (loop_) g_main_loop_quit(loop_);
        }
        thread_.join();
    }
    bool ready() {
        std::lock_guard lock(mutex_);
        return state_ == State::Serving;
    }
    // Returns a copy made under the lock, since handle() may append from the service thread at the
    // same time.
    std::vector<std::string> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

  private:
    // Starting is left once, for either Serving or Failed.
    enum class State { Starting, Serving, Failed };

    void serve() {
        GMainContext* context = g_main_context_new();
        // GDBus delivers calls on a registered object in the thread-default context of the thread
        // that registered it. Without this push they would go to the global context, which no code
        // here runs, and callers would get no answer.
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
        static const GDBusInterfaceVTable vtable = {handle, nullptr, nullptr, {}};
        bool owned = false;
        // The object is registered before the name is requested, so a client that finds the name
        // can already call it. Registration returns 0 on failure, and a failed connection or
        // failed XML parse also ends with owned false.
        if (bus && node &&
            g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                              node->interfaces[0], &vtable, this, nullptr,
                                              nullptr) > 0) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (reply) {
                guint32 answer = 0;
                g_variant_get(reply, "(u)", &answer);
                owned = answer == 1;  // primary owner
                g_variant_unref(reply);
            }
        }
        if (error) g_error_free(error);
        GMainLoop* loop = g_main_loop_new(context, FALSE);
        {
            // Published under the mutex so that the destructor, on the test's thread, can reach
            // the loop.
            std::lock_guard lock(mutex_);
            loop_ = loop;
        }
        if (owned) {
            // Ready once the loop runs, so that a quit can never come before it.
            g_main_context_invoke(context, started, this);
            g_main_loop_run(loop);
        } else {
            set_state(State::Failed);
        }
        {
            // Cleared before the unref below, so the destructor cannot quit a loop that has been
            // freed.
            std::lock_guard lock(mutex_);
            loop_ = nullptr;
        }
        g_main_loop_unref(loop);
        if (node) g_dbus_node_info_unref(node);
        if (bus) g_object_unref(bus);
        // Must happen on the thread that pushed the context, and before this function's reference
        // to it is dropped.
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    static gboolean started(gpointer self) {
        static_cast<FakeNotificationService*>(self)->set_state(State::Serving);
        return G_SOURCE_REMOVE;
    }

    void set_state(State state) {
        std::lock_guard lock(mutex_);
        state_ = state;
        changed_.notify_all();
    }

    // Runs on the service thread; self is the user data given at registration.
    static void handle(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                       gpointer self) {
        auto* service = static_cast<FakeNotificationService*>(self);
        const gchar *app = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        gint32 timeout = 0;
        // The format must match the eight input arguments in the XML. "&s" lends pointers into
        // parameters instead of copying, so the strings are used before the reply below ends the
        // call. The null places skip the icon, the actions and the hints.
        g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, nullptr, &summary,
                      &body, nullptr, nullptr, &timeout);
        {
            // Recorded before the reply is sent, so a client that waited for the reply finds its
            // entry in received().
            std::lock_guard lock(service->mutex_);
            service->received_.push_back(std::string(method) + " " + app + " | " + summary + " | " +
                                         body);
        }
        // The reply has to be a single u, as the out argument in the XML declares. This call also
        // consumes the invocation.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
    }

    std::string address_;
    std::thread thread_;
    // Guards state_, loop_ and received_, which both threads use. address_ needs no lock because
    // it is set before the thread starts.
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Starting;
    GMainLoop* loop_ = nullptr;
    std::vector<std::string> received_;
};

TEST(LinuxDesktop, ANotificationReachesTheNotificationServiceOnThePrivateBus) {
    if (!fs::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    TempDir tmp;
    Helper daemon;
    // The daemon picks a socket name inside the temporary folder and writes the resulting address
    // to descriptor 3, where the helper reads its first line.
    ASSERT_TRUE(daemon.start({"/usr/bin/dbus-daemon", "--session", "--nofork",
                              "--address=unix:dir=" + tmp.path().string(), "--print-address=3"}))
        << "dbus-daemon did not start";
    // Declared after the daemon and so destroyed before it: the service thread is joined while the
    // helper object still exists.
    FakeNotificationService service(daemon.first_line());
    ASSERT_TRUE(service.ready()) << "the fake service could not take its name";

    LinuxDesktop desktop;
    desktop.session_bus = daemon.first_line();
    auto actions = make_linux_system_actions(desktop);
    auto sent = actions->notify("Tovak助手", "您好！欢迎使用Tovak助手");
    ASSERT_TRUE(sent) << sent.error();
    // Comparing the whole vector also proves that exactly one call arrived. The fields are method,
    // application name, summary and body.
    EXPECT_EQ(service.received(),
              std::vector<std::string>{"Notify Tovak助手 | Tovak助手 | 您好！欢迎使用Tovak助手"});
}

// Reads four bytes, most significant first: 00 00 01 40 gives 0x140, which is 320. The cast stops
// bytes from 0x80 up being sign-extended into the higher bits. The caller must make sure that at +
// 4 lies within the string.
std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

TEST(LinuxDesktop, AScreenShotOfAVirtualScreenIsAPngOfItsSizeAndColours) {
    if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    Helper xvfb;
    ASSERT_TRUE(xvfb.start(
        {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "320x200x24", "-nolisten", "tcp"}))
        << "Xvfb did not start";
    // Given -displayfd, Xvfb chooses a free display number and writes it to that descriptor, so a
    // first line of "5" becomes ":5".
    const std::string display_name = ":" + xvfb.first_line();

    // An orange root window, so that the colour channels can be checked. The connection stays
    // open: when the last client leaves, the X server resets the root window.
    Display* display = XOpenDisplay(display_name.c_str());
    ASSERT_NE(display, nullptr);
    // Red, green and blue get the different values FF, 80 and 00, so swapped channels would be
    // noticed.
    XSetWindowBackground(display, DefaultRootWindow(display), 0xFF8000);
    // Setting the background does not repaint the window; clearing it does.
    XClearWindow(display, DefaultRootWindow(display));
    // Waits until the server has processed the requests, so a shot taken over another connection
    // sees the new colour.
    XSync(display, False);

    TempDir tmp;
    LinuxDesktop desktop;
    desktop.display = display_name;
    auto actions = make_linux_system_actions(desktop);
    const fs::path png = tmp.path() / "shot.png";
    auto taken = actions->screenshot(png);
    XCloseDisplay(display);
    ASSERT_TRUE(taken) << taken.error();

    std::ifstream in(png, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The header fields read below end at byte 24: 8 of signature, 4 of chunk length, 4 of chunk
    // type, then width and height with 4 each.
    ASSERT_GT(bytes.size(), 24u);
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(bytes.substr(12, 4), "IHDR");
    EXPECT_EQ(big_endian(bytes, 16), 320u);
    EXPECT_EQ(big_endian(bytes, 20), 200u);

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, png.c_str()));
    // Set between the two read calls: the first fills in the file's own format, and both
    // PNG_IMAGE_SIZE and the second go by this field. RGB takes 320 * 200 * 3 = 192000 bytes.
    image.format = PNG_FORMAT_RGB;
    std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
    // Row 100, column 160, three bytes per pixel in tightly packed rows: 32160 * 3 = 96480.
    const std::size_t middle = (100 * 320 + 160) * 3;
    EXPECT_EQ(pixels[middle], 0xFF);
    EXPECT_EQ(pixels[middle + 1], 0x80);
    EXPECT_EQ(pixels[middle + 2], 0x00);
}

}  // namespace
}  // namespace tovak::desktop
