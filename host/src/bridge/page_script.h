// The script the Host injects at the start of every page: it defines window.__TOVAK__.
#pragma once

#include <string>
#include <string_view>

namespace tovak::bridge {

// Name of the script message handler the page posts to.
inline constexpr std::string_view bridge_handler_name = "tovak";

std::string page_script();

}  // namespace tovak::bridge
