#pragma once

#include <cstddef>
#include <deque>

#include "common/assert.h"
#include "common/types.h"

namespace Common {

// A recency list of keys, each with a value that only grows (a tick). Items
// never move, so an item's index stays valid until it is freed, and freed
// indices are handed out again oldest first.
template <typename KeyType, typename ValueType = u64>
class LeastRecentlyUsedCache {
    struct Item {
        KeyType key{};
        ValueType value{};
        Item* next = nullptr;
        Item* prev = nullptr;
    };

public:
    // Adds key as the most recent item and returns its index.
    std::size_t Insert(KeyType key, ValueType value) {
        const std::size_t index = Build();
        Item& item = items[index];
        item.key = key;
        item.value = value;
        Attach(item);
        return index;
    }

    // Records a use at value; an item moves to the most recent end only when
    // its value grows.
    void Touch(std::size_t index, ValueType value) {
        Item& item = items[index];
        if (value <= item.value) {
            return;
        }
        item.value = value;
        if (&item == last) {
            return;
        }
        Detach(item);
        Attach(item);
    }

    void Free(std::size_t index) {
        Item& item = items[index];
        Detach(item);
        free_items.push_back(index);
    }

    // Calls function with the key of every item whose value is at most value,
    // least recent first. The function may free the item it is given.
    template <typename Function>
    void ForEachItemBelow(ValueType value, Function&& function) {
        for (Item* item = first; item != nullptr && item->value <= value;) {
            Item* const next = item->next;
            function(item->key);
            item = next;
        }
    }

private:
    std::size_t Build() {
        if (!free_items.empty()) {
            const std::size_t index = free_items.front();
            free_items.pop_front();
            return index;
        }
        items.emplace_back();
        return items.size() - 1;
    }

    void Attach(Item& item) {
        item.prev = last;
        item.next = nullptr;
        if (last != nullptr) {
            last->next = &item;
        } else {
            first = &item;
        }
        last = &item;
    }

    void Detach(Item& item) {
        if (item.prev != nullptr) {
            item.prev->next = item.next;
        } else {
            ASSERT(first == &item);
            first = item.next;
        }
        if (item.next != nullptr) {
            item.next->prev = item.prev;
        } else {
            ASSERT(last == &item);
            last = item.prev;
        }
        item.next = nullptr;
        item.prev = nullptr;
    }

    std::deque<Item> items;
    std::deque<std::size_t> free_items;
    Item* first = nullptr;
    Item* last = nullptr;
};

} // namespace Common
