/*
 * Implements the game's side of the player's callback interface for the tests: a counting
 * allocator, an in-memory file and an event recorder, plus a launcher for the ffmpeg tool. Each
 * Record() returns a struct holding the object's own address and its static functions; a static
 * function gets that address back as its first argument and casts it to reach the object. An
 * object must therefore stay in place and outlive whatever still holds its record. The allocator
 * and the event log guard their state with a mutex, so a test can query them while callbacks
 * arrive on other threads.
 */
#include "avplayer_fixture.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace Test {

using namespace Libraries::AvPlayer;

AvPlayerMemAllocator GameAllocator::Record() {
    return {this, &Allocate, &Deallocate, &AllocateTexture, &DeallocateTexture};
}

std::size_t GameAllocator::Outstanding() const {
    std::lock_guard lock{mutex};
    return live.size();
}

std::size_t GameAllocator::Allocations() const {
    std::lock_guard lock{mutex};
    return allocations;
}

std::vector<std::uint32_t> GameAllocator::TextureSizes() const {
    std::lock_guard lock{mutex};
    return texture_sizes;
}

// The size is rounded up because aligned_alloc wants a multiple of the alignment: 100 bytes at
// alignment 16 become 112. The size list keeps the requested value, not the rounded one.
void* GameAllocator::Take(std::uint32_t alignment, std::uint32_t size, bool texture) {
    const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
    void* memory = std::aligned_alloc(alignment, rounded);
    std::lock_guard lock{mutex};
    live.emplace(memory, texture);
    ++allocations;
    if (texture) {
        texture_sizes.push_back(size);
    }
    return memory;
}

void GameAllocator::Give(void* memory, bool texture) {
    {
        std::lock_guard lock{mutex};
        const auto it = live.find(memory);
        // The stored flag tells texture blocks from plain ones, so a block must come back through
        // the function that pairs with its allocation.
        if (it == live.end() || it->second != texture) {
            std::abort(); // freed twice, or through the wrong function
        }
        // The entry goes before the memory does. Once freed, the address may be handed out again
        // by another thread, whose emplace would find the old entry still there.
        live.erase(it);
    }
    std::free(memory);
}

void* GameAllocator::Allocate(void* object, std::uint32_t alignment, std::uint32_t size) {
    return static_cast<GameAllocator*>(object)->Take(alignment, size, false);
}

void GameAllocator::Deallocate(void* object, void* memory) {
    static_cast<GameAllocator*>(object)->Give(memory, false);
}

void* GameAllocator::AllocateTexture(void* object, std::uint32_t alignment, std::uint32_t size) {
    return static_cast<GameAllocator*>(object)->Take(alignment, size, true);
}

void GameAllocator::DeallocateTexture(void* object, void* memory) {
    static_cast<GameAllocator*>(object)->Give(memory, true);
}

GameFile::GameFile(std::filesystem::path path) {
    std::ifstream file{path, std::ios::binary};
    bytes.assign(std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{});
}

AvPlayerFileReplacement GameFile::Record() {
    return {this, &Open, &Close, &ReadOffset, &Size};
}

std::int32_t GameFile::Open(void* object, const char* name) {
    auto* self = static_cast<GameFile*>(object);
    ++self->opens;
    self->opened_name = name;
    // A file that is missing or empty leaves no bytes and is reported as a failed open, though the
    // attempt is still counted.
    return self->bytes.empty() ? -1 : 3;
}

std::int32_t GameFile::Close(void* object) {
    ++static_cast<GameFile*>(object)->closes;
    return 0;
}

std::int32_t GameFile::ReadOffset(void* object, std::uint8_t* buffer, std::uint64_t position,
                                  std::uint32_t length) {
    const auto* self = static_cast<GameFile*>(object);
    // This test must come before the subtraction below, which is unsigned and would wrap for a
    // position past the end.
    if (position >= self->bytes.size()) {
        return 0;
    }
    const std::size_t count = std::min<std::size_t>(length, self->bytes.size() - position);
    std::memcpy(buffer, self->bytes.data() + position, count);
    return static_cast<std::int32_t>(count);
}

std::uint64_t GameFile::Size(void* object) {
    return static_cast<GameFile*>(object)->bytes.size();
}

AvPlayerEventReplacement EventLog::Record() {
    return {this, &Callback};
}

void EventLog::Callback(void* object, std::int32_t event_id, std::int32_t source_id,
                        void* event_data) {
    auto* self = static_cast<EventLog*>(object);
    // The hook runs without the mutex held, so it may call Count or Events itself; the current
    // event is not in them yet.
    if (self->on_event) {
        self->on_event(event_id);
    }
    ReceivedEvent event{event_id, source_id, 0};
    // The data pointer is read for warnings alone; other events keep a warning code of 0.
    if (event_id == static_cast<std::int32_t>(AvPlayerEvents::WarningId) && event_data != nullptr) {
        std::memcpy(&event.warning, event_data, sizeof(event.warning));
    }
    {
        std::lock_guard lock{self->mutex};
        self->events.push_back(event);
    }
    self->cv.notify_all();
}

bool EventLog::WaitFor(AvPlayerEvents event, int count, std::chrono::seconds timeout) {
    std::unique_lock lock{mutex};
    // Events are counted from the start of the log, so one that arrived before the call counts too
    // and no wake-up can be missed.
    return cv.wait_for(lock, timeout, [&] {
        int seen = 0;
        for (const ReceivedEvent& received : events) {
            seen += received.id == static_cast<std::int32_t>(event) ? 1 : 0;
        }
        return seen >= count;
    });
}

int EventLog::Count(AvPlayerEvents event) const {
    std::lock_guard lock{mutex};
    int seen = 0;
    for (const ReceivedEvent& received : events) {
        seen += received.id == static_cast<std::int32_t>(event) ? 1 : 0;
    }
    return seen;
}

std::vector<ReceivedEvent> EventLog::Events() const {
    std::lock_guard lock{mutex};
    return events;
}

bool RunTool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(),
                     {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"});
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        // These pointers lead into the strings of the vector, which must not change until the
        // process is spawned.
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawnp(&child, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) {
        return false;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        // A signal can interrupt the wait while the child still runs, so only other errors end it.
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace Test
