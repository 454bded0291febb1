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
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Export.hpp"

namespace platform {

/// A path held as UTF-16 text, exactly as given.
class PLATFORM_API PlatformPath {
  public:
    PlatformPath() = default;
    PlatformPath(std::u16string text) : m_text(std::move(text)) {}  // NOLINT: implicit on purpose
    PlatformPath(char16_t const* text) : m_text(text) {}            // NOLINT: implicit on purpose

    /// From a UTF-8 path text.
    static PlatformPath fromUtf8(std::string_view text);
    /// From a std::filesystem path.
    static PlatformPath fromNative(std::filesystem::path const& path);

    [[nodiscard]] std::u16string const& text() const noexcept { return m_text; }
    [[nodiscard]] bool empty() const noexcept { return m_text.empty(); }
    [[nodiscard]] std::filesystem::path native() const;

    friend bool operator==(PlatformPath const&, PlatformPath const&) = default;

  private:
    std::u16string m_text;
};

/// `folder` joined with `name` by one separator ("/"); an empty folder gives `name` alone.
PLATFORM_API PlatformPath join(PlatformPath const& folder, std::u16string_view name);

/// The path text with forward slashes.
PLATFORM_API std::u16string genericForm(PlatformPath const& path);

/// The platform's temporary directory ($TMPDIR, else the system's), or an empty path when there
/// is none.
PLATFORM_API PlatformPath temporaryDirectory();

enum class EntryKind { RegularFile, Folder, Other };

struct DirectoryEntry {
    std::u16string name;  ///< file name only, no folder part
    EntryKind kind = EntryKind::Other;
};

/// Walks the entries of one folder in the order the operating system gives them.
/// Throws std::filesystem::filesystem_error when the folder cannot be opened or read.
class PLATFORM_API DirectoryIterator {
  public:
    explicit DirectoryIterator(PlatformPath const& folder);
    ~DirectoryIterator();
    DirectoryIterator(DirectoryIterator&&) noexcept;
    DirectoryIterator& operator=(DirectoryIterator&&) noexcept;

    [[nodiscard]] bool atEnd() const noexcept;
    /// The current entry; only valid while !atEnd().
    [[nodiscard]] DirectoryEntry const& entry() const noexcept;
    void next();

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

/// Identity of a file or folder on its device, following symbolic links.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(FileIdentity const&, FileIdentity const&) = default;
};

/// The identity of what `path` names, or nothing when it cannot be examined.
PLATFORM_API std::optional<FileIdentity> fileIdentity(PlatformPath const& path);

}  // namespace platform
