// The HTTP pieces every outgoing request shares: a client for a remote origin that checks its
// certificate against the system's bundle, the bearer key, multipart bodies, and closing the
// connection when the reply it serves is cancelled.
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ports/reply_writer.h"

namespace tovak::outgoing {

// Short Chinese descriptions of a failed request, for the texts users see.
std::string describe_network_error(httplib::Error error);
std::string describe_http_error(int status, std::string_view body);

inline constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// HTTPS clients check the remote side's certificate against the system's bundle.
void use_system_certificates(httplib::Client& client, std::string_view origin);

std::unique_ptr<httplib::Client> make_client(std::string_view origin,
                                             std::chrono::seconds connect_timeout,
                                             std::chrono::seconds read_timeout);

httplib::Headers auth_headers(std::string_view apikey);

// One field of a multipart/form-data body; a file when it has a file name.
struct FormPart {
    std::string name;
    std::string value;
    std::string file_name = {};
    std::string content_type = {};
};

// The body and its Content-Type header value (with a fresh random boundary).
struct FormBody {
    std::string content_type;
    std::string body;
};
FormBody multipart_form(const std::vector<FormPart>& parts);

// Lets a cancellation close the connection at once instead of waiting for the provider.
class CancelHook {
  public:
    CancelHook(ports::ReplyWriter* source, httplib::Client& client) : source_(source) {
        if (source_ != nullptr) source_->set_cancel_hook([&client] { client.stop(); });
    }
    ~CancelHook() {
        if (source_ != nullptr) source_->set_cancel_hook({});
    }
    CancelHook(const CancelHook&) = delete;
    CancelHook& operator=(const CancelHook&) = delete;

  private:
    ports::ReplyWriter* source_;
};

}  // namespace tovak::outgoing
