// The pages of one running browser and what a web step does on them. Every call and every wait
// has a time limit; the page's own state is polled, so a wait never depends on an event that
// may have passed before it started.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "browser/devtools_pipe.h"
#include "browser/fault.h"

namespace tovak::browser {

struct Limits {
    std::chrono::milliseconds call{30'000};  // one protocol call
    std::chrono::milliseconds load{60'000};  // a page load after a visit, click or key
    std::chrono::milliseconds find{10'000};  // an element a click, input or read looks for
};

struct PageInfo {
    std::string url;
    std::string title;
    bool loaded = false;  // the document had finished loading when it was named
};

struct Cookie {
    std::string name;
    std::string value;
    std::string domain;  // empty: the visited host
    std::string path;    // empty: "/"
};

// How an element was found: in this order, by its visible text, its label (a <label>,
// aria-label, title or alt), its placeholder, or the text read as an XPath.
enum class FoundBy { Text, Label, Placeholder, XPath };

// What a page tried that the browser stopped at once: a JavaScript dialog ("alert", "confirm",
// "prompt", "beforeunload"), dismissed as if the user had pressed cancel so that no step waits
// on it; or a "download", refused.
struct Blocked {
    std::string type;
    std::string text;  // the dialog's message or the download's file name, cut to a few hundred
};

// Text taken from a page: at most `Browser::kMaxTextBytes` of it.
struct PageText {
    std::string text;
    bool cut = false;  // the page had more
};

// What an action that may leave the page did.
struct ActionResult {
    FoundBy by = FoundBy::Text;
    bool navigated = false;                // a new document was loaded
    std::optional<std::size_t> new_pages;  // pages that the action opened
};

class Browser {
  public:
    Browser(std::unique_ptr<DevToolsPipe> pipe, Limits limits);
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    DevToolsPipe& pipe() { return *pipe_; }

    // Sets what every page of this browser may do, before any step uses it: no downloads, and
    // each page attached as it opens, so that its dialogs are answered from its first script.
    tl::expected<void, Fault> confine();

    // Asked between polls of every wait: true ends the wait at once (the user pressed stop).
    void set_stop_check(std::function<bool()> stop) { stop_ = std::move(stop); }
    const Limits& limits() const { return limits_; }

    // Opens `url` in the current page when it is still blank, otherwise in a new page that
    // becomes current. Headers and cookies apply to this page's requests.
    tl::expected<PageInfo, Fault> visit(
        const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
        const std::vector<Cookie>& cookies);
    tl::expected<ActionResult, Fault> click(const std::string& query);
    tl::expected<ActionResult, Fault> type(const std::string& query, const std::string& text);
    // The key's name ("enter", "tab", "a", …) or, when it names no key, text to type.
    tl::expected<ActionResult, Fault> press(const std::string& key);
    // The text of the first node the XPath selects, cut in the page to `kMaxTextBytes`.
    tl::expected<PageText, Fault> node_text(const std::string& xpath);
    tl::expected<void, Fault> wait_loaded(const std::string& xpath,
                                          std::chrono::milliseconds limit);
    tl::expected<void, Fault> wait_changed(const std::string& xpath,
                                           std::chrono::milliseconds limit);
    tl::expected<std::string, Fault> pdf();
    tl::expected<std::string, Fault> screenshot();  // PNG bytes of the whole page

    // Pages in the order they were opened; 1-based for the user.
    tl::expected<std::size_t, Fault> page_count();
    tl::expected<PageInfo, Fault> switch_to(std::size_t number);
    // Closes the current page; the page that becomes current, if any is left.
    tl::expected<std::optional<PageInfo>, Fault> close_page();
    tl::expected<PageInfo, Fault> current_page();

    // What pages tried since the last call, oldest first; at most `kKeptBlocked`, and how many
    // more there were.
    std::pair<std::vector<Blocked>, std::size_t> take_blocked();

    // Tall pages are cut here, so that one screenshot stays a reasonable file.
    static constexpr int kMaxShotHeight = 16384;
    // Page text a step takes: a huge page must not fill the server's memory.
    static constexpr std::size_t kMaxTextBytes = 2 * 1024 * 1024;
    static constexpr std::size_t kKeptBlocked = 10;

  private:
    // Why a poll loop must end now, if it must: the browser is gone or the user stopped.
    std::optional<Fault> interrupted() const;
    void on_event(const nlohmann::json& event);
    void note_blocked(Blocked blocked);
    std::size_t navigations_stopped();
    tl::expected<void, Fault> refresh_pages();
    tl::expected<std::string, Fault> session_for(const std::string& target);
    tl::expected<std::string, Fault> current_session();
    tl::expected<std::string, Fault> new_page();
    tl::expected<nlohmann::json, Fault> evaluate(const std::string& session,
                                                 const std::string& expression);
    tl::expected<PageInfo, Fault> wait_for_load(const std::string& session,
                                                std::chrono::milliseconds limit);
    tl::expected<FoundBy, Fault> find(const std::string& session, const std::string& query,
                                      bool editable);
    tl::expected<std::string, Fault> watch_navigation(const std::string& session);
    // True once a new document replaced the marked one; false when the navigation became a
    // download or a departure the page asked to confirm, and was stopped, so the marked document
    // stays.
    tl::expected<bool, Fault> wait_new_document(const std::string& session,
                                                const std::string& token,
                                                std::chrono::milliseconds limit);
    tl::expected<ActionResult, Fault> settle(const std::string& session, const std::string& token,
                                             FoundBy by, std::size_t pages_before);

    std::unique_ptr<DevToolsPipe> pipe_;
    Limits limits_;
    std::vector<std::string> order_;               // page targets, oldest first
    std::set<std::string> blank_;                  // pages still showing about:blank
    std::set<std::string> closed_;                 // closed by us, maybe still listed a moment
    std::map<std::string, std::string> sessions_;  // target → flattened session
    std::set<std::string> network_on_;             // sessions with the Network domain enabled
    std::string current_;
    long tokens_ = 0;
    std::function<bool()> stop_;
    std::mutex events_mutex_;  // the pipe's reading thread adds, the step's thread takes
    std::map<std::string, std::string> attached_;  // target → session, attached as it opened
    std::vector<Blocked> blocked_;
    std::size_t blocked_dropped_ = 0;
    // Ever: downloads refused and departures cancelled, which leave the document in place.
    std::size_t navigations_stopped_ = 0;
    std::size_t stopped_at_watch_ = 0;  // when the current navigation watch was set
};

}  // namespace tovak::browser
