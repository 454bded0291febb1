// Progress by amounts: a scan of 100,000 units booked through a ProgressCounter against the same
// units booked as 100,000 children made by one createSubOperations call (the time of building
// and booking, and the memory the tree takes), and advance() from one thread and from four at
// once, beside a bare std::atomic addition.
//
// The memory pair reports bytes, not time: each iteration sets its "time" to the bytes the tree
// holds, one nanosecond a byte (manual time), so that the ratio table compares them like any
// pair. The bytes are what glibc's allocator holds for the program (mallinfo2: small blocks plus
// mapped ones) after building the tree less before, the tree built on this thread alone.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "BenchSupport.hpp"
#include "alm/OperationStatus.hpp"
#include "alm/ProgressCounter.hpp"

namespace {

constexpr std::uint64_t UNITS = 100'000;

std::int64_t heldBytes() {
    struct mallinfo2 const info = mallinfo2();
    return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

// The parent of every tree below: a started main operation whose other half has booked, as in a
// call under way. The trees are removed from it with the clock stopped.
std::shared_ptr<alm::OperationStatus> makeParent() {
    auto root = alm::OperationStatus::create(1, false);
    root->progress();
    return root;
}

// Times `scan` once per iteration; the tree it leaves is destroyed and removed from the parent
// with the clock stopped.
template <class Scan>
void timeScans(benchmark::State& state, Scan scan) {
    auto const root = makeParent();
    for (auto _ : state) {
        {
            auto const tree = scan(root);
            state.PauseTiming();
        }
        root->subOperations.clear();
        state.ResumeTiming();
    }
    state.counters["per unit"] = benchmark::Counter(
        static_cast<double>(UNITS),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void scanWithCounter(benchmark::State& state) {
    timeScans(state, [](std::shared_ptr<alm::OperationStatus> const& root) {
        auto counter = std::make_unique<alm::ProgressCounter>(root, UNITS);
        for (std::uint64_t i = 0; i < UNITS; ++i) {
            counter->advance();
        }
        return counter;
    });
}

void scanWithChildren(benchmark::State& state) {
    timeScans(state, [](std::shared_ptr<alm::OperationStatus> const& root) {
        auto node = root->createTransientSubOperation(1);
        auto children = node->createSubOperations(UNITS, 1, 1);
        for (auto const& child : children) {
            child->progress();
        }
        return std::make_pair(std::move(node), std::move(children));
    });
}

void treeMemoryWithCounter(benchmark::State& state) {
    auto const root = makeParent();
    for (auto _ : state) {
        std::int64_t const before = heldBytes();
        auto counter = std::make_unique<alm::ProgressCounter>(root, UNITS);
        std::int64_t const bytes = heldBytes() - before;
        state.SetIterationTime(static_cast<double>(bytes) * 1e-9);
        state.counters["bytes"] = static_cast<double>(bytes);
        counter.reset();
        root->subOperations.clear();
    }
}

void treeMemoryWithChildren(benchmark::State& state) {
    auto const root = makeParent();
    for (auto _ : state) {
        std::int64_t const before = heldBytes();
        auto node = root->createTransientSubOperation(1);
        auto children = node->createSubOperations(UNITS, 1, 1);
        std::int64_t const bytes = heldBytes() - before;
        state.SetIterationTime(static_cast<double>(bytes) * 1e-9);
        state.counters["bytes"] = static_cast<double>(bytes);
        children.clear();
        node.reset();
        root->subOperations.clear();
    }
}

// advance() of one counter shared by all the benchmark's threads, with a total so large that no
// call crosses a step: the cost of the wait-free path. With several threads the time is that of
// one call on each thread while all of them advance at once (real time per iteration).
std::shared_ptr<alm::OperationStatus> g_root;
std::unique_ptr<alm::ProgressCounter> g_counter;
std::atomic<std::uint64_t> g_plain{0};

void advanceShared(benchmark::State& state) {
    if (state.thread_index() == 0) {
        g_root = makeParent();
        g_counter = std::make_unique<alm::ProgressCounter>(g_root, std::uint64_t{1} << 39);
    }
    for (auto _ : state) {
        g_counter->advance();
    }
    if (state.thread_index() == 0) {
        g_counter.reset();
        g_root.reset();
    }
}

void plainAtomicAdd(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(g_plain.fetch_add(1));
    }
}

}  // namespace

ALM_BENCH_TARGET("scan of 100,000 units booked", 1.0 / 50);
BENCHMARK(scanWithCounter)
    ->Name("scan of 100,000 units booked:ours")
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.5);
BENCHMARK(scanWithChildren)
    ->Name("scan of 100,000 units booked:peer")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

ALM_BENCH_TARGET("tree memory for 100,000 units (bytes as ns)", 1.0 / 500);
BENCHMARK(treeMemoryWithCounter)
    ->Name("tree memory for 100,000 units (bytes as ns):ours")
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK(treeMemoryWithChildren)
    ->Name("tree memory for 100,000 units (bytes as ns):peer")
    ->UseManualTime()
    ->Iterations(5);

BENCHMARK(advanceShared)->Name("advance():ours")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(plainAtomicAdd)->Name("advance():peer")->Threads(1)->Threads(4)->UseRealTime();
