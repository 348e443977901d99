#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/assert.h"
#include "common/types.h"

namespace VideoCore {

// A two-level table from guest pages to entries. The first level is a fixed
// array of pointers to second-level tables; second-level tables are carved
// from pooled blocks, created on first access through operator[] and kept
// until the table is destroyed. Traits give:
//   Entry                the value of one page (default-constructed empty)
//   kAddressSpaceBits    guest addresses covered (below 2^kAddressSpaceBits)
//   kFirstLevelBits      log2 of the first level's length
//   kPageBits            log2 of the page size
//   kBlockTables         second-level tables allocated at a time
template <typename Traits>
class MultiLevelPageTable {
public:
    using Entry = typename Traits::Entry;

    static constexpr u64 kPageBits = Traits::kPageBits;
    static constexpr u64 kFirstLevelBits = Traits::kFirstLevelBits;
    static constexpr u64 kSecondLevelBits =
        Traits::kAddressSpaceBits - Traits::kPageBits - Traits::kFirstLevelBits;
    static constexpr u64 kFirstLevelSize = u64{1} << kFirstLevelBits;
    static constexpr u64 kSecondLevelSize = u64{1} << kSecondLevelBits;
    // Pages at or above this one lie outside the table.
    static constexpr u64 kNumPages = kFirstLevelSize * kSecondLevelSize;

    using Table = std::array<Entry, kSecondLevelSize>;

    MultiLevelPageTable() {
        AddBlock();
    }
    ~MultiLevelPageTable() {
        for (Table* table : first_level) {
            if (table != nullptr) {
                table->~Table();
            }
        }
    }

    MultiLevelPageTable(const MultiLevelPageTable&) = delete;
    MultiLevelPageTable& operator=(const MultiLevelPageTable&) = delete;

    // The entry of a page, creating its second-level table when absent.
    Entry& operator[](u64 page) {
        ASSERT_MSG(page < kNumPages, "Page {:#x} outside the page table", page);
        Table*& table = first_level[page >> kSecondLevelBits];
        if (table == nullptr) {
            table = TakeTable();
        }
        return (*table)[page & (kSecondLevelSize - 1)];
    }

    // The entry of a page without creating anything; null when its table is
    // absent or the page lies outside the table.
    const Entry* Find(u64 page) const {
        if (page >= kNumPages) {
            return nullptr;
        }
        const Table* table = first_level[page >> kSecondLevelBits];
        return table != nullptr ? &(*table)[page & (kSecondLevelSize - 1)] : nullptr;
    }
    Entry* Find(u64 page) {
        return const_cast<Entry*>(std::as_const(*this).Find(page));
    }

    // Second-level tables created so far.
    u64 TableCount() const {
        u64 count = 0;
        for (const Table* table : first_level) {
            count += table != nullptr ? 1 : 0;
        }
        return count;
    }

private:
    struct alignas(Table) Place {
        std::byte bytes[sizeof(Table)];
    };

    // Tables are constructed in their pooled place on first use; the block's
    // untouched storage costs no memory until then.
    Table* TakeTable() {
        if (block_used == Traits::kBlockTables) {
            AddBlock();
        }
        return new (&blocks.back()[block_used++]) Table{};
    }

    void AddBlock() {
        blocks.push_back(std::make_unique_for_overwrite<Place[]>(Traits::kBlockTables));
        block_used = 0;
    }

    std::array<Table*, kFirstLevelSize> first_level{};
    std::vector<std::unique_ptr<Place[]>> blocks;
    u64 block_used = 0;
};

} // namespace VideoCore
