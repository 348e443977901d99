/*
 * Hands out objects from large chunks and destroys them together. Create builds each object in the
 * next free slot of the current chunk, which is the last one, and adds a chunk when that is full.
 * ReleaseContents ends the life of all objects, so pointers from Create must not be used after it.
 */
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace Common {

// Recycled storage for objects that all die together (one shader compilation).
// Single objects are never freed; ReleaseContents destroys everything and
// leaves one chunk large enough for the next use of the same size.
template <typename T>
class ObjectPool {
public:
    explicit ObjectPool(std::size_t chunk_size = 8192) : new_chunk_size{chunk_size} {
        AddChunk(new_chunk_size);
    }
    ~ObjectPool() {
        DestroyAll();
    }

    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;

    template <typename... Args>
    T* Create(Args&&... args) {
        if (current->used == current->capacity) {
            AddChunk(new_chunk_size);
        }
        T* place = current->Slot(current->used);
        new (place) T(std::forward<Args>(args)...);
        // Counted only after construction, so a slot whose constructor threw is never destroyed
        // and is used again.
        ++current->used;
        return place;
    }

    void ReleaseContents() {
        if (chunks.empty()) {
            return;
        }
        Chunk& first = chunks.front();
        if (first.used == first.capacity) {
            // A full first chunk is replaced by one holding the whole capacity: three chunks of
            // 8192 become one of 24576.
            const std::size_t total = first.capacity + (chunks.size() - 1) * new_chunk_size;
            DestroyAll();
            chunks.clear();
            AddChunk(total);
        } else {
            DestroyObjects(first);
            first.used = 0;
            chunks.resize(1);
        }
        chunks.shrink_to_fit();
        // Shrinking may move the Chunk records, so the pointer is taken afresh.
        current = &chunks.front();
    }

    // The shape of the storage, for diagnostics.
    std::size_t ChunkCount() const noexcept {
        return chunks.size();
    }
    std::size_t Capacity() const noexcept {
        std::size_t total = 0;
        for (const Chunk& chunk : chunks) {
            total += chunk.capacity;
        }
        return total;
    }

private:
    struct alignas(T) Place {
        std::byte bytes[sizeof(T)];
    };

    struct Chunk {
        std::size_t used = 0;
        std::size_t capacity = 0;
        std::unique_ptr<Place[]> storage;

        T* Slot(std::size_t index) {
            return std::launder(reinterpret_cast<T*>(&storage[index]));
        }
    };

    void AddChunk(std::size_t capacity) {
        Chunk chunk;
        chunk.capacity = capacity == 0 ? 1 : capacity;
        // The memory is left uninitialised; Create constructs each T in its slot.
        chunk.storage = std::make_unique_for_overwrite<Place[]>(chunk.capacity);
        // Growing the vector moves only the owning pointers, so objects keep their addresses, but
        // current must be set again.
        chunks.push_back(std::move(chunk));
        current = &chunks.back();
    }

    static void DestroyObjects(Chunk& chunk) {
        for (std::size_t i = 0; i < chunk.used; ++i) {
            chunk.Slot(i)->~T();
        }
    }

    void DestroyAll() {
        for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
            DestroyObjects(*it);
            // A zero count keeps a later pass from destroying the same objects twice.
            it->used = 0;
        }
    }

    std::vector<Chunk> chunks;
    Chunk* current = nullptr;
    std::size_t new_chunk_size;
};

} // namespace Common
