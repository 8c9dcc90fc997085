#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/host_error.h"
#include "session_store/path_lock.h"

namespace tovak::session_store {

using TextResult = HostResult<std::string>;
using VoidResult = HostResult<void>;

// Why `subdir` is not one of the five chat-kind codes "0" to "4"; nullopt when it is. Only those
// folders hold session files: others in the data folder (the key file, the web view's storage)
// must never be written, read or emptied through these commands.
std::optional<std::string> subdir_problem(std::string_view subdir);

// Why `sessionid` is not an identifier of the app's own form: 1 to 64 of A-Z a-z 0-9 "_" "-"
// (message ids have 21, stored code files 64); nullopt when it is.
std::optional<std::string> sessionid_problem(std::string_view sessionid);

// Message texts stored as scrambled files: <data folder>/<subdir>/<sessionid>.
// Every method blocks; the bridge runs them on its worker pool. Saves and reads of one
// path are serialised through the lock registry, other paths proceed in parallel. Errors carry
// the system's text (platform::os_error_text) or the check's reason as their detail.
class SessionStore {
  public:
    SessionStore(std::filesystem::path data_dir, LockRegistry& locks);

    // Writes content scrambled, atomically replacing any previous file; returns its path.
    TextResult save(std::string_view content, std::string_view sessionid, std::string_view subdir);
    // Returns the unscrambled text of a saved file.
    TextResult read(std::string_view sessionid, std::string_view subdir);
    // Returns a file's bytes as UTF-8 text without unscrambling and without locking.
    TextResult read_file(std::string_view sessionid, std::string_view subdir);
    // Empties the subdir's folder (removes and recreates it); a missing folder is left alone.
    VoidResult clear(std::string_view subdir);
    // Deletes one saved file (the page removed its message); a missing file is no failure.
    VoidResult remove(std::string_view sessionid, std::string_view subdir);

    // Called with the path text while its lock is held by save or read. Test seam to
    // observe which accesses overlap; empty in the application.
    void set_locked_hook(std::function<void(const std::string& path)> hook) {
        locked_hook_ = std::move(hook);
    }

  private:
    std::filesystem::path data_dir_;
    LockRegistry& locks_;
    std::function<void(const std::string&)> locked_hook_;
};

}  // namespace tovak::session_store
