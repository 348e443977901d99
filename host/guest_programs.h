#pragma once

#include <cstdint>
#include <string_view>

// What a guest program sees of the runtime: the library handle and the
// guest entry points it resolves by symbol identifier.
namespace Host {

struct GuestContext {
    void* library = nullptr;
    double seconds_limit = 0.0;
    // Frames the demo title runs; 0 leaves it to the time limit.
    std::uint32_t frame_limit = 0;
    // Where the demo title writes its last flipped frame as PNG; null for nowhere.
    const char* save_frame = nullptr;

    // Looks up an exported symbol of the runtime; null when missing.
    void* Symbol(const char* name) const;
};

// Binds guest entry points by symbol identifier through the runtime's table,
// printing each identifier it cannot find.
class EntryPoints {
public:
    explicit EntryPoints(const GuestContext& context);

    template <typename Function>
    void Bind(Function& function, const char* nid) {
        function = reinterpret_cast<Function>(Find(nid));
    }
    // True when every identifier so far was found.
    bool Complete() const {
        return complete;
    }

private:
    const void* Find(const char* nid);

    const void* (*resolve)(const char*) = nullptr;
    bool complete = false;
};

using GuestProgram = int (*)(GuestContext& context);

// The program registered under name, or null.
GuestProgram FindGuestProgram(std::string_view name);

// Asks the window to close, as a player closing it would.
void CloseWindow(const GuestContext& context);

} // namespace Host
