/*
 * Keeps objects in one contiguous array of raw storage and names each by its index. A bitmap with
 * one bit per place tells which places hold a live object, and a stack of free indices supplies
 * the place for the next insertion. Inserting pops an index, constructs there and sets the bit;
 * erasing reverses this, and iteration and destruction follow the bitmap. Growth moves the live
 * objects to a larger array at the same indices. Nothing here locks, so callers must keep
 * concurrent changes apart.
 */
#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/assert.h"
#include "common/types.h"

namespace Common {

// A stable integer handle into a SlotVector; the default one names no slot.
struct SlotId {
    static constexpr u32 kInvalidIndex = std::numeric_limits<u32>::max();

    u32 index = kInvalidIndex;

    constexpr explicit operator bool() const noexcept {
        return index != kInvalidIndex;
    }
    constexpr auto operator<=>(const SlotId&) const noexcept = default;
};

// Storage that hands out stable integer identifiers in place of pointers.
// Identifiers survive growth; pointers to elements do not. New places are
// handed out in ascending order, freed places again most recently freed first.
template <typename T>
class SlotVector {
public:
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = T*;
        using reference = T&;

        Iterator() = default;
        Iterator(SlotVector* owner_, u64 index_) : owner{owner_}, index{index_} {
            SkipFreePlaces();
        }

        T& operator*() const {
            return owner->values[index].object;
        }
        T* operator->() const {
            return &owner->values[index].object;
        }
        SlotId Id() const {
            return SlotId{static_cast<u32>(index)};
        }
        Iterator& operator++() {
            ++index;
            SkipFreePlaces();
            return *this;
        }
        Iterator operator++(int) {
            Iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const Iterator& other) const {
            return index == other.index;
        }

    private:
        // Jumps to the next live place by whole words of the used bits.
        void SkipFreePlaces() {
            while (index < owner->capacity) {
                // The shift drops the places below index. From 70 it reads word 1 shifted by 6; a
                // lowest set bit of 2 then means place 72.
                const u64 word = owner->used_bits[index / 64] >> (index % 64);
                if (word != 0) {
                    index += static_cast<u64>(std::countr_zero(word));
                    return;
                }
                // Nothing live is left in this word, so go to the start of the next: 70 becomes
                // 128.
                index = (index / 64 + 1) * 64;
            }
            // Whole-word steps can overshoot: with capacity 4, index 0 jumps to 64. Clamping makes
            // the iterator equal to end().
            index = owner->capacity;
        }

        SlotVector* owner = nullptr;
        u64 index = 0;
    };

    SlotVector() = default;
    ~SlotVector() {
        DestroyLive();
    }

    SlotVector(const SlotVector&) = delete;
    SlotVector& operator=(const SlotVector&) = delete;

    template <typename... Args>
    SlotId insert(Args&&... args) {
        if (free_list.empty()) {
            Reserve(capacity == 0 ? 1 : capacity * 2);
        }
        const u32 index = free_list.back();
        free_list.pop_back();
        new (&values[index].object) T(std::forward<Args>(args)...);
        SetUsed(index, true);
        return SlotId{index};
    }

    void erase(SlotId id) {
        // A second erase of one id would queue its index twice and later give two objects the same
        // place.
        ASSERT(IsLive(id));
        values[id.index].object.~T();
        free_list.push_back(id.index);
        SetUsed(id.index, false);
    }

    T& operator[](SlotId id) {
        ASSERT(IsLive(id));
        return values[id.index].object;
    }
    const T& operator[](SlotId id) const {
        ASSERT(IsLive(id));
        return values[id.index].object;
    }

    bool IsLive(SlotId id) const noexcept {
        // The range test must come first: it rejects the default id, whose index is never below
        // capacity, before the bitmap is read.
        return id.index < capacity && ((used_bits[id.index / 64] >> (id.index % 64)) & 1) != 0;
    }

    u64 Capacity() const noexcept {
        return capacity;
    }

    Iterator begin() {
        return Iterator{this, 0};
    }
    Iterator end() {
        return Iterator{this, capacity};
    }

    // Grows the storage to new_capacity places; live elements keep their ids.
    void Reserve(u64 new_capacity) {
        if (new_capacity <= capacity) {
            return;
        }
        // The all-ones index stays free to mean "no slot".
        ASSERT(new_capacity <= SlotId::kInvalidIndex);
        // Entry's empty constructor leaves the places raw; no T is constructed here.
        auto new_values = std::make_unique<Entry[]>(new_capacity);
        // The walk relies on the old capacity and bitmap, so both are updated only after the move.
        for (Iterator it = begin(); it != end(); ++it) {
            const u64 index = it.Id().index;
            new (&new_values[index].object) T(std::move(values[index].object));
            values[index].object.~T();
        }
        values = std::move(new_values);
        // Rounds up to whole words, so 65 places take two; bits already set are kept.
        used_bits.resize((new_capacity + 63) / 64, 0);
        free_list.reserve(free_list.size() + (new_capacity - capacity));
        // Pushed from the highest down, because insert takes from the back: growing from 4 to 8
        // pushes 7, 6, 5, 4, and 4 is used first.
        for (u64 index = new_capacity; index > capacity; --index) {
            free_list.push_back(static_cast<u32>(index - 1));
        }
        capacity = new_capacity;
    }

private:
    // One place of storage; the element lives only while its used bit is set.
    union Entry {
        // Empty on purpose: a union cannot know whether its T is alive, so insert, erase, Reserve
        // and DestroyLive start and end lifetimes by hand.
        Entry() {}
        ~Entry() {}
        T object;
    };

    void SetUsed(u32 index, bool used) {
        const u64 mask = u64{1} << (index % 64);
        if (used) {
            used_bits[index / 64] |= mask;
        } else {
            used_bits[index / 64] &= ~mask;
        }
    }

    void DestroyLive() {
        for (Iterator it = begin(); it != end(); ++it) {
            it->~T();
        }
    }

    std::unique_ptr<Entry[]> values;
    u64 capacity = 0;
    std::vector<u64> used_bits;
    std::vector<u32> free_list;
};

} // namespace Common

// Hashes the index alone, which agrees with the equality of SlotId, so ids can be keys of
// unordered containers.
template <>
struct std::hash<Common::SlotId> {
    std::size_t operator()(const Common::SlotId& id) const noexcept {
        return std::hash<u32>{}(id.index);
    }
};
