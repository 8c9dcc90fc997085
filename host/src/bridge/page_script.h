// The two scripts the Host injects at the start of the app's top-frame document. The bridge's
// message handler lives in a script world of its own that page content cannot reach: only the
// relay there may post to it, and the relay is injected into the top frame alone, so frames
// (whatever their origin) never get a bridge. The page's half, window.__TOVAK__, talks to the
// relay through DOM events of its own document.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovak::bridge {

// Name of the script message handler the relay posts to.
inline constexpr std::string_view bridge_handler_name = "tovak";

// The isolated script world that holds the handler and the relay.
inline constexpr std::string_view bridge_world_name = "tovak-bridge";

// The page's half: defines window.__TOVAK__. `server_port` is where the page finds the local
// agent server (window.__TOVAK__.serverPort).
std::string page_script(int server_port);

// The relay, for the bridge world: forwards the page's calls when the document is of
// `app_origin` ("tovak://app") and moves the window from its drag regions.
std::string relay_script(std::string_view app_origin);

// Name of the page event that carries the paths of files dropped on the window.
inline constexpr std::string_view files_dropped_event = "tovak-files-dropped";

// A script for the page's own world that hands it dropped files: a files_dropped_event whose
// detail is a JSON text of the paths. Any path text is safe in it (quotes, line breaks,
// "</script>", U+2028).
std::string files_dropped_script(const std::vector<std::string>& paths);

// Name of the page event that says files from another program are being dragged over the
// window (detail "over") or no longer are (detail "left").
inline constexpr std::string_view files_dragging_event = "tovak-files-dragging";

std::string files_dragging_script(bool over);

}  // namespace tovak::bridge
