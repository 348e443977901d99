/*
 * Declares the data streamer that lets FFmpeg read a movie through callbacks supplied by the game.
 */
#pragma once

#include "core/libraries/avplayer/avplayer_common.h"

namespace Libraries::AvPlayer {

// Reads the movie through the game's own file functions.
class AvPlayerFileStreamer : public IDataStreamer {
public:
    explicit AvPlayerFileStreamer(const AvPlayerFileReplacement& file_replacement);
    ~AvPlayerFileStreamer() override;

    // The AVIO context carries this object's address and is freed by the destructor, so a copy
    // would free it a second time.
    AvPlayerFileStreamer(const AvPlayerFileStreamer&) = delete;
    AvPlayerFileStreamer& operator=(const AvPlayerFileStreamer&) = delete;

    bool Init(std::string_view path) override;
    void Reset() override;
    AVIOContext* GetContext() override {
        return avio_context;
    }

private:
    static s32 ReadPacket(void* opaque, u8* buffer, s32 length);
    static s64 Seek(void* opaque, s64 offset, int whence);

    AvPlayerFileReplacement file_replacement;
    // Negative until open succeeds; the destructor relies on this.
    s32 fd = -1;
    u64 position = 0;
    u64 file_size = 0;
    AVIOContext* avio_context = nullptr;
};

} // namespace Libraries::AvPlayer
