#pragma once
// The stand-ins' disk-image and package format: a tar archive (gzip-compressed or plain) of the
// folder tree it stands for, member names relative to its root ("./Name.app/Contents/..."). It
// is read and written with the system's GNU tar, which refuses absolute names and ".." members
// and never follows a link the archive itself made. Blocking; no state.
#include <filesystem>

#include "base/result.h"

namespace platform::tools {

enum class UnpackInto {
  kImage,    // an empty mount point: the image's tree as it is stored
  kPackage,  // a live folder tree such as "/": existing folders and folder links stay as they are
};

// Unpacks `archive` into the existing folder `dest`, keeping modes and links. Files belong to the
// caller (owners in the archive are ignored); `dest`'s own mode and owner stay. The error is
// tar's last complaint, or, when the disk that holds `dest` filled up, tar's line about the step it
// cut short (ErrCode::no_space).
// A failure may leave part of the tree behind: the caller cleans up.
base::Status unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& dest,
                            UnpackInto kind);

// Writes the gzip-compressed archive of everything inside `src` (not `src` itself) to `out`,
// through a side file renamed into place, so `out` is never seen half-written.
base::Status pack_folder(const std::filesystem::path& src, const std::filesystem::path& out);

}  // namespace platform::tools
