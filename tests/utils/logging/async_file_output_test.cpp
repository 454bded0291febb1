// The asynchronous file output: the same lines as the synchronous one, a full queue (Block and
// DropNewest with the writer held back), order across threads, flush levels, nothing lost at
// flush, removal, destruction and the process's ends (a child process for each), and a stress
// test of logging while the output rotates, flushes, is removed and destroyed.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FileOutputSupport.hpp"
#include "LoggingSupport.hpp"
#include "RecordShapes.hpp"
#include "alm/utils/FileOutput.hpp"
#include "support/TempDir.hpp"

namespace {

namespace fs = std::filesystem;
using alm::test::DerivedFileOutput;
using alm::utils::FileOutput;
using alm::utils::FileOutputOptions;
using alm::utils::LoggerConfig;
using alm::utils::LogLevel;
using alm::utils::OverflowPolicy;
using Clock = std::chrono::system_clock;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int SCALE = 8;  // the sanitizers run many times slower
#else
constexpr int SCALE = 1;
#endif

using alm::test::linesOf;
using alm::test::readFile;

// Polls `check` for up to `limit`; whether it became true.
template <class Check>
bool becomes(Check&& check, std::chrono::milliseconds limit) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Whether the last line of `file` becomes `line` within a few seconds.
bool lastLineBecomes(fs::path const& file, std::string const& line) {
    return becomes(
        [&] {
            std::vector<std::string> const lines = linesOf(readFile(file));
            return !lines.empty() && lines.back() == line;
        },
        std::chrono::seconds(5));
}

class AsyncFileOutputTest : public alm::test::FileOutputTestBase {
  protected:
    static std::shared_ptr<FileOutput> add(fs::path const& file, FileOutputOptions options = {}) {
        return addFileOutput(file, std::move(options), alm::utils::ALL_LOG_LEVELS, {"{Message}"});
    }
};

// --- lines --------------------------------------------------------------------------------------

TEST_F(AsyncFileOutputTest, LinesAreThoseOfTheSynchronousOutput) {
    for (bool const json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        FileOutputOptions options;
        options.jsonLines = json;
        options.clock = [] { return Clock::time_point(std::chrono::milliseconds(1000000000123)); };
        std::vector<std::shared_ptr<FileOutput>> outputs;
        std::vector<fs::path> files;
        for (int kind = 0; kind < 4; ++kind) {  // sync, async; each as the class and derived
            FileOutputOptions own = options;
            own.asynchronous = kind % 2 == 1;
            files.push_back(dir.path() / ((json ? "j" : "t") + std::to_string(kind) + ".log"));
            outputs.push_back(kind < 2 ? std::make_shared<FileOutput>(
                                             files.back(), alm::utils::ALL_LOG_LEVELS, own)
                                       : std::make_shared<DerivedFileOutput>(
                                             files.back(), alm::utils::ALL_LOG_LEVELS, own));
            config().addOutput(std::weak_ptr<LoggerConfig::Output>(outputs.back()));
        }
        // The default line format: every header field.
        alm::utils::Logger log("lines");
        int const records = alm::test::logRecordShapes(log);
        for (auto const& output : outputs) {
            output->flush();
        }
        std::string const expected = readFile(files[0]);
        EXPECT_EQ(linesOf(expected).size(), static_cast<std::size_t>(records));
        for (std::size_t i = 1; i < files.size(); ++i) {
            EXPECT_EQ(readFile(files[i]), expected) << files[i];
        }
        config().clearOutputs();
    }
}

// --- a full queue -------------------------------------------------------------------------------

// An output whose writer can be held back: the writer rotates the file at the first record of a
// new day (the test's clock) and then waits in onRotated until released.
struct HeldWriter {
    explicit HeldWriter(FileOutputOptions& options) {
        options.rotateDaily = true;
        options.keepFiles = 3;
        options.queueBytes = 4096;
        options.clock = [this] {
            return Clock::time_point(std::chrono::hours(24 * (1000 + day.load()) + 12));
        };
        options.onRotated = [this](fs::path const&) {
            held.store(true);
            release.wait();
        };
        release = released.get_future().share();
    }
    // Logs a record that makes the writer rotate, and waits until it is held.
    void hold(alm::utils::Logger& log, FileOutput& output) {
        ALM_LOG_INFO(log, "held", "day one");
        output.flush();
        day.store(1);
        ALM_LOG_INFO(log, "held", "day two");
        ASSERT_TRUE(becomes([&] { return held.load(); }, std::chrono::seconds(10)));
    }
    std::atomic<int> day{0};
    std::atomic<bool> held{false};
    std::promise<void> released;
    std::shared_future<void> release;
};

TEST_F(AsyncFileOutputTest, BlockWaitsForRoomAndLosesNothing) {
    FileOutputOptions options;
    HeldWriter writer(options);
    fs::path const file = dir.path() / "app.log";
    auto const output = add(file, options);
    output->levels = {LogLevel::Info};
    alm::utils::Logger log("block");
    writer.hold(log, *output);

    // Another output, registered before the records start: it takes Error records meanwhile,
    // since the waiting statement holds no lock of the record path.
    std::ostringstream other;
    auto const stream =
        std::make_shared<alm::utils::StreamOutput>(other, std::vector<LogLevel>{LogLevel::Error});
    config().addOutput(std::weak_ptr<LoggerConfig::Output>(stream));

    constexpr int RECORDS = 400;  // far more than 4 KiB holds
    std::atomic<int> logged{0};
    std::thread producer([&] {
        alm::utils::Logger own("block");
        for (int i = 0; i < RECORDS; ++i) {
            ALM_LOG_INFO(own, "block", "line {0}", i);
            ++logged;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LT(logged.load(), RECORDS);  // waiting for room
    EXPECT_GT(logged.load(), 0);
    ALM_LOG_ERROR(log, "other", "meanwhile");
    EXPECT_NE(other.str().find("meanwhile"), std::string::npos);

    writer.released.set_value();
    producer.join();
    output->flush();
    std::vector<std::string> const lines = linesOf(readFile(file));
    std::vector<std::string> expected{"day two"};
    for (int i = 0; i < RECORDS; ++i) {
        expected.push_back("line " + std::to_string(i));
    }
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(output->droppedRecords(), 0U);
}

TEST_F(AsyncFileOutputTest, DropNewestCountsAndThenWritesAWarningInTheOutputsFormat) {
    FileOutputOptions options;
    HeldWriter writer(options);
    options.overflow = OverflowPolicy::DropNewest;
    fs::path const file = dir.path() / "app.log";
    auto const output = add(file, options);
    output->setMessageFormat({"{Level}", "{Message}"});
    alm::utils::Logger log("drop");
    writer.hold(log, *output);

    constexpr int RECORDS = 400;
    for (int i = 0; i < RECORDS; ++i) {
        ALM_LOG_INFO(log, "drop", "line {0}", i);  // returns at once, full or not
    }
    std::uint64_t const dropped = output->droppedRecords();
    EXPECT_GT(dropped, 0U);
    EXPECT_LT(dropped, static_cast<std::uint64_t>(RECORDS));
    writer.released.set_value();
    // Told once room has returned, without waiting for another record.
    std::string const warning = "WARNING|" + std::to_string(dropped) + " records dropped";
    EXPECT_TRUE(lastLineBecomes(file, warning));
    // The round that wrote the warning gives the ring's room back just after its write: flush()
    // waits for that round, so that the next record finds room.
    output->flush();
    ALM_LOG_INFO(log, "drop", "after");
    output->flush();

    std::vector<std::string> const lines = linesOf(readFile(file));
    ASSERT_GE(lines.size(), 3U);
    EXPECT_EQ(lines.size(), RECORDS - dropped + 3);  // day two, the kept ones, the warning, after
    EXPECT_EQ(lines[lines.size() - 2], warning);
    EXPECT_EQ(lines.back(), "INFO|after");
    // The kept records are the oldest ones, in order.
    for (std::size_t i = 1; i + 2 < lines.size(); ++i) {
        EXPECT_EQ(lines[i], "INFO|line " + std::to_string(i - 1));
    }
}

// A derived class gets its records write by write, outside the queue's lock: the writer's
// "dropped" line, built meanwhile, must leave the half-written record alone.
TEST_F(AsyncFileOutputTest, TheDroppedLineLeavesADerivedOutputsRecordInProgressAlone) {
    struct Pausing : DerivedFileOutput {
        using DerivedFileOutput::DerivedFileOutput;
        void write(std::string value, bool indexed, char const* argName) override {
            if (argName == nullptr && pause) {
                pause = false;
                inside.set_value();
                resume.get_future().wait();
            }
            DerivedFileOutput::write(std::move(value), indexed, argName);
        }
        std::atomic<bool> pause{false};
        std::promise<void> inside;
        std::promise<void> resume;
    };
    FileOutputOptions options;
    HeldWriter writer(options);
    options.overflow = OverflowPolicy::DropNewest;
    fs::path const file = dir.path() / "app.log";
    auto const output =
        std::make_shared<Pausing>(file, alm::utils::ALL_LOG_LEVELS, std::move(options));
    output->setMessageFormat({"{Level}", "{Message}"});
    config().addOutput(std::weak_ptr<LoggerConfig::Output>(output));
    alm::utils::Logger log("drop");
    writer.hold(log, *output);
    for (int i = 0; i < 400; ++i) {
        ALM_LOG_INFO(log, "drop", "line {0}", i);
    }
    std::uint64_t const dropped = output->droppedRecords();
    ASSERT_GT(dropped, 0U);

    output->pause = true;
    std::thread statement([&] {
        alm::utils::Logger own("mid");
        ALM_LOG_INFO(own, "mid", "mid {0}", 7);
    });
    output->inside.get_future().wait();  // the header fields written, the argument not yet
    writer.released.set_value();
    std::string const warning = "WARNING|" + std::to_string(dropped) + " records dropped";
    EXPECT_TRUE(lastLineBecomes(file, warning));
    output->resume.set_value();
    statement.join();
    output->flush();
    std::vector<std::string> const lines = linesOf(readFile(file));
    ASSERT_GE(lines.size(), 2U);
    EXPECT_EQ(lines[lines.size() - 2], warning);
    EXPECT_EQ(lines.back(), "INFO|mid 7");
}

// --- settings changed while records are queued ------------------------------------------------

// Records wait in the queue (the writer is held) while the line settings change between them:
// each line has the settings of its statement's time, as on a synchronous output that takes the
// same sequence. The first record after each change is queued as its texts (a marker), the second
// as a finished line while the names are written and as texts otherwise.
TEST_F(AsyncFileOutputTest, SettingsChangedWhileRecordsAreQueuedApplyFromTheNextRecord) {
    FileOutputOptions options;
    HeldWriter writer(options);
    options.queueBytes = 1 << 20;  // every round's records fit while the writer is held
    fs::path const file = dir.path() / "app.log";
    auto const output = add(file, options);
    alm::utils::Logger log("settings");
    writer.hold(log, *output);

    FileOutputOptions syncOptions;
    syncOptions.asynchronous = false;
    syncOptions.flushInterval = std::chrono::milliseconds(0);
    syncOptions.clock = options.clock;  // one time text for both ({Time} in a message)
    fs::path const syncFile = dir.path() / "sync.log";
    auto const sync = add(syncFile, syncOptions);

    std::vector<std::function<void(FileOutput&)>> const changes{
        [](FileOutput& o) {
            o.setMessageFormat({"{Level}", "{Domain}", "{Message}"});
        },
        [](FileOutput& o) {
            o.setMessageFormat({"{Message}", "{Domain}"});
        },
        [](FileOutput& o) { o.setWriteArgName(false); },
        [](FileOutput& o) { o.setNameValueSeparator("="); },
        [](FileOutput& o) { o.setWriteArgName(true); },
        [](FileOutput& o) { o.setFieldSeparator(" ; "); },
    };
    for (std::size_t round = 0; round < changes.size(); ++round) {
        // One statement on each side of the change: lines of one shape, made one way before and
        // another after.
        ALM_LOG_INFO(log, "edge", "same {0}", round);
        changes[round](*output);
        changes[round](*sync);
        ALM_LOG_INFO(log, "edge", "same {0}", round);
        ALM_LOG_WARNING(log, "mark", "round {0}", round);
        ALM_LOG_WARNING(log, "mark", "again {0}", ALM_LOG_VAR(round));
        alm::test::logRecordShapes(log);
    }
    writer.released.set_value();
    output->flush();

    std::vector<std::string> const lines = linesOf(readFile(file));
    std::vector<std::string> const expected = linesOf(readFile(syncFile));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "day two");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected);
    std::vector<std::string> marks;
    for (std::string const& line : lines) {
        if (line.find("mark") != std::string::npos) {
            marks.push_back(line);
        }
    }
    EXPECT_EQ(marks,
              (std::vector<std::string>{"WARNING|mark|round 0", "WARNING|mark|again round:0",  //
                                        "round 1|mark", "again round:1|mark",                  //
                                        "round 2|mark", "again 2|mark",                        //
                                        "round 3|mark", "again 3|mark",                        //
                                        "round 4|mark", "again round=4|mark",                  //
                                        "round 5 ; mark", "again round=5 ; mark"}));
}

// --- order --------------------------------------------------------------------------------------

TEST_F(AsyncFileOutputTest, OrderIsCausalAcrossThreads) {
    fs::path const file = dir.path() / "app.log";
    auto const output = add(file);
    constexpr int THREADS = 4;
    int const turns = 4000 / SCALE;
    std::atomic<int> turn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            alm::utils::Logger log("order");
            for (int mine = t; mine < turns; mine += THREADS) {
                while (turn.load(std::memory_order_acquire) != mine) {
                    std::this_thread::yield();
                }
                ALM_LOG_INFO(log, "order", "{0}", mine);
                turn.store(mine + 1, std::memory_order_release);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    output->flush();
    std::vector<std::string> const lines = linesOf(readFile(file));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(turns));
    for (int i = 0; i < turns; ++i) {
        ASSERT_EQ(lines[static_cast<std::size_t>(i)], std::to_string(i));
    }
}

// --- when lines reach the system ----------------------------------------------------------------

TEST_F(AsyncFileOutputTest, EveryLineReachesTheSystemWithinMillisecondsWithoutAFlush) {
    fs::path const file = dir.path() / "app.log";
    FileOutputOptions options;
    options.flushInterval = std::chrono::hours(1);  // not what an asynchronous output goes by
    auto const output = add(file, options);
    alm::utils::Logger log("soon");
    ALM_LOG_INFO(log, "soon", "info");
    ALM_LOG_WARNING(log, "soon", "warning");
    EXPECT_TRUE(
        becomes([&] { return readFile(file) == "info\nwarning\n"; }, std::chrono::seconds(2)));
}

TEST_F(AsyncFileOutputTest, AFatalRecordIsInTheFileWhenItsStatementReturns) {
    fs::path const file = dir.path() / "app.log";
    auto const output = add(file);
    std::string seenByHandler;
    config().setFatalHandler([&] { seenByHandler = readFile(file); });
    alm::utils::Logger log("fatal");
    for (int i = 0; i < 100; ++i) {
        ALM_LOG_INFO(log, "fatal", "before {0}", i);
    }
    ALM_LOG_FATAL(log, "fatal", "the end");
    std::vector<std::string> const lines = linesOf(seenByHandler);
    ASSERT_EQ(lines.size(), 101U);
    EXPECT_EQ(lines.front(), "before 0");
    EXPECT_EQ(lines.back(), "the end");
}

TEST_F(AsyncFileOutputTest, FlushRemovalAndDestructionWriteEveryRecordTaken) {
    alm::utils::Logger log("ends");
    constexpr int RECORDS = 2000;
    auto logAll = [&] {
        for (int i = 0; i < RECORDS; ++i) {
            ALM_LOG_INFO(log, "ends", "{0}", i);
        }
    };
    {
        fs::path const file = dir.path() / "flush.log";
        auto const output = add(file);
        logAll();
        output->flush();
        EXPECT_EQ(linesOf(readFile(file)).size(), static_cast<std::size_t>(RECORDS));
        config().clearOutputs();
    }
    {
        fs::path const file = dir.path() / "removed.log";
        auto const output = add(file);  // the test still holds it
        logAll();
        config().clearOutputs();
        EXPECT_EQ(linesOf(readFile(file)).size(), static_cast<std::size_t>(RECORDS));
    }
    {
        fs::path const file = dir.path() / "owned.log";
        auto output = std::make_unique<FileOutput>(file, alm::utils::ALL_LOG_LEVELS);
        config().addOutput(std::move(output));
        logAll();
        config().clearOutputs();
        EXPECT_EQ(linesOf(readFile(file)).size(), static_cast<std::size_t>(RECORDS));
    }
    {
        fs::path const file = dir.path() / "destroyed.log";
        auto output = add(file);
        logAll();
        output.reset();
        EXPECT_EQ(linesOf(readFile(file)).size(), static_cast<std::size_t>(RECORDS));
    }
}

// --- the process's ends, each in a child process
// --------------------------------------------------

struct ChildEnd {
    int status = 0;
    std::vector<std::string> lines;
};

// The child leaks its outputs on purpose (only the library's exit handling may write what they
// queued), and after fork() it keeps the thread-local records of threads that do not exist in
// it: leak checks are off for it.
std::string childEnvironment() {
    char const* const asan = std::getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0";
}

ChildEnd runChild(char const* mode, fs::path const& file, int count) {
    std::string const countText = std::to_string(count);
    std::string const asan = childEnvironment();
    char* const environment[] = {const_cast<char*>(asan.c_str()), nullptr};
    pid_t const child = fork();
    if (child == 0) {
        execle(ALM_ASYNC_FILE_CHILD, ALM_ASYNC_FILE_CHILD, mode, file.c_str(), countText.c_str(),
               static_cast<char*>(nullptr), environment);
        _exit(127);
    }
    ChildEnd end;
    waitpid(child, &end.status, 0);
    end.lines = linesOf(readFile(file));
    return end;
}

// How often each line appears.
std::map<std::string, int> countsOf(std::vector<std::string> const& lines) {
    std::map<std::string, int> counts;
    for (std::string const& line : lines) {
        ++counts[line];
    }
    return counts;
}

void expectEach(std::map<std::string, int> const& counts, char const* prefix, int count,
                int times = 1) {
    for (int i = 0; i < count; ++i) {
        std::string const line = std::string(prefix) + " " + std::to_string(i);
        auto const found = counts.find(line);
        ASSERT_NE(found, counts.end()) << line;
        EXPECT_EQ(found->second, times) << line;
    }
}

constexpr int CHILD_RECORDS = 5000;

TEST_F(AsyncFileOutputTest, ReturningFromMainWritesEveryRecord) {
    ChildEnd const end = runChild("return", dir.path() / "app.log", CHILD_RECORDS);
    ASSERT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << end.status;
    ASSERT_EQ(end.lines.size(), static_cast<std::size_t>(CHILD_RECORDS));
    expectEach(countsOf(end.lines), "m", CHILD_RECORDS);
}

TEST_F(AsyncFileOutputTest, ExitWritesEveryRecordWithAThreadStillLoggingAndALateStatement) {
    ChildEnd const end = runChild("exit", dir.path() / "app.log", CHILD_RECORDS);
    ASSERT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << end.status;
    std::map<std::string, int> const counts = countsOf(end.lines);
    expectEach(counts, "m", CHILD_RECORDS);
    EXPECT_EQ(counts.count("late 1"), 1U);
    for (std::string const& line : end.lines) {  // whole lines only
        ASSERT_TRUE(line.rfind("m ", 0) == 0 || line.rfind("t ", 0) == 0 || line == "late 1")
            << line;
    }
}

TEST_F(AsyncFileOutputTest, AChildAfterForkWritesItsOwnRecordsAndNoneOfTheParents) {
    ChildEnd const end = runChild("fork", dir.path() / "app.log", CHILD_RECORDS);
    ASSERT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << end.status;
    std::map<std::string, int> const counts = countsOf(end.lines);
    expectEach(counts, "p", CHILD_RECORDS);
    expectEach(counts, "c", CHILD_RECORDS);
    expectEach(counts, "q", CHILD_RECORDS);
    for (auto const& [line, times] : counts) {
        ASSERT_EQ(times, 1) << line;  // the busy thread's lines too: none written twice
    }
}

TEST_F(AsyncFileOutputTest, CrashFlushWritesTheQueuedRecordsAndTheSignalGoesOn) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers take SIGSEGV for themselves";
#endif
    int const records = 1000;
    ChildEnd const end = runChild("crash", dir.path() / "app.log", records);
    ASSERT_TRUE(WIFSIGNALED(end.status)) << end.status;
    EXPECT_EQ(WTERMSIG(end.status), SIGSEGV);
    std::map<std::string, int> const counts = countsOf(end.lines);
    EXPECT_EQ(counts.count("second 0"), 1U);
    expectEach(counts, "m", records);
}

// A crash while the writer is writing: the handler waits for the piece on its way and writes
// the rest, and the writer writes nothing more, so that each line is in the file once, in order.
TEST_F(AsyncFileOutputTest, CrashFlushWhileTheWriterWritesPutsEachLineOnceInOrder) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers take SIGSEGV for themselves";
#endif
    int const records = 20000;
    for (int run = 0; run < 3; ++run) {
        ChildEnd const end = runChild("crash-busy", dir.path() / "app.log", records);
        ASSERT_TRUE(WIFSIGNALED(end.status)) << end.status;
        EXPECT_EQ(WTERMSIG(end.status), SIGSEGV);
        ASSERT_EQ(end.lines.size(), static_cast<std::size_t>(records));
        for (int i = 0; i < records; ++i) {
            ASSERT_EQ(end.lines[static_cast<std::size_t>(i)], "m " + std::to_string(i));
        }
        fs::remove(dir.path() / "app.log");
    }
}

// The crash writes the queued records' lines, built without allocating, byte for byte as the
// synchronous output beside it wrote the same records (queued lines mixed in between).
TEST_F(AsyncFileOutputTest, CrashFlushWritesTheLinesOfTheSynchronousOutput) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers take SIGSEGV for themselves";
#endif
    fs::path const file = dir.path() / "app.log";
    ChildEnd const end = runChild("crash-lines", file, 2);
    ASSERT_TRUE(WIFSIGNALED(end.status)) << end.status;
    EXPECT_EQ(WTERMSIG(end.status), SIGSEGV);
    // The synchronous file has "first 0" too; the asynchronous one rotated it away.
    std::vector<std::string> const expected = linesOf(readFile(fs::path(file.string() + ".sync")));
    ASSERT_GT(expected.size(), 10U);
    EXPECT_NE(expected[0].find("first 0"), std::string::npos) << expected[0];
    EXPECT_EQ(end.lines, std::vector<std::string>(expected.begin() + 1, expected.end()));
}

// --- threads ------------------------------------------------------------------------------------

// Registrations must not change while records are written (LoggerConfig.hpp): the output is
// registered weakly before the threads start, and leaves the configuration when the test, its
// one owner, lets it go while they log.
TEST_F(AsyncFileOutputTest, StressLoggingWhileTheOutputRotatesFlushesIsRemovedAndDestroyed) {
    constexpr int THREADS = 8;
    int const rounds = SCALE == 1 ? 8 : 4;
    for (int round = 0; round < rounds; ++round) {
        FileOutputOptions options;
        options.maxFileSize = 16 * 1024;
        options.keepFiles = 2;
        options.queueBytes = round % 2 == 0 ? 8192 : 1 << 20;
        options.overflow = round % 3 == 0 ? OverflowPolicy::DropNewest : OverflowPolicy::Block;
        std::atomic<int> rotations{0};
        options.onRotated = [&](fs::path const&) { ++rotations; };
        auto output = add(dir.path() / "app.log", options);
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                alm::utils::Logger log("stress");
                for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                    ALM_LOG_INFO(log, "stress", "{0} {1} {2}", t, i, std::string(40, 'x'));
                    if (i % 64 == 0) {
                        ALM_LOG_WARNING(log, "stress", "{0} warning {1}", t, i);
                    }
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        output->flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        output.reset();  // removed and destroyed, perhaps by a logging thread's last reference
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop.store(true);
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_GT(rotations.load(), 0);
        config().clearOutputs();
    }
    // Every line in the files left is whole.
    for (fs::directory_entry const& entry : fs::directory_iterator(dir.path())) {
        for (std::string const& line : linesOf(readFile(entry.path()))) {
            ASSERT_TRUE(line.find(std::string(40, 'x')) != std::string::npos ||
                        line.find("warning") != std::string::npos ||
                        line.find("records dropped") != std::string::npos)
                << line;
        }
    }
}

}  // namespace
