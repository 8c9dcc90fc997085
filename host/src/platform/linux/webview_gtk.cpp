// The main window on GTK 3 with a WebKitGTK web view: private URI scheme, bridge transport,
// persistent website data, no GL drivers in this process and, in test builds, WebDriver sessions.
#define G_LOG_DOMAIN "tovakmate"

#include <EGL/egl.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/gobject_ptr.h"
#include "platform/linux/main_window.h"
#include "platform/platform.h"

namespace tovak::platform {

namespace {

struct ButtonPress {
    bool valid = false;
    guint button = 0;
    gint x_root = 0;
    gint y_root = 0;
    guint32 time = 0;
};

struct App {
    const WebAppConfig* config = nullptr;
    GObjectPtr<WebKitWebContext> context;
    GObjectPtr<WebKitUserContentManager> content_manager;
    GObjectPtr<WebKitSettings> settings;
    GtkWidget* window = nullptr;  // owned by GTK once created
    WebKitWebView* view = nullptr;
    ButtonPress last_press;
    bool shown = false;
    guint close_timeout = 0;  // while the page is asked to close
};

// How long a page that was asked to close may take before its window is destroyed regardless.
constexpr guint kPageCloseTimeoutMs = 2000;

App* app = nullptr;

// ---- no GL drivers in this process -------------------------------------------------------------
// The view paints without the GPU (policy NEVER): the web process draws into shared memory and this
// process only copies its frames to the window. Yet GDK's GLX probe at display open and WebKit's
// EGL display here would load Mesa, and with it LLVM: about 25 MB for nothing. GDK_GL=disable
// stops the first. libglvnd reads its EGL vendor list once, at the first EGL call: made at once
// under a list that names no file, that call leaves this process without an EGL driver, and the
// list goes again before GTK or WebKit starts a thread or a process, so the web process, which
// cannot run without EGL, finds its driver. GDK_GL stays until the web process runs (it opens GDK's
// display too and would probe GLX beside its EGL); programs started later, the browser or the
// server, get the user's environment. A variable the user set is left alone.
bool gdk_gl_disabled = false;

// Before GDK opens the display, while no other thread runs (setenv is not thread-safe).
void keep_gl_drivers_out() {
    if (g_getenv("GDK_GL") == nullptr) {
        gdk_gl_disabled = g_setenv("GDK_GL", "disable", FALSE) != FALSE;
    }
    constexpr const char* vendor_files = "__EGL_VENDOR_LIBRARY_FILENAMES";
    if (g_getenv(vendor_files) == nullptr && g_getenv("__EGL_VENDOR_LIBRARY_DIRS") == nullptr &&
        g_setenv(vendor_files, "/dev/null", FALSE)) {
        eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
        g_unsetenv(vendor_files);
    }
}

// Once the web process runs. Removing a variable leaves the environment block in place, so
// threads reading it meanwhile are safe.
void let_later_programs_use_gl() {
    if (gdk_gl_disabled) {
        g_unsetenv("GDK_GL");
        gdk_gl_disabled = false;
    }
}

// Settles a page promise through a kept WebKitScriptMessageReply.
class WebKitBridgeReply final : public BridgeReply {
  public:
    WebKitBridgeReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}

    ~WebKitBridgeReply() override {
        if (!settled_) {
            webkit_script_message_reply_return_error_message(reply_, "the call was dropped");
        }
        webkit_script_message_reply_unref(reply_);
    }

    WebKitBridgeReply(const WebKitBridgeReply&) = delete;
    WebKitBridgeReply& operator=(const WebKitBridgeReply&) = delete;

    void resolve_json(const std::string& json) override {
        if (settled_) {
            return;
        }
        settled_ = true;
        auto value = adopt(jsc_value_new_from_json(context_.get(), json.c_str()));
        webkit_script_message_reply_return_value(reply_, value.get());
    }

    void reject(const std::string& message) override {
        if (settled_) {
            return;
        }
        settled_ = true;
        webkit_script_message_reply_return_error_message(reply_, message.c_str());
    }

  private:
    WebKitScriptMessageReply* reply_;
    GObjectPtr<JSCContext> context_;
    bool settled_ = false;
};

// The document the main frame shows now is the app's own.
bool showing_app_document() {
    if (app->view == nullptr) return false;
    const gchar* uri = webkit_web_view_get_uri(app->view);
    const std::string& origin = app->config->app_origin;
    return uri != nullptr && std::strncmp(uri, origin.c_str(), origin.size()) == 0 &&
           uri[origin.size()] == '/';
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer) {
    // Only the relay in the top frame's bridge world posts here; a message that arrives while
    // the main frame is elsewhere (a navigation under way) is not answered.
    if (!showing_app_document()) {
        webkit_script_message_reply_return_error_message(
            reply, "the bridge answers only the app's own page");
        return TRUE;
    }
    gchar* text =
        jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    std::string message = text != nullptr ? text : "";
    g_free(text);
    app->config->on_bridge_message(
        message, std::make_shared<WebKitBridgeReply>(reply, jsc_value_get_context(value)));
    return TRUE;
}

// ---- files dragged in from other programs -------------------------------------------------------
// WebKit would hand such a drop to the page as files it cannot name, or load a dropped file as
// the window's document. A drag from another program that offers a URI list is therefore read
// here, before WebKit's own handlers run (ours are connected to the view and stop the signals),
// and only the paths reach the page. Drags inside the page (no source widget is ours otherwise)
// stay WebKit's.

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool is_foreign_uri_drag(GdkDragContext* context) {
    if (gtk_drag_get_source_widget(context) != nullptr) return false;
    for (GList* target = gdk_drag_context_list_targets(context); target != nullptr;
         target = target->next) {
        if (GDK_POINTER_TO_ATOM(target->data) == uri_list_atom()) return true;
    }
    return false;
}

gboolean on_drag_motion(GtkWidget* view, GdkDragContext* context, gint, gint, guint time,
                        gpointer) {
    if (!is_foreign_uri_drag(context)) return FALSE;
    g_signal_stop_emission_by_name(view, "drag-motion");
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

void on_drag_leave(GtkWidget* view, GdkDragContext* context, guint, gpointer) {
    if (is_foreign_uri_drag(context)) g_signal_stop_emission_by_name(view, "drag-leave");
}

gboolean on_drag_drop(GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer) {
    if (!is_foreign_uri_drag(context)) return FALSE;
    g_signal_stop_emission_by_name(view, "drag-drop");
    gtk_drag_get_data(view, context, uri_list_atom(), time);
    return TRUE;
}

void on_drag_data_received(GtkWidget* view, GdkDragContext* context, gint, gint,
                           GtkSelectionData* data, guint, guint time, gpointer) {
    if (!is_foreign_uri_drag(context)) return;
    g_signal_stop_emission_by_name(view, "drag-data-received");
    std::string uri_list;
    if (data != nullptr && gtk_selection_data_get_length(data) > 0) {
        const guchar* bytes = gtk_selection_data_get_data(data);
        uri_list.assign(reinterpret_cast<const char*>(bytes),
                        static_cast<std::size_t>(gtk_selection_data_get_length(data)));
    }
    gtk_drag_finish(context, !uri_list.empty(), FALSE, time);
    if (uri_list.empty() || !showing_app_document() || !app->config->dropped_files_script) return;
    const std::string script = app->config->dropped_files_script(uri_list);
    if (script.empty()) return;
    webkit_web_view_evaluate_javascript(app->view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const gchar* path = webkit_uri_scheme_request_get_path(request);
    SchemeResponse answer = app->config->serve(path != nullptr && *path != '\0' ? path : "/");

    const auto size = static_cast<gint64>(answer.body.size());
    auto bytes = std::unique_ptr<GBytes, decltype(&g_bytes_unref)>(
        g_bytes_new(answer.body.data(), answer.body.size()), &g_bytes_unref);
    auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto response = adopt(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status),
                                          nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
    // The header list replaces the response's own, so it carries Content-Type as well.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
    for (const auto& [name, header_value] : answer.headers) {
        soup_message_headers_append(headers, name.c_str(), header_value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer) {
    app->last_press = ButtonPress{true, event->button, static_cast<gint>(event->x_root),
                                  static_cast<gint>(event->y_root), event->time};
    return FALSE;
}

void show_main_window() {
    if (app->shown || app->window == nullptr) {
        return;
    }
    app->shown = true;
    gtk_window_present(GTK_WINDOW(app->window));
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_STARTED) {
        let_later_programs_use_gl();
    }
    if (event == WEBKIT_LOAD_FINISHED) {
        g_debug("main page loaded");
        show_main_window();
    }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    NavigationRequest request{
        .uri = uri != nullptr ? uri : "",
        .new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
        .user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE,
    };
    switch (app->config->judge_navigation(request)) {
        case NavigationVerdict::show:
            if (!request.new_window) {
                webkit_policy_decision_use(decision);
                return TRUE;
            }
            break;
        case NavigationVerdict::open_in_browser:
            if (auto opened = open_in_browser(request.uri); !opened) {
                g_warning("cannot open %s: %s", request.uri.c_str(), opened.error().c_str());
            }
            break;
        case NavigationVerdict::refuse:
            g_debug("navigation to %s refused", request.uri.c_str());
            break;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_view_close(WebKitWebView*, gpointer) {
    if (app->window != nullptr) {
        gtk_widget_destroy(app->window);
    }
}

void on_window_destroy(GtkWidget*, gpointer) {
    if (app->close_timeout != 0) {
        g_source_remove(app->close_timeout);
        app->close_timeout = 0;
    }
    app->window = nullptr;
    app->view = nullptr;
    gtk_main_quit();
}

gboolean on_close_timeout(gpointer) {
    app->close_timeout = 0;
    if (app->window != nullptr) {
        gtk_widget_destroy(app->window);
    }
    return G_SOURCE_REMOVE;
}

// Closing the window asks the page first, so that it writes what it holds back (a streaming reply's
// last changes); the view's "close" then destroys the window. A page that does not answer in time
// is not waited for.
gboolean on_window_delete(GtkWidget*, GdkEvent*, gpointer) {
    if (app->view == nullptr || app->close_timeout != 0) {
        return FALSE;
    }
    app->close_timeout = g_timeout_add(kPageCloseTimeoutMs, on_close_timeout, nullptr);
    webkit_web_view_try_close(app->view);
    return TRUE;
}

GdkPixbuf* icon_pixbuf(const WindowConfig& window) {
    const auto size = static_cast<std::size_t>(window.icon_size);
    if (window.icon_size <= 0 || window.icon_rgba.size() != size * size * 4) {
        return nullptr;
    }
    // The pixbuf gets its own copy of the pixels.
    auto bytes = std::unique_ptr<GBytes, decltype(&g_bytes_unref)>(
        g_bytes_new(window.icon_rgba.data(), window.icon_rgba.size()), &g_bytes_unref);
    return gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, window.icon_size,
                                     window.icon_size, window.icon_size * 4);
}

// The main window with its web view, hidden. `for_automation` marks a view driven by WebDriver.
WebKitWebView* create_main_window(bool for_automation) {
    const WindowConfig& config = app->config->window;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    gtk_window_set_keep_above(GTK_WINDOW(window), config.keep_above);
    gtk_window_set_decorated(GTK_WINDOW(window), config.decorated);
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    if (auto icon = adopt(icon_pixbuf(config))) {
        gtk_window_set_icon(GTK_WINDOW(window), icon.get());
    }

    auto* view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", app->context.get(), "user-content-manager",
        app->content_manager.get(), "settings", app->settings.get(), "is-controlled-by-automation",
        for_automation ? TRUE : FALSE, nullptr));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    gtk_widget_grab_focus(GTK_WIDGET(view));

    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), nullptr);
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), nullptr);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_window_delete), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), nullptr);
    app->window = window;
    app->view = view;
    return view;
}

// WebDriver asks for a browsing context: the main window, shown at once (sessions need it).
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer) {
    if (app->window != nullptr) {
        return nullptr;
    }
    WebKitWebView* view = create_main_window(true);
    show_main_window();
    return view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "tovakmate");
    webkit_application_info_set_version(info, TOVAK_VERSION_MAJOR, TOVAK_VERSION_MINOR,
                                        TOVAK_VERSION_PATCH);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view),
                     nullptr);
}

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

}  // namespace

tl::expected<void, std::string> init_toolkit() {
    // The window's class (WM_CLASS on X11, the app id on Wayland) names the desktop entry, so
    // docks group the window under the installed launcher. GDK's argument parsing sets the class
    // to the program name with a capital first letter; the display, opened after it, copies the
    // class, so it is set in between.
    g_set_prgname(TOVAK_APP_ID);
    g_set_application_name("Tovak助手");
    keep_gl_drivers_out();
    gtk_parse_args(nullptr, nullptr);
    gdk_set_program_class(TOVAK_APP_ID);
    if (!gtk_init_check(nullptr, nullptr)) {
        return tl::unexpected(std::string("cannot open the display"));
    }
    return {};
}

tl::expected<void, std::string> run_web_app(const WebAppConfig& config) {
    App state;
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
    webkit_web_context_register_uri_scheme(state.context.get(), config.scheme.c_str(),
                                           on_scheme_request, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(state.context.get()), config.scheme.c_str());

    if (!config.page_languages.empty()) {
        std::vector<const gchar*> languages;
        for (const auto& language : config.page_languages) {
            languages.push_back(language.c_str());
        }
        languages.push_back(nullptr);
        webkit_web_context_set_preferred_languages(state.context.get(), languages.data());
    }

    state.content_manager = adopt(webkit_user_content_manager_new());
    const auto add_scripts = [&state](const std::vector<std::string>& sources, const char* world) {
        for (const auto& source : sources) {
            constexpr auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
            constexpr auto time = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
            WebKitUserScript* script =
                world == nullptr
                    ? webkit_user_script_new(source.c_str(), frames, time, nullptr, nullptr)
                    : webkit_user_script_new_for_world(source.c_str(), frames, time, world, nullptr,
                                                       nullptr);
            webkit_user_content_manager_add_script(state.content_manager.get(), script);
            webkit_user_script_unref(script);
        }
    };
    add_scripts(config.document_start_scripts, nullptr);
    add_scripts(config.bridge_world_scripts, config.bridge_world.c_str());
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            state.content_manager.get(), config.bridge_name.c_str(), config.bridge_world.c_str())) {
        app = nullptr;
        return tl::unexpected("cannot register the bridge handler " + config.bridge_name);
    }
    const std::string signal = "script-message-with-reply-received::" + config.bridge_name;
    g_signal_connect(state.content_manager.get(), signal.c_str(), G_CALLBACK(on_script_message),
                     nullptr);

    state.settings = adopt(webkit_settings_new());
    webkit_settings_set_hardware_acceleration_policy(state.settings.get(),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    if (config.automation) {
        webkit_web_context_set_automation_allowed(state.context.get(), TRUE);
        g_signal_connect(state.context.get(), "automation-started",
                         G_CALLBACK(on_automation_started), nullptr);
    } else {
        WebKitWebView* view = create_main_window(false);
        webkit_web_view_load_uri(view, config.start_url.c_str());
    }
    gtk_main();
    if (state.window != nullptr) {
        gtk_widget_destroy(state.window);
    }
    app = nullptr;
    return {};
}

tl::expected<void, std::string> open_in_browser(const std::string& uri) {
    GError* raw_error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw_error)) {
        std::string message = raw_error != nullptr ? raw_error->message : "no application";
        g_clear_error(&raw_error);
        return tl::unexpected(std::move(message));
    }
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

void begin_window_drag() {
    if (app == nullptr || app->window == nullptr || !app->last_press.valid) {
        return;
    }
    const ButtonPress& press = app->last_press;
    gtk_window_begin_move_drag(GTK_WINDOW(app->window), static_cast<gint>(press.button),
                               press.x_root, press.y_root, press.time);
}

void toggle_window_maximized() {
    if (app == nullptr || app->window == nullptr) {
        return;
    }
    if (gtk_window_is_maximized(GTK_WINDOW(app->window))) {
        gtk_window_unmaximize(GTK_WINDOW(app->window));
    } else {
        gtk_window_maximize(GTK_WINDOW(app->window));
    }
}

void clipboard_write_text(const std::string& text) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    // Hand the text to a clipboard manager, if one runs, so it outlives the Host.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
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

GtkWindow* main_window_for_dialogs() {
    return app != nullptr && app->window != nullptr ? GTK_WINDOW(app->window) : nullptr;
}

}  // namespace tovak::platform
