// How the record path serializes outputs and what it does with records written from inside one:
// circles of threads that log into each other's outputs finish, a record written from matches()
// is not offered back to the output being asked, a record never waits for an unrelated output,
// and a derived diagnostic-log output takes a record a sink writes as the library's class does.
// The scenarios that hung or crashed run in a child process under an alarm.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "LoggingSupport.hpp"
#include "alm/platform/DiagnosticLog.hpp"
#include "alm/utils/TextOutputs.hpp"

namespace {

using alm::test::LoggingTest;
using alm::test::RecordingOutput;
using alm::utils::FoundationLogOutput;
using alm::utils::LoggerConfig;
using alm::utils::LogParameters;
using alm::utils::StreamOutput;
using Output = LoggerConfig::Output;

using RecordLockingTest = LoggingTest;

// Runs `scenario` in a child process that an alarm ends after 60 s; the child exits with 0 when
// the scenario returns true, with 1 when it returns false.
template <class Scenario>
void expectFinishesInChild(Scenario scenario) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(60);
            std::_Exit(scenario() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Counts threads arriving and lets each wait, up to a deadline, until `expected` have arrived.
class Meeting {
  public:
    explicit Meeting(int expected) : m_expected(expected) {}
    // Whether all had arrived before `patience` ran out.
    bool arriveAndWait(std::chrono::milliseconds patience) {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_arrived;
        m_changed.notify_all();
        return m_changed.wait_for(lock, patience, [&] { return m_arrived >= m_expected; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_arrived = 0;
    int m_expected;
};

// --- two derived stream outputs whose stream buffers log into each other ----------------------

// A stream buffer that, when first written to, waits until its peer has been written to as well,
// then writes one record of `domain` through `logger`.
class CrossLoggingBuffer : public alm::test::HookedBuffer {
  public:
    CrossLoggingBuffer(Meeting& meeting, alm::utils::Logger& logger, char const* domain) {
        onWrite = [this, &meeting, &logger, domain] {
            if (!m_done.exchange(true)) {
                meeting.arriveAndWait(std::chrono::seconds(5));
                ALM_LOG_INFO(logger, domain, "across");
            }
        };
    }

  private:
    std::atomic<bool> m_done{false};
};

struct WriteByWrite : StreamOutput {  // replaces write only
    using StreamOutput::StreamOutput;
    void write(std::string value, bool indexed, char const* argName) override {
        StreamOutput::write(std::move(value), indexed, argName);
    }
};

TEST_F(RecordLockingTest, DerivedStreamOutputsLoggingIntoEachOtherFinish) {
    expectFinishesInChild([] {
        alm::utils::Logger logger("cross");
        Meeting meeting(2);
        CrossLoggingBuffer xBuffer(meeting, logger, "y");
        CrossLoggingBuffer yBuffer(meeting, logger, "x");
        std::ostream xStream(&xBuffer);
        std::ostream yStream(&yBuffer);
        auto x = std::make_shared<WriteByWrite>(xStream, alm::utils::ALL_LOG_LEVELS);
        auto y = std::make_shared<WriteByWrite>(yStream, alm::utils::ALL_LOG_LEVELS);
        x->addFilter("domain", "x");
        y->addFilter("domain", "y");
        x->setMessageFormat({"{Message}"});
        y->setMessageFormat({"{Message}"});
        LoggerConfig::get()->addOutput(std::weak_ptr<Output>(x));
        LoggerConfig::get()->addOutput(std::weak_ptr<Output>(y));
        std::uint64_t const droppedBefore = LoggerConfig::droppedRecords();

        std::thread other([&] { ALM_LOG_INFO(logger, "y", "outer y"); });
        ALM_LOG_INFO(logger, "x", "outer x");
        other.join();
        LoggerConfig::get()->clearOutputs();
        // The inner records closed a circle: at least one waited for the output the other
        // thread was inside and was dropped and counted; the other went out once that thread
        // was done, after its outer line.
        std::uint64_t const dropped = LoggerConfig::droppedRecords() - droppedBefore;
        std::size_t const delivered = (xBuffer.str() == "outer x\nacross\n" ? 1U : 0U) +
                                      (yBuffer.str() == "outer y\nacross\n" ? 1U : 0U);
        bool const outerFirst =
            xBuffer.str().rfind("outer x\n", 0) == 0 && yBuffer.str().rfind("outer y\n", 0) == 0;
        return outerFirst && dropped >= 1 && dropped + delivered == 2;
    });
}

// --- the diagnostic-log output and a sink that logs through the library ------------------------

// A sink backend that keeps each message; on the record "direct" it waits a while (so that
// another thread can reach the sink's lock meanwhile), then writes a record through `logger`.
class WaitingBackend
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
  public:
    void consume(boost::log::record_view const& record) {
        auto const message = boost::log::extract<std::string>("Message", record);
        std::string const text = message ? *message : "<none>";
        {
            std::lock_guard<std::mutex> const lock(mutex);
            seen.push_back(text);
        }
        if (text == "direct") {
            inside.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ALM_LOG_INFO(*logger, "inner", "from the sink");
        }
    }
    alm::utils::Logger* logger = nullptr;
    std::atomic<bool> inside{false};
    std::mutex mutex;
    std::vector<std::string> seen;
};

TEST_F(RecordLockingTest, ASinkThatLogsWhileTheDiagnosticOutputPushesFinishes) {
    struct ReplacingBegin : FoundationLogOutput {
        using FoundationLogOutput::FoundationLogOutput;
        void begin(LogParameters const& params) override { FoundationLogOutput::begin(params); }
    };
    for (bool derived : {false, true}) {
        expectFinishesInChild([derived] {
            auto backend = boost::make_shared<WaitingBackend>();
            auto sink =
                boost::make_shared<boost::log::sinks::synchronous_sink<WaitingBackend>>(backend);
            boost::log::core::get()->add_sink(sink);
            std::shared_ptr<FoundationLogOutput> output =
                derived ? std::make_shared<ReplacingBegin>(alm::utils::ALL_LOG_LEVELS)
                        : std::make_shared<FoundationLogOutput>(alm::utils::ALL_LOG_LEVELS);
            output->setMessageFormat({"{Domain}", "{Message}"});
            LoggerConfig::get()->addOutput(std::weak_ptr<Output>(output));
            alm::utils::Logger inner("alm.inner");
            alm::utils::Logger outer("alm.outer");
            backend->logger = &inner;

            // The host writes straight to a channel: its sink holds its lock while it logs.
            std::thread host([] {
                platform::DiagnosticLogChannel channel("host");
                boost::log::record record = channel.openRecord(0x8);
                boost::log::record_ostream(record) << "direct";
                channel.pushRecord(std::move(record));
            });
            while (!backend->inside.load()) {
                std::this_thread::yield();
            }
            ALM_LOG_INFO(outer, "outer", "m");
            host.join();
            LoggerConfig::get()->clearOutputs();
            boost::log::core::get()->remove_sink(sink);
            std::lock_guard<std::mutex> const lock(backend->mutex);
            // The library's class pushes after its record path has let go of it, so the inner
            // record goes out; a derived class keeps it until its end returns, so the inner record
            // waits its while and is dropped.
            std::vector<std::string> const expected =
                derived ? std::vector<std::string>{"direct", "outer|m"}
                        : std::vector<std::string>{"direct", "inner|from the sink", "outer|m"};
            return backend->seen == expected;
        });
    }
}

// --- a record written from inside matches() --------------------------------------------------

TEST_F(RecordLockingTest, ARecordWrittenFromMatchesIsNotOfferedBackToTheAskedOutput) {
    expectFinishesInChild([] {
        struct Asking : RecordingOutput {
            bool matches(LogParameters const& /*params*/) override {
                ++asked;
                ALM_LOG_INFO(*logger, "inner", "from matches");
                return true;
            }
            alm::utils::Logger* logger = nullptr;
            int asked = 0;
        };
        alm::utils::Logger logger("svc");
        auto asking = std::make_shared<Asking>();
        asking->logger = &logger;
        auto other = std::make_shared<RecordingOutput>();
        LoggerConfig::get()->addOutput(std::weak_ptr<Output>(asking));
        LoggerConfig::get()->addOutput(std::weak_ptr<Output>(other));
        ALM_LOG_INFO(logger, "outer", "m");
        LoggerConfig::get()->clearOutputs();
        // Asked once, for the outer record; the inner one went to the other output only.
        auto ends = [](RecordingOutput const& output) {
            return std::count(output.calls.begin(), output.calls.end(), "end");
        };
        return asking->asked == 1 && ends(*asking) == 1 && ends(*other) == 2;
    });
}

// --- unrelated outputs never wait for each other ---------------------------------------------

TEST_F(RecordLockingTest, ARecordNeverWaitsForAnUnrelatedOutput) {
    // 65 outputs, one record each, each on its own thread; every output's end waits until all 65
    // are inside their ends. Had two outputs shared a lock, one would wait for the other's end,
    // and the other's end would give up waiting.
    constexpr int OUTPUTS = 65;
    Meeting meeting(OUTPUTS);
    struct Meeting65 : Output {
        explicit Meeting65(Meeting& m) : meeting(m) {}
        void begin(LogParameters const& /*params*/) override {}
        void write(std::string /*value*/, bool /*indexed*/, char const* /*argName*/) override {}
        void end(LogParameters const& /*params*/) override {
            // Generous, for valgrind, which runs the 65 threads one at a time: the meeting ends
            // as soon as all are in, and only a failure waits the whole time.
            met = meeting.arriveAndWait(std::chrono::seconds(60));
        }
        Meeting& meeting;
        bool met = false;
    };
    std::vector<std::shared_ptr<Meeting65>> outputs;
    std::vector<std::string> domains;
    for (int i = 0; i < OUTPUTS; ++i) {
        outputs.push_back(std::make_shared<Meeting65>(meeting));
        domains.push_back("o" + std::to_string(i));
        outputs.back()->addFilter("domain", domains.back());
        config().addOutput(std::weak_ptr<Output>(outputs.back()));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < OUTPUTS; ++i) {
        threads.emplace_back([&, i] {
            alm::utils::Logger logger("unrelated");
            ALM_LOG_INFO(logger, domains[i].c_str(), "m");
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < OUTPUTS; ++i) {
        EXPECT_TRUE(outputs[i]->met) << "output " << i;
    }
}

}  // namespace
