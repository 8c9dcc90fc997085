// Pictures the user attached to a message: the quoted paths in the text the user wrote that name
// a picture the user may read, as data URLs for a model that reads pictures. Only the user's own
// input of a turn is looked at, never a model's answer, a file's text or earlier history, so a
// path someone else names is never read and sent away.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/user_paths.h"

namespace tovak::desktop {

inline constexpr std::size_t kMaxAttachedPictures = 4;
inline constexpr std::size_t kMaxAttachedPictureBytes = 4 * 1024 * 1024;

// "data:image/…;base64,…" for each picture, in the order they are named; files that are no
// picture (by their name and first bytes), too large, unreadable or outside the path rule are
// left out.
std::vector<std::string> attached_pictures(std::string_view user_text, const UserFolders& folders);

}  // namespace tovak::desktop
