// The asynchronous FileOutput beside spdlog's async_logger (a thread pool of 8192 slots, one
// worker, overflow "block", a basic_file_sink_mt), both with the same line
// ("%Y-%m-%d|%H:%M:%S.%e|%l|%#:%n|%!|%v" in UTC; spdlog has no domain, the logger's name stands
// in) and a record with an int and a 9-character string, each into a file of its own in the
// temporary folder. Google Benchmark reports means; the goals here are percentiles of the
// caller's time, so this program times each statement itself (steady_clock, about 20 ns of it
// in every figure, on both sides alike) and prints a table:
//
//   bursts      64 records, 1 ms apart, one thread: p50, p99, p99.9 of every record, and the
//               median of the first record after each idle millisecond
//   sustained   records as fast as they go from 1 and 4 threads: caller's time per record
//   end to end  records in the file per second (from the first statement until the output, or
//               the peer's pool, has written the last one)
//   fixed work  not a row: the bursts' median of what every record of ours pays before its text
//               is touched (FixedWork), beside the peer's median
//   memory      peak RSS growth during an overload of 4 threads logging flat out (10 s; --short
//               makes it 2 s, --no-overload leaves it out), each side in a child process, from
//               a baseline read once the threads run (their stacks and arenas not counted) and
//               once the side has been made, used and destroyed once (the libraries' code pages
//               that its first use faults in are not memory the logger holds)
//
//     alm_async_file_bench [--short] [--no-overload]
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alm/utils/FileOutput.hpp"
#include "alm/utils/Logger.hpp"
#include "alm/utils/LoggerConfig.hpp"

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

std::string const NAME = "component";  // 9 characters

fs::path benchFile(char const* name) {
    fs::path const file = fs::temp_directory_path() / name;
    fs::remove(file);
    return file;
}

// One side of the comparison: a logging statement and the set-up around it.
struct Side {
    virtual ~Side() = default;
    virtual void log(int value) = 0;
    // Returns once every record logged so far is in the file.
    virtual void finish() = 0;
};

struct Ours : Side {
    explicit Ours(fs::path const& file) {
        output = std::make_shared<alm::utils::FileOutput>(file, alm::utils::ALL_LOG_LEVELS);
        alm::utils::LoggerConfig::get()->addOutput(
            std::weak_ptr<alm::utils::LoggerConfig::Output>(output));
    }
    ~Ours() override { alm::utils::LoggerConfig::get()->clearOutputs(); }
    void log(int value) override {
        ALM_LOG_INFO(logger, "bench", "Value {0} from {1}", value, NAME);
    }
    void finish() override { output->flush(); }
    alm::utils::Logger logger{"bench"};
    std::shared_ptr<alm::utils::FileOutput> output;
};

struct Peer : Side {
    explicit Peer(fs::path const& file) {
        pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), true);
        logger = std::make_shared<spdlog::async_logger>("bench", std::move(sink), pool,
                                                        spdlog::async_overflow_policy::block);
        logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "%Y-%m-%d|%H:%M:%S.%e|%l|%#:%n|%!|%v", spdlog::pattern_time_type::utc));
        logger->set_level(spdlog::level::trace);
        logger->flush_on(spdlog::level::warn);
    }
    void log(int value) override {
        logger->log(spdlog::source_loc{__FILE__, __LINE__, static_cast<char const*>(__func__)},
                    spdlog::level::info, "Value {} from {}", value, NAME);
    }
    void finish() override {
        // The pool's queue is drained and its worker joined when the pool goes.
        logger.reset();
        pool.reset();
    }
    std::shared_ptr<spdlog::details::thread_pool> pool;
    std::shared_ptr<spdlog::async_logger> logger;
};

// Not a logger: the work that any record taken by our asynchronous output does before a byte of
// its text is touched, each piece as cheap as it comes: the wall clock read for the line's time,
// the weak registration locked, the output's filter mutex taken and let go of (every record
// tests the filters under it), and the queue's lock taken and given back (one compare-and-swap,
// one exchange). Timed like the loggers, so that the table can say how much of the peer's median
// is left for the rest of a statement.
struct FixedWork : Side {
    FixedWork() {
        output = std::make_shared<alm::utils::FileOutput>(benchFile("alm-bench-async-fixed"),
                                                          alm::utils::ALL_LOG_LEVELS);
        registration = output;
    }
    void log(int value) override {
        std::shared_ptr<alm::utils::LoggerConfig::Output> const taker = registration.lock();
        bool passes = false;
        {
            std::lock_guard<std::mutex> const lock(taker->filterMutex);
            passes = taker->filters.empty();
        }
        auto const now = std::chrono::system_clock::now();
        int expected = 0;
        while (!queueLock.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
            expected = 0;
        }
        sink.store(now.time_since_epoch().count() + value + (passes ? 1 : 0),
                   std::memory_order_relaxed);
        queueLock.exchange(0, std::memory_order_release);
    }
    void finish() override {}
    std::shared_ptr<alm::utils::FileOutput> output;
    std::weak_ptr<alm::utils::LoggerConfig::Output> registration;
    std::atomic<int> queueLock{0};
    std::atomic<long long> sink{0};
};

std::unique_ptr<Side> makeSide(bool ours, char const* tag) {
    std::string const name = std::string("alm-bench-async-") + (ours ? "ours-" : "peer-") + tag;
    fs::path const file = benchFile(name.c_str());
    if (ours) {
        return std::make_unique<Ours>(file);
    }
    return std::make_unique<Peer>(file);
}

double percentile(std::vector<double>& values, double fraction) {
    std::sort(values.begin(), values.end());
    std::size_t const index =
        std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()));
    return values[index];
}

struct Bursts {
    double p50, p99, p999, first;
};

Bursts bursts(std::unique_ptr<Side> side, int count) {
    std::vector<double> all;
    std::vector<double> first;
    all.reserve(static_cast<std::size_t>(count) * 64);
    for (int burst = 0; burst < count; ++burst) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = 0; i < 64; ++i) {
            auto const start = SteadyClock::now();
            side->log(i);
            double const ns =
                std::chrono::duration<double, std::nano>(SteadyClock::now() - start).count();
            all.push_back(ns);
            if (i == 0) {
                first.push_back(ns);
            }
        }
    }
    side->finish();
    return {percentile(all, 0.5), percentile(all, 0.99), percentile(all, 0.999),
            percentile(first, 0.5)};
}

// The caller's time per record with `threads` threads logging `records` each.
double sustained(bool ours, int threads, int records) {
    auto side = makeSide(ours, "sustained");
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<double> perRecord(static_cast<std::size_t>(threads));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            ++ready;
            while (!go.load()) {
            }
            auto const start = SteadyClock::now();
            for (int i = 0; i < records; ++i) {
                side->log(i);
            }
            perRecord[static_cast<std::size_t>(t)] =
                std::chrono::duration<double, std::nano>(SteadyClock::now() - start).count() /
                records;
        });
    }
    while (ready.load() < threads) {
    }
    go.store(true);
    for (std::thread& worker : workers) {
        worker.join();
    }
    side->finish();
    double sum = 0;
    for (double const value : perRecord) {
        sum += value;
    }
    return sum / threads;
}

double endToEnd(bool ours, int records) {
    auto side = makeSide(ours, "throughput");
    auto const start = SteadyClock::now();
    for (int i = 0; i < records; ++i) {
        side->log(i);
    }
    side->finish();
    double const seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    return records / seconds;
}

long peakRssKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// The peak RSS growth of an overload of `seconds`, in a child process of its own; in KiB.
long overload(bool ours, int seconds) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        return -1;
    }
    pid_t const child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        // The logging threads are started, and each has touched its stack and its malloc arena,
        // before the baseline is read: the growth is what the logger takes.
        std::atomic<Side*> side{nullptr};
        std::atomic<int> ready{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> workers;
        for (int t = 0; t < 4; ++t) {
            workers.emplace_back([&] {
                std::string const warm(4096, 'x');
                std::vector<std::string> touched(16, warm);
                ++ready;
                Side* logging = nullptr;
                while ((logging = side.load()) == nullptr) {
                    std::this_thread::yield();
                }
                for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                    logging->log(i);
                }
            });
        }
        while (ready.load() < 4) {
            std::this_thread::yield();
        }
        {
            std::unique_ptr<Side> const warm = makeSide(ours, "warm");
            for (int i = 0; i < 1000; ++i) {
                warm->log(i);
            }
            warm->finish();
        }
        // The peak is reset to what the process holds now (Linux 4.0 and later).
        std::ofstream("/proc/self/clear_refs") << "5";
        long const before = peakRssKiB();
        std::unique_ptr<Side> made = makeSide(ours, "overload");
        side.store(made.get());
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        stop.store(true);
        for (std::thread& worker : workers) {
            worker.join();
        }
        long const growth = peakRssKiB() - before;
        made->finish();
        ssize_t const written = write(pipeEnds[1], &growth, sizeof growth);
        (void)written;
        _exit(0);
    }
    close(pipeEnds[1]);
    long growth = -1;
    if (read(pipeEnds[0], &growth, sizeof growth) != sizeof growth) {
        growth = -1;
    }
    close(pipeEnds[0]);
    waitpid(child, nullptr, 0);
    return growth;
}

// The share of a core the process uses while an output idles for `seconds` (this thread sleeps).
double idleCpuPercent(bool ours, int seconds) {
    auto side = makeSide(ours, "idle");
    side->log(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto cpu = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    };
    double const before = cpu();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double const used = cpu() - before;
    side->finish();
    return 100 * used / seconds;
}

void row(char const* what, double ours, double peer, char const* unit, double target,
         bool higherIsBetter = false) {
    double const ratio = ours / peer;
    bool const met = higherIsBetter ? ratio >= target : ratio <= target;
    std::printf("| %-44s | %10.1f %-4s | %10.1f %-4s | %6.3f | %s%5.2f | %-3s |\n", what, ours,
                unit, peer, unit, ratio, higherIsBetter ? ">=" : "<=", target, met ? "yes" : "no");
}

}  // namespace

int main(int argc, char** argv) {
    bool shortRun = false;
    bool withOverload = true;
    for (int i = 1; i < argc; ++i) {
        shortRun = shortRun || std::strcmp(argv[i], "--short") == 0;
        withOverload = withOverload && std::strcmp(argv[i], "--no-overload") != 0;
    }
    // The overload children first, before this process has any thread.
    int const overloadSeconds = shortRun ? 2 : 10;
    long const rssOurs = withOverload ? overload(true, overloadSeconds) : 0;
    long const rssPeer = withOverload ? overload(false, overloadSeconds) : 0;

    int const burstCount = 2000;
    Bursts const burstOurs = bursts(makeSide(true, "bursts"), burstCount);
    Bursts const burstPeer = bursts(makeSide(false, "bursts"), burstCount);
    Bursts const fixedWork = bursts(std::make_unique<FixedWork>(), burstCount);
    int const records = 1000000;
    double const one[2] = {sustained(true, 1, records), sustained(false, 1, records)};
    double const four[2] = {sustained(true, 4, records / 4), sustained(false, 4, records / 4)};
    double const rate[2] = {endToEnd(true, records), endToEnd(false, records)};
    double const idle[2] = {idleCpuPercent(true, 3), idleCpuPercent(false, 3)};

    std::printf(
        "\nasynchronous file output vs spdlog 1.10 async_logger (caller's side; ratio "
        "ours/peer)\n\n");
    std::printf("| %-44s | %15s | %15s | %6s | %7s | %-3s |\n", "what", "ours", "peer", "ratio",
                "target", "met");
    std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(17, '-').c_str(),
                std::string(17, '-').c_str(), std::string(8, '-').c_str(),
                std::string(9, '-').c_str(), std::string(5, '-').c_str());
    row("bursts of 64, 1 ms apart: p50", burstOurs.p50, burstPeer.p50, "ns", 0.5);
    row("bursts of 64, 1 ms apart: p99", burstOurs.p99, burstPeer.p99, "ns", 0.1);
    row("bursts of 64, 1 ms apart: p99.9", burstOurs.p999, burstPeer.p999, "ns", 0.25);
    row("bursts: first record after the idle ms (p50)", burstOurs.first, burstPeer.first, "ns",
        0.1);
    row("sustained, 1 thread, per record", one[0], one[1], "ns", 0.5);
    row("sustained, 4 threads, per record", four[0], four[1], "ns", 0.5);
    row("end to end, records in the file per second", rate[0] / 1000, rate[1] / 1000, "k/s", 1.5,
        true);
    std::printf("| %-44s | %10.3f %-4s | %10.3f %-4s | %6s | %7s | %-3s |\n",
                "idle writer, share of a core (3 s)", idle[0], "%", idle[1], "%", "-", "<=1%",
                idle[0] <= 1.0 ? "yes" : "no");
    if (withOverload) {
        std::printf("| %-44s | %10ld %-4s | %10ld %-4s | %6.3f | %7s | %-3s |\n",
                    (std::string("peak RSS growth, ") + std::to_string(overloadSeconds) +
                     " s overload of 4 threads")
                        .c_str(),
                    rssOurs, "KiB", rssPeer, "KiB", static_cast<double>(rssOurs) / rssPeer,
                    "<=5120K", rssOurs <= 5120 ? "yes" : "no");
    }
    // What the median's target leaves once the fixed work of a record is paid (FixedWork).
    double const left = 0.5 * burstPeer.p50 - fixedWork.p50;
    std::printf(
        "\nfixed work of a record alone (timer, clock, registration, filter mutex, queue lock): "
        "p50 %.0f ns, %.2f of the peer's median; the p50 target leaves %.0f ns for the rest\n",
        fixedWork.p50, fixedWork.p50 / burstPeer.p50, left);
    return 0;
}
