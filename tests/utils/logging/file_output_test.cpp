// The log file output: its lines against StreamOutput's, rotation (by size from many threads, on
// open, after a restart, daily with a clock the test sets), when lines reach the system, write
// errors, JSON lines, and a file that another program removes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FileOutputSupport.hpp"
#include "LoggingSupport.hpp"
#include "alm/platform/Exceptions.hpp"
#include "alm/utils/FileOutput.hpp"
#include "support/TempDir.hpp"

namespace {

namespace fs = std::filesystem;
using alm::test::DerivedFileOutput;
using alm::utils::FileOutput;
using alm::utils::FileOutputOptions;
using alm::utils::LoggerConfig;
using alm::utils::LogLevel;
using Clock = std::chrono::system_clock;

using alm::test::linesOf;
using alm::test::readFile;

// These tests are of the synchronous mode (the asynchronous one: async_file_output_test.cpp).
FileOutputOptions synchronous() {
    // The other options keep the defaults of FileOutputOptions, so a test states just the settings
    // it is about.
    FileOutputOptions options;
    options.asynchronous = false;
    return options;
}

class FileOutputTest : public alm::test::FileOutputTestBase {
  protected:
    // The default for options is the plain FileOutputOptions, not synchronous(), so a test of the
    // synchronous mode has to pass synchronous() itself.
    static std::shared_ptr<FileOutput> add(
        fs::path const& file, FileOutputOptions options = {},
        std::vector<LogLevel> levels = alm::utils::ALL_LOG_LEVELS) {
        return addFileOutput(file, std::move(options), std::move(levels));
    }
};

// --- lines ------------------------------------------------------------------------------------

struct LineCase {
    char const* name;
    std::vector<std::string> format;  // empty: the default
    char const* fieldSeparator;       // null: the default
    char const* nameValueSeparator;
    // Unlike the fields above it has no value for "leave the default", so configure() sets it in
    // each case.
    bool writeArgName;
};

// GoogleTest finds this function by argument-dependent lookup and uses it to print the parameter
// in failure messages, so it has to stay in the namespace of LineCase. Without it the parameter
// would be shown as raw bytes.
void PrintTo(LineCase const& settings, std::ostream* out) {
    *out << settings.name;
}

class FileOutputLines : public FileOutputTest, public ::testing::WithParamInterface<LineCase> {};

// A template, because it needs no more than the four setters by name and so takes a StreamOutput
// as well as the file outputs. An empty format or a null separator skips the setter, which puts
// the classes' own defaults under comparison instead of a copy of them kept in the test.
template <class Output>
void configure(Output& output, LineCase const& settings) {
    if (!settings.format.empty()) {
        output.setMessageFormat(settings.format);
    }
    if (settings.fieldSeparator != nullptr) {
        output.setFieldSeparator(settings.fieldSeparator);
    }
    if (settings.nameValueSeparator != nullptr) {
        output.setNameValueSeparator(settings.nameValueSeparator);
    }
    output.setWriteArgName(settings.writeArgName);
}

// Sends the same records to a StreamOutput, a FileOutput and a DerivedFileOutput with equal
// settings, then takes the stream's text as the reference for both files. The expected text is not
// spelled out, so a change made to the line format of all three alike passes here.
TEST_P(FileOutputLines, AreByteForByteThoseOfAStreamOutput) {
    LineCase const& settings = GetParam();
    std::ostringstream stream;
    auto streamOutput =
        std::make_shared<alm::utils::StreamOutput>(stream, alm::utils::ALL_LOG_LEVELS);
    configure(*streamOutput, settings);
    FileOutputOptions options = synchronous();
    // By default a FileOutput writes the time with milliseconds, as
    // MillisecondTimeComesFromTheOutputsClock shows. They are turned off here for the comparison
    // with the stream's lines.
    options.millisecondTime = false;
    auto file =
        std::make_shared<FileOutput>(dir.path() / "own.log", alm::utils::ALL_LOG_LEVELS, options);
    // The derived class is compared too because its records take a path of their own, one write at
    // a time.
    auto derived = std::make_shared<DerivedFileOutput>(dir.path() / "derived.log",
                                                       alm::utils::ALL_LOG_LEVELS, options);
    configure(*file, settings);
    configure(*derived, settings);
    for (std::shared_ptr<LoggerConfig::Output> const& output :
         std::vector<std::shared_ptr<LoggerConfig::Output>>{streamOutput, file, derived}) {
        // The configuration is handed a weak pointer, so the three local shared pointers are what
        // keeps the outputs alive while the records are logged.
        config().addOutput(std::weak_ptr<LoggerConfig::Output>(output));
    }

    alm::utils::Logger log("lines");
    std::string const path = "a.txt";
    int const attempt = 2;
    ALM_LOG_INFO(log, "files", "Opened {0} for {user}", path, alm::utils::arg("user", "ann"));
    ALM_LOG_WARNING(log, "net", "Retry {0} of {attempt}: {1}", ALM_LOG_VAR(attempt), "later");
    // Awkward input for the placeholder parser: names of record fields inside a message, doubled
    // braces, an empty pair, a brace that is not closed, and two arguments without a numbered
    // placeholder. The test asks that the outputs agree on the result, whatever it is.
    ALM_LOG_ERROR(log, "net", "{Domain}/{Function}/{Line} {{user}} {} {x", 7, 8.5);
    ALM_LOG_DEBUG(log, "", "");
    // Bytes that are not valid UTF-8, a control character and a tab have to pass through a text
    // line unchanged, and the newline in the argument makes this one record span two lines.
    ALM_LOG_INFO(log, "u", "bytes \xff\x01 tab\there {0}", std::string("new\nline"));
    file->flush();
    derived->flush();

    std::string const expected = stream.str();
    // Five records, one of them over two lines, give at least 6 lines. Without this check three
    // empty outputs would count as equal.
    ASSERT_GE(linesOf(expected).size(), 6U) << expected;  // one message holds a newline
    EXPECT_EQ(readFile(dir.path() / "own.log"), expected);
    EXPECT_EQ(readFile(dir.path() / "derived.log"), expected);
}

// The cases differ in what they leave at the default. EmptyFields adds empty format entries and an
// entry with two placeholders. The lambda turns the case name into part of the test name, so names
// must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Formats, FileOutputLines,
    ::testing::Values(
        LineCase{"Default", {}, nullptr, nullptr, true}, LineCase{"Spaces", {}, " ", "=", true},
        LineCase{"ValuesOnly", {"{Level}", "{Message}", "{user}"}, ": ", nullptr, false},
        LineCase{"EmptyFields", {"", "{Time}", "", "{0}{1}", "{Message}"}, "|", nullptr, true}),
    [](auto const& param) { return std::string(param.param.name); });

TEST_F(FileOutputTest, MillisecondTimeComesFromTheOutputsClock) {
    FileOutputOptions options = synchronous();
    // 1000000000 seconds after the epoch is 2001-09-09 01:46:40 UTC, and the remaining 123
    // milliseconds have to show up as ".123".
    options.clock = [] { return Clock::time_point(std::chrono::milliseconds(1000000000123)); };
    auto const output = add(dir.path() / "app.log", options);
    alm::utils::Logger log("ms");
    ALM_LOG_WARNING(log, "d", "m");
    // Read without a flush, so the test also relies on a warning being in the file when its
    // statement returns, under the default flush level.
    std::string const line = readFile(dir.path() / "app.log");
    // rfind with position 0 tests for a prefix. The rest of the line holds the source line number,
    // which changes with edits to this file.
    EXPECT_EQ(line.rfind("2001-09-09|01:46:40.123|WARNING|", 0), 0U) << line;
}

// --- rotation -----------------------------------------------------------------------------------

#if defined(__SANITIZE_THREAD__)
constexpr int LINES_PER_THREAD = 12500;  // 100,000 in all: ThreadSanitizer runs many times slower
#else
constexpr int LINES_PER_THREAD = 100000;
#endif

// Each line carries its thread and a running number. Reading the files from oldest to newest then
// shows whether a line was lost, doubled, split or moved out of its thread's order.
TEST_F(FileOutputTest, StressRotationBySizeFromEightThreadsLosesAndSplitsNoLine) {
    constexpr int THREADS = 8;
    constexpr std::uint64_t MAX_SIZE = 1 << 20;
    FileOutputOptions options = synchronous();
    options.maxFileSize = MAX_SIZE;
    // With 100,000 lines a thread, 800,000 lines of at most 44 bytes come to about 35 MB, or some
    // 34 files of 1 MiB. That stays well below 80, so no file is dropped. Check this sum again
    // when the line count, the text or the size limit changes.
    options.keepFiles = 80;  // room for every rotated file, so that every line can be counted
    // Short, so that timed flushes fall in between the logging and the rotations of the eight
    // threads.
    options.flushInterval = std::chrono::milliseconds(5);
    // Atomic because the callback can run on different logging threads.
    std::atomic<int> rotations{0};
    options.onRotated = [&](fs::path const& rotated) {
        // The newest rotated file has the number 1, because the older ones move up by one first.
        EXPECT_EQ(rotated, dir.path() / "app.1.log");
        ++rotations;
    };
    auto const output = add(dir.path() / "app.log", options);
    output->setMessageFormat({"{Message}"});

    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value, since the loop changes it while the threads are already running.
        threads.emplace_back([t] {
            alm::utils::Logger log("stress");
            for (int i = 0; i < LINES_PER_THREAD; ++i) {
                ALM_LOG_INFO(log, "d", "thread {0} line {1} padding-padding-padding", t, i);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Lines below the flush level may still be buffered after the threads have ended, so the files
    // can be read only after this.
    output->flush();

    std::vector<fs::path> files;  // oldest first
    // The highest number is the oldest file, so counting down gives the order of writing. n is
    // unsigned, and the loop ends when it reaches 0, before it could wrap around.
    for (std::size_t n = options.keepFiles; n >= 1; --n) {
        fs::path const rotated = dir.path() / ("app." + std::to_string(n) + ".log");
        if (fs::exists(rotated)) {
            files.push_back(rotated);
        }
    }
    files.push_back(dir.path() / "app.log");
    // Holds because no rotated file was dropped: each rotation adds one file to the first.
    EXPECT_EQ(static_cast<int>(files.size()), rotations.load() + 1);
    ASSERT_LE(files.size(), options.keepFiles + 1);
    // At least two rotations must have happened, or the run would say little about rotation. Even
    // the 100,000 lines of the ThreadSanitizer build make about 4.3 MB, which is five files.
    ASSERT_GT(files.size(), 2U);

    std::vector<int> next(THREADS, 0);
    std::size_t total = 0;
    for (fs::path const& file : files) {
        // The limit holds exactly here, as no single line is longer than a file may be.
        EXPECT_LE(fs::file_size(file), MAX_SIZE) << file;
        std::string const text = readFile(file);
        // A file that ends in the middle of a line would mean that rotation had split it.
        ASSERT_TRUE(text.empty() || text.back() == '\n') << file;
        for (std::string const& line : linesOf(text)) {
            int thread = -1;
            int number = -1;
            char tail[32] = {};
            // The width 31 leaves room for the terminating null in tail. A line mixed with another
            // one fails either here or in the comparison of the tail.
            ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d %31s", &thread, &number, tail),
                      3)
                << line;
            ASSERT_EQ(std::string(tail), "padding-padding-padding") << line;
            ASSERT_TRUE(thread >= 0 && thread < THREADS) << line;
            // Lines of different threads may interleave in any way, but the numbers of one thread
            // have to run 0, 1, 2 and so on across file borders. A gap, a repeat or a swap stops
            // the test here.
            ASSERT_EQ(number, next[thread]) << "order of thread " << thread << " in " << file;
            ++next[thread];
            ++total;
        }
    }
    // Catches what the running numbers can't show: lines missing at the end of a thread.
    EXPECT_EQ(total, static_cast<std::size_t>(THREADS) * LINES_PER_THREAD);
}

TEST_F(FileOutputTest, RotationKeepsTheNewestFilesAndPutsALongLineInAFileOfItsOwn) {
    FileOutputOptions options = synchronous();
    // With their newlines "one" and "two" take 16 bytes each, 32 together. The 18 bytes of "three"
    // would make 50, so it starts a new file. The long line has 47 bytes, more than a whole file
    // may hold, and is still written, alone in a fresh file. "four" then rotates once more.
    options.maxFileSize = 40;
    options.keepFiles = 2;
    auto const output = add(dir.path() / "app.log", options);
    output->setMessageFormat({"{Message}"});
    alm::utils::Logger log("rotate");
    for (char const* text : {"one-one-one-one", "two-two-two-two", "three-three-three",
                             "a line far longer than the largest file may be", "four"}) {
        ALM_LOG_INFO(log, "d", text);
    }
    output->flush();
    EXPECT_EQ(readFile(dir.path() / "app.log"), "four\n");
    EXPECT_EQ(readFile(dir.path() / "app.1.log"),
              "a line far longer than the largest file may be\n");
    EXPECT_EQ(readFile(dir.path() / "app.2.log"), "three-three-three\n");
    EXPECT_FALSE(fs::exists(dir.path() / "app.3.log"));  // "one" and "two" went past keepFiles
}

TEST_F(FileOutputTest, RotationWithAKeepFilesInTheBillionsMovesOnlyTheFilesThereAre) {
    FileOutputOptions options = synchronous();
    // Two of these lines never fit together: "first" and "second" need 6 + 7 = 13 bytes, "second"
    // and "third" 7 + 6 = 13. Each record after the first therefore rotates.
    options.maxFileSize = 10;
    // Rotation can't try each number up to this value in any useful time, and keepFiles + 1 would
    // wrap to 0. It has to go by the files that exist.
    options.keepFiles = std::numeric_limits<std::size_t>::max();
    auto const output = add(dir.path() / "app.log", options);
    output->setMessageFormat({"{Message}"});
    alm::utils::Logger log("rotate");
    for (char const* text : {"first", "second", "third"}) {
        ALM_LOG_INFO(log, "d", text);
    }
    output->flush();
    EXPECT_EQ(readFile(dir.path() / "app.log"), "third\n");
    EXPECT_EQ(readFile(dir.path() / "app.1.log"), "second\n");
    EXPECT_EQ(readFile(dir.path() / "app.2.log"), "first\n");
    EXPECT_FALSE(fs::exists(dir.path() / "app.3.log"));
}

TEST_F(FileOutputTest, KeepingNoFilesEmptiesTheFileAndANameWithoutExtensionGetsANumber) {
    // With 0 the old content is discarded and onRotated is not called, as there is no rotated file
    // to name. With 1 the content moves to the numbered file and the callback runs once.
    for (std::size_t keep : {0U, 1U}) {
        FileOutputOptions options = synchronous();
        options.maxFileSize = 10;
        options.keepFiles = keep;
        // Declared before output, so it outlives the output whose callback refers to it.
        int calls = 0;
        options.onRotated = [&](fs::path const&) { ++calls; };
        fs::path const file = dir.path() / ("app" + std::to_string(keep));
        auto const output = add(file, options);
        output->setMessageFormat({"{Message}"});
        alm::utils::Logger log("rotate");
        ALM_LOG_INFO(log, "d", "first");
        ALM_LOG_INFO(log, "d", "second");
        output->flush();
        EXPECT_EQ(readFile(file), "second\n");
        // There is no extension to put the number in front of, so it goes at the end: "app1"
        // becomes "app1.1".
        fs::path const numbered = dir.path() / ("app" + std::to_string(keep) + ".1");
        EXPECT_EQ(fs::exists(numbered), keep == 1);
        EXPECT_EQ(calls, keep == 1 ? 1 : 0);
        if (keep == 1) {
            EXPECT_EQ(readFile(numbered), "first\n");
        }
    }
}

TEST_F(FileOutputTest, RotationOnOpenAndAfterARestartContinuesFromTheFilesOnDisk) {
    fs::path const file = dir.path() / "app.log";
    dir.write("app.log", "old\n");
    dir.write("app.1.log", "older\n");
    FileOutputOptions options = synchronous();
    options.rotateOnOpen = true;
    options.maxFileSize = 12;
    std::vector<fs::path> rotated;
    options.onRotated = [&](fs::path const& path) { rotated.push_back(path); };
    {
        // The rotation happens in the constructor, so the callback has already run and the files
        // have moved before a record is logged. The existing app.1.log moves up to app.2.log
        // instead of being overwritten.
        FileOutput output(file, alm::utils::ALL_LOG_LEVELS, options);
        EXPECT_EQ(rotated, std::vector<fs::path>{dir.path() / "app.1.log"});
        EXPECT_EQ(readFile(dir.path() / "app.1.log"), "old\n");
        EXPECT_EQ(readFile(dir.path() / "app.2.log"), "older\n");
        EXPECT_EQ(readFile(file), "");
    }
    {
        FileOutput output(file, alm::utils::ALL_LOG_LEVELS, options);  // empty: not rotated
        EXPECT_EQ(rotated.size(), 1U);
    }
    // Without rotateOnOpen the file is appended to, and its size counts toward the limit.
    dir.write("app.log", "restart\n");
    options.rotateOnOpen = false;
    auto const output = add(file, options);
    output->setMessageFormat({"{Message}"});
    alm::utils::Logger log("restart");
    // The limit is inclusive: 8 + 4 bytes fill the 12 exactly and stay. The 5 bytes of "next"
    // would make 17, so they go to a new file.
    ALM_LOG_INFO(log, "d", "abc");   // 8 + 4 bytes: fits
    ALM_LOG_INFO(log, "d", "next");  // would not
    output->flush();
    EXPECT_EQ(readFile(dir.path() / "app.1.log"), "restart\nabc\n");
    EXPECT_EQ(readFile(dir.path() / "app.2.log"), "old\n");
    // Three rotated files now exist, so this also needs a default keepFiles of at least 3.
    EXPECT_EQ(readFile(dir.path() / "app.3.log"), "older\n");
    EXPECT_EQ(readFile(file), "next\n");
}

// Local time `hour`:`minute`:`second` of today, plus `days`.
Clock::time_point localToday(int days, int hour, int minute, int second) {
    std::time_t const now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The day may go past the end of the month: mktime normalizes it, so day 32 of January becomes
    // 1 February.
    local.tm_mday += days;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // Lets mktime find out whether daylight saving time applies at the resulting time. The flag
    // copied from the current moment could be wrong for another hour or day.
    local.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&local));
}

TEST_F(FileOutputTest, DailyRotationHappensAtTheFirstRecordAfterLocalMidnight) {
    // The clock's reading is a shared atomic count of ticks: the test moves it between records,
    // and the lambda holds its own reference, so it stays valid for as long as the output keeps
    // the clock.
    auto const time = std::make_shared<std::atomic<Clock::rep>>(
        localToday(0, 23, 59, 58).time_since_epoch().count());
    FileOutputOptions options = synchronous();
    options.rotateDaily = true;
    options.clock = [time] { return Clock::time_point(Clock::duration(time->load())); };
    int calls = 0;
    options.onRotated = [&](fs::path const&) { ++calls; };
    auto const output = add(dir.path() / "app.log", options);
    output->setMessageFormat({"{Message}"});
    alm::utils::Logger log("daily");
    ALM_LOG_INFO(log, "d", "evening");
    time->store(localToday(0, 23, 59, 59).time_since_epoch().count());
    ALM_LOG_INFO(log, "d", "late");
    // The first time past midnight, and the first record that rotates. The change from 23:59:58 to
    // 23:59:59 stays within one day, as does the one from 00:00:01 to 13:00.
    time->store(localToday(1, 0, 0, 1).time_since_epoch().count());
    ALM_LOG_INFO(log, "d", "morning");
    time->store(localToday(1, 13, 0, 0).time_since_epoch().count());
    ALM_LOG_INFO(log, "d", "noon");
    output->flush();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(readFile(dir.path() / "app.1.log"), "evening\nlate\n");
    EXPECT_EQ(readFile(dir.path() / "app.log"), "morning\nnoon\n");
}

TEST_F(FileOutputTest, DailyRotationAfterARestartRotatesAFileOfAnEarlierDay) {
    fs::path const file = dir.write("app.log", "yesterday\n");
    // Going back 48 hours gives an earlier local date at any time of day, even across a day of 25
    // hours. The output has no other hint of the file's age after a restart than what the file
    // system tells it.
    fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(48));
    FileOutputOptions options = synchronous();
    options.rotateDaily = true;
    auto const output = add(file, options);
    output->setMessageFormat({"{Message}"});
    alm::utils::Logger log("daily");
    ALM_LOG_INFO(log, "d", "today");
    // The second record checks that the old date is forgotten after the rotation: it has to join
    // "today" in the same file.
    ALM_LOG_INFO(log, "d", "again");
    output->flush();
    EXPECT_EQ(readFile(dir.path() / "app.1.log"), "yesterday\n");
    EXPECT_EQ(readFile(file), "today\nagain\n");
}

TEST_F(FileOutputTest, OnRotatedThatThrowsIsReportedOnceAndOneThatLogsDoesNotDeadlock) {
    std::ostringstream stream;
    auto const other =
        std::make_shared<alm::utils::StreamOutput>(stream, alm::utils::ALL_LOG_LEVELS);
    other->setMessageFormat({"{Message}"});
    alm::utils::Logger log("rotated");
    FileOutputOptions options = synchronous();
    // The first two lines take 24 + 25 = 49 bytes, and the 18 of the third would make 67. The new
    // file then holds 18 bytes plus 21 from the callback's record, 39 in all, and the 28 of the
    // fourth line again make 67. That gives exactly two rotations.
    options.maxFileSize = 60;
    int calls = 0;
    options.onRotated = [&](fs::path const& rotated) {
        ++calls;
        ALM_LOG_INFO(log, "d", "rotated to {0}", rotated.filename().string());
        // Thrown after the nested record is logged, so each call tests both things. The exception
        // must not leave the log statement that caused the rotation.
        throw std::runtime_error("callback failed");
    };
    auto const output = add(dir.path() / "app.log", options);
    config().addOutput(std::weak_ptr<LoggerConfig::Output>(other));
    output->setMessageFormat({"{Message}"});

    testing::internal::CaptureStderr();
    ALM_LOG_INFO(log, "d", "first-first-first-first");
    ALM_LOG_INFO(log, "d", "second-second-second-sec");
    ALM_LOG_INFO(log, "d", "third-third-third");            // rotates
    ALM_LOG_INFO(log, "d", "fourth-fourth-fourth-fourth");  // rotates
    std::string const errors = testing::internal::GetCapturedStderr();
    output->flush();
    EXPECT_EQ(calls, 2);
    EXPECT_NE(errors.find("callback failed"), std::string::npos) << errors;
    // The first and the last occurrence are the same, so the text appears once although the
    // callback threw twice.
    EXPECT_EQ(errors.find("callback failed"), errors.rfind("callback failed")) << errors;
    // The callback's records reach the file (its own record is finished by then) and the other
    // output.
    EXPECT_EQ(readFile(dir.path() / "app.2.log"),
              "first-first-first-first\nsecond-second-second-sec\n");
    EXPECT_EQ(readFile(dir.path() / "app.1.log"), "third-third-third\nrotated to app.1.log\n");
    EXPECT_EQ(readFile(dir.path() / "app.log"),
              "fourth-fourth-fourth-fourth\nrotated to app.1.log\n");
    // The first "rotated to" in the stream is a complete callback record. The next check finds the
    // last such record at another position, so at least two arrived.
    EXPECT_EQ(stream.str().find("rotated to app.1.log"), stream.str().find("rotated to"));
    EXPECT_NE(stream.str().rfind("rotated to app.1.log"), stream.str().find("rotated to"))
        << stream.str();
}

TEST_F(FileOutputTest, ADerivedOutputGetsTheRecordsItsOnRotatedWritesAsTheClassItself) {
    // The derived class gets its records one write at a time, serialized by the record path's
    // lock for it; what its onRotated logs reaches it all the same, in the new file.
    alm::utils::Logger log("rotated");
    FileOutputOptions options = synchronous();
    // 24 + 21 = 45 bytes is one more than the limit, so the second line rotates. After it the
    // callback's 21 bytes make 42, which fits, so there is no further rotation and no endless
    // chain of callbacks.
    options.maxFileSize = 44;  // the second line rotates; the callback's line fits after it
    options.onRotated = [&](fs::path const& rotated) {
        ALM_LOG_INFO(log, "d", "rotated to {0}", rotated.filename().string());
    };
    auto const output = std::make_shared<DerivedFileOutput>(dir.path() / "app.log",
                                                            alm::utils::ALL_LOG_LEVELS, options);
    output->setMessageFormat({"{Message}"});
    config().addOutput(std::weak_ptr<LoggerConfig::Output>(output));
    ALM_LOG_INFO(log, "d", "first-first-first-first");
    ALM_LOG_INFO(log, "d", "second-second-second");  // rotates
    output->flush();
    EXPECT_EQ(readFile(dir.path() / "app.1.log"), "first-first-first-first\n");
    EXPECT_EQ(readFile(dir.path() / "app.log"), "second-second-second\nrotated to app.1.log\n");
}

// A stream buffer that writes a record of its own whenever its stream is flushed.
class LoggingBuffer : public std::stringbuf {
  public:
    // Keeps a reference, so the logger has to outlive the buffer and the stream that uses it.
    explicit LoggingBuffer(alm::utils::Logger& log) : m_log(log) {}

  protected:
    // std::ostream::flush ends up here, so a record is logged while the stream output is still
    // busy with another one. Returning 0 reports success; -1 would set the stream's bad bit.
    int sync() override {
        ALM_LOG_INFO(m_log, "buffer", "flushed");
        return 0;
    }

  private:
    alm::utils::Logger& m_log;
};

TEST_F(FileOutputTest, StressRecordsFromInsideOtherRecordsNeverDeadlock) {
    // Two threads log; the stream output's buffer logs into the file output, whose onRotated
    // logs into the stream output. Every nested record either lands or is dropped; none waits
    // for ever.
    alm::utils::Logger log("nested");
    LoggingBuffer buffer(log);
    std::ostream stream(&buffer);
    auto const streamOutput =
        std::make_shared<alm::utils::StreamOutput>(stream, alm::utils::ALL_LOG_LEVELS);
    FileOutputOptions options = synchronous();
    // Small enough to rotate every few records, which keeps the nested logging from onRotated
    // going throughout the run.
    options.maxFileSize = 256;
    options.keepFiles = 2;
    options.onRotated = [&](fs::path const&) { ALM_LOG_INFO(log, "rotated", "rotated"); };
    auto const output = add(dir.path() / "app.log", options);
    config().addOutput(std::weak_ptr<LoggerConfig::Output>(streamOutput));

    std::promise<void> finished;
    // The two logging threads are joined by a third one, because std::thread::join has no time
    // limit. The test thread can then wait on the future for a bounded time.
    std::thread work([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 2000; ++i) {
                    ALM_LOG_INFO(log, "d", "record {0}", i);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        finished.set_value();
    });
    if (finished.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the records did not finish within a minute: a deadlock";
        // Leaves the process at once. Returning would destroy a thread that is still joinable,
        // which calls std::terminate, along with locals the stuck threads still refer to.
        std::_Exit(1);
    }
    work.join();
    output->flush();
    EXPECT_EQ(output->failedRecords(), 0U);
    std::string const lines = readFile(dir.path() / "app.1.log") + readFile(dir.path() / "app.log");
    // Proves that at least one record logged from inside sync() reached the file. The separator in
    // front ties the match to the start of a field.
    EXPECT_NE(lines.find("|flushed"), std::string::npos) << lines;
}

// --- when lines reach the system ---------------------------------------------------------------

TEST_F(FileOutputTest, ARecordAtTheFlushLevelIsInTheFileWhenItsStatementReturns) {
    FileOutputOptions options = synchronous();
    // An hour rules out the timer, so whatever appears in the file got there through the flush
    // level, flush() or the destructor.
    options.flushInterval = std::chrono::hours(1);
    options.flushLevel = LogLevel::Error;
    fs::path const file = dir.path() / "app.log";
    auto output = add(file, options);
    output->setMessageFormat({"{Message}"});
    // A descriptor of its own sees what has reached the system and nothing that still sits in the
    // output's buffer. It also stays usable after the output is gone.
    int const reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);  // a second open file
    ASSERT_GE(reader, 0);
    auto readAll = [&] {
        std::string text;
        char buffer[256];
        ::lseek(reader, 0, SEEK_SET);
        for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    };
    alm::utils::Logger log("flush");
    ALM_LOG_WARNING(log, "d", "below");
    EXPECT_EQ(readAll(), "");
    ALM_LOG_ERROR(log, "d", "at");
    // The error takes the warning buffered before it along, in order. A flush of the new line
    // alone would lose the sequence.
    EXPECT_EQ(readAll(), "below\nat\n");
    ALM_LOG_INFO(log, "d", "flushed");
    output->flush();
    EXPECT_EQ(readAll(), "below\nat\nflushed\n");
    ALM_LOG_INFO(log, "d", "destroyed");
    // Both steps come before the read: the output leaves the configuration, then the test gives up
    // its own pointer. The destructor has to write the line that is still buffered.
    config().clearOutputs();
    output.reset();
    EXPECT_EQ(readAll(), "below\nat\nflushed\ndestroyed\n");
    ::close(reader);
}

TEST_F(FileOutputTest, ARecordBelowTheFlushLevelIsInTheFileWithinTheInterval) {
    FileOutputOptions options = synchronous();
    options.flushInterval = std::chrono::milliseconds(50);
    fs::path const file = dir.path() / "app.log";
    auto const output = add(file, options);
    output->setMessageFormat({"{Message}"});
    alm::utils::Logger log("interval");
    for (char const* text : {"one", "two"}) {  // the second after the timer went idle again
        auto const start = std::chrono::steady_clock::now();
        ALM_LOG_INFO(log, "d", text);
        // Polls for up to 10 seconds, far beyond the interval of 50 milliseconds, so a slow
        // machine doesn't fail the test. Normally the loop ends soon after the timed write.
        while (readFile(file).find(text) == std::string::npos &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_NE(readFile(file).find(text), std::string::npos) << text;
        // Two intervals without a record, which gives the timer time to go idle. The record "two"
        // then shows that it starts again.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

TEST_F(FileOutputTest, AnIntervalTooLongForTheClockWritesAtFlushOnly) {
    FileOutputOptions options = synchronous();
    // Adding this to the current time overflows a clock that counts in finer ticks. A deadline
    // wrapped into the past would be due at once, which is what the sleep and the empty file below
    // rule out.
    options.flushInterval = std::chrono::milliseconds::max();
    fs::path const file = dir.path() / "app.log";
    auto const output = add(file, options);
    output->setMessageFormat({"{Message}"});
    alm::utils::Logger log("interval");
    ALM_LOG_INFO(log, "d", "waits");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(readFile(file), "") << "the interval came due at once";
    output->flush();
    EXPECT_EQ(readFile(file), "waits\n");
}

// --- errors -----------------------------------------------------------------------------------

TEST_F(FileOutputTest, AFileThatCannotBeOpenedThrowsCannotOpenLogFile) {
    dir.write("plain", "a file, not a folder");
    // A NUL in the path would open the file named by the text before it.
    fs::path const withNul = dir.path() / std::string("app\0.log", 8);
    // Three ways to fail: the path is a folder, a parent of it is a plain file, and the name holds
    // a null character.
    for (fs::path const& bad : {dir.path(), dir.path() / "plain" / "app.log", withNul}) {
        try {
            FileOutput output(bad, alm::utils::ALL_LOG_LEVELS, synchronous());
            ADD_FAILURE() << "no exception for " << bad;
        } catch (platform::MessageIdException<alm::logging::CannotOpenLogFile> const& e) {
            EXPECT_EQ(e.identifier(), "alm:logging:CannotOpenLogFile");
            ASSERT_EQ(e.messageId().arguments.size(), 2U);
            EXPECT_EQ(std::get<std::string>(e.messageId().arguments[0]), bad.string());
            // The second argument gives the reason. Its wording may depend on the system, so it
            // just has to be there.
            EXPECT_FALSE(std::get<std::string>(e.messageId().arguments[1]).empty());
        }
    }
    // The path with the null character must be refused before anything is opened, or a file named
    // "app" would be left behind.
    EXPECT_FALSE(fs::exists(dir.path() / "app"));
    // A queue too large to round up to whole entries.
    for (std::size_t const bytes :
         {std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max() - 20}) {
        FileOutputOptions options;
        options.queueBytes = bytes;
        // Rounding such a size up would wrap around to a small number and give a tiny queue. The
        // constructor has to notice this and throw instead.
        EXPECT_THROW(FileOutput(dir.path() / "queue.log", alm::utils::ALL_LOG_LEVELS, options),
                     std::bad_alloc);
    }
    // Missing folders are made.
    FileOutput const output(dir.path() / "a" / "b" / "app.log", alm::utils::ALL_LOG_LEVELS);
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "a" / "b" / "app.log"));
}

TEST_F(FileOutputTest, AFullDiskCountsTheRecordsAndReportsTheStreakOnce) {
    // On Linux each write to /dev/full fails with ENOSPC, which stands in for a full disk.
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    auto const output = add("/dev/full", synchronous());
    alm::utils::Logger log("full");
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; ++i) {
        ALM_LOG_ERROR(log, "d", "lost {0}", i);  // at the flush level: written at once
    }
    // Below the flush level, so this record fails only when flush() writes it. It still counts: 5
    // + 1 = 6 failed records.
    ALM_LOG_INFO(log, "d", "buffered");
    output->flush();
    std::string const errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(output->failedRecords(), 6U);
    EXPECT_NE(errors.find("/dev/full"), std::string::npos) << errors;
    // One occurrence means one report for all the failures in a row, not one per record.
    EXPECT_EQ(errors.find("alm_utils"), errors.rfind("alm_utils")) << errors;
}

TEST_F(FileOutputTest, AFileDeletedOrMovedAwayIsReplacedWithinASecond) {
    fs::path const file = dir.path() / "app.log";
    auto const output = add(file, synchronous());
    output->setMessageFormat({"{Message}"});
    alm::utils::Logger log("replaced");
    ALM_LOG_ERROR(log, "d", "before");
    // An open descriptor follows the file to its new name, so without a check of the path the next
    // record would end up in moved.log.
    fs::rename(file, dir.path() / "moved.log");
    // A little more than the second within which the output has to notice. The records are errors,
    // so they are in the file when their statements return and no flush is needed before reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ALM_LOG_ERROR(log, "d", "after the move");
    EXPECT_EQ(readFile(dir.path() / "moved.log"), "before\n");
    EXPECT_EQ(readFile(file), "after the move\n");
    fs::remove(file);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ALM_LOG_ERROR(log, "d", "after the deletion");
    EXPECT_EQ(readFile(file), "after the deletion\n");
    EXPECT_EQ(output->failedRecords(), 0U);
}

TEST_F(FileOutputTest, FilesAreCreatedWithMode0640AndCloseOnExec) {
    // Fixed so that the result doesn't depend on the caller's umask. With 022 a file created with
    // 0666 would come out as 0644, so 0640 shows that the output asked for the narrower mode
    // itself.
    mode_t const previous = ::umask(022);
    fs::path const file = dir.path() / "app.log";
    FileOutput const output(file, alm::utils::ALL_LOG_LEVELS);
    ::umask(previous);
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640U);
    int found = 0;
    for (auto const& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // Entries can vanish while the folder is being read; with the error code such a link
        // yields an empty path, which doesn't match. The links hold resolved paths, so the
        // comparison needs a temporary folder without symbolic links in its path.
        if (fs::read_symlink(entry.path(), error) == file) {
            int const fd = std::stoi(entry.path().filename().string());
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            ++found;
        }
    }
    // Guards against a loop that matched nothing and so checked no flag, and against a second
    // descriptor left open.
    EXPECT_EQ(found, 1);
}

// --- JSON lines
// -----------------------------------------------------------------------------------

TEST_F(FileOutputTest, JsonLinesParseWithTheDocumentedKeysWhateverTheBytes) {
    FileOutputOptions options = synchronous();
    options.jsonLines = true;
    options.clock = [] { return Clock::time_point(std::chrono::milliseconds(1000000000123)); };
    fs::path const file = dir.path() / "app.jsonl";
    auto const output = add(file, options);
    // A derived class gets its records one write at a time: the same lines.
    auto const derived = std::make_shared<DerivedFileOutput>(dir.path() / "derived.jsonl",
                                                             alm::utils::ALL_LOG_LEVELS, options);
    config().addOutput(std::weak_ptr<LoggerConfig::Output>(derived));
    alm::utils::Logger log("json");
    std::string const path = "a.txt";
    int const attempt = 2;
    ALM_LOG_INFO(log, "files", "Opened {0} for {user}", path, alm::utils::arg("user", "ann"));
    ALM_LOG_WARNING(log, "n\xc3\xa9t", "Retry {0}", ALM_LOG_VAR(attempt));
    // Three kinds of invalid UTF-8: a byte that can't occur at all, a three-byte sequence cut off
    // after two bytes, and an overlong form. The control character, the quotes and the backslash
    // need JSON escapes.
    ALM_LOG_ERROR(log, "bad\xff", "ctl \x01\t\"q\" \\ {0} {b}", std::string("x\xe2\x82y"),
                  alm::utils::arg("b", "new\nline\xc0\xaf"));
    output->flush();
    derived->flush();
    EXPECT_EQ(readFile(dir.path() / "derived.jsonl"), readFile(file));

    std::vector<std::string> const lines = linesOf(readFile(file));
    // Three records give three lines, since the newline inside the last message is escaped.
    ASSERT_EQ(lines.size(), 3U);
    // ordered_json keeps the keys in the order of the text, which the comparison of the key list
    // depends on; plain json would sort them.
    std::vector<nlohmann::ordered_json> parsed;
    for (std::string const& line : lines) {
        parsed.push_back(nlohmann::ordered_json::parse(line));  // throws on invalid UTF-8
    }
    std::vector<std::string> keys;
    for (auto const& [key, value] : parsed[0].items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "domain", "line", "function",
                                              "message", "args"}));
    // The JSON time is in UTC, as the trailing Z says.
    EXPECT_EQ(parsed[0]["time"], "2001-09-09T01:46:40.123Z");
    EXPECT_EQ(parsed[0]["level"], "INFO");
    EXPECT_EQ(parsed[0]["domain"], "files");
    EXPECT_TRUE(parsed[0]["line"].is_number_integer());
    // GoogleTest puts the code of a test into a method named TestBody, and that is the function
    // the log macro sees.
    EXPECT_EQ(parsed[0]["function"], "TestBody");
    EXPECT_EQ(parsed[0]["message"], "Opened a.txt for ann");
    // Named arguments alone are listed; the positional path appears in the message but not here.
    EXPECT_EQ(parsed[0]["args"], nlohmann::ordered_json({{"user", "ann"}}));

    EXPECT_EQ(parsed[1]["level"], "WARNING");
    EXPECT_EQ(parsed[1]["domain"], "n\xc3\xa9t");
    EXPECT_EQ(parsed[1]["message"], "Retry attempt:2");
    // Values are written as strings, so the int 2 becomes "2".
    EXPECT_EQ(parsed[1]["args"], nlohmann::ordered_json({{"attempt", "2"}}));

    EXPECT_EQ(parsed[2]["domain"], "bad\xef\xbf\xbd");
    // The cut-off sequence becomes a single U+FFFD, while the overlong one becomes two, one for
    // each byte. The escaped characters come back from the parser as they were logged.
    EXPECT_EQ(parsed[2]["message"],
              "ctl \x01\t\"q\" \\ x\xef\xbf\xbdy new\nline\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(parsed[2]["args"],
              nlohmann::ordered_json({{"b", "new\nline\xef\xbf\xbd\xef\xbf\xbd"}}));
}

}  // namespace
