// A process of its own for the asynchronous file output's ends: it logs into the file given and
// then returns from main, calls exit() (with a thread still logging and a static object whose
// destructor logs late), forks, or crashes with crash flush enabled ("crash": COUNT lines of the
// message alone; "crash-lines": COUNT rounds of records of every shape in the default line format,
// their lines also written by a synchronous output into FILE.sync; "crash-busy": COUNT lines
// logged as fast as they go, the writer writing when the crash comes).
//
//     alm_logging_async_file_child MODE FILE COUNT
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "RecordShapes.hpp"
#include "alm/utils/FileOutput.hpp"
#include "alm/utils/Logger.hpp"
#include "alm/utils/LoggerConfig.hpp"

namespace {

using alm::utils::FileOutput;
using alm::utils::FileOutputOptions;
using alm::utils::LoggerConfig;

// An output that the host holds and never destroys: only the library's own exit handling can
// write what it queued. Its lines are the message alone unless `defaultFormat`.
std::shared_ptr<FileOutput> leakedOutput(std::string const& file, FileOutputOptions options = {},
                                         bool defaultFormat = false) {
    auto* const kept = new std::shared_ptr<FileOutput>(  // NOLINT: left for the process's end
        std::make_shared<FileOutput>(file, alm::utils::ALL_LOG_LEVELS, std::move(options)));
    if (!defaultFormat) {
        (*kept)->setMessageFormat({"{Message}"});
    }
    LoggerConfig::get()->addOutput(std::weak_ptr<LoggerConfig::Output>(*kept));
    return *kept;
}

std::atomic<bool> g_halt{false};
std::atomic<bool> g_halted{false};

// Logs from its destructor, after the writers have stopped at exit.
struct LateLogger {
    ~LateLogger() {
        alm::utils::Logger log("late");
        ALM_LOG_INFO(log, "late", "late {0}", 1);
    }
};

void logLines(char const* prefix, int count) {
    alm::utils::Logger log("child");
    for (int i = 0; i < count; ++i) {
        ALM_LOG_INFO(log, "child", "{0} {1}", std::string(prefix), i);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        return 2;
    }
    std::string const mode = argv[1];
    char const* const file = argv[2];
    int const count = std::stoi(argv[3]);

    if (mode == "return") {
        // Owned by the configuration, destroyed with it after main returns.
        auto output = std::make_unique<FileOutput>(file, alm::utils::ALL_LOG_LEVELS);
        output->setMessageFormat({"{Message}"});
        LoggerConfig::get()->addOutput(std::move(output));
        logLines("m", count);
        return 0;
    }
    if (mode == "exit") {
        // The configuration first, then the late logger, then the output: at exit the writer
        // stops first (its hook is installed with the output), then the busy thread is halted,
        // then the late logger logs into the configuration that still lives. The busy thread
        // logs on while the writer stops; it is halted before the configuration is destroyed,
        // which must not overlap records on other threads (LoggerConfig.hpp).
        LoggerConfig::get();
        static LateLogger const late;
        std::atexit([] {
            g_halt.store(true);
            while (!g_halted.load()) {
                std::this_thread::yield();
            }
        });
        leakedOutput(file);
        std::atomic<bool> started{false};
        std::thread([&started] {
            alm::utils::Logger log("busy");
            for (int i = 0; !g_halt.load(); ++i) {
                ALM_LOG_INFO(log, "busy", "t {0}", i);
                started.store(true);
            }
            g_halted.store(true);
        }).detach();
        while (!started.load()) {
            std::this_thread::yield();
        }
        logLines("m", count);
        std::exit(0);
    }
    if (mode == "fork") {
        leakedOutput(file);
        std::atomic<bool> stop{false};
        std::thread busy([&stop] {
            alm::utils::Logger log("busy");
            for (int i = 0; !stop.load(); ++i) {
                ALM_LOG_INFO(log, "busy", "t {0}", i);
            }
        });
        logLines("p", count);
        pid_t const child = fork();
        if (child == 0) {
            logLines("c", count);
            std::exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        stop.store(true);
        busy.join();
        logLines("q", count);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 3;
    }
    if (mode == "crash-busy") {
        // The writer is writing when the crash comes: COUNT lines logged as fast as they go.
        rlimit const noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        alm::utils::enableCrashFlush();
        leakedOutput(file);
        logLines("m", count);
        std::raise(SIGSEGV);
        return 4;
    }
    if (mode == "crash" || mode == "crash-lines") {
        bool const shapes = mode == "crash-lines";
        rlimit const noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        // The writer is held in onRotated for good: the lines stay queued until the crash.
        auto day = std::make_shared<std::atomic<int>>(0);
        FileOutputOptions options;
        options.clock = [day] {
            return std::chrono::system_clock::time_point(
                std::chrono::hours(24 * (1000 + *day) + 12));
        };
        FileOutputOptions syncOptions = options;
        syncOptions.asynchronous = false;
        syncOptions.flushInterval = std::chrono::milliseconds(0);
        options.rotateDaily = true;
        options.keepFiles = 2;
        options.onRotated = [](std::filesystem::path const&) {
            while (true) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        };
        alm::utils::enableCrashFlush();
        alm::utils::enableCrashFlush();  // idempotent
        auto const output = leakedOutput(file, std::move(options), shapes);
        if (shapes) {
            // Every line on disk before the crash: the lines the crash must write.
            leakedOutput(std::string(file) + ".sync", std::move(syncOptions), true);
        }
        logLines("first", 1);
        output->flush();
        day->store(1);
        logLines("second", 1);  // the writer rotates, then stays in onRotated
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (shapes) {
            alm::utils::Logger log("shapes");
            for (int i = 0; i < count; ++i) {
                alm::test::logRecordShapes(log);
            }
        } else {
            logLines("m", count);
        }
        std::raise(SIGSEGV);
        return 4;  // not reached: the signal goes on to the default action
    }
    return 2;
}
