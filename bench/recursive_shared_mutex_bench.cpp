// alm::RecursiveSharedMutex beside the boost::shared_mutex it wraps, single-threaded: the cost
// of the bookkeeping that makes it recursive, on the paths a caller takes most.
#include <benchmark/benchmark.h>

#include <boost/thread/shared_mutex.hpp>

#include "BenchSupport.hpp"
#include "alm/RecursiveSharedMutex.hpp"

namespace {

// A first-time reader: takes shared access and gives it back.
template <class Mutex>
void sharedPair(benchmark::State& state) {
    Mutex mutex;
    for (auto _ : state) {
        mutex.lock_shared();
        mutex.unlock_shared();
        benchmark::ClobberMemory();
    }
}

// A thread that already reads takes shared access again; the peer is boost's first-time pair,
// since boost::shared_mutex has no recursive form.
void recursiveSharedPairOurs(benchmark::State& state) {
    alm::RecursiveSharedMutex mutex;
    mutex.lock_shared();
    for (auto _ : state) {
        mutex.lock_shared();
        mutex.unlock_shared();
        benchmark::ClobberMemory();
    }
    mutex.unlock_shared();
}

template <class Mutex>
void exclusivePair(benchmark::State& state) {
    Mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
        benchmark::ClobberMemory();
    }
}

// The writer asks again, in either mode; nothing comparable in boost, so no peer.
void recursiveExclusivePairOurs(benchmark::State& state) {
    alm::RecursiveSharedMutex mutex;
    mutex.lock();
    for (auto _ : state) {
        mutex.lock();
        mutex.lock_shared();
        mutex.unlock_shared();
        mutex.unlock();
        benchmark::ClobberMemory();
    }
    mutex.unlock();
}

ALM_BENCH_TARGET("lock_shared+unlock_shared", 1.5);
ALM_BENCH_TARGET("recursive lock_shared+unlock_shared", 1.0);
ALM_BENCH_TARGET("lock+unlock", 1.3);

BENCHMARK(sharedPair<alm::RecursiveSharedMutex>)->Name("lock_shared+unlock_shared:ours");
BENCHMARK(sharedPair<boost::shared_mutex>)->Name("lock_shared+unlock_shared:peer");
BENCHMARK(recursiveSharedPairOurs)->Name("recursive lock_shared+unlock_shared:ours");
BENCHMARK(sharedPair<boost::shared_mutex>)->Name("recursive lock_shared+unlock_shared:peer");
BENCHMARK(exclusivePair<alm::RecursiveSharedMutex>)->Name("lock+unlock:ours");
BENCHMARK(exclusivePair<boost::shared_mutex>)->Name("lock+unlock:peer");
BENCHMARK(recursiveExclusivePairOurs)->Name("writer lock+lock_shared+unlock_shared+unlock");

}  // namespace
