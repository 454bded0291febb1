// A fresh folder under the system's temporary directory, removed with everything in it when the
// fixture goes away.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace alm::test {

class TempDir {
  public:
    TempDir() {
        std::random_device device;
        m_path = std::filesystem::temp_directory_path() /
                 ("alm-test-" + std::to_string(device()) + "-" + std::to_string(device()));
        std::filesystem::create_directories(m_path);
    }
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(m_path, ignored);
    }

    [[nodiscard]] std::filesystem::path const& path() const { return m_path; }

    /// Creates a file (and its folders) below the fixture and returns its full path.
    std::filesystem::path write(std::string const& relative, std::string const& content = "x") {
        std::filesystem::path const file = m_path / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << content;
        return file;
    }

  private:
    std::filesystem::path m_path;
};

}  // namespace alm::test
