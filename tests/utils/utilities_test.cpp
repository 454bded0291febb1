/*
 * Checks small helpers for the user name, the time, the main thread and file extensions, the
 * defaults of the feature switches, and above all the folder listing of getFilesInFolder. The
 * listing tests build real files, links and permissions in a temporary folder and compare the
 * returned UTF-16 paths with ones built from the same root. Environment variables and the
 * interpreter declaration are shared by the whole process, so the tests that change them also put
 * them back.
 */
#include "alm/utils/Utilities.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include <unistd.h>

#include "alm/features/Features.hpp"
#include "alm/platform/Environment.hpp"
#include "alm/platform/Unicode.hpp"
#include "support/LongPathFolder.hpp"
#include "support/TempDir.hpp"

namespace {

using alm::utils::getFilesInFolder;

// Sets (or unsets) an environment variable for the length of a scope.
class ScopedEnv {
  public:
    // The old value is copied before the change, because the pointer from getenv may no longer be
    // valid after setenv.
    ScopedEnv(char const* name, char const* value) : m_name(name) {
        if (char const* old = std::getenv(name)) {
            m_old = old;
        }
        // Null removes the variable, which is a different case from setting it to an empty string.
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // An empty m_old means the variable did not exist before, so it is removed again.
    ~ScopedEnv() { m_old ? ::setenv(m_name, m_old->c_str(), 1) : ::unsetenv(m_name); }

  private:
    // Just the pointer is kept, so the name must outlive the object; string literals do.
    char const* m_name;
    std::optional<std::string> m_old;
};

TEST(Utilities, UsernameFromUserThenUsername) {
    struct Case {
        char const* user;
        char const* username;
        std::u16string expected;
    };
    // An empty USER counts like a missing one: {"", "bob"} gives bob. With neither usable the
    // result is empty, not an error.
    Case const cases[] = {
        {"alice", "bob", u"alice"}, {"", "bob", u"bob"}, {nullptr, "bob", u"bob"},
        {nullptr, nullptr, u""},    {"", "", u""},
    };
    for (auto const& c : cases) {
        ScopedEnv user("USER", c.user);
        ScopedEnv username("USERNAME", c.username);
        EXPECT_EQ(alm::utils::getUsername(), c.expected)
            << (c.user ? c.user : "(unset)") << " / " << (c.username ? c.username : "(unset)");
    }
}

TEST(Utilities, TimestampIsWallClockMilliseconds) {
    using namespace std::chrono;
    // Taking the time before and after the call brackets the stamp exactly, without a tolerance to
    // choose.
    auto const before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    long const stamp = alm::utils::getTimestamp();
    auto const after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
}

TEST(Utilities, MainThreadWithAndWithoutInterpreter) {
    bool workerIsMain = false;
    // The join makes it certain that the thread has written workerIsMain before it is read.
    std::thread([&] { workerIsMain = alm::utils::isMainThread(); }).join();
    EXPECT_TRUE(workerIsMain) << "without an interpreter every thread counts as main";

    // From here on the declaring thread is the main one, and a new thread must get false.
    platform::declareInterpreter();
    EXPECT_TRUE(alm::utils::isMainThread());
    std::thread([&] { workerIsMain = alm::utils::isMainThread(); }).join();
    EXPECT_FALSE(workerIsMain);
    // Withdrawn because the declaration would otherwise change the answer for later tests.
    platform::withdrawInterpreter();
}

TEST(Utilities, GenericExtension) {
    // One leading dot is removed and letters become lower case. Other dots stay: "..x" gives ".x"
    // and "tar.GZ" gives "tar.gz".
    std::pair<std::string, std::string> const cases[] = {
        {".TXT", "txt"}, {"Txt", "txt"}, {"..x", ".x"}, {"", ""}, {".", ""}, {"tar.GZ", "tar.gz"},
    };
    for (auto const& [input, expected] : cases) {
        EXPECT_EQ(alm::utils::makeGenericExtension(input), expected) << input;
    }
}

TEST(Utilities, FeatureSwitchesStartWithTheirDefaults) {
    using namespace alm::features;
    EXPECT_FALSE(ALMTransformToTree2);
    EXPECT_TRUE(ALMKesqSymbolResolution);
    EXPECT_TRUE(ALMSymbolResolution);
    EXPECT_TRUE(ALMReportWorkflow);
    EXPECT_TRUE(ALMMultiModelUnit);
    EXPECT_TRUE(ALMComponents);
    EXPECT_TRUE(ALMProgressCancel);
    EXPECT_FALSE(DashboardReportArtifactsList);
}

class FilesInFolder : public ::testing::Test {
  protected:
    platform::PlatformPath root() const { return platform::PlatformPath::fromNative(m_dir.path()); }
    // Gives the expected text of a path below the root, in the same generic form that the listing
    // returns.
    std::u16string pathOf(std::string const& relative) const {
        return platform::genericForm(platform::PlatformPath::fromNative(m_dir.path() / relative));
    }
    alm::test::TempDir m_dir;
};

TEST_F(FilesInFolder, SubfolderFilesOnlyWhenRecursive) {
    m_dir.write("top.txt");
    m_dir.write("sub/inner.txt");
    EXPECT_EQ(getFilesInFolder(root(), false), std::vector<std::u16string>{pathOf("top.txt")});

    auto const all = getFilesInFolder(root(), true);
    // Two entries, so the folder sub itself is not listed. The order is left open here and tested
    // separately below.
    ASSERT_EQ(all.size(), 2U);
    EXPECT_NE(std::find(all.begin(), all.end(), pathOf("sub/inner.txt")), all.end());
}

TEST_F(FilesInFolder, SubfolderFilesStandWhereTheSubfolderWasMet) {
    for (char const* name : {"a", "b", "c", "d"}) {
        m_dir.write(std::string(name) + ".txt");
    }
    m_dir.write("sub/x/deep.txt");
    m_dir.write("sub/one.txt");

    // Expected order: the iterator's own order of the top folder, the subfolder expanded in place.
    std::vector<std::u16string> expected;
    // The system decides the order of a folder's entries, so the expected list is built by walking
    // the same folder and not written down.
    for (platform::DirectoryIterator it(root()); !it.atEnd(); it.next()) {
        if (it.entry().name == u"sub") {
            auto const inner = getFilesInFolder(platform::join(root(), u"sub"), true);
            expected.insert(expected.end(), inner.begin(), inner.end());
        } else {
            expected.push_back(platform::genericForm(platform::join(root(), it.entry().name)));
        }
    }
    EXPECT_EQ(getFilesInFolder(root(), true), expected);
    // Four files at the top and two below sub. The number also rules out that both lists agree by
    // being empty.
    EXPECT_EQ(expected.size(), 6U);
}

TEST_F(FilesInFolder, AnyNameIsWalkedAndBackslashesStayInTheirNames) {
    m_dir.write("bad\xFF/inner.txt");  // a folder whose name is not UTF-8
    m_dir.write("caf\xE9.txt");        // Latin-1, not UTF-8
    m_dir.write("a\\b.txt");
    m_dir.write("plain.txt");
    std::u16string const root16 = root().text();
    // Sorting takes the folder's own order out of the comparison.
    auto sorted = [](std::vector<std::u16string> paths) {
        std::sort(paths.begin(), paths.end());
        return paths;
    };

    // The byte E9 is not valid UTF-8 here and becomes U+FFFD, while the backslash is an ordinary
    // character of the name and is not turned into a slash.
    std::vector<std::u16string> const top = {root16 + u"/a\\b.txt", root16 + u"/caf\uFFFD.txt",
                                             root16 + u"/plain.txt"};
    EXPECT_EQ(sorted(getFilesInFolder(root(), false)), top);

    std::vector<std::u16string> all = top;
    // The folder's text form has lost its real name, yet the file inside is found, so the walk
    // cannot depend on that text.
    all.push_back(root16 + u"/bad\uFFFD/inner.txt");
    EXPECT_EQ(sorted(getFilesInFolder(root(), true)), sorted(all));

    // Valid names give paths that name their files.
    EXPECT_TRUE(std::filesystem::is_regular_file(platform::PlatformPath(top[0]).native()));
    // The middle entry is left out, because its replacement character no longer matches the name
    // on disk.
    EXPECT_TRUE(std::filesystem::is_regular_file(platform::PlatformPath(top[2]).native()));
}

TEST_F(FilesInFolder, EmptyPathGivesNothingAndErrorsPropagate) {
    // An empty path is not an error and gives an empty list, whereas a folder that does not exist
    // throws.
    EXPECT_TRUE(getFilesInFolder(platform::PlatformPath(), true).empty());
    EXPECT_THROW(getFilesInFolder(platform::join(root(), u"missing"), false),
                 std::filesystem::filesystem_error);
}

TEST_F(FilesInFolder, UnreadableSubfolderFailsTheWholeListing) {
    // Permission bits do not stop root, so the expected failure would not occur.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads every folder";
    }
    m_dir.write("locked/secret.txt");
    std::filesystem::permissions(m_dir.path() / "locked", std::filesystem::perms::none);
    // One unreadable subfolder makes the call throw; the caller gets no partial list.
    EXPECT_THROW(getFilesInFolder(root(), true), std::filesystem::filesystem_error);
}

TEST(FilesInFolderErrors, EntriesThatCannotBeExaminedAreNotDropped) {
    // Entries whose paths exceed PATH_MAX can be listed but not examined: the file is still
    // reported, and the subfolder, which cannot be opened, fails the recursive walk.
    alm::test::LongPathFolder folder;
    if (!folder.ready()) {
        GTEST_SKIP() << "no over-long paths here";
    }
    auto const root = platform::PlatformPath::fromNative(folder.path());
    EXPECT_EQ(getFilesInFolder(root, false),
              std::vector<std::u16string>{platform::genericForm(
                  platform::join(root, platform::utf8ToUtf16(folder.fileName())))});
    EXPECT_THROW(getFilesInFolder(root, true), std::filesystem::filesystem_error);
}

TEST_F(FilesInFolder, FolderWithoutSearchPermissionFailsTheRecursiveWalk) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root searches every folder";
    }
    m_dir.write("listed/sub/inner.txt");
    m_dir.write("listed/file.txt");
    // Read permission alone lets the names be listed, but without search permission the entries
    // behind them cannot be examined.
    std::filesystem::permissions(m_dir.path() / "listed", std::filesystem::perms::owner_read);
    EXPECT_THROW(getFilesInFolder(root(), true), std::filesystem::filesystem_error);
    // Gives the permissions back so that the entries below can be reached and removed again.
    std::filesystem::permissions(m_dir.path() / "listed", std::filesystem::perms::owner_all);
}

TEST_F(FilesInFolder, LinksCountAsTheirTargetsAndCyclesEnd) {
    m_dir.write("sub/file.txt");
    std::filesystem::create_symlink(m_dir.path() / "sub/file.txt", m_dir.path() / "file-link");
    // Both folder links close a cycle: this one leads from sub back to the root, the next from sub
    // to itself.
    std::filesystem::create_directory_symlink(m_dir.path(), m_dir.path() / "sub/back-to-root");
    std::filesystem::create_directory_symlink(m_dir.path() / "sub", m_dir.path() / "sub/self");

    auto const files = getFilesInFolder(root(), true);
    std::vector<std::u16string> sorted = files;
    std::sort(sorted.begin(), sorted.end());
    // The file link is listed under its own name beside its target. Following a cycle even once
    // would add paths such as sub/self/file.txt.
    EXPECT_EQ(sorted, (std::vector<std::u16string>{pathOf("file-link"), pathOf("sub/file.txt")}));
}

}  // namespace
