#pragma once

#include <utility>
#include <vector>

#include "common/types.h"

namespace Vulkan::Motion {

// The mixing step of the motion maps' hashes, applied field by field (u32
// fields widened to u64).
constexpr u64 kGoldenRatio = 0x9E3779B97F4A7C15ULL;

constexpr u64 HashCombine(u64 seed, u64 value) {
    return seed ^ (value + kGoldenRatio + (seed << 6) + (seed >> 2));
}

constexpr u64 HashFinish(u64 seed) {
    const u64 h = seed * kGoldenRatio;
    return h ^ (h >> 29);
}

// An open-addressing hash map with linear probing that empties in constant
// time: a slot is occupied only while its generation equals the map's, so
// Clear bumps the generation instead of touching the slots. The load stays
// below one half; the slot vector doubles and never shrinks.
template <typename Key, typename Value, typename Hash, typename Generation = u32>
class FlatMap {
public:
    static constexpr std::size_t kInitialSlots = 64;

    FlatMap() : slots(kInitialSlots) {}

    const Value* Find(const Key& key) const {
        const std::size_t mask = slots.size() - 1;
        for (std::size_t i = Start(key); slots[i].generation == generation; i = (i + 1) & mask) {
            if (slots[i].key == key) {
                return &slots[i].value;
            }
        }
        return nullptr;
    }

    // The slot of the key, and whether it was inserted now (with value 0).
    std::pair<Value*, bool> Insert(const Key& key) {
        if (slots.size() < 2 * count + 2) {
            Grow();
        }
        const std::size_t mask = slots.size() - 1;
        std::size_t i = Start(key);
        for (; slots[i].generation == generation; i = (i + 1) & mask) {
            if (slots[i].key == key) {
                return {&slots[i].value, false};
            }
        }
        slots[i] = Slot{.key = key, .value = Value{}, .generation = generation};
        ++count;
        return {&slots[i].value, true};
    }

    void Clear() {
        count = 0;
        if (++generation == Generation{0}) {
            // Slots stamped with a generation the counter will reach again
            // would come back to life.
            for (Slot& slot : slots) {
                slot.generation = 0;
            }
            generation = 1;
        }
    }

    u64 Size() const {
        return count;
    }
    std::size_t SlotCount() const {
        return slots.size();
    }
    Generation CurrentGeneration() const {
        return generation;
    }

private:
    struct Slot {
        Key key{};
        Value value{};
        Generation generation = 0;
    };

    std::size_t Start(const Key& key) const {
        return static_cast<std::size_t>(Hash{}(key)) & (slots.size() - 1);
    }

    void Grow() {
        std::vector<Slot> old(slots.size() * 2);
        old.swap(slots);
        const Generation old_generation = generation;
        generation = 1;
        count = 0;
        for (const Slot& slot : old) {
            if (slot.generation == old_generation) {
                *Insert(slot.key).first = slot.value;
            }
        }
    }

    std::vector<Slot> slots;
    u64 count = 0;
    Generation generation = 1;
};

} // namespace Vulkan::Motion
