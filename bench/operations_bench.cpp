// Operation trees, without a peer: the cost of booking progress, of adding a sub-operation as a
// node's list of children grows, of many children one at a time against one bulk call, and the
// memory a node and a registered main operation take.
//
// Memory is counted by the replacement of the global operator new/delete below: while a
// MemoryCount is alive it adds up the calls, the bytes asked for and the bytes malloc actually
// set aside (malloc_usable_size, on both sides so that frees balance). The library is a shared
// object, so its allocations reach these operators too. Outside a count the operators only
// forward to malloc/free, so the other benchmarks pay nothing measurable for them.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "alm/OperationManager.hpp"
#include "alm/OperationStatus.hpp"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_allocations{0};
std::atomic<std::int64_t> g_requestedBytes{0};
std::atomic<std::int64_t> g_liveBytes{0};

// Counts what is allocated and freed on any thread between its construction and stop().
class MemoryCount {
  public:
    MemoryCount() {
        g_allocations = 0;
        g_requestedBytes = 0;
        g_liveBytes = 0;
        g_counting = true;
    }
    ~MemoryCount() { g_counting = false; }
    MemoryCount(MemoryCount const&) = delete;
    MemoryCount& operator=(MemoryCount const&) = delete;

    void stop() { g_counting = false; }
    static std::int64_t allocations() { return g_allocations; }
    static std::int64_t requestedBytes() { return g_requestedBytes; }
    /// Bytes still held at stop(): allocated minus freed, as malloc sized the blocks.
    static std::int64_t liveBytes() { return g_liveBytes; }
};

void* countedAllocate(std::size_t size) {
    void* const memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    if (g_counting.load(std::memory_order_relaxed)) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
        g_requestedBytes.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
        g_liveBytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(memory)),
                              std::memory_order_relaxed);
    }
    return memory;
}

void countedFree(void* memory) noexcept {
    if (memory != nullptr && g_counting.load(std::memory_order_relaxed)) {
        g_liveBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(memory)),
                              std::memory_order_relaxed);
    }
    std::free(memory);
}

}  // namespace

// The array, nothrow and sized forms of the standard library forward to these two.
void* operator new(std::size_t size) {
    return countedAllocate(size);
}
void operator delete(void* memory) noexcept {
    countedFree(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    countedFree(memory);
}

namespace {

void noteListener(alm::OperationProgress const& event) {
    benchmark::DoNotOptimize(event.progress);
}

// progress() on a leaf of a started tree whose progress channel has range(0) listeners. A leaf
// books only once; rather than building a new leaf per iteration (building a main operation
// seeds a generator from the system and takes far longer than a booking), the benchmark clears
// the leaf's completed flag after each booking, so that the same leaf books again.
void progressOnLeaf(benchmark::State& state) {
    auto const listeners = state.range(0);
    auto const root = alm::OperationStatus::create(1, false);
    for (std::int64_t l = 0; l < listeners; ++l) {
        root->onUpdate(noteListener);
    }
    root->start();
    auto const leaf = root->createSubOperation(1, 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(leaf->progress());
        leaf->completed = false;
    }
}

// One createSubOperation on a node that already has range(0) children. The new child is taken
// off again so that every iteration sees the same number of siblings; it is kept alive in a
// pool until the clock is stopped, so that its destruction is not measured. `Booked` makes the
// first child book beforehand, so that the dynamic division runs instead of the static one.
template <bool Booked>
void createSubOperationAmongSiblings(benchmark::State& state) {
    constexpr std::size_t POOL = 1024;
    auto const siblings = static_cast<std::size_t>(state.range(0));
    // The siblings are attached directly and divided once: the state that as many calls of
    // createSubOperation leave behind, without their quadratic cost on every run.
    auto root = alm::OperationStatus::create(1, false);
    for (std::size_t i = 0; i < siblings; ++i) {
        root->subOperations.emplace_back(std::make_shared<alm::OperationStatus>(root->state, 1), 1);
    }
    root->balance_static(1.0);
    if constexpr (Booked) {
        root->subOperations.front().first->progress();
    }
    std::vector<std::shared_ptr<alm::OperationStatus>> taken;
    taken.reserve(POOL);
    for (auto _ : state) {
        if (taken.size() == POOL) {
            state.PauseTiming();
            taken.clear();
            state.ResumeTiming();
        }
        taken.push_back(root->createSubOperation(1, 1));
        root->subOperations.pop_back();
        if constexpr (Booked) {
            // The dynamic division pools only what is still open; give back the share the
            // removed child took, so that the pool does not shrink towards denormal numbers.
            root->ownShare += taken.back()->totalShare;
        }
    }
    state.SetComplexityN(static_cast<std::int64_t>(siblings));
}

// A node grown from nothing to range(0) children, the way working code builds it: every call
// divides again over all the children so far, and the list of children grows as it must. The
// node is a fresh child of one main operation, so that no main operation is built per run.
void buildSiblings(benchmark::State& state) {
    auto const siblings = static_cast<std::size_t>(state.range(0));
    auto const root = alm::OperationStatus::create(1, false);
    for (auto _ : state) {
        state.PauseTiming();
        auto const node = root->createSubOperation(1, 1);
        state.ResumeTiming();
        for (std::size_t i = 0; i < siblings; ++i) {
            node->createSubOperation(1, 1);
        }
        state.PauseTiming();
        root->subOperations.clear();
        state.ResumeTiming();
    }
    state.SetComplexityN(static_cast<std::int64_t>(siblings));
    state.counters["per child"] = benchmark::Counter(
        static_cast<double>(siblings),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// range(0) children for a fresh child of one main operation, made with one createSubOperation
// call each (`Bulk` false) or with one createSubOperations call. Every call of the first kind
// walks all the children so far; the bulk call walks them once. The children are destroyed with
// the clock stopped.
template <bool Bulk>
void createChildren(benchmark::State& state) {
    auto const count = static_cast<std::size_t>(state.range(0));
    auto const root = alm::OperationStatus::create(1, false);
    std::shared_ptr<alm::OperationStatus> node;
    std::vector<std::shared_ptr<alm::OperationStatus>> children;
    for (auto _ : state) {
        state.PauseTiming();
        node = root->createSubOperation(1, 1);
        state.ResumeTiming();
        if constexpr (Bulk) {
            children = node->createSubOperations(count, 1, 1);
        } else {
            for (std::size_t i = 0; i < count; ++i) {
                benchmark::DoNotOptimize(node->createSubOperation(1, 1));
            }
        }
        state.PauseTiming();
        std::vector<std::shared_ptr<alm::OperationStatus>>().swap(children);
        node.reset();
        root->subOperations.clear();
        state.ResumeTiming();
    }
    state.counters["per child"] = benchmark::Counter(
        static_cast<double>(count),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void reportMemory(benchmark::State& state, std::size_t count) {
    auto const n = static_cast<double>(count);
    state.counters["allocs"] = static_cast<double>(MemoryCount::allocations()) / n;
    state.counters["bytes asked"] = static_cast<double>(MemoryCount::requestedBytes()) / n;
    state.counters["bytes held"] = static_cast<double>(MemoryCount::liveBytes()) / n;
}

// One sub-operation node: what createSubOperation allocates for the first child of a node
// (the child, its destruction signal, and the parent's one-slot list of children). The parents
// are the children of one main operation, built with the clock stopped.
void subOperationMemory(benchmark::State& state) {
    constexpr std::size_t BATCH = 1000;
    for (auto _ : state) {
        state.PauseTiming();
        auto root = alm::OperationStatus::create(1, false);
        std::vector<std::shared_ptr<alm::OperationStatus>> parents;
        std::vector<std::shared_ptr<alm::OperationStatus>> children;
        children.reserve(BATCH);
        for (std::size_t i = 0; i < BATCH; ++i) {
            parents.push_back(root->createSubOperation(1, 1));
        }
        state.ResumeTiming();
        {
            MemoryCount count;
            for (auto const& parent : parents) {
                children.push_back(parent->createSubOperation(1, 1));
            }
            count.stop();
        }
        state.PauseTiming();
        reportMemory(state, BATCH);
        state.counters["sizeof node"] = sizeof(alm::OperationStatus);
        children.clear();
        parents.clear();
        root.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(BATCH));
}

// One main operation, alone (node and shared tree state) or registered with the process-wide
// registry (with its destruction listener and its entry). The registry's bucket array is
// reused from the earlier iterations, so the figures are those of a registry in use.
template <bool Registered>
void mainOperationMemory(benchmark::State& state) {
    auto const registry = alm::OperationManager::get();
    constexpr std::size_t BATCH = 100;
    std::vector<std::shared_ptr<alm::OperationStatus>> operations;
    operations.reserve(BATCH);
    for (auto _ : state) {
        {
            MemoryCount count;
            for (std::size_t i = 0; i < BATCH; ++i) {
                if constexpr (Registered) {
                    operations.push_back(registry->createOperation(1, false));
                } else {
                    operations.push_back(alm::OperationStatus::create(1, false));
                }
            }
            count.stop();
        }
        state.PauseTiming();
        reportMemory(state, BATCH);
        state.counters["sizeof node"] = sizeof(alm::OperationStatus);
        state.counters["sizeof state"] = sizeof(alm::SharedOperationState);
        operations.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(BATCH));
}

BENCHMARK(progressOnLeaf)
    ->Name("progress() on a leaf/listeners")
    ->Arg(0)
    ->Arg(1)
    ->Arg(10)
    ->MinTime(0.1);
BENCHMARK(createSubOperationAmongSiblings<false>)
    ->Name("createSubOperation, none booked/siblings")
    ->RangeMultiplier(10)
    ->Range(10, 10000)
    ->Complexity(benchmark::oN)
    ->MinTime(0.05);
BENCHMARK(createSubOperationAmongSiblings<true>)
    ->Name("createSubOperation, one booked/siblings")
    ->RangeMultiplier(10)
    ->Range(10, 10000)
    ->Complexity(benchmark::oN)
    ->MinTime(0.05);
BENCHMARK(buildSiblings)
    ->Name("node grown to N children/N")
    ->RangeMultiplier(10)
    ->Range(10, 10000)
    ->Complexity(benchmark::oNSquared)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.1);
BENCHMARK(createChildren<false>)
    ->Name("children, one createSubOperation each/N")
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(createChildren<true>)
    ->Name("children, one createSubOperations call/N")
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);
BENCHMARK(subOperationMemory)
    ->Name("memory: sub-operation node (batch of 1000)")
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20);
BENCHMARK(mainOperationMemory<false>)
    ->Name("memory: main operation (batch of 100)")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(mainOperationMemory<true>)
    ->Name("memory: registered main operation (batch of 100)")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
