/*
 * Takes the host from process start to the end of its window. It launches the server, sets up the
 * toolkit, builds the chain of services, worker pool, dispatcher and bridge, and describes the web
 * view in one config that run_web_app then runs. Page messages enter through the bridge and reach
 * the dispatcher, which has the pool for work and the main thread for handing results back. Path
 * failures return 1, while toolkit and web view failures end the process through fatal().
 */
#include "app/startup.h"

#include <cstdlib>
#include <iostream>
#include <string_view>

#include "app/web_policy.h"
#include "app/window_icon.h"
#include "assets/asset_table.h"
#include "bridge/command_table.h"
#include "bridge/dispatcher.h"
#include "bridge/host_bridge.h"
#include "bridge/host_services.h"
#include "bridge/page_script.h"
#include "bridge/worker_pool.h"
#include "clipboard/clipboard.h"
#include "platform/platform.h"
#include "server_control/server_control.h"
#include "server_control/server_port.h"

namespace tovak::app {

namespace {

constexpr std::size_t worker_threads = 4;

// The services of the real main window.
bridge::WindowServices platform_window_services() {
    // Designated initializers have to follow the order in which the struct declares its fields.
    return bridge::WindowServices{
        .open_dialog = platform::show_open_file_dialog,
        .save_dialog = platform::show_save_dialog,
        .write_clipboard_text = platform::clipboard_write_text,
        .begin_drag = platform::begin_window_drag,
        .toggle_maximized = platform::toggle_window_maximized,
    };
}

[[noreturn]] void fatal(std::string_view message) {
    std::cerr << "tovakmate: fatal error: " << message << std::endl;
    // std::_Exit runs no destructors and no atexit handlers, so a half-started application is not
    // torn down. The message is flushed before it for that reason.
    std::_Exit(1);
}

// Test builds only: collects what the page reports as failing (console errors, uncaught
// errors, refused scripts) into window.__TOVAK_PAGE_ERRORS__.
constexpr std::string_view page_error_recorder = R"JS((() => {
  const errors = [];
  Object.defineProperty(window, '__TOVAK_PAGE_ERRORS__', { value: errors });
  const consoleError = console.error.bind(console);
  console.error = (...args) => { errors.push('console.error: ' + args.map(String).join(' ')); consoleError(...args); };
  window.addEventListener('error', (event) => {
    errors.push('error: ' + (event.message || (event.target && (event.target.src || event.target.href)) || 'unknown'));
  }, true);
  window.addEventListener('unhandledrejection', (event) => errors.push('unhandled rejection: ' + String(event.reason)));
  document.addEventListener('securitypolicyviolation', (event) =>
    errors.push('csp: ' + event.violatedDirective + ' ' + event.blockedURI));
})();
)JS";

}  // namespace

int run_host(const HostOptions& options) {
    const auto executable = platform::current_executable_path();
    if (!executable) {
        std::cerr << "Failed to get current executable path: " << executable.error() << "\n";
        return 1;
    }
    // The server is looked up beside the executable, so a path without a folder part is of no use.
    if (!executable->has_parent_path()) {
        return 1;
    }

    // The path has to be set before the launch. Both come before the toolkit is set up, so the
    // server gets its start while the window is still being prepared.
    server_control::ServerControl server(platform::list_processes, server_control::launch_server);
    server.set_server_path(server_control::server_path_beside(*executable));
    server.launch_unless_running();

    if (auto toolkit = platform::init_toolkit(); !toolkit) {
        fatal("error while running the application: " + toolkit.error());
    }

    // From here to host_bridge, each object is built from earlier ones. Locals are destroyed in
    // reverse order, so keep the users after what they use.
    clipboard::SystemClipboard system_clipboard;
    bridge::HostServices services(platform::host_data_dir(), server, system_clipboard,
                                  platform_window_services());
    bridge::WorkerPool pool(worker_threads);
    // Workers must not touch the web view from their own threads, so settlements are posted to the
    // main thread.
    bridge::Dispatcher dispatcher(bridge::build_command_table(), services, pool,
                                  platform::post_to_main_thread);
    bridge::HostBridge host_bridge(dispatcher);

    platform::WebAppConfig config;
    config.window = platform::WindowConfig{
        .title = "Tovak助手",
        .width = 1080,
        .height = 750,
        .keep_above = true,
        .decorated = true,
        .resizable = true,
        .icon_rgba = window_icon_rgba(),
        .icon_size = window_icon_size,
    };
    const int server_port = server_control::server_port_from(std::getenv("TOVAK_SERVER_PORT"));
    ContentPolicySources policy_sources{.server_origin =
                                            "http://127.0.0.1:" + std::to_string(server_port)};
    if (const char* frame_src = std::getenv("TOVAK_TEST_FRAME_SRC");
        options.automation && frame_src != nullptr) {
        // Test builds only: lets a test take away the first defence against foreign frames to
        // prove the ones behind it.
        policy_sources.frame_src = frame_src;
    }
    config.scheme = "tovak";
    // The origin starts with the scheme set above. It is also what navigation is judged against
    // and what the relay script receives, so a change here reaches all of them.
    config.app_origin = "tovak://app";
    config.start_url = config.app_origin + "/index.html";
    // The policy is worked out once and kept inside the closure, so every asset is served with the
    // same one.
    config.serve = [policy = content_policy_after_scripts(policy_sources)](std::string_view path) {
        return assets::serve_asset(assets::embedded_assets(), path, policy);
    };
    config.judge_navigation = [origin =
                                   config.app_origin](const platform::NavigationRequest& request) {
        return judge_navigation(request, origin);
    };
    config.bridge_name = std::string(bridge::bridge_handler_name);
    config.bridge_world = std::string(bridge::bridge_world_name);
    // The page script goes into the page's own world, while the relay script goes into the
    // separate bridge world.
    config.document_start_scripts.push_back(bridge::page_script(server_port));
    config.bridge_world_scripts.push_back(bridge::relay_script(config.app_origin));
    if (options.automation) {
        config.document_start_scripts.emplace_back(page_error_recorder);
    }
    // Captured by reference, which holds because host_bridge lives in this function until after
    // run_web_app has returned.
    config.on_bridge_message = [&host_bridge](const std::string& message,
                                              std::shared_ptr<platform::BridgeReply> reply) {
        host_bridge.handle_message(message, std::move(reply));
    };
    // Dropped files go into the chat input as pasted ones do; web links in a drop are left out.
    config.dropped_files_script = [](const std::string& uri_list) {
        const auto paths = clipboard::paths_from_file_list(
            platform::ClipboardFileList{platform::FileListFormat::uri_list, uri_list});
        // A drop made up only of web links leaves no paths and yields an empty script.
        return paths.empty() ? std::string() : bridge::files_dropped_script(paths);
    };
    config.files_dragging_script = [](bool over) { return bridge::files_dragging_script(over); };
    // Web view data gets its own subfolder, apart from what the services keep directly in the data
    // folder.
    config.website_data_dir = platform::host_data_dir() / "webview";
    config.website_cache_dir = platform::host_cache_dir() / "webview";
    // Every text of the Web UI is Chinese, so its dates are too, whatever the system's locale.
    config.page_languages = {"zh-CN"};
    config.automation = options.automation;

    // The config's callbacks are in use during this call, so everything they refer to must outlive
    // it. A failure ends the process here, without reaching pool.finish().
    if (auto ran = platform::run_web_app(config); !ran) {
        fatal("error while running the application: " + ran.error());
    }
    // File writes that are under way finish before the process ends.
    pool.finish();
    return 0;
}

}  // namespace tovak::app
