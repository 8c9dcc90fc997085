// Unicode case mapping and Base64 through GLib.
#include <glib.h>

#include <memory>

#include "platform/platform.h"

namespace tovak::platform {

// Invalid bytes become U+FFFD first, because g_utf8_strdown needs valid UTF-8. The result can
// differ in byte length from the input.
std::string unicode_lowercase(std::string_view utf8) {
    const std::unique_ptr<gchar, decltype(&g_free)> valid(
        g_utf8_make_valid(utf8.data(), static_cast<gssize>(utf8.size())), &g_free);
    const std::unique_ptr<gchar, decltype(&g_free)> lower(g_utf8_strdown(valid.get(), -1), &g_free);
    return lower.get();
}

std::string base64_decode(std::string_view text) {
    // GLib reads up to a NUL, which a string_view does not guarantee, hence the copy.
    const std::string terminated(text);
    gsize size = 0;
    const std::unique_ptr<guchar, decltype(&g_free)> bytes(
        g_base64_decode(terminated.c_str(), &size), &g_free);
    if (!bytes) return {};
    return std::string(reinterpret_cast<const char*>(bytes.get()), size);
}

}  // namespace tovak::platform
