// A file output's lines on their way to the file. Plain POSIX calls rather than a std::ofstream:
// the file is created with its own mode and close-on-exec, write errors must be told apart per
// write (a stream only keeps a sticky failure bit), a short write must be seen to mend the torn
// line, and the file's identity must be compared with the path's to notice that another program
// moved it away.
#include "utils/logging/FileSink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "alm/logging/Messages.hpp"
#include "alm/platform/Exceptions.hpp"

namespace alm::utils::detail {

namespace {

// Lines are handed to the system once this much is buffered, whatever their level.
constexpr std::size_t BUFFER_LIMIT = 64 * 1024;
// How often the file's identity is compared with the path's.
constexpr std::chrono::seconds CHECK_PERIOD{1};

std::string reasonOf(int error) {
    try {
        return std::generic_category().message(error);
    } catch (...) {
        return "error " + std::to_string(error);
    }
}

// The first local midnight after `time`.
std::chrono::system_clock::time_point nextLocalMidnight(
    std::chrono::system_clock::time_point time) {
    std::time_t const seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&seconds, &local);
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_mday += 1;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

std::chrono::system_clock::time_point modificationTime(struct stat const& status) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(status.st_mtim.tv_sec) +
            std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
}

}  // namespace

void reportOnStandardError(std::string_view text) noexcept {
    while (!text.empty()) {
        ssize_t const written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

FileSink::FileSink(FileSinkSettings settings) : m_settings(std::move(settings)) {
    if (!open(true)) {
        throw platform::MessageIdException<logging::CannotOpenLogFile>(
            logging::CannotOpenLogFile(m_settings.path.string(), reasonOf(m_openError)));
    }
    m_nextCheck = std::chrono::steady_clock::now() + CHECK_PERIOD;
    if (m_settings.rotateOnOpen && m_fileSize > 0) {
        m_rotatedOnOpen = rotate();
    }
    if (m_settings.flushInterval > std::chrono::milliseconds::zero()) {
        try {
            m_timer = std::thread([this] { runTimer(); });
        } catch (...) {
            closeFile();
            throw;
        }
    }
}

FileSink::~FileSink() {
    {
        std::lock_guard<std::mutex> const lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_timer.joinable()) {
        m_timer.join();
    }
    std::lock_guard<std::mutex> const lock(m_mutex);
    writeBuffer();
    closeFile();
}

void FileSink::closeFile() noexcept {
    if (m_fd >= 0) {
        m_fdMirror.store(-1, std::memory_order_release);
        ::close(m_fd);
        m_fd = -1;
    }
}

void FileSink::afterForkInChild() noexcept {
    new (&m_mutex) std::mutex();  // perhaps held by a thread that does not exist in this process
    m_buffer.clear();
    m_lineEnds.clear();
}

std::chrono::system_clock::time_point FileSink::now() const {
    return m_settings.clock ? m_settings.clock() : std::chrono::system_clock::now();
}

std::filesystem::path FileSink::numbered(std::size_t number) const {
    std::filesystem::path const& path = m_settings.path;
    std::string name = path.stem().string();
    name.append(".").append(std::to_string(number)).append(path.extension().string());
    return path.parent_path() / name;
}

bool FileSink::open(bool creatingFolders) {
    std::filesystem::path const& path = m_settings.path;
    if (path.native().find('\0') != std::string::npos) {
        m_openError = EINVAL;  // the system would open the path up to the NUL: another file
        return false;
    }
    if (creatingFolders && path.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        if (error) {
            m_openError = error.value();
            return false;
        }
    }
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0640);
    if (fd < 0) {
        m_openError = errno;
        return false;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
        m_openError = S_ISDIR(status.st_mode) ? EISDIR : errno;
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_fdMirror.store(fd, std::memory_order_release);
    m_fileSize = static_cast<std::uint64_t>(status.st_size);
    m_torn = false;
    // A file with lines of an earlier day rotates at the first record; the time read from the
    // output's clock when it is no later than the file's keeps a clock set back (tests) usable.
    std::chrono::system_clock::time_point const current = now();
    std::chrono::system_clock::time_point const written = modificationTime(status);
    m_dayEnd = nextLocalMidnight(m_fileSize > 0 && written < current ? written : current);
    return true;
}

void FileSink::checkFile(SteadyTime now) {
    if (m_fd >= 0) {
        if (now < m_nextCheck) {
            return;
        }
        m_nextCheck = now + CHECK_PERIOD;
        struct stat atPath {};
        struct stat opened {};
        if (::stat(m_settings.path.c_str(), &atPath) == 0 && ::fstat(m_fd, &opened) == 0 &&
            atPath.st_dev == opened.st_dev && atPath.st_ino == opened.st_ino) {
            return;
        }
        closeFile();  // moved away or deleted: the lines go into a new file at the path
    }
    try {
        open(true);
    } catch (...) {  // NOLINT(bugprone-empty-catch): out of memory; the file stays closed
        m_openError = ENOMEM;
    }
}

void FileSink::lost(std::uint64_t records, int error, char const* doing) noexcept {
    m_failedRecords.fetch_add(records, std::memory_order_relaxed);
    if (m_failing) {
        return;
    }
    m_failing = true;
    try {
        reportOnStandardError("alm_utils: cannot " + std::string(doing) + " the log file " +
                              m_settings.path.string() + " (" + reasonOf(error) +
                              "); its records are lost until writing works again\n");
    } catch (...) {  // NOLINT(bugprone-empty-catch): out of memory; the count still tells
    }
}

void FileSink::writeBuffer() noexcept {
    if (m_buffer.empty()) {
        return;
    }
    std::uint64_t const records = m_lineEnds.size();
    try {
        checkFile(std::chrono::steady_clock::now());
    } catch (...) {  // NOLINT(bugprone-empty-catch): the file stays as it is
    }
    if (m_fd < 0) {
        lost(records, m_openError, "open");
    } else {
        // After a write that stopped inside a line, the next line starts on a line of its own.
        std::size_t done = 0;
        int error = 0;
        if (m_torn) {
            while (true) {
                ssize_t const written = ::write(m_fd, "\n", 1);
                if (written < 0 && errno == EINTR) {
                    continue;
                }
                if (written == 1) {
                    m_torn = false;
                    ++m_fileSize;
                } else {
                    error = written < 0 ? errno : EIO;
                }
                break;
            }
        }
        while (error == 0 && done < m_buffer.size()) {
            ssize_t const written = ::write(m_fd, m_buffer.data() + done, m_buffer.size() - done);
            if (written > 0) {
                done += static_cast<std::size_t>(written);
            } else if (written < 0 && errno == EINTR) {
                continue;
            } else {
                error = written < 0 ? errno : EIO;
            }
        }
        m_fileSize += done;
        if (done < m_buffer.size()) {
            std::uint64_t whole = 0;
            while (whole < records && m_lineEnds[whole] <= done) {
                ++whole;
            }
            if (done > 0 && m_buffer[done - 1] != '\n') {
                m_torn = true;
            }
            lost(records - whole, error, "write to");
        } else {
            m_failing = false;
        }
    }
    m_buffer.clear();
    m_lineEnds.clear();
    if (m_buffer.capacity() > 4 * BUFFER_LIMIT) {
        std::string().swap(m_buffer);  // one huge line does not pin its memory
    }
}

std::optional<std::filesystem::path> FileSink::rotate() {
    writeBuffer();  // the old file's lines first
    if (m_settings.keepFiles == 0) {
        if (m_fd >= 0 && ::ftruncate(m_fd, 0) == 0) {
            m_fileSize = 0;
            m_torn = false;
        }
        return std::nullopt;
    }
    // The rotated files present from app.1.log up, each moved up one number, the highest first;
    // renaming onto keepFiles deletes the file that held it. Found by looking rather than by
    // renaming every number up to keepFiles, which would make a keepFiles in the millions cost
    // a million system calls per rotation. A file beyond a gap in the numbers stays where it is.
    std::size_t present = 0;
    while (present + 1 < m_settings.keepFiles) {
        struct stat status {};
        if (::lstat(numbered(present + 1).c_str(), &status) != 0) {
            break;
        }
        ++present;
    }
    for (std::size_t number = present; number >= 1; --number) {
        ::rename(numbered(number).c_str(), numbered(number + 1).c_str());
    }
    std::filesystem::path rotated = numbered(1);
    bool const renamed = ::rename(m_settings.path.c_str(), rotated.c_str()) == 0;
    int const error = errno;
    closeFile();
    open(true);  // when it fails, the next write tries again and counts the lines as lost
    m_nextCheck = std::chrono::steady_clock::now() + CHECK_PERIOD;
    if (!renamed) {
        // Not retried for a second, so that a file that cannot be renamed costs no renaming
        // attempt per line; the lines go on into the file at the path.
        m_rotateAgainAt = std::chrono::steady_clock::now() + CHECK_PERIOD;
        reportOnStandardError("alm_utils: cannot rotate the log file " + m_settings.path.string() +
                              " (" + reasonOf(error) + ")\n");
        return std::nullopt;
    }
    return rotated;
}

std::optional<std::filesystem::path> FileSink::take(std::string_view line, bool urgent,
                                                    std::chrono::system_clock::time_point time) {
    std::optional<std::filesystem::path> rotated;
    bool wakeTimer = false;
    {
        lockBriefly(m_mutex);
        std::lock_guard<std::mutex> const lock(m_mutex, std::adopt_lock);
        wakeTimer = takeLocked(line, urgent, time, rotated);
    }
    if (wakeTimer) {
        m_wake.notify_one();
    }
    return rotated;
}

bool FileSink::takeLocked(std::string_view line, bool urgent,
                          std::chrono::system_clock::time_point time,
                          std::optional<std::filesystem::path>& rotated) {
    std::uint64_t const used = m_fileSize + m_buffer.size();
    if (m_settings.rotateDaily && time >= m_dayEnd) {
        if (used > 0) {
            rotated = rotate();
        }
        m_dayEnd = nextLocalMidnight(time);
    } else if (m_settings.maxFileSize > 0 && used > 0 &&
               used + line.size() + 1 > m_settings.maxFileSize &&
               (m_rotateAgainAt == SteadyTime{} ||
                std::chrono::steady_clock::now() >= m_rotateAgainAt)) {
        rotated = rotate();
    }
    bool wakeTimer = false;
    if (m_buffer.empty()) {
        m_bufferedSince = std::chrono::steady_clock::now();
        wakeTimer = m_timerIdle;
    }
    m_buffer.append(line);
    m_buffer.push_back('\n');
    m_lineEnds.push_back(m_buffer.size());
    if (urgent || (!m_batching && !m_timer.joinable()) || m_buffer.size() >= BUFFER_LIMIT) {
        writeBuffer();
        wakeTimer = false;
    }
    return wakeTimer;
}

void FileSink::flush() noexcept {
    std::lock_guard<std::mutex> const lock(m_mutex);
    writeBuffer();
}

void FileSink::runTimer() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        if (m_buffer.empty()) {
            m_timerIdle = true;
            m_wake.wait(lock);
            m_timerIdle = false;
            continue;
        }
        // An interval beyond what the clock can add (milliseconds::max(), say) never comes due:
        // the buffer is written when it fills, at urgent lines, flush() and the end.
        if (m_settings.flushInterval >= std::chrono::duration_cast<std::chrono::milliseconds>(
                                            SteadyTime::max() - m_bufferedSince)) {
            m_wake.wait(lock);
            continue;
        }
        SteadyTime const due = m_bufferedSince + m_settings.flushInterval;
        if (std::chrono::steady_clock::now() >= due) {
            writeBuffer();
        } else {
            m_wake.wait_until(lock, due);
        }
    }
}

}  // namespace alm::utils::detail
