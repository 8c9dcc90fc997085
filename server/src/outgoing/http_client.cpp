#include "outgoing/http_client.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "util/checked_input.h"

namespace tovak::outgoing {

std::string describe_network_error(httplib::Error error) {
    switch (error) {
        case httplib::Error::Connection:
            return "无法连接";
        case httplib::Error::ConnectionTimeout:
            return "连接超时";
        case httplib::Error::Read:
            return "读取应答时连接中断或超时";
        case httplib::Error::Write:
            return "发送请求失败";
        case httplib::Error::SSLConnection:
            return "HTTPS 连接失败";
        case httplib::Error::SSLLoadingCerts:
            return "无法加载系统证书";
        case httplib::Error::SSLServerVerification:
            return "服务器证书验证失败";
        default:
            return "网络错误（" + httplib::to_string(error) + "）";
    }
}

std::string describe_http_error(int status, std::string_view body) {
    std::string detail;
    const auto json = util::parse_bounded_json(body, 4 * util::kMaxJsonBytes)
                          .value_or(nlohmann::json(nlohmann::json::value_t::discarded));
    if (!json.is_discarded() && json.is_object()) {
        if (auto error = json.find("error"); error != json.end()) {
            if (error->is_object() && error->contains("message") && (*error)["message"].is_string())
                detail = (*error)["message"].get<std::string>();
            else if (error->is_string())
                detail = error->get<std::string>();
        }
    }
    if (detail.size() > 300) detail = detail.substr(0, 300) + "…";
    std::string out = "返回错误 " + std::to_string(status);
    if (status == 401 || status == 403) out += "（API-Key 无效或没有权限）";
    if (status == 404) out += "（地址或模型名不对）";
    if (!detail.empty()) out += "：" + detail;
    return out;
}

void use_system_certificates(httplib::Client& client, std::string_view origin) {
    if (!origin.starts_with("https://")) return;
    client.enable_server_certificate_verification(true);
    if (std::filesystem::exists(kSystemCaBundle)) client.set_ca_cert_path(kSystemCaBundle);
}

std::unique_ptr<httplib::Client> make_client(std::string_view origin,
                                             std::chrono::seconds connect_timeout,
                                             std::chrono::seconds read_timeout) {
    auto client = std::make_unique<httplib::Client>(std::string(origin));
    client->set_connection_timeout(connect_timeout);
    client->set_read_timeout(read_timeout);
    client->set_write_timeout(std::chrono::seconds(30));
    client->set_keep_alive(false);
    use_system_certificates(*client, origin);
    return client;
}

httplib::Headers auth_headers(std::string_view apikey) {
    httplib::Headers headers;
    if (!apikey.empty()) headers.emplace("Authorization", "Bearer " + std::string(apikey));
    return headers;
}

FormBody multipart_form(const std::vector<FormPart>& parts) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string boundary = "----tovak-";
    for (int i = 0; i < 24; ++i) boundary.push_back(kChars[random() % (sizeof(kChars) - 1)]);
    FormBody form{"multipart/form-data; boundary=" + boundary, {}};
    for (const FormPart& part : parts) {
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
        form.body.append("\r\n").append(part.value).append("\r\n");
    }
    form.body.append("--").append(boundary).append("--\r\n");
    return form;
}

}  // namespace tovak::outgoing
