/*
 * Tests path handling, directory listing and file identity on real temporary folders. Paths exist
 * in two forms: UTF-16 text for display and joining, and the native form that names the file
 * exactly. The iterator is positioned on its first entry when built, so callers test atEnd before
 * they read entry and then call next. Failing to open a folder throws, while asking for the
 * identity of a missing file gives an empty result.
 */
#include "alm/platform/Filesystem.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/LongPathFolder.hpp"
#include "support/TempDir.hpp"

namespace {

using platform::PlatformPath;

TEST(Filesystem, JoinAndGenericForm) {
    // A separator is added only where one is needed: not after a trailing "/", and not after an
    // empty left side, where it would turn "c" into the absolute path "/c".
    EXPECT_EQ(platform::join(u"a/b", u"c").text(), u"a/b/c");
    EXPECT_EQ(platform::join(u"a/b/", u"c").text(), u"a/b/c");
    EXPECT_EQ(platform::join(PlatformPath(), u"c").text(), u"c");
    EXPECT_EQ(PlatformPath::fromUtf8("caf\xC3\xA9").text(), u"caf\u00E9");
    // Only "/" separates: a backslash is part of the name it stands in.
    EXPECT_EQ(platform::join(u"a\\", u"b").text(), u"a\\/b");
    for (char16_t const* text : {u"a\\b.txt", u"/tmp/x\\y/z", u"C:\\data\\x.txt", u"/a/b/"}) {
        EXPECT_EQ(platform::genericForm(PlatformPath(text)), text);
    }
}

TEST(Filesystem, TemporaryDirectoryExists) {
    PlatformPath const tmp = platform::temporaryDirectory();
    ASSERT_FALSE(tmp.empty());
    EXPECT_TRUE(std::filesystem::is_directory(tmp.native()));
}

TEST(Filesystem, DirectoryIteratorReportsNamesAndKinds) {
    alm::test::TempDir dir;
    dir.write("file.txt");
    dir.write("sub/inner.txt");
    std::filesystem::create_symlink(dir.path() / "file.txt", dir.path() / "link-to-file");
    std::filesystem::create_directory_symlink(dir.path() / "sub", dir.path() / "link-to-sub");
    // The target does not exist, so there is no kind to take over and the entry is listed as
    // Other. The other two links report the kind of what they point to.
    std::filesystem::create_symlink(dir.path() / "missing", dir.path() / "dangling");

    // A set, because the order in which a folder lists its entries is not fixed.
    std::set<std::pair<std::u16string, platform::EntryKind>> seen;
    for (platform::DirectoryIterator it(PlatformPath::fromNative(dir.path())); !it.atEnd();
         it.next()) {
        seen.emplace(it.entry().name, it.entry().kind);
    }
    using K = platform::EntryKind;
    std::set<std::pair<std::u16string, K>> const expected{{u"file.txt", K::RegularFile},
                                                          {u"sub", K::Folder},
                                                          {u"link-to-file", K::RegularFile},
                                                          {u"link-to-sub", K::Folder},
                                                          {u"dangling", K::Other}};
    EXPECT_EQ(seen, expected);
}

TEST(Filesystem, EntriesCarryTheNativePathOfAnyName) {
    alm::test::TempDir dir;
    // File names on Linux are plain bytes and need not be valid UTF-8. The display name shows
    // U+FFFD for the bad byte and so no longer leads back to the file; only the native path does.
    std::string const bad = "bad\xFF";  // not UTF-8
    dir.write(bad + "/inner.txt");
    dir.write("a\\b.txt");

    std::set<std::u16string> names;
    for (platform::DirectoryIterator it(PlatformPath::fromNative(dir.path())); !it.atEnd();
         it.next()) {
        names.insert(it.entry().name);
        EXPECT_EQ(it.entry().nativePath.parent_path(), dir.path());
        EXPECT_TRUE(std::filesystem::exists(it.entry().nativePath));
        if (it.entry().kind == platform::EntryKind::Folder) {
            EXPECT_EQ(it.entry().nativePath.filename().string(), bad);
            // Going down into the folder works only from the native path, since a path rebuilt
            // from the name would hold U+FFFD in place of the bad byte.
            auto inner = platform::DirectoryIterator::fromNative(it.entry().nativePath);
            ASSERT_FALSE(inner.atEnd());
            EXPECT_EQ(inner.entry().name, u"inner.txt");
            EXPECT_EQ(inner.entry().nativePath, dir.path() / bad / "inner.txt");
            EXPECT_TRUE(platform::nativeFileIdentity(it.entry().nativePath));
        }
    }
    EXPECT_EQ(names, (std::set<std::u16string>{u"bad\uFFFD", u"a\\b.txt"}));
}

TEST(Filesystem, MissingFolderThrows) {
    alm::test::TempDir dir;
    EXPECT_THROW(platform::DirectoryIterator(PlatformPath::fromNative(dir.path() / "nope")),
                 std::filesystem::filesystem_error);
}

// When the full path of an entry is too long for the system to look at, its kind has to come from
// the directory listing itself, so files and folders can still be told apart.
TEST(Filesystem, EntriesThatCannotBeExaminedKeepTheListingsKind) {
    alm::test::LongPathFolder folder;
    if (!folder.ready()) {
        GTEST_SKIP() << "no over-long paths here";
    }
    std::set<std::pair<std::string, platform::EntryKind>> seen;
    for (auto it = platform::DirectoryIterator::fromNative(folder.path()); !it.atEnd(); it.next()) {
        seen.emplace(it.entry().nativePath.filename().string(), it.entry().kind);
    }
    using K = platform::EntryKind;
    EXPECT_EQ(seen, (std::set<std::pair<std::string, K>>{{folder.fileName(), K::RegularFile},
                                                         {folder.folderName(), K::Folder}}));
}

TEST(Filesystem, FolderPathHoldingNulThrows) {
    alm::test::TempDir dir;
    dir.write("file.txt");
    // The system would read the path only up to the NUL, which names the fixture's folder.
    std::u16string const text =
        PlatformPath::fromNative(dir.path()).text() + std::u16string(1, 0) + u"x";
    try {
        // The braces matter: with parentheses this line would declare a function instead of
        // creating an iterator.
        platform::DirectoryIterator const it{PlatformPath(text)};
        ADD_FAILURE() << "listed a folder";
    } catch (std::filesystem::filesystem_error const& e) {
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::invalid_argument));
    }
}

TEST(Filesystem, FileIdentityFollowsLinks) {
    alm::test::TempDir dir;
    dir.write("sub/a");
    std::filesystem::create_directory_symlink(dir.path() / "sub", dir.path() / "alias");
    auto const real = platform::fileIdentity(PlatformPath::fromNative(dir.path() / "sub"));
    auto const alias = platform::fileIdentity(PlatformPath::fromNative(dir.path() / "alias"));
    // Both results are dereferenced next, so the test must stop if either is empty.
    ASSERT_TRUE(real && alias);
    EXPECT_EQ(*real, *alias);
    EXPECT_FALSE(platform::fileIdentity(PlatformPath::fromNative(dir.path() / "none")));
}

}  // namespace
