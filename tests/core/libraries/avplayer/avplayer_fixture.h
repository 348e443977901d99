#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/libraries/avplayer/avplayer.h"

namespace Test {

// The game's allocator: plain heap blocks, each one remembered until freed.
class GameAllocator {
public:
    Libraries::AvPlayer::AvPlayerMemAllocator Record();
    std::size_t Outstanding() const;
    std::size_t Allocations() const;
    // Sizes of the texture blocks handed out so far.
    std::vector<std::uint32_t> TextureSizes() const;

private:
    static void* Allocate(void* object, std::uint32_t alignment, std::uint32_t size);
    static void Deallocate(void* object, void* memory);
    static void* AllocateTexture(void* object, std::uint32_t alignment, std::uint32_t size);
    static void DeallocateTexture(void* object, void* memory);
    void* Take(std::uint32_t alignment, std::uint32_t size, bool texture);
    void Give(void* memory, bool texture);

    mutable std::mutex mutex;
    std::map<void*, bool> live;
    std::size_t allocations = 0;
    std::vector<std::uint32_t> texture_sizes;
};

// The game's file functions over one host file.
class GameFile {
public:
    explicit GameFile(std::filesystem::path path);
    Libraries::AvPlayer::AvPlayerFileReplacement Record();
    int Opens() const {
        return opens;
    }
    int Closes() const {
        return closes;
    }
    std::string OpenedName() const {
        return opened_name;
    }

private:
    static std::int32_t Open(void* object, const char* name);
    static std::int32_t Close(void* object);
    static std::int32_t ReadOffset(void* object, std::uint8_t* buffer, std::uint64_t position,
                                   std::uint32_t length);
    static std::uint64_t Size(void* object);

    std::vector<std::uint8_t> bytes;
    int opens = 0;
    int closes = 0;
    std::string opened_name;
};

struct ReceivedEvent {
    std::int32_t id;
    std::int32_t source_id;
    // The warning code for a warning event.
    std::uint32_t warning;
};

// The game's event callback, recording what arrives.
class EventLog {
public:
    Libraries::AvPlayer::AvPlayerEventReplacement Record();
    // Waits until an event with the id has arrived count times; false on timeout.
    bool WaitFor(Libraries::AvPlayer::AvPlayerEvents event, int count = 1,
                 std::chrono::seconds timeout = std::chrono::seconds{20});
    int Count(Libraries::AvPlayer::AvPlayerEvents event) const;
    std::vector<ReceivedEvent> Events() const;

    // Called from inside the callback, with the event, before it is recorded.
    std::function<void(std::int32_t)> on_event;

private:
    static void Callback(void* object, std::int32_t event_id, std::int32_t source_id,
                         void* event_data);

    mutable std::mutex mutex;
    std::condition_variable cv;
    std::vector<ReceivedEvent> events;
};

// Runs the ffmpeg tool (no shell) and returns whether it succeeded.
bool RunTool(std::vector<std::string> arguments);

} // namespace Test
