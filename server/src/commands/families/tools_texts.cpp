/*
 * Puts a failed or refused web request into one Chinese sentence for the user. The fault's code
 * picks the sentence, and its detail, amount or network error fills in the host, header, limit or
 * cause.
 */
#include "commands/families/tools_texts.h"

#include "outgoing/http_client.h"

namespace tovak::commands {

std::string request_fault_text(const outgoing::RequestFault& fault) {
    using Code = outgoing::RequestFaultCode;
    // Both cookie faults end with this sample command, so the user sees the same JSON shape either
    // way.
    const std::string cookie_example =
        "例如：设置Cookie```{\"Name\":\"session_id\",\"Value\":\"202612\",\"Path\":\"/\"}```";
    switch (fault.code) {
        case Code::CookiesNotJson:
            return "Cookie需要写成JSON，" + cookie_example;
        case Code::CookieNameOrValueMissing:
            return "Cookie需要有Name和Value，" + cookie_example;
        case Code::CookieCharacters:
            return "Cookie的名称或值中有不允许的字符";
        case Code::HeadersNotObject:
            return "请求头需要写成JSON对象，例如：设置请求头```{\"User-Agent\":\"Tovakmate\"}```";
        case Code::HeaderCharacters:
            return "请求头“" + fault.detail + "”的名称或值中有不允许的字符";
        case Code::NotWebAddress:
            return "请求地址需要以http://或https://开头";
        case Code::RedirectNotWebAddress:
            return "重定向到了无法请求的地址";
        case Code::HostUnresolved:
            return "无法解析主机名“" + fault.detail + "”";
        case Code::LocalHost:
            return "不能请求本机或局域网中的地址“" + fault.detail + "”";
        case Code::RedirectToLocalHost:
            return "重定向到了本机或局域网中的地址“" + fault.detail + "”，没有继续请求";
        case Code::AnswerTooBig:
            // For this code the amount is in bytes, so 2097152 is shown as 2048KB. TookTooLong
            // counts seconds and TooManyRedirects counts redirects.
            return "应答超过" + std::to_string(fault.amount / 1024) + "KB";
        case Code::TookTooLong:
            return "请求超过" + std::to_string(fault.amount) + "秒没有完成";
        case Code::Cancelled:
            return "已取消";
        case Code::Network:
            return outgoing::describe_network_error(fault.network);
        case Code::TooManyRedirects:
            return "重定向超过" + std::to_string(fault.amount) + "次";
    }
    // Reached only by a code without a case above. Leaving out a default lets compilers warn when
    // a new code is not handled.
    return {};
}

}  // namespace tovak::commands
