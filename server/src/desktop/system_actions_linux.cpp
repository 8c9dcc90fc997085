/*
 * Carries out desktop requests on Linux by talking to logind and the notification service over
 * D-Bus, to the X server for screenshots, and to child processes for starting programs. Calls
 * share only the session settings given at construction; a notification or screenshot opens its
 * own connection and closes it before returning. D-Bus calls block the calling thread until a
 * reply, an error or the timeout. Failures come back as text for the user, with the GLib or libpng
 * reason appended where there is one.
 */
#include <gio/gio.h>
#include <png.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "desktop/child_process.h"
#include "desktop/system_actions.h"

// Last: Xlib defines macros (None, Status, Bool, …) that other headers must not see.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tovak::desktop {

namespace fs = std::filesystem;

namespace {

// How long notify waits for the service to answer, not how long the notification stays visible.
constexpr int kNotifyTimeoutMs = 10000;
// Scheduling a shutdown may wait for the user to authenticate in a polkit dialog.
constexpr int kLogindTimeoutMs = 120000;

// An unexpected value converts to both ActionResult and the result of call_logind, so one helper
// serves both return types.
tl::unexpected<std::string> fail(std::string text) { return tl::unexpected(std::move(text)); }

// A GError taken over and freed on every path.
struct GErrorHolder {
    // GLib wants this to be null when a call starts. One holder can serve two calls in a row only
    // because the second runs after the first succeeded and left it null.
    GError* error = nullptr;
    ~GErrorHolder() {
        if (error) g_error_free(error);
    }
    std::string text() {
        if (!error) return "未知错误";
        // Removes the "GDBus.Error:…" prefix in place, leaving the part of the message that a user
        // can read.
        g_dbus_error_strip_remote_error(error);
        return error->message;
    }
};

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// GVariant strings must be valid UTF-8, so invalid bytes are replaced first. The length is passed
// along because a string_view need not end in a zero byte.
std::string valid_utf8(std::string_view text) {
    gchar* made = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(made);
    g_free(made);
    return out;
}

// Xlib ends the process on a protocol error unless a handler says otherwise; a failed
// XGetImage is reported through its NULL result instead.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

void prepare_xlib() {
    static std::once_flag once;
    std::call_once(once, [] {
        // XInitThreads has to precede the other Xlib calls, and the error handler is process-wide,
        // so both are set once, before the first XOpenDisplay here.
        XInitThreads();
        XSetErrorHandler(ignore_x_error);
    });
}

// Where a channel of a pixel lies: its shift and how many bits it has.
struct Channel {
    unsigned long mask;
    int shift = 0;
    unsigned long max = 1;
    explicit Channel(unsigned long m) : mask(m) {
        // Without this return the loop below would never find a set bit; an empty mask yields 0
        // for every pixel.
        if (mask == 0) return;
        while (((mask >> shift) & 1) == 0) ++shift;
        max = mask >> shift;
    }
    png_byte of(unsigned long pixel) const {
        if (mask == 0) return 0;
        // Stretches the channel to 0–255, multiplying before dividing to keep precision. With mask
        // 0xF800 the shift is 11 and max is 31, so a raw value of 16 becomes 16 * 255 / 31 = 131.
        return static_cast<png_byte>(((pixel & mask) >> shift) * 255 / max);
    }
};

class LinuxSystemActions final : public SystemActions {
  public:
    explicit LinuxSystemActions(LinuxDesktop desktop) : desktop_(std::move(desktop)) {}

    ActionResult schedule_shutdown(std::chrono::minutes delay) override {
        const auto when = std::chrono::system_clock::now() + delay;
        // logind takes an absolute wall-clock time in microseconds since the epoch, not a delay:
        // two minutes adds 120,000,000 to the present time.
        const auto usec =
            std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
        // The value travels as a variadic argument, which is not converted to match "t", so the
        // cast to a 64-bit type is required.
        auto reply = call_logind("ScheduleShutdown",
                                 g_variant_new("(st)", "poweroff", static_cast<guint64>(usec)));
        if (!reply) return fail("无法设置定时关机：" + reply.error());
        return {};
    }

    ActionResult cancel_shutdown() override {
        auto reply = call_logind("CancelScheduledShutdown", nullptr);
        if (!reply) return fail("无法取消定时关机：" + reply.error());
        gboolean cancelled = FALSE;
        // The call can succeed and still answer false, which is reported as there being no
        // schedule to cancel.
        g_variant_get(reply->get(), "(b)", &cancelled);
        if (!cancelled) return fail("当前没有定时关机");
        return {};
    }

    ActionResult notify(std::string_view summary, std::string_view body) override {
        if (!desktop_.session_bus || desktop_.session_bus->empty()) {
            return fail("找不到桌面会话的 D-Bus（DBUS_SESSION_BUS_ADDRESS 未设置），无法发出通知");
        }
        GErrorHolder error;
        // Connects to the address held in desktop_ instead of asking GLib for its shared session
        // bus. The message-bus flag makes GLib register with the bus, which calls to named
        // services need.
        ConnectionPtr bus(g_dbus_connection_new_for_address_sync(
            desktop_.session_bus->c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error.error));
        if (!bus) return fail("无法连接桌面会话的 D-Bus：" + error.text());
        // Both builders are started only after the connection succeeded; g_variant_new then
        // consumes them, so no return path has to clear them.
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        const std::string title = valid_utf8(summary);
        const std::string text = valid_utf8(body);
        // The 0 asks for a new notification instead of replacing one, the empty string names no
        // icon, and -1 leaves the display time to the service. A reply of another type than "(u)"
        // counts as an error.
        VariantPtr reply(g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "org.freedesktop.Notifications", "Notify",
            g_variant_new("(susssasa{sv}i)", "Tovak助手", 0u, "", title.c_str(), text.c_str(),
                          &actions, &hints, -1),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kNotifyTimeoutMs, nullptr,
            &error.error));
        if (!reply) return fail("通知服务没有接收通知：" + error.text());
        return {};
    }

    ActionResult screenshot(const fs::path& png) override {
        if (!desktop_.display || desktop_.display->empty()) {
            return fail("没有可以截取的 X11 显示（DISPLAY 未设置），无法截屏");
        }
        prepare_xlib();
        Display* display = XOpenDisplay(desktop_.display->c_str());
        if (!display) return fail("无法连接到显示“" + *desktop_.display + "”，无法截屏");
        const Window root = DefaultRootWindow(display);
        XWindowAttributes attributes{};
        XImage* image = nullptr;
        // If the size cannot be read, image stays null and both failures share the exit below.
        if (XGetWindowAttributes(display, root, &attributes)) {
            image = XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
        }
        if (!image) {
            XCloseDisplay(display);
            return fail(std::string("无法读取屏幕图像"));
        }
        const auto width = static_cast<std::size_t>(image->width);
        const auto height = static_cast<std::size_t>(image->height);
        // The masks come from the image itself, so 16-bit and 24-bit colour layouts go through the
        // same code.
        const Channel red(image->red_mask), green(image->green_mask), blue(image->blue_mask);
        std::vector<png_byte> rgb(width * height * 3);
        for (std::size_t y = 0; y < height; ++y) {
            for (std::size_t x = 0; x < width; ++x) {
                const unsigned long pixel =
                    XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
                // Rows are packed without padding, three bytes a pixel: x = 2, y = 1 at width 1920
                // starts at (1920 + 2) * 3 = 5766.
                png_byte* out = &rgb[(y * width + x) * 3];
                out[0] = red.of(pixel);
                out[1] = green.of(pixel);
                out[2] = blue.of(pixel);
            }
        }
        // The pixels are already copied into rgb, so the X resources can go before encoding, and a
        // failed save has only the encoder to release.
        XDestroyImage(image);
        XCloseDisplay(display);

        png_image encoder{};
        encoder.version = PNG_IMAGE_VERSION;
        encoder.width = static_cast<png_uint_32>(width);
        encoder.height = static_cast<png_uint_32>(height);
        encoder.format = PNG_FORMAT_RGB;
        // A row stride of 0 lets libpng work it out from width and format, which matches the
        // packed rows of rgb.
        if (!png_image_write_to_file(&encoder, png.c_str(), 0, rgb.data(), 0, nullptr)) {
            const std::string reason = encoder.message;
            png_image_free(&encoder);
            return fail("无法保存截屏：" + reason);
        }
        return {};
    }

    ActionResult launch(const std::vector<std::string>& argv) override {
        return spawn_detached(argv, desktop_.home);
    }

    ActionResult open_with_default(const fs::path& path) override {
        // The path is a single argument, so blanks or quotes in it need no escaping.
        auto opened = spawn_detached({"xdg-open", path.string()}, desktop_.home);
        if (!opened) return fail(opened.error() + "（需要安装 xdg-utils）");
        return {};
    }

  private:
    // A method of org.freedesktop.login1.Manager; `arguments` is consumed.
    tl::expected<VariantPtr, std::string> call_logind(const char* method, GVariant* arguments) {
        GErrorHolder error;
        ConnectionPtr bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error.error));
        if (!bus) {
            // The arguments arrive as a floating reference that the D-Bus call would have
            // consumed. With no call made, it is sunk and dropped here.
            if (arguments) g_variant_unref(g_variant_ref_sink(arguments));
            return fail("无法连接系统 D-Bus：" + error.text());
        }
        // No reply type is demanded, so a caller that unpacks the reply must know its signature.
        // The interactive flag lets polkit ask the user, hence the long timeout.
        GVariant* reply = g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
            "org.freedesktop.login1.Manager", method, arguments, nullptr,
            G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION, kLogindTimeoutMs, nullptr,
            &error.error);
        if (!reply) return fail(error.text());
        return VariantPtr(reply);
    }

    LinuxDesktop desktop_;
};

}  // namespace

LinuxDesktop LinuxDesktop::for_user(const ports::UserPlaces& places) {
    return LinuxDesktop{places.display, places.session_bus, places.home};
}

std::unique_ptr<SystemActions> make_linux_system_actions(LinuxDesktop desktop) {
    return std::make_unique<LinuxSystemActions>(std::move(desktop));
}

}  // namespace tovak::desktop
