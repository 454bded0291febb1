// Read throughput of alm::RecursiveSharedMutex with 1, 2, 4 and 8 threads that only read,
// beside std::shared_mutex. Every thread takes shared access, reads a value it guards and gives
// the access back, as fast as it can: the worst case for the shared bookkeeping of both locks.
// Reported as a pair without a target; items_per_second is the sum over the threads. The
// boost::shared_mutex that alm::RecursiveSharedMutex wraps runs too, to show which part of the
// cost is the underlying lock's and which the readers list's.
#include <benchmark/benchmark.h>

#include <boost/thread/shared_mutex.hpp>
#include <shared_mutex>

#include "BenchSupport.hpp"
#include "alm/RecursiveSharedMutex.hpp"

namespace {

template <class Mutex>
void readers(benchmark::State& state) {
    // One lock (and one guarded value) per lock type, shared by the benchmark's threads.
    static Mutex mutex;
    static long guarded = 42;
    for (auto _ : state) {
        mutex.lock_shared();
        benchmark::DoNotOptimize(guarded);
        mutex.unlock_shared();
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(readers<alm::RecursiveSharedMutex>)
    ->Name("shared read throughput:ours")
    ->ThreadRange(1, 8)
    ->UseRealTime();
BENCHMARK(readers<std::shared_mutex>)
    ->Name("shared read throughput:peer")
    ->ThreadRange(1, 8)
    ->UseRealTime();
BENCHMARK(readers<boost::shared_mutex>)
    ->Name("shared read throughput, boost::shared_mutex")
    ->ThreadRange(1, 8)
    ->UseRealTime();

}  // namespace
