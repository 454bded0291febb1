#include "alm/RecursiveSharedMutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/thread/thread.hpp>

namespace {

using namespace std::chrono_literals;
using alm::RecursiveSharedMutex;

// How long a thread is given to reach a wait before the test takes it as waiting. A correct lock
// passes whatever this is; a lock that lets the thread through is caught when it is long enough.
constexpr auto SETTLE = 100ms;

// Aborts the process with a message when the test that created it runs longer than `limit`, so
// that a deadlock fails the test instead of hanging the run.
class Watchdog {
  public:
    explicit Watchdog(std::chrono::seconds limit) : m_thread([this, limit] { watch(limit); }) {}

    ~Watchdog() {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_done = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }

  private:
    void watch(std::chrono::seconds limit) {
        std::string const name = currentTestName();
        std::unique_lock<std::mutex> guard(m_mutex);
        if (!m_wake.wait_for(guard, limit, [this] { return m_done; })) {
            std::fprintf(stderr, "\nwatchdog: %s still runs after %lld s; a thread is deadlocked\n",
                         name.c_str(), static_cast<long long>(limit.count()));
            std::fflush(stderr);
            std::abort();
        }
    }

    static std::string currentTestName() {
        testing::TestInfo const* info = testing::UnitTest::GetInstance()->current_test_info();
        return info ? std::string(info->test_suite_name()) + "." + info->name() : "a test";
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    std::thread m_thread;
};

// A thread of its own that runs the calls it is given one after the other, so that a test can
// drive several threads step by step. Each call's future says when it has returned (or what it
// threw).
class Worker {
  public:
    Worker() : m_thread([this] { run(); }) {}

    ~Worker() {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_queue.emplace_back();  // an empty task ends the thread
        }
        m_wake.notify_one();
        m_thread.join();
    }

    std::future<void> call(std::function<void()> work) {
        std::packaged_task<void()> task(std::move(work));
        std::future<void> done = task.get_future();
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_queue.push_back(std::move(task));
        }
        m_wake.notify_one();
        return done;
    }

  private:
    void run() {
        for (;;) {
            std::packaged_task<void()> task;
            {
                std::unique_lock<std::mutex> guard(m_mutex);
                m_wake.wait(guard, [this] { return !m_queue.empty(); });
                task = std::move(m_queue.front());
                m_queue.pop_front();
            }
            if (!task.valid()) {
                return;
            }
            task();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::packaged_task<void()>> m_queue;
    std::thread m_thread;
};

bool stillWaiting(std::future<void> const& done) {
    return done.wait_for(SETTLE) == std::future_status::timeout;
}

// Runs `action` and expects it to throw std::system_error with `code`.
template <class Action>
void expectSystemError(Action&& action, std::errc code) {
    try {
        action();
        ADD_FAILURE() << "no std::system_error, expected " << std::make_error_code(code).message();
    } catch (std::system_error const& error) {
        EXPECT_EQ(error.code(), std::make_error_code(code)) << error.what();
    }
}

// Runs `action` on `worker` and expects it to throw std::system_error with `code` there. The
// exception is checked on the worker's own thread rather than carried over by the future: the
// standard library's exception reference counts are invisible to ThreadSanitizer.
template <class Action>
void expectSystemErrorOn(Worker& worker, Action action, std::errc code) {
    worker.call([&] { expectSystemError(action, code); }).get();
}

class RecursiveSharedMutexTest : public testing::Test {
  protected:
    // Another thread takes exclusive access and gives it back; returns when it has.
    void expectFree() {
        Worker()
            .call([this] {
                m.lock();
                m.unlock();
            })
            .get();
    }

    Watchdog watchdog{20s};
    RecursiveSharedMutex m;
};

// One thread's sequence of requests and the levels it holds afterwards. The levels are read back
// by giving them up: unlock() until it is refused, then unlock_shared() until it is refused.
struct StateRow {
    char const* moves;  // X lock, x unlock, S lock_shared, s unlock_shared
    int exclusive;
    int shared;
};

TEST_F(RecursiveSharedMutexTest, StateTableOfOneThread) {
    StateRow const rows[] = {
        {"", 0, 0},
        {"S", 0, 1},
        {"SSS", 0, 3},
        {"SSSs", 0, 2},
        {"SsS", 0, 1},
        {"X", 1, 0},
        {"XXX", 3, 0},
        {"XXXx", 2, 0},
        {"XxX", 1, 0},
        // The writer's shared requests leave no trace.
        {"XS", 1, 0},
        {"XSSs", 1, 0},
        {"XSsx", 0, 0},
        // An upgraded reader gets its shared levels back after its last unlock.
        {"SX", 1, 1},
        {"SSXX", 2, 2},
        {"SSXXx", 1, 2},
        {"SSXXxx", 0, 2},
        {"SXSs", 1, 1},
        {"SXs", 1, 1},  // ignored while it is the writer: the shared level stays
        {"SXxX", 1, 1},
        {"SXxs", 0, 0},
        {"SsX", 1, 0},
    };
    for (StateRow const& row : rows) {
        SCOPED_TRACE(std::string("moves \"") + row.moves + "\"");
        RecursiveSharedMutex mutex;
        for (char const* move = row.moves; *move != '\0'; ++move) {
            switch (*move) {
                case 'X':
                    mutex.lock();
                    break;
                case 'x':
                    mutex.unlock();
                    break;
                case 'S':
                    mutex.lock_shared();
                    break;
                case 's':
                    mutex.unlock_shared();
                    break;
            }
        }
        int exclusive = 0;
        while (exclusive <= 10) {
            try {
                mutex.unlock();
            } catch (std::system_error const& error) {
                EXPECT_EQ(error.code(), std::errc::operation_not_permitted);
                break;
            }
            ++exclusive;
        }
        int shared = 0;
        while (shared <= 10) {
            try {
                mutex.unlock_shared();
            } catch (std::system_error const& error) {
                EXPECT_EQ(error.code(), std::errc::operation_not_permitted);
                break;
            }
            ++shared;
        }
        EXPECT_EQ(exclusive, row.exclusive);
        EXPECT_EQ(shared, row.shared);
        // Nothing is left in the underlying lock either.
        Worker()
            .call([&mutex] {
                mutex.lock();
                mutex.unlock();
            })
            .get();
    }
}

TEST_F(RecursiveSharedMutexTest, RecursiveWriterHoldsUntilItsLastUnlock) {
    m.lock();
    m.lock();
    m.lock();
    Worker reader;
    auto entered = reader.call([this] { m.lock_shared(); });
    EXPECT_TRUE(stillWaiting(entered));
    m.unlock();
    EXPECT_TRUE(stillWaiting(entered));
    m.unlock();
    EXPECT_TRUE(stillWaiting(entered));
    m.unlock();
    entered.get();
    // The writer no longer holds anything, so it may not give back more.
    expectSystemError([this] { m.unlock(); }, std::errc::operation_not_permitted);
    reader.call([this] { m.unlock_shared(); }).get();
}

TEST_F(RecursiveSharedMutexTest, WriterTakingSharedAccessStaysTheWriter) {
    m.lock();
    m.lock_shared();
    m.lock_shared();
    Worker reader;
    auto entered = reader.call([this] { m.lock_shared(); });
    m.unlock_shared();
    m.unlock_shared();
    EXPECT_TRUE(stillWaiting(entered));
    m.unlock();
    entered.get();
    // The shared requests were not recorded: this thread holds nothing now.
    expectSystemError([this] { m.unlock_shared(); }, std::errc::operation_not_permitted);
    reader.call([this] { m.unlock_shared(); }).get();
    expectFree();
}

TEST_F(RecursiveSharedMutexTest, RecursiveReaderDoesNotWaitBehindAQueuedWriter) {
    Worker reader;
    Worker writer;
    Worker newcomer;
    reader.call([this] { m.lock_shared(); }).get();
    auto written = writer.call([this] { m.lock(); });
    EXPECT_TRUE(stillWaiting(written));
    // The queued writer keeps first-time readers out...
    auto newcomerIn = newcomer.call([this] { m.lock_shared(); });
    EXPECT_TRUE(stillWaiting(newcomerIn));
    // ...but not a thread that already reads.
    reader.call([this] { m.lock_shared(); }).get();
    reader.call([this] { m.unlock_shared(); }).get();
    EXPECT_TRUE(stillWaiting(written));
    reader.call([this] { m.unlock_shared(); }).get();
    // Both waiters are woken and compete; whichever gets in first lets the other in on leaving.
    bool writerDone = false;
    bool newcomerDone = false;
    while (!writerDone || !newcomerDone) {
        if (!writerDone && written.wait_for(10ms) == std::future_status::ready) {
            written.get();
            writer.call([this] { m.unlock(); }).get();
            writerDone = true;
        }
        if (!newcomerDone && newcomerIn.wait_for(10ms) == std::future_status::ready) {
            newcomerIn.get();
            newcomer.call([this] { m.unlock_shared(); }).get();
            newcomerDone = true;
        }
    }
    expectFree();
}

TEST_F(RecursiveSharedMutexTest, TwoSharedLevelsNeedTwoReleasesBeforeAWriterEnters) {
    Worker reader;
    reader
        .call([this] {
            m.lock_shared();
            m.lock_shared();
        })
        .get();
    Worker writer;
    auto written = writer.call([this] { m.lock(); });
    reader.call([this] { m.unlock_shared(); }).get();
    EXPECT_TRUE(stillWaiting(written));
    reader.call([this] { m.unlock_shared(); }).get();
    written.get();
    writer.call([this] { m.unlock(); }).get();
}

TEST_F(RecursiveSharedMutexTest, UpgradeWaitsForOtherReadersAndDowngradeKeepsTheCount) {
    Worker upgrader;
    Worker other;
    upgrader
        .call([this] {
            m.lock_shared();
            m.lock_shared();
        })
        .get();
    other.call([this] { m.lock_shared(); }).get();

    auto upgraded = upgrader.call([this] { m.lock(); });
    EXPECT_TRUE(stillWaiting(upgraded));
    // A recursive request of the reader that is in the way still passes.
    other
        .call([this] {
            m.lock_shared();
            m.unlock_shared();
        })
        .get();
    other.call([this] { m.unlock_shared(); }).get();
    upgraded.get();

    // Upgraded: a recursive writer level, and nobody else gets in.
    upgrader.call([this] { m.lock(); }).get();
    Worker reader;
    auto readerIn = reader.call([this] { m.lock_shared(); });
    upgrader.call([this] { m.unlock(); }).get();
    EXPECT_TRUE(stillWaiting(readerIn));
    upgrader.call([this] { m.unlock(); }).get();
    // A reader again, beside the new one; a writer now waits for both.
    readerIn.get();
    Worker writer;
    auto written = writer.call([this] { m.lock(); });
    reader.call([this] { m.unlock_shared(); }).get();
    upgrader.call([this] { m.unlock_shared(); }).get();
    EXPECT_TRUE(stillWaiting(written));
    upgrader.call([this] { m.unlock_shared(); }).get();
    written.get();
    writer.call([this] { m.unlock(); }).get();
    expectSystemErrorOn(
        upgrader, [this] { m.unlock_shared(); }, std::errc::operation_not_permitted);
}

TEST_F(RecursiveSharedMutexTest, StandardScopedLocksNest) {
    {
        std::shared_lock<RecursiveSharedMutex> reading(m);
        std::shared_lock<RecursiveSharedMutex> again(m);
        {
            std::unique_lock<RecursiveSharedMutex> writing(m);
            std::unique_lock<RecursiveSharedMutex> writingAgain(m);
            std::shared_lock<RecursiveSharedMutex> writerReads(m);
        }
        Worker reader;
        reader.call([this] { std::shared_lock<RecursiveSharedMutex> alsoReading(m); }).get();
    }
    expectFree();
}

// More readers than the list holds inline: all hold at once, and each release keeps the others
// recorded, which shows because their recursive requests still pass a queued writer.
TEST_F(RecursiveSharedMutexTest, ManyReadersStayRecordedAsOthersLeave) {
    constexpr int READERS = 12;
    std::vector<std::unique_ptr<Worker>> readers;
    std::latch allIn(READERS);
    std::vector<std::future<void>> entered;
    for (int i = 0; i < READERS; ++i) {
        readers.push_back(std::make_unique<Worker>());
        entered.push_back(readers.back()->call([this, &allIn] {
            m.lock_shared();
            m.lock_shared();
            allIn.arrive_and_wait();  // only returns when all readers hold the lock together
        }));
    }
    for (auto& done : entered) {
        done.get();
    }
    Worker writer;
    auto written = writer.call([this] { m.lock(); });
    EXPECT_TRUE(stillWaiting(written));

    // Leave in an order that takes entries from the middle, the front and the back.
    int const order[READERS] = {5, 0, 11, 3, 10, 1, 8, 2, 9, 4, 7, 6};
    std::vector<bool> gone(READERS, false);
    for (int leaving : order) {
        readers[leaving]
            ->call([this] {
                m.unlock_shared();
                m.unlock_shared();
            })
            .get();
        gone[leaving] = true;
        for (int i = 0; i < READERS; ++i) {
            if (!gone[i]) {
                readers[i]
                    ->call([this] {
                        m.lock_shared();
                        m.unlock_shared();
                    })
                    .get();
            }
        }
        expectSystemErrorOn(
            *readers[leaving], [this] { m.unlock_shared(); }, std::errc::operation_not_permitted);
        if (leaving != order[READERS - 1]) {
            EXPECT_TRUE(written.wait_for(0s) == std::future_status::timeout);
        }
    }
    written.get();
    writer.call([this] { m.unlock(); }).get();
}

TEST_F(RecursiveSharedMutexTest, CallerErrorsAreRefusedAndChangeNothing) {
    // Nobody holds the lock.
    expectSystemError([this] { m.unlock(); }, std::errc::operation_not_permitted);
    expectSystemError([this] { m.unlock_shared(); }, std::errc::operation_not_permitted);

    // A reader may not unlock(), and a thread that does not read may not unlock_shared().
    Worker reader;
    reader.call([this] { m.lock_shared(); }).get();
    expectSystemErrorOn(
        reader, [this] { m.unlock(); }, std::errc::operation_not_permitted);
    expectSystemError([this] { m.unlock_shared(); }, std::errc::operation_not_permitted);
    reader.call([this] { m.unlock_shared(); }).get();
    expectSystemErrorOn(
        reader, [this] { m.unlock_shared(); }, std::errc::operation_not_permitted);

    // Only the writer may unlock(); a refused attempt does not release its access.
    Worker writer;
    writer.call([this] { m.lock(); }).get();
    expectSystemError([this] { m.unlock(); }, std::errc::operation_not_permitted);
    expectSystemError([this] { m.unlock_shared(); }, std::errc::operation_not_permitted);
    auto readerIn = reader.call([this] { m.lock_shared(); });
    EXPECT_TRUE(stillWaiting(readerIn));
    writer.call([this] { m.unlock(); }).get();
    readerIn.get();
    reader.call([this] { m.unlock_shared(); }).get();
    expectFree();
}

TEST_F(RecursiveSharedMutexTest, SecondReaderAskingForExclusiveAccessIsRefused) {
    Worker first;
    Worker second;
    first.call([this] { m.lock_shared(); }).get();
    second.call([this] { m.lock_shared(); }).get();
    // Both ask at about the same time. Whichever comes second is told (each would wait for the
    // other's shared access), keeps its shared level, and lets the other finish by giving it back.
    std::atomic<int> refused{0};
    auto askForExclusive = [this, &refused] {
        try {
            m.lock();
        } catch (std::system_error const& error) {
            EXPECT_EQ(error.code(), std::errc::resource_deadlock_would_occur);
            ++refused;
            m.unlock_shared();
        }
    };
    auto firstDone = first.call(askForExclusive);
    auto secondDone = second.call(askForExclusive);
    firstDone.get();
    secondDone.get();
    EXPECT_EQ(refused.load(), 1);
    // The upgraded one is a reader again after unlock(); the refused one holds nothing.
    for (Worker* thread : {&first, &second}) {
        thread
            ->call([this] {
                try {
                    m.unlock();
                    m.unlock_shared();
                } catch (std::system_error const& error) {
                    EXPECT_EQ(error.code(), std::errc::operation_not_permitted);
                }
            })
            .get();
    }
    expectFree();
}

TEST_F(RecursiveSharedMutexTest, ReaderAskingWhileAWriterIsQueuedIsRefused) {
    Worker reader;
    Worker writer;
    reader.call([this] { m.lock_shared(); }).get();
    auto written = writer.call([this] { m.lock(); });
    EXPECT_TRUE(stillWaiting(written));
    expectSystemErrorOn(
        reader, [this] { m.lock(); }, std::errc::resource_deadlock_would_occur);
    // The reader still reads, may still take shared access again, and can make way.
    reader
        .call([this] {
            m.lock_shared();
            m.unlock_shared();
        })
        .get();
    EXPECT_TRUE(stillWaiting(written));
    reader.call([this] { m.unlock_shared(); }).get();
    written.get();
    writer.call([this] { m.unlock(); }).get();
    // Once the writer is gone the reader may upgrade again.
    reader
        .call([this] {
            m.lock_shared();
            m.lock();
            m.unlock();
            m.unlock_shared();
        })
        .get();
    expectFree();
}

// Boost thread interruption requested while a thread waits does not end the wait: the thread
// gets the lock, and the request is still pending afterwards.
TEST_F(RecursiveSharedMutexTest, WaitsAreNotInterruptionPoints) {
    struct Case {
        char const* name;
        std::function<void(RecursiveSharedMutex&)> hold, release, waitFor, giveBack;
    };
    Case const cases[] = {
        {"lock_shared behind a writer", [](auto& mx) { mx.lock(); }, [](auto& mx) { mx.unlock(); },
         [](auto& mx) { mx.lock_shared(); }, [](auto& mx) { mx.unlock_shared(); }},
        {"lock behind a reader", [](auto& mx) { mx.lock_shared(); },
         [](auto& mx) { mx.unlock_shared(); }, [](auto& mx) { mx.lock(); },
         [](auto& mx) { mx.unlock(); }},
        {"upgrade behind a reader", [](auto& mx) { mx.lock_shared(); },
         [](auto& mx) { mx.unlock_shared(); },
         [](auto& mx) {
             mx.lock_shared();
             mx.lock();
         },
         [](auto& mx) {
             mx.unlock();
             mx.unlock_shared();
         }},
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.name);
        RecursiveSharedMutex mutex;
        Worker holder;
        holder.call([&] { test.hold(mutex); }).get();
        std::atomic<bool> got{false};
        std::atomic<bool> stillRequested{false};
        std::atomic<bool> interrupted{false};
        boost::thread waiter([&] {
            try {
                test.waitFor(mutex);
                got = true;
                stillRequested = boost::this_thread::interruption_requested();
                test.giveBack(mutex);
            } catch (boost::thread_interrupted const&) {
                interrupted = true;
            }
        });
        std::this_thread::sleep_for(SETTLE);
        waiter.interrupt();
        std::this_thread::sleep_for(SETTLE);
        EXPECT_FALSE(got.load());
        holder.call([&] { test.release(mutex); }).get();
        waiter.join();
        EXPECT_TRUE(got.load());
        EXPECT_TRUE(stillRequested.load());
        EXPECT_FALSE(interrupted.load());
    }
}

// Threads pick random moves (recursive reads, recursive writes, a writer taking shared access,
// an upgrade by one thread at a time) and check after every step who is inside: never a reader
// beside a writer, never two writers. More threads than the readers list holds inline.
TEST_F(RecursiveSharedMutexTest, StressRandomMovesKeepReadersAndWritersApart) {
    constexpr int THREADS = 10;
    constexpr int MOVES = 3000;
    auto const deadline = std::chrono::steady_clock::now() + 3s;  // for slow sanitized builds

    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<int> violations{0};
    std::atomic<int> upgrades{0};
    std::atomic<int> refusedUpgrades{0};
    std::mutex upgraderToken;

    auto checkReading = [&] {
        if (writers.load() != 0) {
            ++violations;
        }
    };
    auto checkWriting = [&] {
        if (writers.load() != 1 || readers.load() != 0) {
            ++violations;
        }
    };
    auto read = [&](int depth) {
        m.lock_shared();
        ++readers;
        checkReading();
        for (int i = 1; i < depth; ++i) {
            m.lock_shared();
            checkReading();
        }
        for (int i = 1; i < depth; ++i) {
            m.unlock_shared();
            checkReading();
        }
        --readers;
        m.unlock_shared();
    };
    auto write = [&](int depth, bool alsoRead) {
        m.lock();
        ++writers;
        checkWriting();
        for (int i = 1; i < depth; ++i) {
            m.lock();
            checkWriting();
        }
        if (alsoRead) {
            m.lock_shared();
            checkWriting();
            m.unlock_shared();
            checkWriting();
        }
        for (int i = 1; i < depth; ++i) {
            m.unlock();
            checkWriting();
        }
        --writers;
        m.unlock();
    };
    auto upgrade = [&](int depth) {
        std::unique_lock<std::mutex> token(upgraderToken, std::try_to_lock);
        if (!token.owns_lock()) {
            read(depth);
            return;
        }
        m.lock_shared();
        ++readers;
        checkReading();
        try {
            m.lock();
            --readers;
            ++writers;
            checkWriting();
            m.lock_shared();
            checkWriting();
            m.unlock_shared();
            --writers;
            ++readers;
            m.unlock();
            checkReading();
            ++upgrades;
        } catch (std::system_error const& error) {
            // A writer was queued: the reader is told instead of deadlocking with it.
            if (error.code() == std::errc::resource_deadlock_would_occur) {
                ++refusedUpgrades;
            } else {
                ++violations;
            }
            checkReading();
        }
        --readers;
        m.unlock_shared();
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(1234u + static_cast<unsigned>(t));
            std::uniform_int_distribution<int> pickMove(0, 3);
            std::uniform_int_distribution<int> pickDepth(1, 3);
            for (int move = 0; move < MOVES && std::chrono::steady_clock::now() < deadline;
                 ++move) {
                int const depth = pickDepth(random);
                switch (pickMove(random)) {
                    case 0:
                        read(depth);
                        break;
                    case 1:
                        write(depth, false);
                        break;
                    case 2:
                        write(depth, true);
                        break;
                    case 3:
                        upgrade(depth);
                        break;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(readers.load(), 0);
    EXPECT_EQ(writers.load(), 0);
    RecordProperty("upgrades", upgrades.load());
    RecordProperty("refusedUpgrades", refusedUpgrades.load());
    expectFree();
}

}  // namespace
