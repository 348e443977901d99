// Alias groups: images of different descriptions at one guest address. The
// group remembers which member holds the newest contents and copies them on
// the GPU into a member before it is used.

#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

namespace {

// The member count is left alone: forgetting who wrote last does not change how many images share
// the address.
void ResetAliasState(TextureCache::AliasState& state) {
    state.writer = {};
    state.writer_uid = 0;
    state.pending = {};
    state.pending_uid = 0;
}

// Whether the copy extent covers the whole of the image.
bool CoversWhole(const std::optional<vk::Extent3D>& extent, const ImageInfo& info) {
    // An empty extent, meaning no copy is possible, counts as not covering. All three dimensions
    // must match exactly.
    return extent && extent->width == info.width && extent->height == info.height &&
           extent->depth == info.depth;
}

} // namespace

// The null and liveness tests come first because the slot may only be indexed once it is known to
// be live.
bool TextureCache::AliasWriterValid(Common::SlotId slot, u64 uid) const {
    // Slots are reused; unique ids are not.
    return slot && slot_images.IsLive(slot) && slot_images[slot].uid == uid;
}

void TextureCache::PublishAliasWrite(Common::SlotId id) {
    std::scoped_lock lock{mutex};
    PublishAliasWriteLocked(id);
}

// Takes no lock itself, so code already holding the mutex calls this form and not
// PublishAliasWrite.
void TextureCache::PublishAliasWriteLocked(Common::SlotId id) {
    Image& image = slot_images[id];
    // fetch_add returns the old value, so a counter at 6 gives this write the number 7. Images
    // outside a group are numbered too, which leaves their writes comparable if they join one
    // later.
    image.alias_write_seq = alias_write_counter.fetch_add(1, std::memory_order_acq_rel) + 1;
    if ((image.flags & Aliased) == 0) {
        return;
    }
    auto [it, inserted] = alias_states.try_emplace(image.info.guest_address);
    AliasState& state = it.value();
    // If neither image can be copied into the other, the old writer's contents are of no use to
    // this one. The group is reset and the image then becomes the writer in the last branch.
    if (AliasWriterValid(state.writer, state.writer_uid)) {
        const ImageInfo& writer = slot_images[state.writer].info;
        if (!GetAliasCopyExtent(image.info, writer) && !GetAliasCopyExtent(writer, image.info)) {
            ResetAliasState(state);
        }
    }
    if (state.members < 3) {
        state.members = 2;
    }
    // The image is already waiting to be merged, and its new sequence number alone marks the later
    // write.
    if (state.pending == id && AliasWriterValid(state.pending, image.uid) &&
        state.pending_uid == image.uid) {
        return;
    }
    if (AliasWriterValid(state.writer, state.writer_uid)) {
        const Image& writer = slot_images[state.writer];
        // The test is whether a copy from this image would fill the old writer. With a writer of
        // 128x128x1, an extent of 128x128x1 replaces it, while 64x64x1 only makes the image
        // pending, because the rest of the writer's contents is still needed.
        if (CoversWhole(GetAliasCopyExtent(image.info, writer.info), writer.info)) {
            state.writer = id;
            state.writer_uid = image.uid;
        } else {
            state.pending = id;
            state.pending_uid = image.uid;
        }
    } else {
        state.writer = id;
        state.writer_uid = image.uid;
    }
}

// Merges the pending member into the writer so that one image holds everything. False means a
// stale member or an impossible copy, on which SynchronizeAlias resets the group.
bool TextureCache::CommitAliasWriter(AliasState& state) {
    if (!state.pending) {
        return true;
    }
    if (!AliasWriterValid(state.pending, state.pending_uid) ||
        !AliasWriterValid(state.writer, state.writer_uid)) {
        return false;
    }
    if (state.pending != state.writer) {
        Image& pending = slot_images[state.pending];
        Image& writer = slot_images[state.writer];
        // A writer numbered at or above the pending member was written later, so copying would
        // bring back older contents.
        if (writer.alias_write_seq < pending.alias_write_seq) {
            const auto extent = GetAliasCopyExtent(pending.info, writer.info);
            if (!extent) {
                return false;
            }
            CopyAlias(state.pending, state.writer, *extent);
            // Sharing the number records that both now hold this write, so neither is copied to
            // the other again for it.
            writer.alias_write_seq = pending.alias_write_seq;
        }
    }
    state.pending = {};
    state.pending_uid = 0;
    return true;
}

void TextureCache::SynchronizeAlias(Common::SlotId id) {
    Image& image = slot_images[id];
    if ((image.flags & Aliased) == 0) {
        return;
    }
    const auto it = alias_states.find(image.info.guest_address);
    if (it == alias_states.end()) {
        return;
    }
    AliasState& state = it.value();
    if (AliasWriterValid(state.writer, state.writer_uid)) {
        // This image made the newest write itself. The merge waits until another member is
        // synchronized.
        if (state.pending == id && state.pending_uid == image.uid) {
            return;
        }
    } else if (!AliasWriterValid(state.pending, state.pending_uid)) {
        ResetAliasState(state);
        return;
    } else {
        // Only the pending member survives, so it is promoted. The exchange also empties the
        // pending fields, which makes CommitAliasWriter succeed without a copy.
        state.writer = std::exchange(state.pending, {});
        state.writer_uid = std::exchange(state.pending_uid, 0);
    }
    if (!CommitAliasWriter(state)) {
        ResetAliasState(state);
        return;
    }
    if (state.writer == id) {
        return;
    }
    Image& writer = slot_images[state.writer];
    const auto extent = GetAliasCopyExtent(writer.info, image.info);
    // With the writer at 7 and the image at 5 the copy runs and the image becomes 7; a second call
    // finds 7 against 7 and stops.
    if (writer.alias_write_seq <= image.alias_write_seq || !extent) {
        return;
    }
    CopyAlias(state.writer, id, *extent);
    image.alias_write_seq = writer.alias_write_seq;
    // A 256x256 image that received a 128x128 writer passes both tests and takes over. Equal sizes
    // fail the second test and the writer stays.
    if (CoversWhole(GetAliasCopyExtent(image.info, writer.info), writer.info) &&
        !CoversWhole(extent, image.info)) {
        // It holds everything the writer held and more.
        state.writer = id;
        state.writer_uid = image.uid;
    }
}

void TextureCache::CopyAlias(Common::SlotId src, Common::SlotId dst, const vk::Extent3D& extent) {
    Image& destination = slot_images[dst];
    runtime.CopyAliasImage(&slot_images[src], &destination, extent);
    // The dirty bits must go, or a later upload from guest memory would overwrite the copied
    // contents. GpuModified always ends up set, marking the contents as made by the GPU.
    destination.flags &= ~(kImageDirtyFlags | GpuModified);
    destination.flags |= GpuModified;
}

// Forgets the group's writer and pending member whichever images they are, so no alias copy takes
// place until another write is published.
void TextureCache::InvalidateAlias(Image& image) {
    image.alias_write_seq = 0;
    if ((image.flags & Aliased) == 0) {
        return;
    }
    const auto it = alias_states.find(image.info.guest_address);
    if (it != alias_states.end()) {
        ResetAliasState(it.value());
    }
}

} // namespace VideoCore
