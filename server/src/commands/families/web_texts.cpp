#include "commands/families/web_texts.h"

namespace tovak::commands {
namespace {

using browser::Doing;
using browser::Fault;
using browser::FaultCode;

std::string seconds(const Fault& fault) { return std::to_string(fault.limit.count() / 1000); }

std::string what_went_wrong(const Fault& fault) {
    switch (fault.code) {
        case FaultCode::Closed:
            return "浏览器已经关闭";
        case FaultCode::Stopped:
            return "已停止";
        case FaultCode::NotSent:
            return "无法向浏览器发送指令";
        case FaultCode::CallTimedOut:
            return "浏览器在" + seconds(fault) + "秒内没有完成" + fault.detail;
        case FaultCode::Refused:
            return fault.detail.empty() ? "浏览器返回错误" : fault.detail;
        case FaultCode::ScriptFailed:
            return fault.detail.empty() ? "脚本出错" : fault.detail;
        case FaultCode::ProgramMissing:
            return "找不到浏览器 " + fault.detail + "（请安装 Debian 的 chromium）";
        case FaultCode::PipeFailed:
            return "无法创建与浏览器通信的管道";
        case FaultCode::SpawnFailed:
            return "无法启动浏览器：" + fault.detail;
        case FaultCode::ProfileFailed:
            return "无法创建浏览器用户目录：" + fault.detail;
        case FaultCode::TemporaryProfileFailed:
            return "无法创建浏览器的临时目录";
        case FaultCode::PageUnreachable:
            return "无法连接到页面";
        case FaultCode::NoPage:
            return "还没有打开的网页，请先用“访问”打开一个";
        case FaultCode::LoadTimedOut:
            return "网页在" + seconds(fault) + "秒内没有加载完成";
        case FaultCode::OpenFailed:
            return "无法打开网页（" + fault.detail + "）";
        case FaultCode::ElementMissing:
            return "在网页上找不到这个元素（按可见文字、标签、占位提示和XPath都没有找到）";
        case FaultCode::InputMissing:
            return "在网页上找不到这个输入框（按可见文字、标签、占位提示和XPath都没有找到）";
        case FaultCode::BadXPath:
            return "XPath写法不对";
        case FaultCode::NodeMissing:
            return "在网页上找不到这个节点";
        case FaultCode::NodeNotLoaded:
            return "等了" + seconds(fault) + "秒，节点还没有加载出来";
        case FaultCode::NodeUnchanged:
            return "等了" + seconds(fault) + "秒，节点内容没有改变";
        case FaultCode::NodeNotShown:
            return "等了" + seconds(fault) + "秒，节点还没有出现";
        case FaultCode::UnreadablePdf:
            return "浏览器返回的PDF无法读取";
        case FaultCode::UnreadableShot:
            return "浏览器返回的截图无法读取";
        case FaultCode::NoSuchPage:
            return "只有" + std::to_string(fault.count) + "个页面，没有第" +
                   std::to_string(fault.number) + "个";
        case FaultCode::NothingToClose:
            return "没有可以关闭的页面";
    }
    return {};
}

std::string_view doing_prefix(Doing doing) {
    switch (doing) {
        case Doing::DenyDownloads:
            return "浏览器无法关闭下载：";
        case Doing::AttachPages:
            return "浏览器无法接管新页面：";
        case Doing::FirstAnswer:
            return "浏览器没有响应：";
        case Doing::SetCookies:
            return "无法设置Cookie：";
        case Doing::AfterNavigation:
            return "跳转后的";
        case Doing::Click:
            return "点击失败：";
        case Doing::Focus:
            return "无法选中输入框：";
        case Doing::Type:
            return "输入失败：";
        case Doing::Press:
            return "按键失败：";
        case Doing::SavePdf:
            return "无法保存网页：";
        case Doing::Screenshot:
            return "无法截屏：";
    }
    return {};
}

}  // namespace

std::string fault_text(const Fault& fault) {
    std::string text = what_went_wrong(fault);
    return fault.doing ? std::string(doing_prefix(*fault.doing)) + text : text;
}

std::string_view found_by_name(browser::FoundBy by) {
    switch (by) {
        case browser::FoundBy::Text:
            return "可见文字";
        case browser::FoundBy::Label:
            return "标签";
        case browser::FoundBy::Placeholder:
            return "占位提示";
        case browser::FoundBy::XPath:
            return "XPath";
    }
    return {};
}

}  // namespace tovak::commands
