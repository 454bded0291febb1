/*
 * Helpers for the user name, wall-clock time, main-thread test, file extensions and folder
 * listings. They keep no state between calls and mostly stand alone; only the listing has two
 * parts, an entry function that prepares the walk and a recursive one that carries it out, sharing
 * the result list and a stack of folder identities.
 */
#include "alm/utils/Utilities.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <locale>

#include <boost/algorithm/string/case_conv.hpp>

#include "alm/platform/Environment.hpp"

namespace alm::utils {

std::u16string getUsername() {
    std::u16string name = platform::getEnvironmentVariable("USER");
    // An unset or empty first variable falls through to the second; with both empty the result is
    // empty.
    if (name.empty()) {
        name = platform::getEnvironmentVariable("USERNAME");
    }
    return name;
}

// Whole milliseconds since the system clock's epoch: 1999999 ns gives 1. The clock can be set
// back, so later calls may return smaller values.
long getTimestamp() {
    auto const sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() / 1000000);
}

// With no interpreter present, every thread counts as the main one.
bool isMainThread() {
    return platform::interpreterPresent() ? platform::isMainContextActive() : true;
}

std::string makeGenericExtension(std::string const& extension) {
    std::string result = extension;
    if (result.empty()) {
        return result;
    }
    // One leading dot at most is dropped: ".TXT" becomes "txt", but "..A" becomes ".a".
    if (result.front() == '.') {
        result.erase(0, 1);
    }
    boost::algorithm::to_lower(result, std::locale());
    return result;
}

namespace {

// `folder` is the result's text of the folder, `nativeFolder` the path that opens it. Folders are
// opened by the bytes of their names, never by the UTF-16 text, which is lossy for a name that
// is not UTF-8.
void collectFiles(platform::PlatformPath const& folder, std::filesystem::path const& nativeFolder,
                  bool recursive, std::vector<platform::FileIdentity>& walking,
                  std::vector<std::u16string>& files) {
    for (auto it = platform::DirectoryIterator::fromNative(nativeFolder); !it.atEnd(); it.next()) {
        platform::DirectoryEntry const& entry = it.entry();
        if (entry.name == u"." || entry.name == u"..") {
            continue;
        }
        platform::PlatformPath path = platform::join(folder, entry.name);
        if (entry.kind == platform::EntryKind::RegularFile) {
            files.push_back(platform::genericForm(path));
        } else if (entry.kind == platform::EntryKind::Folder && recursive) {
            // A link back to a folder that is being walked would make the walk endless.
            std::optional<platform::FileIdentity> const identity =
                platform::nativeFileIdentity(entry.nativePath);
            // The stack holds just the folders on the current path, and a folder whose identity
            // cannot be read is walked without this check.
            if (identity && std::find(walking.begin(), walking.end(), *identity) != walking.end()) {
                continue;
            }
            if (identity) {
                walking.push_back(*identity);
            }
            collectFiles(path, entry.nativePath, recursive, walking, files);
            if (identity) {
                // Popping on the way out lets a second link to the same folder, met elsewhere in
                // the tree, be listed again.
                walking.pop_back();
            }
        }
    }
}

}  // namespace

std::vector<std::u16string> getFilesInFolder(platform::PlatformPath const& folder, bool recursive) {
    std::vector<std::u16string> files;
    if (folder.empty()) {
        return files;
    }
    std::filesystem::path const nativeFolder = folder.native();
    std::vector<platform::FileIdentity> walking;
    // The start folder goes on the stack first, so that a link back to it is caught too.
    if (auto identity = platform::nativeFileIdentity(nativeFolder)) {
        walking.push_back(*identity);
    }
    collectFiles(folder, nativeFolder, recursive, walking, files);
    return files;
}

}  // namespace alm::utils
