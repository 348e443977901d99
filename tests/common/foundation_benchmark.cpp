// Speed of the lock and container hot paths, for later work to measure
// against. Not a test: nothing here asserts a time.

#include <array>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/benchmark_main.h"
#include "common/bit_array.h"
#include "common/lru_cache.h"
#include "common/object_pool.h"
#include "common/range_lock.h"
#include "common/recursive_lock.h"
#include "common/shared_first_mutex.h"
#include "common/slot_vector.h"
#include "common/spin_lock.h"
#include "common/unique_function.h"

namespace {

// Measures a bare lock and unlock pair with no other thread competing.
void SpinLockUncontended(benchmark::State& state) {
    Common::SpinLock lock;
    for (auto _ : state) {
        lock.lock();
        lock.unlock();
    }
}
BENCHMARK(SpinLockUncontended);

// One array of region locks shared by all benchmark threads; each thread
// locks runs of the given length at random places.
std::array<Common::SpinLock, 256> g_region_locks;

void RangeLockRuns(benchmark::State& state) {
    const auto length = static_cast<std::size_t>(state.range(0));
    // Seeding with the thread index gives the threads different sequences that repeat from run to
    // run.
    std::mt19937 random{static_cast<unsigned>(state.thread_index())};
    // The bounds are inclusive, so the last start still leaves room for a full run: with length 32
    // it is 224, and the run ends at 256.
    std::uniform_int_distribution<std::size_t> place{0, g_region_locks.size() - length};
    for (auto _ : state) {
        const std::size_t first = place(random);
        // The guard covers the half-open range from first to first + length and is released at the
        // end of the iteration. Runs of different threads may overlap, which is where contention
        // comes from.
        Common::RangeLockGuard guard{g_region_locks.begin() + first,
                                     g_region_locks.begin() + first + length};
        benchmark::ClobberMemory();
    }
}
// Three lengths at two thread counts give six measurements.
BENCHMARK(RangeLockRuns)->Arg(1)->Arg(4)->Arg(32)->Threads(1)->Threads(4);

// Global so that the reader threads share one mutex; the writer benchmark below has its own.
Common::SharedFirstMutex g_shared_first;

void SharedFirstMutexReaders(benchmark::State& state) {
    for (auto _ : state) {
        std::shared_lock guard{g_shared_first};
        benchmark::ClobberMemory();
    }
}
BENCHMARK(SharedFirstMutexReaders)->Threads(1)->Threads(4);

void SharedFirstMutexWriter(benchmark::State& state) {
    Common::SharedFirstMutex mutex;
    for (auto _ : state) {
        std::lock_guard guard{mutex};
        benchmark::ClobberMemory();
    }
}
BENCHMARK(SharedFirstMutexWriter);

void RecursiveSharedLockNested(benchmark::State& state) {
    Common::SharedFirstMutex mutex;
    for (auto _ : state) {
        Common::RecursiveSharedLock outer{mutex};
        // Takes the same mutex again on the same thread while the outer lock is held; the inner
        // one is released first.
        Common::RecursiveSharedLock inner{mutex};
        benchmark::ClobberMemory();
    }
}
BENCHMARK(RecursiveSharedLockNested);

void SlotVectorInsertErase(benchmark::State& state) {
    Common::SlotVector<u64> slots;
    // At most 512 values are live at once, so the reserved room keeps growth out of the timed
    // loop.
    slots.Reserve(1024);
    std::vector<Common::SlotId> ids;
    ids.reserve(512);
    for (auto _ : state) {
        for (u64 i = 0; i < 512; ++i) {
            ids.push_back(slots.insert(i));
        }
        for (const Common::SlotId id : ids) {
            slots.erase(id);
        }
        // Clearing keeps the capacity, so later rounds do not allocate for the ids.
        ids.clear();
    }
    // One item is an insertion together with its removal.
    state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(SlotVectorInsertErase);

void SlotVectorIterateHalfFull(benchmark::State& state) {
    Common::SlotVector<u64> slots;
    for (u64 i = 0; i < 4096; ++i) {
        slots.insert(i);
    }
    // Relies on a fresh container numbering its slots 0 to 4095 in order. Removing the even ones
    // leaves 2048 values with a gap beside each.
    for (u32 i = 0; i < 4096; i += 2) {
        slots.erase(Common::SlotId{i});
    }
    for (auto _ : state) {
        u64 sum = 0;
        for (const u64 value : slots) {
            sum += value;
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(SlotVectorIterateHalfFull);

void BitArrayRunsOfScatteredPages(benchmark::State& state) {
    Common::BitArray<1024> bits;
    // A fixed seed gives the same bit pattern in every run, so timings stay comparable.
    std::mt19937 random{3};
    for (int i = 0; i < 64; ++i) {
        const std::size_t first = random() % 1000;
        // The start is at most 999 and the drawn length at most 23, so the highest bit set is
        // 1021, inside the array's 1024.
        for (std::size_t bit = first; bit < first + random() % 24; ++bit) {
            bits.words[bit / 64] |= u64{1} << (bit % 64);
        }
    }
    for (auto _ : state) {
        std::size_t total = 0;
        for (const auto& [begin, end] : bits) {
            total += end - begin;
        }
        benchmark::DoNotOptimize(total);
        benchmark::DoNotOptimize(bits.LastRange());
    }
}
BENCHMARK(BitArrayRunsOfScatteredPages);

void LeastRecentlyUsedTouch(benchmark::State& state) {
    Common::LeastRecentlyUsedCache<u64> cache;
    std::vector<std::size_t> items;
    for (u64 key = 0; key < 4096; ++key) {
        items.push_back(cache.Insert(key, 0));
    }
    std::mt19937 random{5};
    u64 tick = 1;
    for (auto _ : state) {
        // The tick rises before each touch, so the touched item carries the newest one. The first
        // touch uses 2, above the 0 given at insertion.
        cache.Touch(items[random() % items.size()], ++tick);
    }
}
BENCHMARK(LeastRecentlyUsedTouch);

struct Instruction {
    u64 words[6]{};
};

void ObjectPoolCompilation(benchmark::State& state) {
    Common::ObjectPool<Instruction> pool{8192};
    for (auto _ : state) {
        // 10000 objects exceed the 8192 the pool is constructed with, so the measurement includes
        // going past that figure.
        for (int i = 0; i < 10000; ++i) {
            benchmark::DoNotOptimize(pool.Create());
        }
        // Without this the pool would keep gathering objects from one iteration to the next.
        pool.ReleaseContents();
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(ObjectPoolCompilation);

void UniqueFunctionCreateAndCall(benchmark::State& state) {
    u64 counter = 0;
    for (auto _ : state) {
        Common::UniqueFunction<void> work{[&counter] { ++counter; }};
        work();
    }
    // Using the result keeps the compiler from discarding the calls.
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(UniqueFunctionCreateAndCall);

} // namespace

int main(int argc, char** argv) {
    return BenchmarkMain::Main(argc, argv);
}
