// The web app on GTK 3 and WebKitGTK: the toolkit's start, the web context with its persistent
// website data, and run_web_app(), which puts the window together from the pieces declared in
// web_app_gtk.h and runs the event loop.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/web_app_gtk.h"

namespace tovak::platform {

namespace {

using webview::app;

/// Memory pressure handling of one kind of helper process: above half of `limit_mb` the process
/// drops its caches, above three quarters it also collects garbage at once; it is never killed.
struct MemoryPressureFree {
    void operator()(WebKitMemoryPressureSettings* settings) const {
        webkit_memory_pressure_settings_free(settings);
    }
};
using MemoryPressurePtr = std::unique_ptr<WebKitMemoryPressureSettings, MemoryPressureFree>;

MemoryPressurePtr memory_pressure(guint limit_mb) {
    MemoryPressurePtr settings{webkit_memory_pressure_settings_new()};
    webkit_memory_pressure_settings_set_memory_limit(settings.get(), limit_mb);
    // Each setter refuses a value on the wrong side of the other threshold's current value
    // (defaults 0.33 and 0.5): the strict one goes up first, so 0.5 is then below it.
    webkit_memory_pressure_settings_set_strict_threshold(settings.get(), 0.75);
    webkit_memory_pressure_settings_set_conservative_threshold(settings.get(), 0.5);
    webkit_memory_pressure_settings_set_kill_threshold(settings.get(), 0);
    webkit_memory_pressure_settings_set_poll_interval(settings.get(), 5.0);
    return settings;
}

/// The page is one local application: no page cache or back/forward cache is worth its memory, and
/// its web and network processes give memory back early instead of growing to the machine's
/// defaults.
WebKitWebContext* new_web_context(WebKitWebsiteDataManager* data_manager) {
    webkit_website_data_manager_set_memory_pressure_settings(memory_pressure(64).get());
    auto web = memory_pressure(160);
    auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager",
                                                    data_manager, "memory-pressure-settings",
                                                    web.get(), nullptr));
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return context;
}

// The page's preferred languages, first one first; none leaves the process locale's.
void set_page_languages(WebKitWebContext* context, const std::vector<std::string>& page_languages) {
    if (page_languages.empty()) return;
    std::vector<const gchar*> languages;
    for (const auto& language : page_languages) {
        languages.push_back(language.c_str());
    }
    languages.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context, languages.data());
}

}  // namespace

tl::expected<void, std::string> init_toolkit() {
    // The window's class (WM_CLASS on X11, the app id on Wayland) names the desktop entry, so
    // docks group the window under the installed launcher. GDK's argument parsing sets the class
    // to the program name with a capital first letter; the display, opened after it, copies the
    // class, so it is set in between.
    g_set_prgname(TOVAK_APP_ID);
    g_set_application_name("Tovak助手");
    webview::keep_gl_drivers_out();
    gtk_parse_args(nullptr, nullptr);
    gdk_set_program_class(TOVAK_APP_ID);
    if (!gtk_init_check(nullptr, nullptr)) {
        return tl::unexpected(std::string("cannot open the display"));
    }
    return {};
}

tl::expected<void, std::string> run_web_app(const WebAppConfig& config) {
    webview::App state;
    state.config = &config;
    app = &state;

    // The web view's storage holds the conversations: only the user may read it.
    constexpr int owner_only = 0700;
    g_mkdir_with_parents(config.website_data_dir.c_str(), owner_only);
    g_mkdir_with_parents(config.website_cache_dir.c_str(), owner_only);
    auto data_manager = adopt(webkit_website_data_manager_new(
        "base-data-directory", config.website_data_dir.c_str(), "base-cache-directory",
        config.website_cache_dir.c_str(), nullptr));
    state.context = adopt(new_web_context(data_manager.get()));
    webview::register_app_scheme(state.context.get(), config);
    set_page_languages(state.context.get(), config.page_languages);

    state.content_manager = adopt(webkit_user_content_manager_new());
    if (auto installed = webview::install_bridge(state.content_manager.get(), config); !installed) {
        app = nullptr;
        return installed;
    }

    state.settings = adopt(webkit_settings_new());
    webkit_settings_set_hardware_acceleration_policy(state.settings.get(),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    if (config.automation) {
        webview::accept_automation(state.context.get());
    } else {
        WebKitWebView* view = webview::create_main_window(false);
        webkit_web_view_load_uri(view, config.start_url.c_str());
    }
    gtk_main();
    if (state.window != nullptr) {
        gtk_widget_destroy(state.window);
    }
    app = nullptr;
    return {};
}

void post_to_main_thread(std::function<void()> task) {
    auto* owned = new std::function<void()>(std::move(task));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

tl::expected<void, std::string> clear_web_caches() {
    if (app == nullptr || !app->context) {
        return tl::unexpected(std::string("no web view"));
    }
    WebKitWebsiteDataManager* manager =
        webkit_web_context_get_website_data_manager(app->context.get());
    struct Wait {
        GMainLoop* loop = nullptr;
        std::optional<std::string> error;
    } wait;
    wait.loop = g_main_loop_new(nullptr, FALSE);
    // The clear finishes in the network process; like a modal dialog, keep the window's events
    // flowing while waiting for it.
    webkit_website_data_manager_clear(
        manager,
        static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_MEMORY_CACHE |
                                            WEBKIT_WEBSITE_DATA_DISK_CACHE),
        0, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* waiting = static_cast<Wait*>(data);
            GError* error = nullptr;
            if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source),
                                                          result, &error)) {
                waiting->error = error != nullptr ? error->message : "clearing failed";
                g_clear_error(&error);
            }
            g_main_loop_quit(waiting->loop);
        },
        &wait);
    g_main_loop_run(wait.loop);
    g_main_loop_unref(wait.loop);
    if (wait.error) {
        return tl::unexpected(*wait.error);
    }
    return {};
}

}  // namespace tovak::platform
