/*
 * Maps each error code to the fixed text the page gets, most with the error's detail appended
 * unchanged: write_failed with detail "disk full" gives "写入失败: disk full".
 */
#include "bridge/error_text.h"

namespace tovak::bridge {

std::string page_text(const HostError& error) {
    const std::string& detail = error.detail;
    switch (error.code) {
        case ErrorCode::create_dir_failed:
            return "创建目录失败: " + detail;
        case ErrorCode::write_failed:
            return "写入失败: " + detail;
        case ErrorCode::read_failed:
            return "读取失败: " + detail;
        case ErrorCode::unscramble_failed:
            return "解密失败: " + detail;
        case ErrorCode::decode_failed:
            return "解码失败: " + detail;
        case ErrorCode::clear_failed:
            return "清空失败: " + detail;
        case ErrorCode::recreate_dir_failed:
            return "重建目录失败: " + detail;
        case ErrorCode::delete_failed:
            return "删除失败: " + detail;
        // The text is complete in itself, so the detail is dropped, as it is for the other cases
        // that return a bare literal.
        case ErrorCode::clipboard_lock_poisoned:
            return "poisoned lock: another task failed inside";
        case ErrorCode::read_files_failed:
            return "Failed to read files: " + detail;
        // The detail is the whole message here, with no prefix.
        case ErrorCode::clipboard_connection:
            return detail;
        case ErrorCode::read_image_failed:
            return "读取剪贴板图片失败: " + detail;
        case ErrorCode::no_home_folder:
            return "无法获取用户主目录";
        case ErrorCode::create_temp_dir_failed:
            return "创建临时目录失败: " + detail;
        case ErrorCode::path_not_unicode:
            return "文件路径包含非 Unicode 字符";
        case ErrorCode::save_image_failed:
            return "保存图片失败: " + detail;
        case ErrorCode::dialog_cancelled:
            return "用户取消了选择";
    }
    // Reached only by a value that matches no case. Without a default label, a compiler with
    // switch warnings enabled can point out a new code that has no text yet.
    return detail;
}

}  // namespace tovak::bridge
