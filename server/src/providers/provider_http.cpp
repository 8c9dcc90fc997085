/*
 * Builds the parts of a provider request: a configured client, the authorization header and a
 * multipart body. The form's content type and body share one boundary, so they must be sent
 * together.
 */
#include "providers/provider_http.h"

#include <random>
#include <string>

#include "providers/openai_client.h"

namespace tovak::providers {

std::unique_ptr<httplib::Client> make_client(std::string_view origin,
                                             std::chrono::seconds connect_timeout,
                                             std::chrono::seconds read_timeout) {
    auto client = std::make_unique<httplib::Client>(std::string(origin));
    client->set_connection_timeout(connect_timeout);
    client->set_read_timeout(read_timeout);
    client->set_write_timeout(std::chrono::seconds(30));
    // Each request gets its own connection, with nothing held open afterwards.
    client->set_keep_alive(false);
    use_system_certificates(*client, origin);
    return client;
}

httplib::Headers auth_headers(std::string_view apikey) {
    httplib::Headers headers;
    // With an empty key the header is left out entirely, not sent as a bare "Bearer ".
    if (!apikey.empty()) headers.emplace("Authorization", "Bearer " + std::string(apikey));
    return headers;
}

FormBody multipart_form(const std::vector<FormPart>& parts) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string boundary = "----tovak-";
    // The array's size includes the terminating NUL; subtracting 1 leaves indexes 0 to 35, so no
    // NUL gets into the boundary.
    for (int i = 0; i < 24; ++i) boundary.push_back(kChars[random() % (sizeof(kChars) - 1)]);
    FormBody form{"multipart/form-data; boundary=" + boundary, {}};
    for (const FormPart& part : parts) {
        // Delimiters in the body carry two more dashes than the declared boundary: "----tovak-x"
        // appears as "------tovak-x".
        form.body.append("--").append(boundary).append("\r\n");
        form.body.append("Content-Disposition: form-data; name=\"").append(part.name).append("\"");
        if (!part.file_name.empty()) {
            // A quote or line break in a file name would end the header early.
            std::string name = part.file_name;
            for (char& c : name) {
                if (c == '"' || c == '\r' || c == '\n') c = '_';
            }
            form.body.append("; filename=\"").append(name).append("\"");
        }
        form.body.append("\r\n");
        if (!part.content_type.empty()) {
            form.body.append("Content-Type: ").append(part.content_type).append("\r\n");
        }
        // The empty line ends the part's headers. The value is copied unchanged, and the line
        // break after it belongs to the next delimiter.
        form.body.append("\r\n").append(part.value).append("\r\n");
    }
    // Trailing dashes mark the end of the form; an empty parts list yields just this line.
    form.body.append("--").append(boundary).append("--\r\n");
    return form;
}

}  // namespace tovak::providers
