// Small shared utilities: the user name, millisecond timestamps, the main-thread test, generic
// file extensions and folder listings.
//
//     std::u16string user = alm::utils::getUsername();        // $USER, else $USERNAME
//     long now = alm::utils::getTimestamp();                   // ms since the Unix epoch
//     std::string ext = alm::utils::makeGenericExtension(".TXT");   // "txt"
//     auto files = alm::utils::getFilesInFolder(u"/data", true);    // generic-form paths
//
// All functions are free of shared state and may be called from any thread.
#pragma once

#include <string>
#include <vector>

#include "alm/Export.hpp"
#include "alm/platform/Filesystem.hpp"

namespace alm::utils {

/// The value of "USER"; when that is unset or empty, the value of "USERNAME"; else empty.
ALM_API std::u16string getUsername();

/// The system clock's time in milliseconds since the Unix epoch, truncated toward zero.
ALM_API long getTimestamp();

/// Whether the caller runs on the host application's main thread. Without a host interpreter in
/// the process every thread counts as the main thread.
ALM_API bool isMainThread();

/// `extension` without one leading "." and lower-cased under the global locale: ".TXT" -> "txt",
/// "..x" -> ".x", "." -> "".
ALM_API std::string makeGenericExtension(std::string const& extension);

/// The generic-form paths (forward slashes) of the regular files in `folder`, in the order the
/// filesystem gives them; with `recursive`, subfolders are walked depth first, their files placed
/// where the subfolder was met. An empty `folder` gives an empty list.
///
/// Symbolic links count as what they point to. A link that leads back to a folder that is
/// being walked (an ancestor or the folder itself) is skipped, so a walk always ends; other links
/// to folders are walked like folders.
///
/// Each path is `folder`'s text as given, joined by "/" with the names below it; only "/"
/// separates, and a backslash is kept as the ordinary character of a name it is on Linux
/// ("a\\b.txt" is one file). Folders are walked by the bytes of their names, so any name is walked.
/// A name is put into the result converted from its bytes as UTF-8: in a name that is not valid
/// UTF-8 (such as "caf\xE9.txt" in Latin-1) each ill-formed sequence becomes U+FFFD
/// ("caf\uFFFD.txt"), so that path is for showing and names no file (or another one); valid names
/// come out exactly.
///
/// Throws std::filesystem::filesystem_error when a folder cannot be opened or read (a missing
/// folder, no read access); nothing is returned then.
ALM_API std::vector<std::u16string> getFilesInFolder(platform::PlatformPath const& folder,
                                                     bool recursive);

}  // namespace alm::utils
