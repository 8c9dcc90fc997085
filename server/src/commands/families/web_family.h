// 网页操作: the steps of the web palette on the server's one browser (访问, 点击, 输入, 获取节点的
// 内容, 键盘输入, 等待, 保存网页, 网页截屏, 使用用户模式, 切换页面, 关闭页面, 关闭浏览器). Cookies
// and request headers set by the 工具 family's steps earlier in the chain apply to its visits.
// "允许浏览器不用沙盒运行" (confirmed first) and "浏览器只在沙盒中运行" set whether the browser may
// start without its sandbox where the sandbox cannot start; each step's reply names the dialogs
// and downloads the page tried, which the browser stopped.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "browser/browser_host.h"
#include "commands/command_family.h"

namespace tovak::commands {

inline constexpr std::string_view kWebFamily = "网页操作";

struct WebSettings {
    // The browser the steps drive; unset: the one the whole server shares.
    std::shared_ptr<browser::BrowserHost> host;
    bool headless = true;  // of the shared browser: false shows its window on the user's display
    // Where a name that is neither an address nor a known site is searched ("%s" is the query);
    // unset: the server setting "web_search_url", else Baidu.
    std::optional<std::string> search_url;
    std::chrono::seconds default_wait{30};
    std::chrono::seconds max_wait{300};
};

std::unique_ptr<CommandFamily> make_web_family(WebSettings settings = {});

// What 访问 opens for the text the user gave: an http(s) address as it is, a bare host with a
// scheme added, a well-known site by its name, anything else as a search. Other schemes are
// refused.
tl::expected<std::string, std::string> visit_address(std::string_view text,
                                                     std::string_view search_url);

// "第二个" → 2, "第12个" → 12.
std::optional<std::size_t> page_number(std::string_view words);

}  // namespace tovak::commands
