// The Host's one platform interface: folders, processes, the window with its web view, the
// bridge transport and the window's built-in services. The Linux layer (GTK 3, WebKitGTK 4.1,
// /proc, XDG folders) lives in platform/linux/; another platform supplies the same functions.
//
// Threads: unless a function says otherwise it must be called on the main thread, the one that
// called init_toolkit() and runs run_web_app().
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace tovak::platform {

// ---- folders and the own executable (any thread) ---------------------------------------------

// Full path of the running executable; the error is the system's message.
tl::expected<std::filesystem::path, std::string> current_executable_path();

// The user's home folder: $HOME when it holds an absolute path, else the account's own; nullopt
// when neither names one.
std::optional<std::filesystem::path> home_dir();

// The Host data folder: ($XDG_DATA_HOME or ~/.local/share) + "/" + TOVAK_APP_ID. Computed once.
// The folder is not created here.
const std::filesystem::path& host_data_dir();

// Where the web view keeps its disposable caches: ($XDG_CACHE_HOME or ~/.cache)/TOVAK_APP_ID.
const std::filesystem::path& host_cache_dir();

// ---- files, texts and digests (any thread) ------------------------------------------------

// Everything the Host creates is for the user alone: its data may hold private texts, and the
// process umask (often 022) would otherwise leave them readable by every user.

// The system's message for an error number followed by " (os error N)", e.g.
// "No such file or directory (os error 2)".
std::string os_error_text(int error);

// The whole content of a file; the error is the system's error number.
tl::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

// Creates `folder` and its missing parents for the user alone (0700); existing folders keep
// their mode. The error is the system's error number (ENOTDIR when a file is in the way).
tl::expected<void, int> create_private_directories(const std::filesystem::path& folder);

// True when anything (a file, a folder, a link that resolves) is at `path`.
bool path_exists(const std::filesystem::path& path);

// Writes `bytes` to a fresh temporary file beside `target` (0600), flushes it to disk and
// renames it over `target`, so readers (and a crash) see either the old file or the new one.
tl::expected<void, int> replace_file(const std::filesystem::path& target, std::string_view bytes);

// Writes `bytes` into `path`, truncating it, or creating it for the user alone (0600).
tl::expected<void, int> write_private_file(const std::filesystem::path& path,
                                           std::string_view bytes);

// Full Unicode lower-case mapping of a UTF-8 text (bad bytes become U+FFFD first).
std::string unicode_lowercase(std::string_view utf8);

// Decodes Base64 leniently: characters outside the alphabet are skipped.
std::string base64_decode(std::string_view text);

// SHA-256 of `bytes` as 64 lowercase hex digits; "" only if the digest cannot be computed.
std::string sha256_hex(std::string_view bytes);

// The local time now, in the user's time zone.
std::tm local_time_now();

// ---- processes (any thread) ------------------------------------------------------------------

struct ProcessEntry {
    long pid = 0;
    // Executable path as text, or "" when it cannot be read (another user's process, a zombie).
    std::string executable_path;
};

// A complete listing of the running processes.
std::vector<ProcessEntry> list_processes();

// Starts `path` with `args` (argv[1..]) fully detached: the new process outlives the Host, is
// never waited for and leaves no zombie. It inherits the working directory and the environment;
// its standard streams are /dev/null and it gets no other descriptor, so that nothing waiting
// for the Host's output waits for it too. Returns false when the start failed.
bool launch_detached(const std::string& path, const std::vector<std::string>& args);

// ---- window, web view and bridge transport ---------------------------------------------------

// Settles one promise of the page. Use on the main thread, once.
class BridgeReply {
  public:
    virtual ~BridgeReply() = default;
    virtual void resolve_json(const std::string& json) = 0;
    virtual void reject(const std::string& message) = 0;
};

// Receives each message the page posts through the bridge (a JSON text).
using BridgeMessageHandler =
    std::function<void(const std::string& message_json, std::shared_ptr<BridgeReply> reply)>;

struct SchemeResponse {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
};

// Answers a request of the private URI scheme; `path` starts with "/" and has no query.
using SchemeHandler = std::function<SchemeResponse(std::string_view path)>;

struct WindowConfig {
    std::string title;
    int width = 800;
    int height = 600;
    bool keep_above = false;
    bool decorated = true;
    bool resizable = true;
    // Square RGBA icon, icon_size × icon_size × 4 bytes.
    std::span<const std::uint8_t> icon_rgba;
    int icon_size = 0;
};

// What becomes of a navigation of the main frame or a request for a new window.
enum class NavigationVerdict {
    show,             // load it in the main frame (a new window is never opened)
    open_in_browser,  // leave the window as it is; hand the address to open_in_browser()
    refuse,           // leave the window as it is
};

struct NavigationRequest {
    std::string uri;
    bool new_window = false;    // target=_blank, window.open
    bool user_gesture = false;  // started by a click or key press of the user
};

struct WebAppConfig {
    WindowConfig window;
    std::string scheme;      // e.g. "tovak"
    std::string app_origin;  // e.g. "tovak://app": the only documents that may use the bridge
    std::string start_url;   // e.g. "tovak://app/index.html"
    SchemeHandler serve;
    // Judges every navigation of a frame and every request for a new window.
    std::function<NavigationVerdict(const NavigationRequest&)> judge_navigation;
    std::string bridge_name;  // window.webkit.messageHandlers.<bridge_name> in bridge_world
    // A script world page content cannot reach; only its scripts can post to the bridge.
    std::string bridge_world;
    // Injected into the top frame at document start: into the page's own world and into the
    // bridge world.
    std::vector<std::string> document_start_scripts;
    std::vector<std::string> bridge_world_scripts;
    // Called only for messages posted while the main frame shows a document of app_origin.
    BridgeMessageHandler on_bridge_message;
    // Files dragged in from another program arrive here as their text/uri-list; the script
    // returned (empty: none) runs in the page's world, only while the main frame shows the app.
    // The web view never sees such a drag, so a drop never navigates.
    std::function<std::string(const std::string& uri_list)> dropped_files_script;
    // The script that tells the page such a drag came over the window (true) or left it.
    std::function<std::string(bool over)> files_dragging_script;
    std::filesystem::path website_data_dir;
    std::filesystem::path website_cache_dir;
    // The page's preferred languages, first one first: navigator.language and the default locale
    // of dates and numbers. Empty: taken from the process locale.
    std::vector<std::string> page_languages;
    // Test builds only: accept WebDriver sessions; the window is then made for the session.
    bool automation = false;
};

// Connects to the display. Must come before anything else of this section.
tl::expected<void, std::string> init_toolkit();

// Creates the hidden main window, loads the start page, shows the window once that page has
// loaded and runs the event loop until the window is closed.
tl::expected<void, std::string> run_web_app(const WebAppConfig& config);

// Opens an http(s) address with the user's default browser, outside the app; the error is the
// system's message. Callable from any thread.
tl::expected<void, std::string> open_in_browser(const std::string& uri);

// Runs `task` on the main thread soon. Callable from any thread.
void post_to_main_thread(std::function<void()> task);

// ---- built-in services of the window (main thread) -------------------------------------------

// Starts moving the main window with the mouse button that is held down now.
void begin_window_drag();
void toggle_window_maximized();

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot; "*" for any
};

struct SaveDialogOptions {
    std::string default_path;  // a file name or a full path; may be empty
    std::vector<FileFilter> filters;
};

// Modal save dialog over the main window; nullopt when the user cancels.
std::optional<std::filesystem::path> show_save_dialog(const SaveDialogOptions& options);

void clipboard_write_text(const std::string& text);

// Drops the web view's memory and disk caches (not its local storage or cookies) and returns
// once they are gone; the error is WebKit's message.
tl::expected<void, std::string> clear_web_caches();

// ---- clipboard reading and the open-file dialog (main thread) ---------------------------------

// The two formats in which file managers offer copied files.
enum class FileListFormat {
    uri_list,            // text/uri-list: one URI per line, '#' starts a comment
    gnome_copied_files,  // x-special/gnome-copied-files: "copy" or "cut", then one URI per line
};

struct ClipboardFileList {
    FileListFormat format = FileListFormat::uri_list;
    std::string text;
};

// The copied files as the clipboard offers them; the error is a detail text.
tl::expected<ClipboardFileList, std::string> clipboard_read_file_list();

// An image taken from the clipboard.
class ClipboardImage {
  public:
    virtual ~ClipboardImage() = default;
    virtual bool empty() const = 0;
    // Encodes the image as PNG into `path` (mode 0600), replacing a file there; the error is a
    // detail text.
    virtual tl::expected<void, std::string> save_png(const std::string& path) const = 0;
};

struct ClipboardImageError {
    enum class Kind { connection, no_image };
    Kind kind = Kind::no_image;
    std::string detail;
};

// The clipboard image: a PNG target when offered, otherwise any image target.
tl::expected<std::unique_ptr<ClipboardImage>, ClipboardImageError> clipboard_read_image();

// The system's open dialog for one existing file, not owned by the main window; blocks until it
// closes. nullopt when the user cancels.
std::optional<std::filesystem::path> show_open_file_dialog();

}  // namespace tovak::platform
