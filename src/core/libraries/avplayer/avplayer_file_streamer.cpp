/*
 * Feeds libavformat from the game's file callbacks. Init opens the file, asks for its size once
 * and builds an AVIO context whose opaque pointer is this object; from then on libavformat calls
 * ReadPacket and Seek, which share `position`. Seek only moves that number, and the next read
 * passes it to the game.
 */
#include <algorithm>
#include <string>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "core/libraries/avplayer/avplayer_file_streamer.h"

namespace Libraries::AvPlayer {

namespace {
constexpr int kBufferSize = 4096;
}

AvPlayerFileStreamer::AvPlayerFileStreamer(const AvPlayerFileReplacement& file_replacement_)
    : file_replacement{file_replacement_} {}

AvPlayerFileStreamer::~AvPlayerFileStreamer() {
    if (avio_context != nullptr) {
        // The buffer is freed through the context because libavformat may have replaced the one
        // Init allocated, and avio_context_free does not release it.
        av_free(avio_context->buffer);
        avio_context_free(&avio_context);
    }
    // A non-negative `fd` means that open succeeded, so the file is also closed when Init failed
    // at a later step.
    if (file_replacement.close != nullptr && fd >= 0) {
        file_replacement.close(file_replacement.object_ptr);
    }
}

bool AvPlayerFileStreamer::Init(std::string_view path) {
    const std::string name{path};
    fd = file_replacement.open(file_replacement.object_ptr, name.c_str());
    if (fd < 0) {
        return false;
    }
    file_size = file_replacement.size(file_replacement.object_ptr);
    auto* buffer = static_cast<u8*>(av_malloc(kBufferSize));
    if (buffer == nullptr) {
        return false;
    }
    avio_context = avio_alloc_context(buffer, kBufferSize, 0, this, &ReadPacket, nullptr, &Seek);
    if (avio_context == nullptr) {
        // No context took the buffer over, so it has to be freed here.
        av_free(buffer);
        return false;
    }
    return true;
}

void AvPlayerFileStreamer::Reset() {
    position = 0;
}

s32 AvPlayerFileStreamer::ReadPacket(void* opaque, u8* buffer, s32 length) {
    auto* self = static_cast<AvPlayerFileStreamer*>(opaque);
    if (self->position >= self->file_size || length <= 0) {
        return AVERROR_EOF;
    }
    // Cuts the request at the end of the file: at position 8192 of a 10000 byte file, a request
    // for 4096 becomes 1808.
    const u64 wanted = std::min<u64>(static_cast<u64>(length), self->file_size - self->position);
    const auto& replacement = self->file_replacement;
    const s32 read = replacement.read_offset(replacement.object_ptr, buffer, self->position,
                                             static_cast<u32>(wanted));
    if (read == 0) {
        return AVERROR_EOF;
    }
    // The game's read may fail or claim more than was asked: neither may move
    // the position past what was read into the buffer.
    if (read < 0) {
        return AVERROR(EIO);
    }
    const s32 taken = static_cast<s32>(std::min<u64>(static_cast<u64>(read), wanted));
    self->position += static_cast<u64>(taken);
    return taken;
}

s64 AvPlayerFileStreamer::Seek(void* opaque, s64 offset, int whence) {
    auto* self = static_cast<AvPlayerFileStreamer*>(opaque);
    // This is a question about the size, not a move, so the position stays as it is.
    if ((whence & AVSEEK_SIZE) != 0) {
        return static_cast<s64>(self->file_size);
    }
    s64 base = 0;
    switch (whence) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = static_cast<s64>(self->position);
        break;
    case SEEK_END:
        base = static_cast<s64>(self->file_size);
        break;
    default:
        return -1;
    }
    // Targets outside the file are pulled to its nearest end. With 10000 bytes, SEEK_END and -4096
    // give 5904, while SEEK_SET and 12000 give 10000.
    const s64 target = std::clamp<s64>(base + offset, 0, static_cast<s64>(self->file_size));
    self->position = static_cast<u64>(target);
    return target;
}

} // namespace Libraries::AvPlayer
