// The private URI scheme that serves the app's documents from the handler the app configures.
#include <memory>

#include "platform/linux/web_app_gtk.h"

namespace tovak::platform::webview {

namespace {

// Answers one request from the configured handler. A null or empty path is served as "/", so the
// handler gets a non-empty path.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const gchar* path = webkit_uri_scheme_request_get_path(request);
    SchemeResponse answer = app->config->serve(path != nullptr && *path != '\0' ? path : "/");

    const auto size = static_cast<gint64>(answer.body.size());
    // g_bytes_new copies the body, because WebKit may read the stream after this function has
    // returned and `answer` is gone. The stream and the response keep their own references, so the
    // local ones can be released here.
    auto bytes = std::unique_ptr<GBytes, decltype(&g_bytes_unref)>(
        g_bytes_new(answer.body.data(), answer.body.size()), &g_bytes_unref);
    auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto response = adopt(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status),
                                          nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
    // The header list replaces the response's own, so it carries Content-Type as well.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
    for (const auto& [name, header_value] : answer.headers) {
        soup_message_headers_append(headers, name.c_str(), header_value.c_str());
    }
    // The response takes ownership of `headers`, so they are not freed here.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

// No user data is passed: on_scheme_request reads the global `app`, whose config must be in place
// before the first request arrives.
void register_app_scheme(WebKitWebContext* context, const WebAppConfig& config) {
    webkit_web_context_register_uri_scheme(context, config.scheme.c_str(), on_scheme_request,
                                           nullptr, nullptr);
    // Marking the scheme as secure keeps WebKit from treating the app's documents as insecure
    // content.
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), config.scheme.c_str());
}

}  // namespace tovak::platform::webview
