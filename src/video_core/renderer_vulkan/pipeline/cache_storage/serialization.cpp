/*
 * Moves values between memory and a record's bytes at one shared position, Archive::offset, which
 * Writer and Reader both advance through the archive they point to.
 */
#include "video_core/renderer_vulkan/pipeline/cache_storage/serialization.h"

namespace Serialization {

void Archive::Advance(u64 length) {
    if (length > Remaining()) {
        throw CorruptRecord{};
    }
    offset += length;
}

void Writer::Write(const void* src, u64 length) {
    Archive& a = *archive;
    if (a.offset + length > a.data.size()) {
        a.data.resize(a.offset + length);
    }
    // memcpy must not be given a null pointer even for zero bytes, and data() of an empty vector
    // may be null.
    if (length != 0) {
        std::memcpy(a.data.data() + a.offset, src, length);
    }
    a.offset += length;
}

void Writer::Write(const std::string& text) {
    const u64 length = text.size();
    Write(length);
    Write(text.data(), length);
}

void Reader::Read(void* dst, u64 length) {
    Archive& a = *archive;
    if (length > a.Remaining()) {
        throw CorruptRecord{};
    }
    if (length != 0) {
        std::memcpy(dst, a.data.data() + a.offset, length);
    }
    a.offset += length;
}

void Reader::Read(std::string& text) {
    const u64 length = ReadCount(1, archive->Remaining());
    text.assign(reinterpret_cast<const char*>(archive->data.data() + archive->offset), length);
    archive->offset += length;
}

u64 Reader::ReadCount(u64 element_size, u64 max_count) {
    // With 20 bytes left after the count, elements of 4 bytes allow 20 / 4 = 5 of them, so a count
    // of 6 throws.
    const u64 count = Read<u64>();
    // Division keeps count * element_size from wrapping.
    if (count > max_count || (element_size != 0 && count > archive->Remaining() / element_size)) {
        throw CorruptRecord{};
    }
    return count;
}

} // namespace Serialization
