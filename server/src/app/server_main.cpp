#include "app/server_main.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <system_error>
#include <thread>

#include "agents/agents.h"
#include "app/user_places.h"
#include "chat/chat_routes.h"
#include "chat/reply_registry.h"
#include "commands/families/default_registry.h"
#include "commands/families/mcp_family.h"
#include "commands/families/saved_commands_family.h"
#include "desktop/system_actions.h"
#include "desktop/user_paths.h"
#include "http/http_server.h"
#include "http/server_context.h"
#include "knowledge/indexer.h"
#include "knowledge/knowledge_routes.h"
#include "mail/mail_routes.h"
#include "management/routes.h"
#include "mcp/mcp_routes.h"
#include "providers/openai_client.h"
#include "providers/provider_store.h"
#include "scheduler/task_scheduler.h"
#include "storage/database.h"
#include "storage/settings.h"
#include "util/log.h"

namespace tovak::app {
namespace fs = std::filesystem;
namespace {

// 2 MiB, or 2097152 bytes. The size is compared only when the log is opened, so a running server
// can write past it.
constexpr std::uintmax_t kMaxLogBytes = 2 * 1024 * 1024;

// Text without leading digits, or a number too large for int, makes stoi throw and yields the
// fallback, as does a value outside 0 to 65535: "70000" gives the fallback, "8080" gives 8080.
int parse_port(const std::string& text, int fallback) {
    try {
        const int port = std::stoi(text);
        return port >= 0 && port <= 65535 ? port : fallback;
    } catch (...) {
        return fallback;
    }
}

void open_log(const fs::path& dir) {
    const fs::path file = dir / "server.log";
    std::error_code ec;
    // The move has to come before the log is opened, so that new lines go to a fresh file.
    // Renaming replaces an earlier server.log.1, which leaves one old log at most.
    if (fs::exists(file, ec) && fs::file_size(file, ec) > kMaxLogBytes)
        fs::rename(file, dir / "server.log.1", ec);
    log::open_file(file);
}

// Stops the server once, from a request handler (`off`) or the signal watcher: the port is
// released at once so that a restart can bind it while this process finishes its replies.
class Stopper {
  public:
    explicit Stopper(http::HttpServer& server) : server_(server) {}
    void request() {
        // exchange() hands back the previous value, so when a request and a signal arrive together
        // just one of them sees false and calls stop().
        if (requested_.exchange(true)) return;
        server_.stop();
    }
    bool requested() const { return requested_.load(); }

  private:
    http::HttpServer& server_;
    std::atomic<bool> requested_{false};
};

}  // namespace

ServerOptions options_from(int argc, char** argv) {
    ServerOptions options;
    options.environment = storage::Environment::from_process();
    // The environment is read before the arguments, so --port wins. A bad argument keeps what was
    // set so far: with TOVAK_SERVER_PORT=3000 and "--port abc" the port stays 3000.
    if (const char* port = std::getenv("TOVAK_SERVER_PORT")) options.port = parse_port(port, 29210);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) options.port = parse_port(argv[++i], options.port);
    }
    std::error_code ec;
    // If the link cannot be read the path is left empty instead of an exception being thrown.
    options.executable = fs::read_symlink("/proc/self/exe", ec);
    return options;
}

int run_server(const ServerOptions& options) {
    // Everything this process creates (data folder, database and its journal, logs, key file,
    // saved files, autostart entry) is the user's alone.
    ::umask(077);
    std::signal(SIGPIPE, SIG_IGN);
    // Every thread started from here on leaves SIGTERM/SIGINT to the watcher below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    const fs::path data_dir = storage::server_data_dir(options.environment);
    if (!storage::ensure_private_dir(data_dir)) return 1;
    open_log(data_dir);

    http::RouteTable routes;
    http::SecurityPolicy policy;
    policy.port = options.port;
    policy.allowed_origins = options.allowed_origins;
    policy.accept_empty_key = options.accept_empty_key;
    http::HttpServer server(routes, policy);

    // Binding comes first: a second instance must leave the running one's data alone.
    switch (server.bind()) {
        case http::BindOutcome::Bound:
            break;
        case http::BindOutcome::HeldByOurServer:
            log::info("another TovakServer already serves port " + std::to_string(options.port));
            return 0;
        case http::BindOutcome::HeldByOther:
            log::error("port " + std::to_string(options.port) + " is held by another program");
            return 1;
        case http::BindOutcome::Failed:
            log::error("cannot listen on 127.0.0.1");
            return 1;
    }
    log::info("starting TovakServer " TOVAK_SERVER_VERSION " on port " +
              std::to_string(server.port()));
    if (options.accept_empty_key) log::warn("empty request keys are accepted (test setting)");

    const fs::path host_dir = storage::host_data_dir(options.environment);
    auto key = storage::ensure_request_key(host_dir);
    if (!key) {
        // Without a key the page could not reach anything that needs one, `off` included.
        log::error("the key file cannot be used (" + key.error() +
                   "); remove it or make it a readable file, then start the server again");
        log::close_file();
        return kExitKeyFileUnusable;
    }
    server.set_request_key(*key);
    auto key_watch = std::make_shared<storage::KeyFileWatch>(host_dir);
    server.set_key_refresher([key_watch] { return key_watch->changed_key(); });

    auto db = storage::Database::open(data_dir / "server.db");
    if (!db) {
        log::error("database: " + db.error());
        return 1;
    }
    storage::Settings settings(**db);
    providers::ProviderStore provider_store(**db, settings);
    if (auto ok = settings.init(); !ok) {
        log::error("settings: " + ok.error());
        return 1;
    }
    if (auto ok = provider_store.init(); !ok) {
        log::error("providers: " + ok.error());
        return 1;
    }
    providers::OpenAiClient model(provider_store);

    // The user's folders and desktop session, once for everything below.
    const ports::UserPlaces places = resolve_user_places(options.environment);

    // The user's MCP servers: only those whose launch the user confirmed start, the ones
    // marked so at once, the others on first use.
    mcp::ServerAsks mcp_asks;
    mcp::McpHost mcp_host(mcp::server_requests(**db, mcp_asks, model));
    const auto mcp_client = mcp::client_of(mcp_host);
    mcp::McpService mcp_service(**db, *mcp_client, mcp_asks, commands::mcp_root_rule(places));
    mcp_service.reconfigure();

    // The knowledge base reads only what the path rule lets a step read.
    if (auto made = knowledge::KnowledgeStore(**db).ensure_schema(); !made) {
        log::error("knowledge base: " + made.error());
        return 1;
    }
    const desktop::UserFolders user_folders{places.home, places.config_home, places.app_data};
    const knowledge::PathRule read_rule = [user_folders](const fs::path& path) {
        return desktop::readable_user_path(user_folders, path.string());
    };
    knowledge::IndexerOptions indexing{data_dir / "server.db", read_rule};
    indexing.model = &model;
    knowledge::Indexer indexer(std::move(indexing));
    indexer.start();
    const auto knowledge_changed = [&indexer] { indexer.folders_changed(); };

    ports::AgentRegistry agents;
    ports::AgentServices services{**db, model, provider_store, data_dir, places, knowledge_changed};
    // Kind "1" alone gets saved commands and tasks: they stay out of anything a model drives.
    auto command_kind =
        std::make_shared<commands::CommandRegistry>(commands::make_default_registry(places));
    std::unique_ptr<scheduler::TaskScheduler> task_scheduler;
    commands::add_saved_commands(*command_kind, **db, [&task_scheduler] {
        if (task_scheduler) task_scheduler->tasks_changed();
    });
    commands::add_mcp_family(*command_kind, mcp_service);
    agents::register_agents(agents, services, command_kind, &mcp_service);
    // Failed runs go to the log, the daily notice and a desktop notification.
    std::shared_ptr<desktop::SystemActions> desktop =
        desktop::make_linux_system_actions(desktop::LinuxDesktop::for_user(places));
    task_scheduler = std::make_unique<scheduler::TaskScheduler>(
        **db, [] { return std::chrono::system_clock::now(); },
        commands::make_task_runner(*command_kind, services, places.config_home),
        [desktop](std::string title, std::string body) { desktop->notify(title, body); });

    chat::ReplyRegistry replies(**db, agents, services);
    if (auto ok = replies.init(); !ok) {
        log::error("replies: " + ok.error());
        return 1;
    }

    Stopper stopper(server);
    chat::register_chat_routes(routes, replies, provider_store, [&stopper] { stopper.request(); });
    http::ServerContext context{**db,
                                settings,
                                data_dir,
                                places,
                                options.executable,
                                TOVAK_SERVER_VERSION,
                                [&stopper] { stopper.request(); },
                                [&task_scheduler] { task_scheduler->tasks_changed(); }};
    management::register_management_routes(routes, context);
    mail::register_mail_routes(routes, **db);
    mcp::register_mcp_routes(routes, mcp_service);
    knowledge::register_knowledge_routes(routes, **db, read_rule, knowledge_changed);

    // Runs missed while the server was not running start now, once each, marked late.
    task_scheduler->start();

    std::atomic<bool> serving{true};
    std::thread signal_watcher([&] {
        const timespec tick{0, 200'000'000};
        while (serving.load()) {
            if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
                log::info("stop signal received");
                stopper.request();
            }
        }
    });

    const bool served = server.serve();
    serving.store(false);
    signal_watcher.join();
    if (!served && !stopper.requested()) log::error("listening failed");

    indexer.stop();
    const bool scheduler_stopped = task_scheduler->stop();
    const bool clean = replies.shutdown() && scheduler_stopped;
    log::info(clean ? "stopped" : "stopped; some work was still running");
    if (!clean) {
        // Agents still running refer to objects about to go away; the replies are saved.
        log::close_file();
        std::_Exit(0);
    }
    log::close_file();
    return served || stopper.requested() ? 0 : 1;
}

}  // namespace tovak::app
