// The script the Host injects at the start of every page: it defines window.__TOVAK__.
#pragma once

#include <string>
#include <string_view>

namespace tovak::bridge {

// Name of the script message handler the page posts to.
inline constexpr std::string_view bridge_handler_name = "tovak";

// `server_port` is where the page finds the local agent server (window.__TOVAK__.serverPort).
std::string page_script(int server_port);

}  // namespace tovak::bridge
