// The filesystem layer: paths held as UTF-16 text, folder walks, the temporary directory.
//
//     platform::PlatformPath folder = platform::temporaryDirectory();
//     for (platform::DirectoryIterator it(folder); !it.atEnd(); it.next()) {
//         platform::PlatformPath child = platform::join(folder, it.entry().name);
//         if (it.entry().kind == platform::EntryKind::RegularFile) use(genericForm(child));
//     }
//
// It is a thin layer over std::filesystem; its errors are std::filesystem::filesystem_error.
// A symbolic link is reported with the kind of what it points to (a link to a folder is a
// Folder, a dangling link is Other). Everything here is safe to call from any thread.
//
// Names: a file name on Linux is any sequence of bytes except "/" and NUL. The only separator is
// "/"; a backslash is an ordinary character of a name. A name is shown as UTF-16 by converting
// its bytes as UTF-8, where each ill-formed sequence becomes U+FFFD, so the UTF-16 form of a name
// that is not UTF-8 names no file (or another one). To open what a walk found, use the entry's
// native path, which holds the bytes exactly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "alm/platform/Export.hpp"

namespace platform {

/// A path held as UTF-16 text, exactly as given.
class ALM_PLATFORM_API PlatformPath {
  public:
    /// The empty path.
    PlatformPath() = default;
    /// The path `text`, kept exactly as given.
    PlatformPath(std::u16string text) : m_text(std::move(text)) {}  // NOLINT: implicit on purpose
    /// The path `text` (null-terminated), kept exactly as given.
    PlatformPath(char16_t const* text) : m_text(text) {}  // NOLINT: implicit on purpose

    /// From a UTF-8 path text.
    static PlatformPath fromUtf8(std::string_view text);
    /// From a std::filesystem path.
    static PlatformPath fromNative(std::filesystem::path const& path);

    /// The path text as given.
    [[nodiscard]] std::u16string const& text() const noexcept { return m_text; }
    /// Whether the path text is empty.
    [[nodiscard]] bool empty() const noexcept { return m_text.empty(); }
    /// The path as a std::filesystem path (its text converted to UTF-8).
    [[nodiscard]] std::filesystem::path native() const;

    /// Paths are equal when their texts are; nothing is normalized.
    friend bool operator==(PlatformPath const&, PlatformPath const&) = default;

  private:
    std::u16string m_text;
};

/// `folder` joined with `name` by one separator ("/"), none when `folder` already ends with
/// "/"; an empty folder gives `name` alone.
ALM_PLATFORM_API PlatformPath join(PlatformPath const& folder, std::u16string_view name);

/// The path text in generic form, where "/" separates the names. On this platform that is the
/// text as held: "/" is already the separator, and a backslash is kept as the ordinary character
/// of a name that it is ("a\\b.txt" names one file).
ALM_PLATFORM_API std::u16string genericForm(PlatformPath const& path);

/// The platform's temporary directory ($TMPDIR, else the system's), or an empty path when there
/// is none.
ALM_PLATFORM_API PlatformPath temporaryDirectory();

/// What a folder entry is; a symbolic link counts as what it points to.
enum class EntryKind {
    RegularFile,  ///< a regular file
    Folder,       ///< a folder
    Other         ///< anything else, a dangling link included
};

/// One entry of a folder walk.
struct DirectoryEntry {
    /// File name only, no folder part, converted from its bytes as UTF-8 (an ill-formed sequence
    /// becomes U+FFFD).
    std::u16string name;
    EntryKind kind = EntryKind::Other;  ///< what the entry is
    /// The walked folder's native path joined with the entry's own bytes: the path that opens
    /// the entry, whatever bytes its name holds.
    std::filesystem::path nativePath;
};

/// Walks the entries of one folder in the order the operating system gives them.
/// Throws std::filesystem::filesystem_error when the folder cannot be opened or read, and (with
/// std::errc::invalid_argument) when its path holds a NUL, which no name can hold. An entry that
/// cannot be examined (in a folder without search permission, or with a path beyond PATH_MAX)
/// keeps the kind the listing reported for it.
class ALM_PLATFORM_API DirectoryIterator {
  public:
    /// Opens `folder` and stands on its first entry (or at the end of an empty folder).
    explicit DirectoryIterator(PlatformPath const& folder);
    /// Opens the folder at the native path `folder` (its bytes as they are, such as an entry's
    /// nativePath) and stands on its first entry.
    static DirectoryIterator fromNative(std::filesystem::path const& folder);
    ~DirectoryIterator();
    /// Takes over the walk; the moved-from iterator is at its end.
    DirectoryIterator(DirectoryIterator&&) noexcept;
    /// Takes over the walk; the moved-from iterator is at its end.
    DirectoryIterator& operator=(DirectoryIterator&&) noexcept;

    /// Whether the walk has passed the last entry.
    [[nodiscard]] bool atEnd() const noexcept;
    /// The current entry; only valid while !atEnd().
    [[nodiscard]] DirectoryEntry const& entry() const noexcept;
    /// Moves to the next entry. Must not be called once atEnd().
    void next();

  private:
    struct Impl;
    explicit DirectoryIterator(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> m_impl;
};

/// Identity of a file or folder on its device, following symbolic links.
struct FileIdentity {
    std::uint64_t device = 0;  ///< the device that holds the file
    std::uint64_t inode = 0;   ///< the file's number on that device
    /// Equal identities name the same file.
    friend bool operator==(FileIdentity const&, FileIdentity const&) = default;
};

/// The identity of what `path` names, or nothing when it cannot be examined.
ALM_PLATFORM_API std::optional<FileIdentity> fileIdentity(PlatformPath const& path);

/// The identity of what the native path `path` names (its bytes as they are), or nothing when it
/// cannot be examined.
ALM_PLATFORM_API std::optional<FileIdentity> nativeFileIdentity(std::filesystem::path const& path);

}  // namespace platform
