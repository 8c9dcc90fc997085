/*
 * Builds the Chinese sentence for a mail fault from its code, its server and address and, for some
 * codes, its detail or amount.
 */
#include "mail/mail_texts.h"

namespace tovak::mail {
namespace {

// Whole megabytes, rounded down: 26214400 bytes read "25 MB", and a bound below 1048576 bytes
// would read "0 MB".
std::string megabytes(std::size_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MB"; }

// "IMAP 服务器“imap.x.cn:993”"
std::string server_name(const MailFault& fault) {
    return std::string(fault.server == MailServer::Imap ? "IMAP" : "SMTP") + " 服务器“" +
           fault.address + "”";
}

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out a new fault
// code that still lacks a sentence. The server's name is built up front, though some sentences do
// not use it.
std::string fault_text(const MailFault& fault) {
    const std::string server = server_name(fault);
    switch (fault.code) {
        case MailFaultCode::LoginDenied:
            return server + "拒绝了登录：用户名或密码不对（有的邮箱需要使用授权码或应用专用密码）";
        case MailFaultCode::HostNotFound:
            return "找不到" + server + "，请检查服务器地址";
        case MailFaultCode::NothingListening:
            return "无法连接到" + server + "：这个端口上没有服务在运行";
        case MailFaultCode::TimedOut:
            return "连接" + server + "超时";
        case MailFaultCode::NoStartTls:
            return server + "不支持 STARTTLS 加密，没有发送密码。请改用其他加密方式或端口";
        case MailFaultCode::TlsFailed:
            return "与" + server +
                   "建立 TLS 加密连接失败：服务器在这个端口上可能不使用这种加密方式";
        case MailFaultCode::CertificateRefused:
            return server + "的证书无法验证，已停止连接";
        case MailFaultCode::ConnectionDropped:
            return server + "中断了连接";
        case MailFaultCode::Stopped:
            return "已停止";
        case MailFaultCode::ServerError:
            return server + "返回了错误：" + fault.detail;
        case MailFaultCode::AnswerTooBig:
            return server + "的回复过大";
        case MailFaultCode::MessageTooBig:
            return "这封邮件超过了 " + megabytes(fault.amount) + " 的上限，没有读取";
        case MailFaultCode::SendTooBig:
            return "邮件超过了 " + megabytes(fault.amount) + " 的上限，没有发送";
        case MailFaultCode::NoSuchMessage:
            return "收件箱中没有编号为 " + std::to_string(fault.amount) +
                   " 的邮件（可能已被删除或移走）";
        case MailFaultCode::SearchLineBreak:
            return "搜索的词不能含有换行";
    }
    // Reached only by a value that is none of the enumerators; the sentence is then empty.
    return {};
}

}  // namespace tovak::mail
