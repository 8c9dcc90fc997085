#include "app/startup.h"

#include <cstdlib>
#include <iostream>
#include <string_view>

#include "app/window_icon.h"
#include "assets/asset_table.h"
#include "bridge/command_table.h"
#include "bridge/dispatcher.h"
#include "bridge/host_bridge.h"
#include "bridge/page_script.h"
#include "bridge/worker_pool.h"
#include "platform/platform.h"
#include "server_control/server_control.h"
#include "server_control/server_port.h"

namespace tovak::app {

namespace {

constexpr std::size_t worker_threads = 4;

[[noreturn]] void fatal(std::string_view message) {
    std::cerr << "tovakmate: fatal error: " << message << std::endl;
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
    if (!executable->has_parent_path()) {
        return 1;
    }

    server_control::ServerControl server(platform::list_processes, server_control::launch_server);
    server.set_server_path(server_control::server_path_beside(*executable));
    server.launch_unless_running();

    if (auto toolkit = platform::init_toolkit(); !toolkit) {
        fatal("error while running the application: " + toolkit.error());
    }

    bridge::WorkerPool pool(worker_threads);
    bridge::CommandContext context{server};
    auto commands = bridge::build_command_table(context);
    if (!commands) {
        fatal(commands.error());
    }
    bridge::Dispatcher dispatcher(std::move(*commands), pool, platform::post_to_main_thread);
    bridge::HostBridge host_bridge(dispatcher, bridge::platform_window_services(), pool,
                                   platform::post_to_main_thread);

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
    config.scheme = "tovak";
    config.start_url = "tovak://app/index.html";
    config.serve = [](std::string_view path) {
        return assets::serve_asset(assets::embedded_assets(), path);
    };
    config.bridge_name = std::string(bridge::bridge_handler_name);
    config.document_start_scripts.push_back(
        bridge::page_script(server_control::server_port_from(std::getenv("TOVAK_SERVER_PORT"))));
    if (options.automation) {
        config.document_start_scripts.emplace_back(page_error_recorder);
    }
    config.on_bridge_message = [&host_bridge](const std::string& message,
                                              std::shared_ptr<platform::BridgeReply> reply) {
        host_bridge.handle_message(message, std::move(reply));
    };
    config.website_data_dir = platform::host_data_dir() / "webview";
    config.website_cache_dir = platform::host_cache_dir() / "webview";
    config.automation = options.automation;

    if (auto ran = platform::run_web_app(config); !ran) {
        fatal("error while running the application: " + ran.error());
    }
    // File writes that are under way finish before the process ends.
    pool.finish();
    return 0;
}

}  // namespace tovak::app
