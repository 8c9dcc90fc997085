// Clipboard paste and file picking: turning what the platform reads from the clipboard or the
// open dialog into the commands' results and error texts.
#pragma once

#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/host_error.h"
#include "platform/platform.h"

namespace tovak::clipboard {

using PathsResult = HostResult<std::vector<std::string>>;
using TextResult = HostResult<std::string>;

using platform::ClipboardFileList;
using platform::ClipboardImage;
using platform::ClipboardImageError;
using platform::FileListFormat;

// ---- file lists ------------------------------------------------------------------------------

// Local path of a file: URI ("file:///a%20b", "file://localhost/a"), percent-decoded;
// nullopt for other schemes, remote hosts and malformed escapes.
std::optional<std::string> local_path_from_uri(std::string_view uri);

// Local paths in clipboard order; entries that are not local files are left out.
std::vector<std::string> paths_from_file_list(const ClipboardFileList& list);

// ---- the clipboard as the commands see it ------------------------------------------------------

class ClipboardAccess {
  public:
    virtual ~ClipboardAccess() = default;
    virtual tl::expected<ClipboardFileList, std::string> read_file_list() = 0;
    virtual tl::expected<std::unique_ptr<ClipboardImage>, ClipboardImageError> read_image() = 0;
};

// The system clipboard through the platform layer (main thread only).
class SystemClipboard final : public ClipboardAccess {
  public:
    tl::expected<ClipboardFileList, std::string> read_file_list() override;
    tl::expected<std::unique_ptr<ClipboardImage>, ClipboardImageError> read_image() override;
};

// The shared clipboard connection used for file lists, behind a mutex. A failure that escapes
// while the lock is held (an exception) poisons it; later calls then report the poisoned lock.
class AppClipboard {
  public:
    explicit AppClipboard(ClipboardAccess& access) : access_(access) {}
    PathsResult pasted_file_paths();

  private:
    ClipboardAccess& access_;
    std::mutex mutex_;
    bool poisoned_ = false;
};

// ---- pasted images -----------------------------------------------------------------------------

// "image_%Y-%m-%d_%H-%M-%S.png" for the given local time.
std::string pasted_image_file_name(const std::tm& local_time);

struct PastedImageEnvironment {
    std::optional<std::string> home;  // the user's home folder; nullopt when unknown
    std::tm local_time{};             // names the file
};

// The user's home folder as the platform finds it, and the current local time.
PastedImageEnvironment current_pasted_image_environment();

// Writes the clipboard image as a PNG file under <home>/Tovak/tmp (created on demand) and
// returns its path.
TextResult save_pasted_image(ClipboardAccess& access, const PastedImageEnvironment& environment);

// ---- open dialog -------------------------------------------------------------------------------

// A dialog's outcome as the command's result: the chosen path, or dialog_cancelled.
TextResult chosen_file_result(const std::optional<std::string>& chosen);

}  // namespace tovak::clipboard
