/*
 * Pins down the reuse rules of the small containers: which index or chunk comes back after a
 * release, and in what order live elements are visited. Exact indices and capacities are expected,
 * so a change of growth or reuse policy fails here even when the contents stay right. Each test
 * builds its own container; the pool tests count live objects through a pointer to a local
 * variable.
 */
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/bit_array.h"
#include "common/lru_cache.h"
#include "common/object_pool.h"
#include "common/slot_vector.h"
#include "common/unique_function.h"

namespace {

using Common::SlotId;

TEST(SlotVector, GrowsByDoublingAndReusesTheLastFreedPlaceFirst) {
    Common::SlotVector<int> slots;
    std::vector<u64> capacities;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(slots.insert(i * 10).index, static_cast<u32>(i));
        capacities.push_back(slots.Capacity());
    }
    EXPECT_EQ(capacities, (std::vector<u64>{1, 2, 4, 4}));
    slots.insert(40);
    EXPECT_EQ(slots.Capacity(), 8u);

    // Place 2 is freed last and so comes back first, then 1. With no freed place left, the next
    // insert takes index 5, just past the five places used so far.
    slots.erase(SlotId{1});
    slots.erase(SlotId{2});
    EXPECT_EQ(slots.insert(-2).index, 2u);
    EXPECT_EQ(slots.insert(-1).index, 1u);
    EXPECT_EQ(slots.insert(50).index, 5u);
    EXPECT_EQ(slots[SlotId{1}], -1);
    EXPECT_EQ(slots[SlotId{3}], 30);
}

// Index 0 is a real slot, so an id cannot be tested by comparing its index with zero.
TEST(SlotVector, DefaultIdNamesNoSlot) {
    EXPECT_FALSE(SlotId{});
    EXPECT_TRUE(SlotId{0});
}

// Random inserts and erases, checked against a map from id to value: ids
// stay valid across growth, values survive the moves, iteration visits the
// live elements in id order, and every element is destroyed exactly once
// (the address sanitizer checks the strings' storage).
TEST(SlotVector, MatchesASimpleModelOverRandomOperations) {
    std::mt19937 random{11};
    Common::SlotVector<std::string> slots;
    std::map<u32, std::string> model;
    for (int step = 0; step < 5000; ++step) {
        const bool erase = !model.empty() && random() % 3 == 0;
        if (erase) {
            auto it = model.begin();
            std::advance(it, random() % model.size());
            slots.erase(SlotId{it->first});
            model.erase(it);
        } else {
            // Lengths run from 7 characters at step 0 to 47 at step 39, so growth has to move both
            // short strings, which libraries usually store inline, and strings with heap storage.
            std::string value = "value " + std::to_string(step) + std::string(step % 40, 'x');
            const SlotId id = slots.insert(value);
            ASSERT_FALSE(model.contains(id.index)) << id.index;
            model.emplace(id.index, std::move(value));
        }
        if (step % 500 == 0) {
            // The map iterates in key order, so comparing the sequences checks the order of the
            // walk as well as its contents.
            std::vector<std::pair<u32, std::string>> seen;
            for (auto it = slots.begin(); it != slots.end(); ++it) {
                seen.emplace_back(it.Id().index, *it);
            }
            EXPECT_EQ(seen, (std::vector<std::pair<u32, std::string>>{model.begin(), model.end()}));
        }
    }
    for (const auto& [index, value] : model) {
        EXPECT_EQ(slots[SlotId{index}], value);
    }
}

TEST(SlotVectorDeathTest, ErasingADeadSlotStops) {
    Common::SlotVector<int> slots;
    const SlotId id = slots.insert(1);
    slots.erase(id);
    // Each checked statement runs in a child process, which the assertion ends with code 23; the
    // container in this process is left as it was.
    EXPECT_EXIT(slots.erase(id), testing::ExitedWithCode(23), "Assertion Failed!");
    EXPECT_EXIT(slots[SlotId{99}], testing::ExitedWithCode(23), "Assertion Failed!");
}

using Bits = Common::BitArray<1024>;

// Sets the bits of half-open runs directly in the words, so the expected ranges do not rest on the
// array's own setters. Bit 70, for example, is bit 6 of word 1.
Bits WithRuns(std::initializer_list<std::pair<std::size_t, std::size_t>> runs) {
    Bits bits;
    for (const auto& [begin, end] : runs) {
        for (std::size_t i = begin; i < end; ++i) {
            bits.words[i / 64] |= u64{1} << (i % 64);
        }
    }
    return bits;
}

TEST(BitArray, FindsRunsOfSetBits) {
    using Range = Bits::Range;
    // A search that starts inside a run returns only the rest of it: from 70, the run 64 to 131
    // gives {70, 131}. Finding nothing gives {1024, 1024} going forward, but {0, 0} for the last
    // range.
    const struct {
        const char* name;
        Bits bits;
        std::size_t from;
        Range first_from;
        Range last;
    } cases[] = {
        {"empty", WithRuns({}), 0, {1024, 1024}, {0, 0}},
        {"across words", WithRuns({{64, 131}}), 70, {70, 131}, {64, 131}},
        {"to the end", WithRuns({{1000, 1024}}), 0, {1000, 1024}, {1000, 1024}},
        {"two runs", WithRuns({{0, 64}, {100, 201}}), 0, {0, 64}, {100, 201}},
        {"start past the runs", WithRuns({{3, 5}}), 5, {1024, 1024}, {3, 5}},
        {"start beyond the array", WithRuns({{3, 5}}), 2000, {1024, 1024}, {3, 5}},
        {"whole array", WithRuns({{0, 1024}}), 1023, {1023, 1024}, {0, 1024}},
        {"single bit 0", WithRuns({{0, 1}}), 0, {0, 1}, {0, 1}},
        {"run ending at a word edge", WithRuns({{10, 128}}), 0, {10, 128}, {10, 128}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.bits.FirstRangeFrom(c.from), c.first_from) << c.name;
        EXPECT_EQ(c.bits.LastRange(), c.last) << c.name;
    }
}

TEST(BitArray, IteratesEveryRunInOrder) {
    const Bits bits = WithRuns({{0, 3}, {63, 65}, {500, 700}, {1023, 1024}});
    std::vector<Bits::Range> runs;
    for (const auto& run : bits) {
        runs.push_back(run);
    }
    EXPECT_EQ(runs, (std::vector<Bits::Range>{{0, 3}, {63, 65}, {500, 700}, {1023, 1024}}));
    EXPECT_EQ(Bits{}.begin(), Bits{}.end());
}

TEST(LeastRecentlyUsedCache, FreedIndicesComeBackOldestFirst) {
    Common::LeastRecentlyUsedCache<u64> cache;
    for (u64 key = 0; key < 6; ++key) {
        EXPECT_EQ(cache.Insert(key, key), key);
    }
    // Freed indices queue up, unlike the slot vector's: 3 comes back before 5, and then the unused
    // index 6 follows.
    cache.Free(3);
    cache.Free(5);
    EXPECT_EQ(cache.Insert(30, 10), 3u);
    EXPECT_EQ(cache.Insert(50, 11), 5u);
    EXPECT_EQ(cache.Insert(60, 12), 6u);
}

TEST(LeastRecentlyUsedCache, WalksLeastRecentFirstAndStopsAboveTheLimit) {
    Common::LeastRecentlyUsedCache<u64> cache;
    for (u64 key = 0; key < 5; ++key) {
        cache.Insert(key, key * 10);
    }
    // Key 1 moves behind key 4, so the order becomes 0, 2, 3, 4, 1 with ticks 0, 20, 30, 40, 45.
    // The limit itself is included: a walk to 40 still visits key 4.
    cache.Touch(1, 45);
    cache.Touch(3, 5); // not newer: stays in place
    std::vector<u64> keys;
    cache.ForEachItemBelow(40, [&](u64 key) { keys.push_back(key); });
    EXPECT_EQ(keys, (std::vector<u64>{0, 2, 3, 4}));
    keys.clear();
    cache.ForEachItemBelow(25, [&](u64 key) { keys.push_back(key); });
    EXPECT_EQ(keys, (std::vector<u64>{0, 2}));
}

TEST(LeastRecentlyUsedCache, FreeingTheVisitedItemKeepsTheWalkGoing) {
    Common::LeastRecentlyUsedCache<SlotId> cache;
    std::vector<std::size_t> indices;
    for (u32 i = 0; i < 5; ++i) {
        indices.push_back(cache.Insert(SlotId{i}, i));
    }
    std::vector<u32> visited;
    // The callback frees the very item being visited, so the walk must not need that item
    // afterwards to find the next one.
    cache.ForEachItemBelow(3, [&](SlotId id) {
        visited.push_back(id.index);
        cache.Free(indices[id.index]);
    });
    EXPECT_EQ(visited, (std::vector<u32>{0, 1, 2, 3}));
    visited.clear();
    cache.ForEachItemBelow(100, [&](SlotId id) { visited.push_back(id.index); });
    EXPECT_EQ(visited, (std::vector<u32>{4}));
    // The most recent item can be touched and freed after its neighbours left.
    cache.Touch(indices[4], 200);
    cache.Free(indices[4]);
    visited.clear();
    cache.ForEachItemBelow(1000, [&](SlotId id) { visited.push_back(id.index); });
    EXPECT_TRUE(visited.empty());
}

// Counts constructions and destructions of pooled objects.
struct Counted {
    explicit Counted(int* live_) : live{live_} {
        ++*live;
    }
    ~Counted() {
        --*live;
    }
    int* live;
    char payload[24]{};
};

std::vector<Counted*> CreateMany(Common::ObjectPool<Counted>& pool, int* live, int count) {
    std::vector<Counted*> objects;
    for (int i = 0; i < count; ++i) {
        objects.push_back(pool.Create(live));
    }
    return objects;
}

bool Contiguous(const std::vector<Counted*>& objects) {
    for (std::size_t i = 1; i < objects.size(); ++i) {
        if (objects[i] != objects[i - 1] + 1) {
            return false;
        }
    }
    return true;
}

TEST(ObjectPool, ReleaseLeavesOneChunkBigEnoughForTheLastUse) {
    int live = 0;
    Common::ObjectPool<Counted> pool{32};
    CreateMany(pool, &live, 40);
    EXPECT_EQ(live, 40);
    EXPECT_EQ(pool.ChunkCount(), 2u);
    // The two chunks of 32 give way to one of 64, which then holds 64 objects side by side. The
    // 65th object adds another chunk of 32, and the next release joins both into 96.
    pool.ReleaseContents();
    EXPECT_EQ(live, 0);
    EXPECT_EQ(pool.ChunkCount(), 1u);
    EXPECT_EQ(pool.Capacity(), 64u);
    EXPECT_TRUE(Contiguous(CreateMany(pool, &live, 64)));
    EXPECT_EQ(pool.ChunkCount(), 1u);
    pool.Create(&live);
    EXPECT_EQ(pool.ChunkCount(), 2u);
    EXPECT_EQ(pool.Capacity(), 96u);
    pool.ReleaseContents();
    EXPECT_EQ(live, 0);
    EXPECT_EQ(pool.Capacity(), 96u);
}

TEST(ObjectPool, ReleaseOfAPartlyUsedChunkKeepsIt) {
    int live = 0;
    Common::ObjectPool<Counted> pool{32};
    const std::vector<Counted*> first_use = CreateMany(pool, &live, 10);
    pool.ReleaseContents();
    EXPECT_EQ(live, 0);
    EXPECT_EQ(pool.ChunkCount(), 1u);
    EXPECT_EQ(pool.Capacity(), 32u);
    const std::vector<Counted*> second_use = CreateMany(pool, &live, 32);
    // The first objects are already destroyed; only the address is compared, to show that the
    // chunk was kept.
    EXPECT_EQ(second_use.front(), first_use.front());
    EXPECT_TRUE(Contiguous(second_use));
    EXPECT_EQ(pool.ChunkCount(), 1u);
}

TEST(ObjectPool, DestructionDestroysEveryObject) {
    int live = 0;
    {
        // The pool's destructor lowers the count through a pointer, so the counter must outlive
        // this inner block.
        Common::ObjectPool<Counted> pool{4};
        CreateMany(pool, &live, 10);
    }
    EXPECT_EQ(live, 0);
}

struct SubmitInfo {
    int count = 0;
};

TEST(UniqueFunction, HoldsMoveOnlyWorkCalledAndDestroyedOnAnotherThread) {
    auto token = std::make_shared<int>(5);
    std::weak_ptr<int> watch = token;
    // The unique_ptr makes the lambda move-only, which std::function would reject. It owns the
    // last strong reference to the token, so the weak pointer tells when the lambda is destroyed.
    Common::UniqueFunction<int> work{[owned = std::make_unique<std::shared_ptr<int>>(
                                          std::move(token))] { return **owned + 1; }};
    Common::UniqueFunction<int> moved = std::move(work);
    EXPECT_FALSE(work);
    ASSERT_TRUE(moved);
    int result = 0;
    std::thread gpu_thread{[&, function = std::move(moved)]() mutable {
        result = function();
        // Emptying the function destroys the lambda and its token on this thread, before the join.
        function = {};
    }};
    gpu_thread.join();
    EXPECT_EQ(result, 6);
    EXPECT_TRUE(watch.expired());
}

TEST(UniqueFunction, PassesReferencesAndCopiesLvalueFunctionObjects) {
    struct AddOne {
        void operator()(SubmitInfo& info) {
            ++info.count;
            ++calls;
        }
        int calls = 0;
    };
    AddOne adder;
    // The hook holds its own copy of the adder, so the original's call count stays 0, while both
    // calls reach the caller's info through the reference.
    Common::UniqueFunction<void, SubmitInfo&> hook{adder};
    SubmitInfo info;
    hook(info);
    hook(info);
    EXPECT_EQ(info.count, 2);
    EXPECT_EQ(adder.calls, 0);
}

} // namespace
