// A folder whose own path still fits in PATH_MAX while the paths of its entries do not: the entries
// can be listed, but not examined or opened by path. Holds one file and one (empty) folder, both
// made relative to the folder's descriptor, and removes them the same way.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/TempDir.hpp"

namespace alm::test {

class LongPathFolder {
  public:
    LongPathFolder() {
        // The folder's path is kFolderLength long: within PATH_MAX, but with "/" and an entry's
        // name beyond it.
        std::filesystem::path folder = m_root.path();
        while (folder.native().size() + 1 + kNameLength < kFolderLength) {
            folder /= std::string(kNameLength, 'd');
        }
        folder /= std::string(kFolderLength - folder.native().size() - 1, 'e');
        std::filesystem::create_directories(folder);
        m_folder = folder;
        m_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        if (m_fd >= 0) {
            int const file = ::openat(m_fd, fileName().c_str(), O_CREAT | O_WRONLY, 0644);
            if (file >= 0) {
                ::close(file);
            }
            ::mkdirat(m_fd, folderName().c_str(), 0755);
        }
    }
    LongPathFolder(LongPathFolder const&) = delete;
    LongPathFolder& operator=(LongPathFolder const&) = delete;
    ~LongPathFolder() {
        if (m_fd >= 0) {
            ::unlinkat(m_fd, fileName().c_str(), 0);
            ::unlinkat(m_fd, folderName().c_str(), AT_REMOVEDIR);
            ::close(m_fd);
        }
    }

    /// False where the entries could not be made.
    [[nodiscard]] bool ready() const {
        struct stat info {};
        return m_fd >= 0 && ::fstatat(m_fd, fileName().c_str(), &info, 0) == 0 &&
               ::fstatat(m_fd, folderName().c_str(), &info, 0) == 0 &&
               (m_folder / fileName()).native().size() > PATH_MAX;
    }
    [[nodiscard]] std::filesystem::path const& path() const { return m_folder; }
    [[nodiscard]] static std::string fileName() { return std::string(kNameLength, 'f'); }
    [[nodiscard]] static std::string folderName() { return std::string(kNameLength, 's'); }

  private:
    static constexpr std::size_t kNameLength = 200;
    static constexpr std::size_t kFolderLength = PATH_MAX - kNameLength / 2;
    TempDir m_root;
    std::filesystem::path m_folder;
    int m_fd = -1;
};

}  // namespace alm::test
