#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/types.h"
#include "core/libraries/avplayer/avplayer_records.h"

struct AVIOContext;

namespace Libraries::AvPlayer {

inline constexpr const char* kLogClass = "Lib.AvPlayer";

enum class AvState : u32 {
    Unknown = 0,
    Initial = 1,
    AddingSource = 2,
    Ready = 3,
    Play = 4,
    Stop = 5,
    EndOfFile = 6,
    Pause = 7,
    C0x08 = 8,
    Jump = 9,
    TrickMode = 10,
    C0x0B = 11,
    Buffering = 12,
    Starting = 13,
    Error = 14,
};

// `value` rounded up to a multiple of `alignment`.
constexpr u32 AlignUp(u32 value, u32 alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// FFmpeg's text for one of its error codes.
std::string ErrorText(int error);

// The name log lines use; empty for a value past the table.
std::string_view StateName(AvState state);
std::string_view EventName(AvPlayerEvents event);

enum class AvEventType : u32 {
    WarningId = 22,
    AddSource = 40,
};

struct AvPlayerEvent {
    AvEventType event;
    u32 payload;
};

// Tells the state machine what the source's threads run into.
class AvPlayerStateCallback {
public:
    virtual ~AvPlayerStateCallback() = default;
    virtual AvPlayerAvSyncMode GetSyncMode() = 0;
    virtual void OnWarning(u32 code) = 0;
    virtual void OnError() = 0;
    virtual void OnEOF() = 0;
};

// Where a source reads its file from.
class IDataStreamer {
public:
    virtual ~IDataStreamer() = default;
    virtual bool Init(std::string_view path) = 0;
    virtual void Reset() = 0;
    virtual AVIOContext* GetContext() = 0;
};

// A FIFO guarded by its own mutex; its size may be sampled without the mutex.
template <typename T>
class AvPlayerQueue {
public:
    std::size_t Size() const {
        return size.load(std::memory_order_acquire);
    }
    void Push(T&& value) {
        std::lock_guard lock{mutex};
        queue.push_back(std::move(value));
        size.store(queue.size(), std::memory_order_release);
    }
    std::optional<T> Pop() {
        std::lock_guard lock{mutex};
        if (queue.empty()) {
            return std::nullopt;
        }
        std::optional<T> value{std::move(queue.front())};
        queue.pop_front();
        size.store(queue.size(), std::memory_order_release);
        return value;
    }
    // Pops the front element when the predicate accepts it.
    template <typename Predicate>
    std::optional<T> PopIf(Predicate predicate) {
        std::lock_guard lock{mutex};
        if (queue.empty() || !predicate(queue.front())) {
            return std::nullopt;
        }
        std::optional<T> value{std::move(queue.front())};
        queue.pop_front();
        size.store(queue.size(), std::memory_order_release);
        return value;
    }
    void Clear() {
        std::deque<T> dropped;
        {
            std::lock_guard lock{mutex};
            dropped.swap(queue);
            size.store(0, std::memory_order_release);
        }
    }

private:
    mutable std::mutex mutex;
    std::deque<T> queue;
    std::atomic<std::size_t> size{0};
};

// A wake-up between a producer and its consumers that a stop request also ends.
class EventCV {
public:
    template <typename Predicate>
    void Wait(std::stop_token stop, Predicate predicate) {
        std::unique_lock lock{mutex};
        cv.wait(lock, stop, std::move(predicate));
    }
    void Notify() {
        std::lock_guard lock{mutex};
        cv.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable_any cv;
};

AvPlayerSourceType GetSourceType(std::string_view path);

} // namespace Libraries::AvPlayer
