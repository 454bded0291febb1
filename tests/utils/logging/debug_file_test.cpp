#include "alm/utils/DebugFile.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/TempDir.hpp"

namespace {

using alm::utils::DebugFile;
namespace fs = std::filesystem;

// Points the platform's temporary directory at a fresh folder and restores everything after.
class DebugFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (char const* previous = std::getenv("TMPDIR")) {
            m_previous = previous;
        }
        ::setenv("TMPDIR", m_dir.path().c_str(), 1);
        DebugFile::m_Active = false;
        DebugFile::m_IndentLevel = 0;
    }
    void TearDown() override {
        if (m_previous) {
            ::setenv("TMPDIR", m_previous->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        DebugFile::m_Active = false;
        DebugFile::m_IndentLevel = 0;
    }

    fs::path file() const { return m_dir.path() / "DashboardsDebugFile.log"; }

    std::vector<std::string> lines() const {
        std::ifstream in(file());
        std::vector<std::string> result;
        for (std::string line; std::getline(in, line);) {
            result.push_back(line);
        }
        return result;
    }

    alm::test::TempDir m_dir;

  private:
    std::optional<std::string> m_previous;
};

TEST_F(DebugFileTest, PathIsTheFileNameInTheTemporaryDirectory) {
    EXPECT_EQ(DebugFile::getFullPath(), file().generic_string());
}

TEST_F(DebugFileTest, NestedScopesAreIndentedByTwoBlanks) {
    DebugFile::m_Active = true;
    {
        DebugFile outer("outer");
        DebugFile inner("inner");
        EXPECT_EQ(DebugFile::m_IndentLevel, 2);
    }
    EXPECT_EQ(DebugFile::m_IndentLevel, 0);
    EXPECT_EQ(lines(), (std::vector<std::string>{"outer", "{", "  inner", "  {", "  }", "}"}));
}

TEST_F(DebugFileTest, IndentationStopsGrowingAtTwentyLevels) {
    DebugFile::m_Active = true;
    {
        std::vector<std::unique_ptr<DebugFile>> scopes;
        for (int i = 1; i <= 22; ++i) {
            scopes.push_back(std::make_unique<DebugFile>("s" + std::to_string(i)));
        }
        EXPECT_EQ(DebugFile::m_IndentLevel, 22);
        while (!scopes.empty()) {
            scopes.pop_back();
        }
    }
    std::vector<std::string> const all = lines();
    ASSERT_EQ(all.size(), 22U * 3);
    std::string const blanks40(40, ' ');
    EXPECT_EQ(all[2 * 19], std::string(38, ' ') + "s20");
    EXPECT_EQ(all[2 * 20], blanks40 + "s21");
    EXPECT_EQ(all[2 * 21], blanks40 + "s22");
    EXPECT_EQ(all[2 * 21 + 1], blanks40 + "{");
    EXPECT_EQ(all[44], blanks40 + "}");  // closing s22
    EXPECT_EQ(all.back(), "}");
}

TEST_F(DebugFileTest, InactiveTracingWritesNothing) {
    { DebugFile scope("quiet"); }
    EXPECT_EQ(DebugFile::m_IndentLevel, 0);
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(DebugFileTest, DepthSurvivesSwitchingAndNeverGoesBelowZero) {
    DebugFile::m_Active = true;
    DebugFile::blockEnd();  // at depth 0: "}" without indentation
    EXPECT_EQ(DebugFile::m_IndentLevel, 0);
    DebugFile::blockBegin("opened while on");
    DebugFile::m_Active = false;
    DebugFile::blockEnd();  // closed while off: the depth stays one higher
    EXPECT_EQ(DebugFile::m_IndentLevel, 1);
    DebugFile::m_Active = true;
    DebugFile::blockBegin("x");
    EXPECT_EQ(lines(), (std::vector<std::string>{"}", "opened while on", "{", "  x", "  {"}));
}

TEST_F(DebugFileTest, AppendsAcrossRuns) {
    // Each run is a process of its own that traces one scope and ends.
    for (char const* run : {"first run", "second run"}) {
        pid_t const child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            DebugFile::m_Active = true;
            { DebugFile scope(run); }
            std::_Exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(lines(), (std::vector<std::string>{"first run", "{", "}", "second run", "{", "}"}));
}

// Hides /proc from the calling process: a mount namespace of its own, with an empty tmpfs over
// /proc. Needs root, or an unprivileged user namespace to be root in; returns what failed, or
// nothing when /proc is hidden.
std::optional<std::string> hideProc() {
    uid_t const uid = ::geteuid();
    gid_t const gid = ::getegid();
    if (::unshare(CLONE_NEWNS) != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            return std::string("unshare: ") + std::strerror(errno);
        }
        // Stay the same user inside, so that the file's owner is still the caller.
        auto const write = [](char const* path, std::string const& text) {
            std::ofstream(path) << text;
        };
        write("/proc/self/setgroups", "deny");
        write("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
        write("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    }
    // The kernel ignores the source and type of a propagation change; they are given anyway
    // because valgrind reports a null type as an unaddressable argument.
    if (::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
        return std::string("mount: ") + std::strerror(errno);
    }
    if (::access("/proc/self/fd", F_OK) == 0) {
        return std::string("/proc is still there");
    }
    return std::nullopt;
}

TEST_F(DebugFileTest, WritesWhereProcIsNotMounted) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        std::optional<std::string> const failed = hideProc();
        if (failed) {
            (void)!::write(pipeFds[1], failed->data(), failed->size());
            std::_Exit(2);
        }
        DebugFile::m_Active = true;
        {
            DebugFile outer("outer");
            DebugFile inner("inner");
        }
        std::ofstream direct = DebugFile::openFile();
        direct << "direct" << std::endl;
        std::_Exit(direct.is_open() && direct.good() ? 0 : 1);
    }
    ::close(pipeFds[1]);
    char reason[256] = {};
    ssize_t const got = ::read(pipeFds[0], reason, sizeof reason - 1);
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) {
        GTEST_SKIP() << "cannot hide /proc here: " << std::string(reason, got > 0 ? got : 0);
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"outer", "{", "  inner", "  {", "  }", "}", "direct"}));
}

TEST_F(DebugFileTest, CreatesTheFileReadableByItsOwnerOnly) {
    ::umask(0);
    DebugFile::m_Active = true;
    { DebugFile scope("private"); }
    ::umask(022);
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
}

TEST_F(DebugFileTest, RefusesWhatSomeoneElsePutAtTheName) {
    fs::path const victim = m_dir.path() / "victim.txt";
    std::ofstream(victim) << "keep\n";
    DebugFile::m_Active = true;

    // A symbolic link to an existing file, and a dangling one that would create its target.
    fs::create_symlink(victim, file());
    { DebugFile scope("through link"); }
    fs::remove(file());
    fs::path const created = m_dir.path() / "created-through-link";
    fs::create_symlink(created, file());
    { DebugFile scope("through dangling link"); }
    fs::remove(file());

    // A second hard link to the victim.
    fs::create_hard_link(victim, file());
    { DebugFile scope("through hard link"); }
    fs::remove(file());

    // A FIFO does not block the scope.
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    { DebugFile scope("into fifo"); }
    fs::remove(file());

    std::ifstream in(victim);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "keep\n");
    EXPECT_FALSE(fs::exists(created));
    EXPECT_EQ(DebugFile::m_IndentLevel, 0);  // the depth is counted all the same

    // The stream handed out for a refused file is failed, so writes go nowhere.
    fs::create_symlink(victim, file());
    EXPECT_TRUE(DebugFile::openFile().fail());
}

TEST_F(DebugFileTest, ABackslashInTheTemporaryDirectoryIsPartOfItsName) {
    fs::path const folder = m_dir.path() / "back\\slash";
    fs::create_directory(folder);
    ::setenv("TMPDIR", folder.c_str(), 1);
    EXPECT_EQ(DebugFile::getFullPath(), (folder / "DashboardsDebugFile.log").string());
    DebugFile::m_Active = true;
    { DebugFile scope("traced"); }
    std::ifstream in(folder / "DashboardsDebugFile.log");
    std::string first;
    EXPECT_TRUE(std::getline(in, first));
    EXPECT_EQ(first, "traced");
}

TEST_F(DebugFileTest, WithoutATemporaryDirectoryThePathIsTheFileName) {
    ::setenv("TMPDIR", (m_dir.path() / "missing").c_str(), 1);
    EXPECT_EQ(DebugFile::getFullPath(), "DashboardsDebugFile.log");
}

}  // namespace
