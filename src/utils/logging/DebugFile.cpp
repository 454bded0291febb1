#include "alm/utils/DebugFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ext/stdio_filebuf.h>

#include "alm/platform/Filesystem.hpp"
#include "alm/platform/Unicode.hpp"

namespace alm::utils {

bool DebugFile::m_Active = false;
int DebugFile::m_IndentLevel = 0;

namespace {

constexpr char16_t FILE_NAME[] = u"DashboardsDebugFile.log";
constexpr int MAX_INDENT_LEVELS = 20;

}  // namespace

DebugFile::DebugFile(std::string const& name) {
    blockBegin(name);
}

DebugFile::~DebugFile() {
    try {
        blockEnd();
    } catch (...) {  // NOLINT(bugprone-empty-catch): a trace entry is not worth an exception
    }
}

std::string DebugFile::getFullPath() {
    platform::PlatformPath const folder = platform::temporaryDirectory();
    return platform::utf16ToUtf8(platform::genericForm(platform::join(folder, FILE_NAME)));
}

std::ofstream DebugFile::openFile() {
    std::ofstream file;
    std::string const path = getFullPath();
    // The name is fixed and the folder shared, so someone else may have put a link or a file of
    // their own there. O_NOFOLLOW refuses a symbolic link at the name, O_NONBLOCK keeps a planted
    // FIFO from blocking the open, and the checks below refuse anything that is not our own
    // plain file (a hard link to another file has a second link).
    int const fd =
        ::open(path.c_str(),
               O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
               S_IRUSR | S_IWUSR);
    if (fd < 0) {
        file.setstate(std::ios::failbit);
        return file;
    }
    struct stat info {};
    bool const safe = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                      info.st_uid == ::geteuid() && info.st_nlink == 1;
    if (!safe) {
        ::close(fd);
        file.setstate(std::ios::failbit);
        return file;
    }
    // The stream writes through the very descriptor that was checked, so nothing swapped in at
    // the path meanwhile is reached, and no second open is needed (one through /proc/self/fd
    // fails where /proc is not mounted). The standard streams cannot adopt a descriptor;
    // libstdc++'s stdio_filebuf can, and swapping it into the stream's own buffer hands the
    // stream the open file: the stream then owns the descriptor and closes it when it goes.
    __gnu_cxx::stdio_filebuf<char> adopted(fd, std::ios::out | std::ios::app);
    if (!adopted.is_open()) {
        ::close(fd);
        file.setstate(std::ios::failbit);
        return file;
    }
    file.rdbuf()->swap(adopted);
    return file;
}

void DebugFile::indent(std::ofstream& file) {
    int const levels = std::min(m_IndentLevel, MAX_INDENT_LEVELS);
    if (levels > 0) {
        file << std::string(static_cast<std::size_t>(levels) * 2, ' ');
    }
}

void DebugFile::blockBegin(std::string const& name) {
    if (!m_Active) {
        return;
    }
    std::ofstream file = openFile();
    indent(file);
    file << name << std::endl;
    indent(file);
    file << "{" << std::endl;
    if (m_IndentLevel < INT_MAX) {
        ++m_IndentLevel;
    }
}

void DebugFile::blockEnd() {
    if (!m_Active) {
        return;
    }
    std::ofstream file = openFile();
    if (m_IndentLevel > 0) {
        --m_IndentLevel;
    }
    indent(file);
    file << "}" << std::endl;
}

}  // namespace alm::utils
