/*
 * Drives a browser through its DevTools protocol. A step usually refreshes the list of pages,
 * takes the session of the current one, runs a script or an input command there and polls until
 * the page answers or a deadline passes. Clicking, typing and pressing keys share one path: the
 * document is marked, the action is sent, and the mark then tells whether the page stayed or was
 * replaced. Events come in on the pipe's reading thread and leave their results in members guarded
 * by events_mutex_, while the page lists and sessions are used without it by the thread that runs
 * the steps.
 */
#include "browser/browser.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "util/base64.h"
#include "util/text.h"

namespace tovak::browser {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
// The pause between two looks at the page in every waiting loop below. The loops test their
// deadline after a look, so even a limit of zero gets one try.
constexpr auto kPoll = std::chrono::milliseconds(50);

// Finds an element for a click or an input and keeps it as window.__tovakFound. Strategies in
// order: visible text (or an input's value), label, placeholder, XPath. Only elements that are
// shown count; an input looks only at fields that can take text.
constexpr std::string_view kFind = R"JS(
(function (query, editableOnly) {
  const squeeze = t => String(t == null ? '' : t).replace(/\s+/g, '');
  const q = squeeze(query);
  const shown = e => {
    if (!(e instanceof Element)) return false;
    const style = getComputedStyle(e);
    return style.visibility !== 'hidden' && style.display !== 'none' && e.getClientRects().length > 0;
  };
  const editable = e => e instanceof Element && !e.disabled && !e.readOnly &&
    (e.matches('textarea, [contenteditable=""], [contenteditable="true"]') ||
     (e.matches('input') && !/^(button|submit|reset|checkbox|radio|hidden|image|file|range|color)$/i.test(e.type)));
  const fits = e => shown(e) && (!editableOnly || editable(e));
  const all = Array.from(document.querySelectorAll('body *')).filter(fits);
  const innermost = hits => hits.filter(e => !hits.some(o => o !== e && e.contains(o)));
  const ownText = e => e.matches('input, textarea') ? e.value : e.innerText;
  const strategies = [
    ['text', () => innermost(all.filter(e => squeeze(ownText(e)) === q))[0]],
    ['label', () => {
      for (const label of document.querySelectorAll('label')) {
        if (squeeze(label.innerText) !== q) continue;
        const control = label.control || label.querySelector('input, textarea, select, button');
        if (control && fits(control)) return control;
      }
      return all.find(e => [e.getAttribute('aria-label'), e.getAttribute('title'), e.getAttribute('alt')]
        .some(v => v != null && squeeze(v) === q));
    }],
    ['placeholder', () => all.find(e => e.hasAttribute('placeholder') && squeeze(e.getAttribute('placeholder')) === q)],
    ['xpath', () => {
      try {
        const node = document.evaluate(query, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
        return node instanceof Element && (!editableOnly || editable(node)) ? node : null;
      } catch (e) { return null; }
    }],
  ];
  if (q === '') return null;
  for (const [by, look] of strategies) {
    const found = look();
    if (found) { window.__tovakFound = found; return by; }
  }
  return null;
})
)JS";

// Notes whether the page starts leaving for another document; `mark` tells the old document
// from its successor.
constexpr std::string_view kWatch = R"JS(
(function (token) {
  if (!window.__tovakWatch) {
    const watch = { mark: null, leaving: false };
    if (window.navigation) {
      navigation.addEventListener('navigate', e => { if (!e.destination.sameDocument) watch.leaving = true; });
    }
    addEventListener('beforeunload', () => { watch.leaving = true; });
    // A form submission navigates only in a later task: its submit event, not cancelled by the
    // page, is the sign that this document is about to go.
    addEventListener('submit', e => {
      const form = e.target;
      const target = (e.submitter && e.submitter.getAttribute('formtarget')) || form.target;
      if (!e.defaultPrevented && form.method !== 'dialog' && (!target || target === '_self')) watch.leaving = true;
    });
    window.__tovakWatch = watch;
  }
  window.__tovakWatch.mark = token;
  window.__tovakWatch.leaving = false;
  return true;
})
)JS";

// The node's text is cut in the page, to `limit` bytes of UTF-8, before it travels: only that
// much of a huge page ever reaches the server. A limit of 0 asks whether the node is there.
constexpr std::string_view kNodeByXPath = R"JS(
(function (xpath, limit) {
  let node;
  try {
    node = document.evaluate(xpath, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
  } catch (e) { return { invalid: true }; }
  const ready = document.readyState === 'complete';
  if (!node) return { found: false, ready };
  if (limit === 0) return { found: true, ready };
  const text = node instanceof HTMLElement && node.isConnected && node.getClientRects().length > 0
    ? node.innerText : node.textContent;
  const whole = text == null ? '' : String(text);
  const { read } = new TextEncoder().encodeInto(whole, new Uint8Array(limit));
  return { found: true, ready, text: whole.slice(0, read), length: whole.length, cut: read < whole.length };
})
)JS";

// The state of the page's document, with its title and address cut to a size worth showing.
constexpr std::string_view kDocumentState =
    "({ready: document.readyState, url: location.href.slice(0, 8192), "
    "title: document.title.slice(0, 1000)})";

// Builds the source of a call: a function f with the arguments ["OK", true] gives (f)("OK",true).
// Arguments are written as JSON, so quotes or line breaks in a query stay inside its string
// literal. Invalid UTF-8 is replaced, since the default error handler of dump would throw. `args`
// must be an array.
std::string call_js(std::string_view function, const json& args) {
    std::string out = "(" + std::string(function) + ")(";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ",";
        out += args[i].dump(-1, ' ', false, json::error_handler_t::replace);
    }
    return out + ")";
}

// The cast matters for UTF-8 names: a byte above 127 may be a negative char, for which tolower is
// undefined.
std::string lower_ascii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// One key as the DevTools key events describe it: the DOM's names for the key and its position,
// and the Windows key number. An empty text makes `press` send the event for a key that types
// nothing.
struct KeyDef {
    std::string key;
    std::string code;
    int virtual_code = 0;
    std::string text;  // what the key types, if anything
};

// Upper and lower case count the same, so "Esc" becomes "esc" and gives Escape with code 27.
// Letters and digits are not in the table; for them the result is empty and `press` builds the key
// itself. Enter carries "\r" as its text and is therefore sent as a key that types.
std::optional<KeyDef> key_named(const std::string& name) {
    static const std::map<std::string, KeyDef, std::less<>> kKeys = {
        {"enter", {"Enter", "Enter", 13, "\r"}},
        {"回车", {"Enter", "Enter", 13, "\r"}},
        {"tab", {"Tab", "Tab", 9, ""}},
        {"escape", {"Escape", "Escape", 27, ""}},
        {"esc", {"Escape", "Escape", 27, ""}},
        {"backspace", {"Backspace", "Backspace", 8, ""}},
        {"退格", {"Backspace", "Backspace", 8, ""}},
        {"delete", {"Delete", "Delete", 46, ""}},
        {"space", {" ", "Space", 32, " "}},
        {"空格", {" ", "Space", 32, " "}},
        {"up", {"ArrowUp", "ArrowUp", 38, ""}},
        {"down", {"ArrowDown", "ArrowDown", 40, ""}},
        {"left", {"ArrowLeft", "ArrowLeft", 37, ""}},
        {"right", {"ArrowRight", "ArrowRight", 39, ""}},
        {"home", {"Home", "Home", 36, ""}},
        {"end", {"End", "End", 35, ""}},
        {"pageup", {"PageUp", "PageUp", 33, ""}},
        {"pagedown", {"PageDown", "PageDown", 34, ""}},
    };
    auto found = kKeys.find(lower_ascii(name));
    if (found == kKeys.end()) return std::nullopt;
    return found->second;
}

}  // namespace

// The handler captures `this`, so the object must keep its address for as long as the pipe can
// deliver events. Events may arrive as soon as the handler is set, which is why it happens last,
// with the members already built.
Browser::Browser(std::unique_ptr<DevToolsPipe> pipe, Limits limits)
    : pipe_(std::move(pipe)), limits_(limits) {
    pipe_->set_event_handler([this](const json& event) { on_event(event); });
}

// The handler must be gone before what it writes to is.
Browser::~Browser() { pipe_->set_event_handler({}); }

// On the pipe's reading thread. A dialog blocks the page's script, and with it any call the
// step's thread is waiting on: it is answered from here, without waiting for the reply.
void Browser::on_event(const json& event) {
    // Missing fields fall back to empty values, so an event without them matches no branch or is
    // noted with blanks instead of throwing on this thread.
    const std::string method = event.value("method", "");
    const json params = event.value("params", json::object());
    if (method == "Page.javascriptDialogOpening") {
        pipe_->send("Page.handleJavaScriptDialog", {{"accept", false}},
                    event.value("sessionId", ""));
        const std::string type = params.value("type", "");
        // Refusing a beforeunload dialog keeps the old document in place, so no successor will
        // ever load. The count lets `wait_new_document` notice this at its next look instead of
        // waiting out its limit.
        if (type == "beforeunload") {
            std::lock_guard lock(events_mutex_);
            ++navigations_stopped_;
        }
        // note_blocked locks events_mutex_ itself, so the lock above has to end with its block.
        note_blocked({type, util::ellipsize(params.value("message", ""), 300)});
    } else if (method == "Target.attachedToTarget") {
        const std::string session = params.value("sessionId", "");
        // These are sent without waiting for replies, because the thread that would wait is the
        // one that reads them. The order counts: the Page domain is switched on first, and only
        // then is the paused page let go.
        pipe_->send("Page.enable", json::object(), session);
        if (params.value("waitingForDebugger", false)) {
            pipe_->send("Runtime.runIfWaitingForDebugger", json::object(), session);
        }
        // The step's thread picks the session up in `session_for` and need not attach the page a
        // second time. The lock is taken after the sends, so it covers the map alone.
        std::lock_guard lock(events_mutex_);
        attached_[params.value("targetInfo", json::object()).value("targetId", "")] = session;
    } else if (method == "Target.detachedFromTarget") {
        std::lock_guard lock(events_mutex_);
        // The map is keyed by target while the event is matched by its session, so the entries are
        // searched by value.
        std::erase_if(attached_, [&](const auto& entry) {
            return entry.second == params.value("sessionId", "");
        });
    } else if (method == "Browser.downloadWillBegin") {
        {
            // A navigation that turns into a download brings no new document, so it counts as
            // stopped, like a refused departure.
            std::lock_guard lock(events_mutex_);
            ++navigations_stopped_;
        }
        note_blocked({"download", util::ellipsize(params.value("suggestedFilename", ""), 300)});
    }
}

// Both settings go to the browser itself, hence the empty session, and so cover pages that scripts
// open as well as those a step opens. With `flatten`, the sessions of all pages share this one
// pipe and are told apart by the session id on each message. The filter limits attaching to
// targets of type page.
tl::expected<void, Fault> Browser::confine() {
    // No step takes its files through the browser's downloads; the events name what was refused.
    auto denied = pipe_->call("Browser.setDownloadBehavior",
                              {{"behavior", "deny"}, {"eventsEnabled", true}}, {}, limits_.call);
    // If downloads cannot be refused, the function ends here and automatic attaching is never
    // requested.
    if (!denied) return tl::unexpected(during(Doing::DenyDownloads, denied.error()));
    // New pages wait until their Page domain is on: a dialog from their first script is seen.
    auto attached = pipe_->call("Target.setAutoAttach",
                                {{"autoAttach", true},
                                 {"waitForDebuggerOnStart", true},
                                 {"flatten", true},
                                 {"filter", json::array({{{"type", "page"}}})}},
                                {}, limits_.call);
    if (!attached) return tl::unexpected(during(Doing::AttachPages, attached.error()));
    return {};
}

// Keeps the first kKeptBlocked entries and merely counts the later ones, so a page that opens
// dialogs in a loop cannot make the list grow without end.
void Browser::note_blocked(Blocked blocked) {
    std::lock_guard lock(events_mutex_);
    if (blocked_.size() >= kKeptBlocked) {
        ++blocked_dropped_;
        return;
    }
    blocked_.push_back(std::move(blocked));
}

// A running total that is not reset between steps, so only a comparison says something: if
// `watch_navigation` stored 2 and this now gives 3, one navigation has been stopped since.
std::size_t Browser::navigations_stopped() {
    std::lock_guard lock(events_mutex_);
    return navigations_stopped_;
}

// List and dropped count are taken and reset under one lock, so a blocked item belongs wholly to
// this report or to the next one.
std::pair<std::vector<Blocked>, std::size_t> Browser::take_blocked() {
    std::lock_guard lock(events_mutex_);
    std::pair<std::vector<Blocked>, std::size_t> taken{std::move(blocked_), blocked_dropped_};
    // A moved-from vector is only promised to be valid, not empty, so it is cleared before it is
    // used again.
    blocked_.clear();
    blocked_dropped_ = 0;
    return taken;
}

// A dead pipe is reported as Closed even when a stop was requested too. The polling loops ask this
// after a look that did not settle the matter, so a result already in hand wins over a stop.
// Without a stop function only the pipe counts.
std::optional<Fault> Browser::interrupted() const {
    if (!pipe_->alive()) return Fault{FaultCode::Closed};
    if (stop_ && stop_()) return Fault{FaultCode::Stopped};
    return std::nullopt;
}

// Brings the page lists in line with the browser. Pages keep the order in which they were first
// seen, whatever order the browser lists them in, because `switch_to` numbers them by it. With A,
// B, C known and the browser now listing D, C, A, the result is A, C, D; if B was current, D takes
// its place.
tl::expected<void, Fault> Browser::refresh_pages() {
    auto targets = pipe_->call("Target.getTargets", json::object(), {}, limits_.call);
    if (!targets) return tl::unexpected(targets.error());
    std::vector<std::string> listed;
    for (const auto& info : targets->value("targetInfos", json::array())) {
        if (info.value("type", "") != "page") continue;
        listed.push_back(info.value("targetId", ""));
        // Judged anew at each refresh, so a page leaves the set once it has moved on to another
        // address.
        if (info.value("url", "") == "about:blank") {
            blank_.insert(listed.back());
        } else {
            blank_.erase(listed.back());
        }
    }
    std::erase_if(order_, [&](const std::string& id) {
        return std::find(listed.begin(), listed.end(), id) == listed.end() || closed_.count(id);
    });
    // Pages opened by a site itself enter here, at the end. The search for the id keeps a page
    // that `new_page` has already added from being listed twice.
    for (const auto& id : listed) {
        if (!closed_.count(id) && std::find(order_.begin(), order_.end(), id) == order_.end()) {
            order_.push_back(id);
        }
    }
    std::erase_if(blank_, [&](const std::string& id) {
        return std::find(listed.begin(), listed.end(), id) == listed.end();
    });
    // A closed id is remembered only while the browser still lists it. Until then it keeps a page
    // that is being torn down from coming back into order_; afterwards it would only take up room.
    std::erase_if(closed_, [&](const std::string& id) {
        return std::find(listed.begin(), listed.end(), id) == listed.end();
    });
    // A page that is still there stays current even when newer ones have opened; only the loss of
    // the current page moves the choice, to the last one in the list. An empty current_ means that
    // no page is left.
    if (std::find(order_.begin(), order_.end(), current_) == order_.end()) {
        current_ = order_.empty() ? std::string() : order_.back();
    }
    return {};
}

// Looks in three places, cheapest first: the sessions already used, those the reading thread
// reported, and last a request to attach. Only attached_ is shared with that thread, so the lock
// covers its lookup alone and is released before the calls that wait for the browser.
tl::expected<std::string, Fault> Browser::session_for(const std::string& target) {
    if (auto known = sessions_.find(target); known != sessions_.end()) return known->second;
    {
        std::lock_guard lock(events_mutex_);
        if (auto opened = attached_.find(target); opened != attached_.end()) {
            return sessions_[target] = opened->second;
        }
    }
    // A page whose attachment was not reported yet: attach it here.
    auto attached = pipe_->call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}},
                                {}, limits_.call);
    if (!attached) return tl::unexpected(attached.error());
    std::string session = attached->value("sessionId", "");
    // An empty session must not get through: in the calls here it addresses the browser itself
    // instead of a page.
    if (session.empty()) return tl::unexpected(Fault{FaultCode::PageUnreachable});
    // The Page domain reports the page's dialogs, which are dismissed as they open.
    auto enabled = pipe_->call("Page.enable", json::object(), session, limits_.call);
    if (!enabled) return tl::unexpected(enabled.error());
    sessions_[target] = session;
    return session;
}

// The page is listed and made current at once, without waiting for a refresh, so the caller can go
// straight on to `session_for`. It starts blank because `visit` has headers and cookies to set
// before the real address is opened.
tl::expected<std::string, Fault> Browser::new_page() {
    auto created = pipe_->call("Target.createTarget", {{"url", "about:blank"}}, {}, limits_.call);
    if (!created) return tl::unexpected(created.error());
    const std::string id = created->value("targetId", "");
    order_.push_back(id);
    current_ = id;
    return id;
}

// The refresh also leaves order_ up to date, which `click`, `type` and `press` rely on: they read
// its size right after this call as the number of pages before their action.
tl::expected<std::string, Fault> Browser::current_session() {
    if (auto refreshed = refresh_pages(); !refreshed) return tl::unexpected(refreshed.error());
    if (current_.empty()) return tl::unexpected(Fault{FaultCode::NoPage});
    return session_for(current_);
}

// The result comes back as plain JSON, and a promise is awaited first. The script runs as if a
// user had acted, which browsers ask for before a page may do things such as opening a window. A
// script that throws becomes ScriptFailed, and one that yields undefined gives a JSON null, so
// callers check the type of what they get.
tl::expected<json, Fault> Browser::evaluate(const std::string& session,
                                            const std::string& expression) {
    auto result = pipe_->call("Runtime.evaluate",
                              {{"expression", expression},
                               {"returnByValue", true},
                               {"awaitPromise", true},
                               {"userGesture", true}},
                              session, limits_.call);
    if (!result) return tl::unexpected(result.error());
    if (result->contains("exceptionDetails")) {
        const json& details = (*result)["exceptionDetails"];
        std::string text = details.value("text", std::string());
        // The exception's own description names the error, where the general text often says
        // little more than that it was uncaught; that text stays as the fallback.
        if (details.contains("exception")) {
            text = details["exception"].value("description", text);
        }
        return tl::unexpected(Fault{FaultCode::ScriptFailed, text});
    }
    return result->value("result", json::object()).value("value", json());
}

// State, address and title are read in one look, so they belong to the same document. Any complete
// document satisfies this wait, the old one included, so after a navigation `wait_new_document`
// has to come first.
tl::expected<PageInfo, Fault> Browser::wait_for_load(const std::string& session,
                                                     std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // While a navigation swaps documents, evaluation may fail for a moment: keep polling.
        auto state = evaluate(session, std::string(kDocumentState));
        if (state && state->is_object() && state->value("ready", "") == "complete") {
            return PageInfo{state->value("url", ""), state->value("title", ""), true};
        }
        // A failed look is not returned as an error, so this is where a closed browser or a
        // requested stop ends the loop before the deadline.
        if (auto why = interrupted()) return tl::unexpected(*why);
        if (Clock::now() >= deadline) {
            return tl::unexpected(Fault{FaultCode::LoadTimedOut, {}, limit});
        }
        std::this_thread::sleep_for(kPoll);
    }
}

// Opens the address in the current page if that is blank and otherwise in a new one, so a page
// with content stays open. Headers and cookies are set before the navigation, so that its first
// request already carries them.
tl::expected<PageInfo, Fault> Browser::visit(
    const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
    const std::vector<Cookie>& cookies) {
    if (auto refreshed = refresh_pages(); !refreshed) return tl::unexpected(refreshed.error());
    std::string target = current_;
    // Only a blank page is reused, judged by the browser's own list: asking a page that is
    // being closed would wait for an answer that never comes.
    if (!target.empty() && blank_.count(target) == 0) target.clear();
    if (target.empty()) {
        auto made = new_page();
        if (!made) return tl::unexpected(made.error());
        target = *made;
    }
    auto session = session_for(target);
    if (!session) return tl::unexpected(session.error());
    // The Network domain is switched on once for each session; `close_page` drops the entry
    // together with the session.
    if (!network_on_.count(*session)) {
        auto enabled = pipe_->call("Network.enable", json::object(), *session, limits_.call);
        if (!enabled) return tl::unexpected(enabled.error());
        network_on_.insert(*session);
    }
    // Always set, so headers of an earlier chain do not stay on this page.
    json header_map = json::object();
    for (const auto& [name, value] : headers) header_map[name] = value;
    auto set_headers = pipe_->call("Network.setExtraHTTPHeaders", {{"headers", header_map}},
                                   *session, limits_.call);
    if (!set_headers) return tl::unexpected(set_headers.error());
    if (!cookies.empty()) {
        json list = json::array();
        for (const auto& cookie : cookies) {
            // An empty path becomes "/", so the cookie holds for the whole site and not just for
            // the folder of the address.
            json item = {{"name", cookie.name},
                         {"value", cookie.value},
                         {"path", cookie.path.empty() ? "/" : cookie.path}};
            // The browser needs to learn the cookie's host one way or the other: without a domain
            // it takes the host from the address being opened.
            if (cookie.domain.empty()) {
                item["url"] = url;
            } else {
                item["domain"] = cookie.domain;
            }
            list.push_back(std::move(item));
        }
        auto set = pipe_->call("Network.setCookies", {{"cookies", list}}, *session, limits_.call);
        if (!set) return tl::unexpected(during(Doing::SetCookies, set.error()));
    }
    // The reply to Page.navigate may come before the new document replaces the old one: the
    // old one is marked, and the load counts once a document without the mark is complete.
    auto token = watch_navigation(*session);
    if (!token) return tl::unexpected(token.error());
    // This call gets the load limit because its reply depends on the site's server and not on the
    // browser alone.
    auto navigated = pipe_->call("Page.navigate", {{"url", url}}, *session, limits_.load);
    if (!navigated) return tl::unexpected(navigated.error());
    // An address that cannot be opened does not fail the call itself: the reply arrives as usual
    // and carries the reason in errorText.
    if (const std::string error = navigated->value("errorText", ""); !error.empty()) {
        return tl::unexpected(Fault{FaultCode::OpenFailed, error});
    }
    // Without a loader the navigation stayed in the same document (an anchor).
    if (navigated->contains("loaderId")) {
        // The condition tests whether the wait failed, not the bool inside. A navigation that was
        // stopped yields false without a fault, and the code goes on to describe the page that
        // stayed.
        if (auto loaded = wait_new_document(*session, *token, limits_.load); !loaded) {
            return tl::unexpected(loaded.error());
        }
    }
    return wait_for_load(*session, limits_.load);
}

// Repeats the kFind script until a strategy hits, which gives late content time to appear. All
// white space is dropped on both sides but case counts: "Sign in" matches "Signin", not "sign in".
// Of nested elements with the same text the innermost is taken. An empty query never matches and
// runs to the deadline. The hit is kept in the page's window, so the caller's next script must run
// in the same document.
tl::expected<FoundBy, Fault> Browser::find(const std::string& session, const std::string& query,
                                           bool editable) {
    const auto deadline = Clock::now() + limits_.find;
    const std::string expression = call_js(kFind, json::array({query, editable}));
    for (;;) {
        auto by = evaluate(session, expression);
        if (by && by->is_string()) {
            const std::string name = by->get<std::string>();
            if (name == "text") return FoundBy::Text;
            if (name == "label") return FoundBy::Label;
            if (name == "placeholder") return FoundBy::Placeholder;
            // "xpath" is the one name left that the script can return.
            return FoundBy::XPath;
        }
        if (auto why = interrupted()) return tl::unexpected(*why);
        if (Clock::now() >= deadline) {
            return tl::unexpected(
                Fault{editable ? FaultCode::InputMissing : FaultCode::ElementMissing});
        }
        std::this_thread::sleep_for(kPoll);
    }
}

// To be called right before the action it watches. The first call in a document installs the
// listeners; later ones only renew the mark and clear the leaving flag. Each call has its own
// token, "t1", "t2" and so on, so a mark left by an earlier action is not taken for this one.
tl::expected<std::string, Fault> Browser::watch_navigation(const std::string& session) {
    const std::string token = "t" + std::to_string(++tokens_);
    auto watched = evaluate(session, call_js(kWatch, json::array({token})));
    if (!watched) return tl::unexpected(watched.error());
    // Read before the caller acts, so that only stops from then on count against this navigation.
    stopped_at_watch_ = navigations_stopped();
    return token;
}

// Returns true once a document without the mark is complete, and false when the navigation was
// stopped and the old document stays. Running out of time is a fault, not false.
tl::expected<bool, Fault> Browser::wait_new_document(const std::string& session,
                                                     const std::string& token,
                                                     std::chrono::milliseconds limit) {
    // A new document starts with a fresh window and has no watch object, so a missing mark counts
    // as new. The probe answers with both facts in one string, such as "old:complete" or
    // "new:loading".
    const std::string probe =
        "(() => { const w = window.__tovakWatch; return (w && w.mark === " + json(token).dump() +
        " ? 'old' : 'new') + ':' + document.readyState; })()";
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // While documents are swapped, evaluation may fail for a moment: keep polling.
        auto where = evaluate(session, probe);
        const std::string state = where && where->is_string() ? where->get<std::string>() : "";
        if (state == "new:complete") return true;
        // The old document being complete proves nothing by itself, as it looks the same just
        // before it is replaced. Only together with a stop counted since the mark was set does it
        // mean that no successor is coming.
        if (state == "old:complete" && navigations_stopped() > stopped_at_watch_) return false;
        if (auto why = interrupted()) return tl::unexpected(*why);
        if (Clock::now() >= deadline) {
            return tl::unexpected(Fault{FaultCode::LoadTimedOut, {}, limit});
        }
        std::this_thread::sleep_for(kPoll);
    }
}

// The common end of `click`, `type` and `press`: finds out whether the action led to another
// document and whether it opened pages. `pages_before` must have been read before the action, or a
// page it opened would already be included.
tl::expected<ActionResult, Fault> Browser::settle(const std::string& session,
                                                  const std::string& token, FoundBy by,
                                                  std::size_t pages_before) {
    ActionResult result{by, false, std::nullopt};
    const std::string probe =
        "(() => { const w = window.__tovakWatch; return w && w.mark === " + json(token).dump() +
        " ? (w.leaving ? 'leaving' : 'stay') : 'new'; })()";
    auto where = evaluate(session, probe);
    // Only a clear "stay" counts as staying. A failed evaluation is treated as leaving, because a
    // swap of documents under way can make it fail.
    const bool stayed = where && where->is_string() && where->get<std::string>() == "stay";
    if (!stayed) {
        // The old document is leaving or gone: wait for its successor to finish loading.
        auto loaded = wait_new_document(session, token, limits_.load);
        if (!loaded) return tl::unexpected(during(Doing::AfterNavigation, loaded.error()));
        // This is false when the page began to leave but was held back, by a download for example,
        // so the result then reports no navigation.
        result.navigated = *loaded;
    }
    if (auto refreshed = refresh_pages(); !refreshed) return tl::unexpected(refreshed.error());
    // The comparison keeps the unsigned subtraction from wrapping round when pages have closed: 2
    // before and 3 now gives 1, while 3 before and 2 now sets nothing.
    if (order_.size() > pages_before) result.new_pages = order_.size() - pages_before;
    return result;
}

// The element is looked up before the document is marked, because the search may take many polls
// and a navigation during it is not the click's doing. The mark has to be in place before the
// click, which may start leaving at once.
tl::expected<ActionResult, Fault> Browser::click(const std::string& query) {
    auto session = current_session();
    if (!session) return tl::unexpected(session.error());
    const std::size_t pages_before = order_.size();
    auto by = find(*session, query, false);
    if (!by) return tl::unexpected(by.error());
    auto token = watch_navigation(*session);
    if (!token) return tl::unexpected(token.error());
    // The click goes through the DOM and not to a point on the screen, so an element covered by
    // another one still receives it.
    auto clicked = evaluate(*session,
                            "(() => { const e = window.__tovakFound; "
                            "e.scrollIntoView({block: 'center', inline: 'center'}); "
                            "if (e.focus) e.focus(); e.click(); return true; })()");
    if (!clicked) return tl::unexpected(during(Doing::Click, clicked.error()));
    return settle(*session, *token, *by, pages_before);
}

// Input fields and text areas have their own `select`; an editable element of another kind has
// none, so its contents are selected through a range. Inserted text goes to whatever has the
// focus, which is why this script must succeed before anything is typed.
tl::expected<ActionResult, Fault> Browser::type(const std::string& query, const std::string& text) {
    auto session = current_session();
    if (!session) return tl::unexpected(session.error());
    const std::size_t pages_before = order_.size();
    auto by = find(*session, query, true);
    if (!by) return tl::unexpected(by.error());
    // The field's old content is selected, so the typed text replaces it.
    auto focused =
        evaluate(*session,
                 "(() => { const e = window.__tovakFound; "
                 "e.scrollIntoView({block: 'center'}); e.focus(); "
                 "if (e.select) { e.select(); } else { const r = document.createRange(); "
                 "r.selectNodeContents(e); const s = getSelection(); "
                 "s.removeAllRanges(); s.addRange(r); } return true; })()");
    if (!focused) return tl::unexpected(during(Doing::Focus, focused.error()));
    auto token = watch_navigation(*session);
    if (!token) return tl::unexpected(token.error());
    // The text is inserted in one piece, without key events for the single characters.
    auto typed = pipe_->call("Input.insertText", {{"text", text}}, *session, limits_.call);
    if (!typed) return tl::unexpected(during(Doing::Type, typed.error()));
    return settle(*session, *token, *by, pages_before);
}

// Acts on whatever has the focus; no element is looked up. There are three cases: "Enter" is found
// in the table and sent as a key, "a" is sent as a key that types itself, and "abc", in neither
// group, is inserted as text. The document is marked first because a key such as Enter may submit
// a form.
tl::expected<ActionResult, Fault> Browser::press(const std::string& key) {
    auto session = current_session();
    if (!session) return tl::unexpected(session.error());
    const std::size_t pages_before = order_.size();
    auto token = watch_navigation(*session);
    if (!token) return tl::unexpected(token.error());
    auto named = key_named(key);
    // The size is in bytes, so this takes a single ASCII character; a Chinese character has
    // several bytes in UTF-8 and is inserted as text instead. Such a key has no code name and the
    // number 0.
    if (!named && key.size() == 1) {
        named = KeyDef{key, "", 0, key};
    }
    if (named) {
        // A key without text, such as Tab, is sent as rawKeyDown, while one that types needs
        // keyDown with its text. The text goes with the press alone, not with the release.
        json down = {{"type", named->text.empty() ? "rawKeyDown" : "keyDown"},
                     {"key", named->key},
                     {"windowsVirtualKeyCode", named->virtual_code}};
        if (!named->code.empty()) down["code"] = named->code;
        if (!named->text.empty()) down["text"] = named->text;
        json up = {
            {"type", "keyUp"}, {"key", named->key}, {"windowsVirtualKeyCode", named->virtual_code}};
        if (!named->code.empty()) up["code"] = named->code;
        // The release follows the press, so the page does not see the key as held down. If the
        // press fails, no release is sent.
        for (const json* event : {&down, &up}) {
            auto sent = pipe_->call("Input.dispatchKeyEvent", *event, *session, limits_.call);
            if (!sent) return tl::unexpected(during(Doing::Press, sent.error()));
        }
    } else {
        auto typed = pipe_->call("Input.insertText", {{"text", key}}, *session, limits_.call);
        if (!typed) return tl::unexpected(during(Doing::Type, typed.error()));
    }
    // Nothing was searched for here; Text merely fills the place that the result has for it.
    return settle(*session, *token, FoundBy::Text, pages_before);
}

// Waits for the node to appear and returns its text at the first sight of it, even if the page is
// still loading; `wait_loaded` is the one that also waits for the document. The second value tells
// whether the text was cut at kMaxTextBytes.
tl::expected<PageText, Fault> Browser::node_text(const std::string& xpath) {
    auto session = current_session();
    if (!session) return tl::unexpected(session.error());
    const auto deadline = Clock::now() + limits_.find;
    const std::string expression = call_js(kNodeByXPath, json::array({xpath, kMaxTextBytes}));
    for (;;) {
        auto node = evaluate(*session, expression);
        if (node && node->is_object()) {
            // An invalid expression will not become valid by waiting, so it ends the loop at once,
            // unlike a node that is merely missing.
            if (node->value("invalid", false)) return tl::unexpected(Fault{FaultCode::BadXPath});
            if (node->value("found", false)) {
                return PageText{node->value("text", ""), node->value("cut", false)};
            }
        }
        if (auto why = interrupted()) return tl::unexpected(*why);
        if (Clock::now() >= deadline) return tl::unexpected(Fault{FaultCode::NodeMissing});
        std::this_thread::sleep_for(kPoll);
    }
}

// Node and finished document must be seen in the same look, so a node that shows up early and is
// gone when loading ends does not count. The fault at the limit is the same whichever of the two
// was lacking.
tl::expected<void, Fault> Browser::wait_loaded(const std::string& xpath,
                                               std::chrono::milliseconds limit) {
    auto session = current_session();
    if (!session) return tl::unexpected(session.error());
    const auto deadline = Clock::now() + limit;
    const std::string expression = call_js(kNodeByXPath, json::array({xpath, 0}));
    for (;;) {
        auto node = evaluate(*session, expression);
        if (node && node->is_object()) {
            if (node->value("invalid", false)) return tl::unexpected(Fault{FaultCode::BadXPath});
            if (node->value("found", false) && node->value("ready", false)) return {};
        }
        if (auto why = interrupted()) return tl::unexpected(*why);
        if (Clock::now() >= deadline) {
            return tl::unexpected(Fault{FaultCode::NodeNotLoaded, {}, limit});
        }
        std::this_thread::sleep_for(kPoll);
    }
}

// The first sight of the node sets the text to compare with, so a node that appears late is no
// change in itself, and neither is one that disappears. From "3 items" to "4 items" the text
// differs; in a text too long to be sent whole, an addition at the end shows in the length.
tl::expected<void, Fault> Browser::wait_changed(const std::string& xpath,
                                                std::chrono::milliseconds limit) {
    auto session = current_session();
    if (!session) return tl::unexpected(session.error());
    const auto deadline = Clock::now() + limit;
    const std::string expression = call_js(kNodeByXPath, json::array({xpath, kMaxTextBytes}));
    // The text's start and its whole length stand for it: the rest stays in the page.
    std::optional<std::pair<std::string, long>> first;
    for (;;) {
        auto node = evaluate(*session, expression);
        if (node && node->is_object()) {
            if (node->value("invalid", false)) return tl::unexpected(Fault{FaultCode::BadXPath});
            if (node->value("found", false)) {
                auto seen = std::pair(node->value("text", ""), node->value("length", 0L));
                if (!first) {
                    first = std::move(seen);
                } else if (seen != *first) {
                    return {};
                }
            }
        }
        if (auto why = interrupted()) return tl::unexpected(*why);
        if (Clock::now() >= deadline) {
            // The two codes separate a node that was seen but kept its text from one that was
            // never found within the limit.
            return tl::unexpected(
                Fault{first ? FaultCode::NodeUnchanged : FaultCode::NodeNotShown, {}, limit});
        }
        std::this_thread::sleep_for(kPoll);
    }
}

// Printing has the whole page laid out for paper, so it gets the load limit and not that of an
// ordinary call. The returned string holds the file's raw bytes, not text.
tl::expected<std::string, Fault> Browser::pdf() {
    auto session = current_session();
    if (!session) return tl::unexpected(session.error());
    auto printed =
        pipe_->call("Page.printToPDF", {{"printBackground", true}}, *session, limits_.load);
    if (!printed) return tl::unexpected(during(Doing::SavePdf, printed.error()));
    auto bytes = util::base64_decode(printed->value("data", ""));
    if (!bytes) return tl::unexpected(Fault{FaultCode::UnreadablePdf});
    return *bytes;
}

// Takes the page from its top left corner, including what lies outside the visible part, as PNG
// bytes. Sizes are read in CSS pixels, the unit in which the clip is given.
tl::expected<std::string, Fault> Browser::screenshot() {
    auto session = current_session();
    if (!session) return tl::unexpected(session.error());
    auto metrics = pipe_->call("Page.getLayoutMetrics", json::object(), *session, limits_.call);
    if (!metrics) return tl::unexpected(during(Doing::Screenshot, metrics.error()));
    const json size = metrics->value("cssContentSize", json::object());
    const json view = metrics->value("cssLayoutViewport", json::object());
    // The larger of content and viewport is used, so a short page still fills the picture: content
    // of 1200 by 300 in a viewport of 1280 by 720 gives 1280 by 720. The height is then capped,
    // because an endless page would make an image of any size.
    const double width = std::max(size.value("width", 0.0), view.value("clientWidth", 0.0));
    const double height =
        std::min(std::max(size.value("height", 0.0), view.value("clientHeight", 0.0)),
                 static_cast<double>(kMaxShotHeight));
    auto shot = pipe_->call(
        "Page.captureScreenshot",
        {{"format", "png"},
         {"captureBeyondViewport", true},
         {"clip", {{"x", 0}, {"y", 0}, {"width", width}, {"height", height}, {"scale", 1}}}},
        *session, limits_.load);
    if (!shot) return tl::unexpected(during(Doing::Screenshot, shot.error()));
    auto bytes = util::base64_decode(shot->value("data", ""));
    if (!bytes) return tl::unexpected(Fault{FaultCode::UnreadableShot});
    return *bytes;
}

tl::expected<std::size_t, Fault> Browser::page_count() {
    if (auto refreshed = refresh_pages(); !refreshed) return tl::unexpected(refreshed.error());
    return order_.size();
}

// A page that does not finish loading is still an answer and not a fault: it comes back with no
// title and false as its last value. If even the address cannot be read, that is empty too.
tl::expected<PageInfo, Fault> Browser::current_page() {
    auto session = current_session();
    if (!session) return tl::unexpected(session.error());
    auto loaded = wait_for_load(*session, limits_.load);
    if (loaded) return loaded;
    // Still loading at the bound: name it by its address.
    auto href = evaluate(*session, "location.href");
    return PageInfo{href && href->is_string() ? href->get<std::string>() : "", "", false};
}

tl::expected<PageInfo, Fault> Browser::switch_to(std::size_t number) {
    if (auto refreshed = refresh_pages(); !refreshed) return tl::unexpected(refreshed.error());
    // Pages are numbered from 1 in the order of order_: with three pages, 3 means order_[2], while
    // 0 and 4 are refused. Zero has to be caught here, as number - 1 would wrap round. The fault
    // carries both the number asked for and the count, for the message.
    if (number == 0 || number > order_.size()) {
        return tl::unexpected(Fault{FaultCode::NoSuchPage, {}, {}, number, order_.size()});
    }
    const std::string target = order_[number - 1];
    auto activated = pipe_->call("Target.activateTarget", {{"targetId", target}}, {}, limits_.call);
    if (!activated) return tl::unexpected(activated.error());
    // Changed only after the browser has activated the page, so a failed switch leaves the earlier
    // page current.
    current_ = target;
    return current_page();
}

// Closes the current page and returns the one that takes its place, or an empty optional when it
// was the last.
tl::expected<std::optional<PageInfo>, Fault> Browser::close_page() {
    if (auto refreshed = refresh_pages(); !refreshed) return tl::unexpected(refreshed.error());
    if (current_.empty()) return tl::unexpected(Fault{FaultCode::NothingToClose});
    const std::string target = current_;
    auto closed = pipe_->call("Target.closeTarget", {{"targetId", target}}, {}, limits_.call);
    if (!closed) return tl::unexpected(closed.error());
    // The session ends with its page, so both entries go. The one in network_on_ is erased first,
    // as it is found through the iterator that the next line invalidates.
    if (auto session = sessions_.find(target); session != sessions_.end()) {
        network_on_.erase(session->second);
        sessions_.erase(session);
    }
    // Noted before `current_page` refreshes the list below: the browser may still name the page
    // for a moment, and without the note it would be added again.
    closed_.insert(target);
    std::erase(order_, target);
    current_ = order_.empty() ? std::string() : order_.back();
    if (current_.empty()) return std::optional<PageInfo>{};
    auto now = current_page();
    if (!now) return tl::unexpected(now.error());
    return std::optional<PageInfo>(*now);
}

}  // namespace tovak::browser
