#include "alm/platform/Filesystem.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "alm/platform/Unicode.hpp"

namespace platform {

namespace fs = std::filesystem;

PlatformPath PlatformPath::fromUtf8(std::string_view text) {
    return {utf8ToUtf16(text)};
}

PlatformPath PlatformPath::fromNative(fs::path const& path) {
    return {utf8ToUtf16(path.string())};
}

fs::path PlatformPath::native() const {
    return fs::path(utf16ToUtf8(m_text));
}

PlatformPath join(PlatformPath const& folder, std::u16string_view name) {
    if (folder.empty()) {
        return {std::u16string(name)};
    }
    std::u16string text = folder.text();
    if (text.back() != u'/') {
        text += u'/';
    }
    text += name;
    return {std::move(text)};
}

std::u16string genericForm(PlatformPath const& path) {
    // "/" is the only separator on this platform; a backslash belongs to the name it is in.
    return path.text();
}

PlatformPath temporaryDirectory() {
    std::error_code error;
    fs::path const path = fs::temp_directory_path(error);
    if (error) {
        return {};
    }
    return PlatformPath::fromNative(path);
}

struct DirectoryIterator::Impl {
    fs::directory_iterator iterator;
    DirectoryEntry current;

    // Opens the walk and stands on the first entry.
    static std::unique_ptr<Impl> open(fs::path const& folder) {
        // The system would read the path only up to a NUL and open another folder; no name holds
        // one, so such a path names nothing.
        if (folder.native().find('\0') != std::string::npos) {
            throw fs::filesystem_error("directory iterator cannot open directory", folder,
                                       std::make_error_code(std::errc::invalid_argument));
        }
        auto impl = std::make_unique<Impl>(Impl{fs::directory_iterator(folder), {}});
        impl->load();
        return impl;
    }

    void load() {
        if (iterator == fs::directory_iterator()) {
            return;
        }
        fs::directory_entry const& e = *iterator;
        current.nativePath = e.path();
        current.name = utf8ToUtf16(current.nativePath.filename().string());
        std::error_code error;
        // status() follows symbolic links; a link whose target is missing is "other".
        fs::file_status const status = e.status(error);
        if (error) {
            // A dangling link fails here, but so does an entry that cannot be examined (in a
            // folder without search permission, or beyond PATH_MAX). Such an entry keeps the type
            // the folder listing reported: directory_entry answers from it without a stat for an
            // entry that is not a link, and a link that cannot be followed stays "other".
            std::error_code ignored;
            current.kind = e.is_regular_file(ignored) ? EntryKind::RegularFile
                           : e.is_directory(ignored)  ? EntryKind::Folder
                                                      : EntryKind::Other;
        } else if (fs::is_regular_file(status)) {
            current.kind = EntryKind::RegularFile;
        } else if (fs::is_directory(status)) {
            current.kind = EntryKind::Folder;
        } else {
            current.kind = EntryKind::Other;
        }
    }
};

DirectoryIterator::DirectoryIterator(std::unique_ptr<Impl> impl) noexcept
    : m_impl(std::move(impl)) {}

DirectoryIterator::DirectoryIterator(PlatformPath const& folder)
    : DirectoryIterator(Impl::open(folder.native())) {}

DirectoryIterator DirectoryIterator::fromNative(fs::path const& folder) {
    return DirectoryIterator(Impl::open(folder));
}

DirectoryIterator::~DirectoryIterator() = default;
DirectoryIterator::DirectoryIterator(DirectoryIterator&&) noexcept = default;
DirectoryIterator& DirectoryIterator::operator=(DirectoryIterator&&) noexcept = default;

bool DirectoryIterator::atEnd() const noexcept {
    return !m_impl || m_impl->iterator == fs::directory_iterator();
}

DirectoryEntry const& DirectoryIterator::entry() const noexcept {
    return m_impl->current;
}

void DirectoryIterator::next() {
    ++m_impl->iterator;  // throws filesystem_error on a read failure
    m_impl->load();
}

std::optional<FileIdentity> fileIdentity(PlatformPath const& path) {
    return nativeFileIdentity(path.native());
}

std::optional<FileIdentity> nativeFileIdentity(fs::path const& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                        static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace platform
