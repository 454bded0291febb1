// Service calls: the asynchronous serviceCall run on a worker thread (scheduleOnAnyThread) beside
// spawning and joining a std::thread that does the same work, and, without a peer, the round
// trip through the host's main-thread dispatcher, a worker-thread call that creates its service
// operation first, and the forwarding of many bookings with and without a least interval.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/signals2/connection.hpp>

#include "BenchSupport.hpp"
#include "alm/IServiceConnector.hpp"
#include "alm/platform/Environment.hpp"
#include "alm/platform/MainThreadDispatcher.hpp"

namespace {

using alm::IServiceConnector;
using alm::json;

// Answers "echo" with its arguments; runs its asynchronous calls on a worker thread when
// `anyThread`, otherwise on the main thread (the base's choice).
class EchoConnector : public IServiceConnector {
  public:
    explicit EchoConnector(bool anyThread) : m_anyThread(anyThread) {}

    std::u16string eventChannel() const override { return u"bench"; }

    json serviceCallImpl(std::string const& /*name*/, json const& args,
                         std::shared_ptr<alm::OperationStatus> /*op*/) override {
        return {{"echo", args}};
    }

    void scheduleServiceCall(std::shared_ptr<IServiceConnector> self, std::string const& name,
                             json const& args, ServiceCallback callback,
                             std::shared_ptr<alm::OperationStatus> op) noexcept override {
        if (m_anyThread) {
            scheduleOnAnyThread(std::move(self), name, args, std::move(callback), std::move(op));
        } else {
            IServiceConnector::scheduleServiceCall(std::move(self), name, args, std::move(callback),
                                                   std::move(op));
        }
    }

  private:
    bool m_anyThread;
};

json const& callArguments() {
    static json const args = {{"path", "/data/a.slx"}, {"depth", 2}};
    return args;
}

// A connector and the callback that keeps its last call's result.
struct EchoCall {
    explicit EchoCall(bool anyThread) : connector(std::make_shared<EchoConnector>(anyThread)) {}

    // The asynchronous "echo" call, with `op` as its operation.
    void send(std::shared_ptr<alm::OperationStatus> op = nullptr) {
        connector->serviceCall(connector, "echo", callArguments(), callback, std::move(op));
        benchmark::DoNotOptimize(result);
    }

    std::shared_ptr<EchoConnector> connector;
    std::string result;
    IServiceConnector::ServiceCallback callback =
        [this](IServiceConnector::ServiceResponse&& response) {
            result = std::move(response.result);
        };
};

// The asynchronous call on a worker thread; it returns once the worker has run the callback.
void workerThreadCallOurs(benchmark::State& state) {
    EchoCall call(true);
    for (auto _ : state) {
        call.send();
    }
}

// What a user would write instead: a thread that runs the same call, turns the result into the
// same response and hands it to the same callback, then joined.
void workerThreadCallPeer(benchmark::State& state) {
    EchoCall call(true);
    auto const& connector = call.connector;
    auto const& callback = call.callback;
    for (auto _ : state) {
        std::thread worker([&connector, &callback] {
            json const value = connector->serviceCallImpl("echo", callArguments(), nullptr);
            callback(IServiceConnector::ServiceResponse{value.dump(), nullptr});
        });
        worker.join();
        benchmark::DoNotOptimize(call.result);
    }
}

// The usual shape of a long call: a registered service operation for it, then the call on a
// worker thread (the operation sends START and END from there).
void workerThreadCallWithOperation(benchmark::State& state) {
    EchoCall call(true);
    for (auto _ : state) {
        call.send(alm::createOperationForService(call.connector, 1, false));
    }
}

// A call queued on the main thread's dispatcher and run there by the same thread, which is the
// main thread: the cost of queueing and dispatching without a thread switch.
void mainThreadQueueAndRun(benchmark::State& state) {
    auto const interpreter = platform::declareInterpreter();
    auto const dispatcher = platform::MainThreadDispatcher::install(*interpreter);
    EchoCall call(false);
    for (auto _ : state) {
        call.send();
        if (dispatcher->runPending() != 1) {
            state.SkipWithError("the call did not run on the main thread");
            break;
        }
    }
    platform::MainThreadDispatcher::uninstall(*interpreter);
    platform::withdrawInterpreter();
}

// The round trip a worker makes when it needs the main thread: it queues the call and waits for
// the callback, while a main thread serves its dispatcher.
void mainThreadRoundTrip(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<platform::MainThreadDispatcher> dispatcher;
    std::atomic<bool> stop{false};
    std::thread mainThread([&] {
        auto const interpreter = platform::declareInterpreter();
        {
            std::lock_guard<std::mutex> lock(mutex);
            dispatcher = platform::MainThreadDispatcher::install(*interpreter);
        }
        changed.notify_all();
        dispatcher->runUntil([&stop] { return stop.load(); },
                             std::chrono::steady_clock::now() + std::chrono::hours(1));
        platform::MainThreadDispatcher::uninstall(*interpreter);
        platform::withdrawInterpreter();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&dispatcher] { return dispatcher != nullptr; });
    }

    auto const connector = std::make_shared<EchoConnector>(false);
    bool answered = false;
    std::string result;
    IServiceConnector::ServiceCallback const callback =
        [&](IServiceConnector::ServiceResponse&& response) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                result = std::move(response.result);
                answered = true;
            }
            changed.notify_all();
        };
    for (auto _ : state) {
        connector->serviceCall(connector, "echo", callArguments(), callback, nullptr);
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&answered] { return answered; });
        answered = false;
        benchmark::DoNotOptimize(result);
    }
    stop = true;
    mainThread.join();
}

// An operation of 100,000 steps (one booking each) bound to a connector whose listener dumps
// every event, as a service side that sends each one on does: every event forwarded (interval
// 0), or the bookings thinned to one per range(0) milliseconds. The steps are made and destroyed
// with the clock stopped; the time is the work's, from START to END.
void forwardedSteps(benchmark::State& state) {
    constexpr std::size_t STEPS = 100000;
    alm::ForwardingOptions options;
    options.minProgressInterval = std::chrono::milliseconds(state.range(0));
    auto const connector = std::make_shared<EchoConnector>(true);
    std::size_t delivered = 0;
    std::size_t dumped = 0;
    boost::signals2::scoped_connection const listener =
        connector->onAny([&](std::u16string const&, std::u16string const&, json& payload) {
            ++delivered;
            dumped += payload.dump().size();
        });
    for (auto _ : state) {
        state.PauseTiming();
        auto op = alm::createOperationForService(connector, 1, false, options);
        auto steps = op->createSubOperations(STEPS, 1, 1);
        delivered = 0;
        state.ResumeTiming();
        op->start();
        for (auto const& step : steps) {
            step->progress();
        }
        op->progress();
        op->end();
        state.PauseTiming();
        state.counters["events"] = static_cast<double>(delivered);
        steps.clear();
        op.reset();
        state.ResumeTiming();
    }
    benchmark::DoNotOptimize(dumped);
    state.counters["per step"] = benchmark::Counter(
        static_cast<double>(STEPS),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

ALM_BENCH_TARGET("serviceCall on a worker thread, round trip", 1.2);

BENCHMARK(workerThreadCallOurs)
    ->Name("serviceCall on a worker thread, round trip:ours")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(workerThreadCallPeer)
    ->Name("serviceCall on a worker thread, round trip:peer")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(workerThreadCallWithOperation)
    ->Name("serviceCall on a worker thread with a new service operation")
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.2);
BENCHMARK(mainThreadQueueAndRun)
    ->Name("serviceCall queued and run by the main thread itself")
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.2);
BENCHMARK(forwardedSteps)
    ->Name("100000 steps forwarded to a dumping listener/interval ms")
    ->Arg(0)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(mainThreadRoundTrip)
    ->Name("serviceCall from a worker through the main-thread dispatcher, round trip")
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.2);

}  // namespace
