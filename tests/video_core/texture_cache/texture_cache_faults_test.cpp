// Images behind the command processor's real command thread: CPU accesses of
// game threads fault into the rasterizer's entry points, which refresh
// images and land their readbacks. Each test runs in a process of its own:
// the readback switches are read once.

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <thread>

#include <gtest/gtest.h>

#include "video_core/buffer_cache/cache_fault_fixture.h"

namespace TextureCacheTest {
namespace {

constexpr u32 kGuest = 0x11223344;
constexpr u32 kDrawn = 0xFF00FF00;
constexpr u32 kWritten = 0xAABBCCDD;

class ImageFaults : public BufferCacheTest::CacheFaultFixture {
protected:
    // Turns the switches on before the caches read them.
    void Build(std::initializer_list<const char*> switches) {
        for (const char* name : switches) {
            setenv(name, "1", 1);
        }
        CacheFaultFixture::SetUp();
    }
    void SetUp() override {}

    VideoCore::Image& ImageOf(SlotId id) {
        return textures->GetImage(id);
    }
    // An image found and brought up to date, as a draw does.
    SlotId Ready(const ImageInfo& info, BindingType type = BindingType::Texture) {
        TextureCache::ImageDesc desc = Desc(info, type);
        const SlotId id = textures->FindImage(desc);
        textures->UpdateImage(id);
        scheduler->Finish();
        return id;
    }
    // A GPU-cleared image queued for download as a storage write queues it;
    // the submission's housekeeping on the command thread records the copy.
    SlotId Written(const ImageInfo& info) {
        const SlotId id = Ready(info, BindingType::Storage);
        FillMip(*runtime, ImageOf(id), 0, kDrawn);
        (void)textures->FindTexture(id, Desc(info, BindingType::Storage), nullptr, false);
        OnCommandThread([this] { textures->ProcessDownloadImages(); });
        return id;
    }
    std::vector<u32> Texels(SlotId id) {
        return MipTexels(*instance, *runtime, *scheduler, ImageOf(id), 0);
    }
    void OnCommandThread(std::function<void()> work) {
        liverpool->SendCommand<true>(std::move(work));
    }
    static u64 GuestFilled(u64 size, u32 value) {
        const u64 base = FreshGuest(size);
        for (u64 i = 0; i < size; i += 4) {
            std::memcpy(Host::BackingPointer(base + i), &value, 4);
        }
        return base;
    }
    static u32 Guest(u64 address) {
        u32 value;
        std::memcpy(&value, Host::BackingPointer(address), 4);
        return value;
    }
    static void Store(u64 address, u32 value) {
        *reinterpret_cast<volatile u32*>(address) = value;
    }
    static u32 Load(u64 address) {
        return *reinterpret_cast<volatile const u32*>(address);
    }
};

// A CPU write reaches a watched image whichever way it is reported: a fault
// of a game thread, or a memory event on the command thread. The next use
// uploads the new bytes.
TEST_F(ImageFaults, CpuWritesRefreshTheImageAtItsNextUse) {
    Build({});
    struct Case {
        const char* name;
        bool fault;
    };
    for (const Case c : {Case{"write fault", true}, Case{"invalidation event", false}}) {
        SCOPED_TRACE(c.name);
        const ImageInfo info = Linear(GuestFilled(0x2000, kGuest), 32, 64);
        const SlotId id = Ready(info);
        const u64 written = info.guest_address + 0x1000 + 8;
        if (c.fault) {
            const u32 faults = rasterizer->write_faults.load();
            OnGameThread([written] { Store(written, kWritten); });
            EXPECT_GT(rasterizer->write_faults.load(), faults);
        } else {
            std::memcpy(Host::BackingPointer(written), &kWritten, 4);
            OnCommandThread([&] { EXPECT_TRUE(rasterizer->InvalidateMemory(written, 4, true)); });
        }
        EXPECT_NE(ImageOf(id).flags & VideoCore::CpuDirty, 0u);
        textures->UpdateImage(id);
        const std::vector<u32> texels = Texels(id);
        EXPECT_EQ(texels[(written - info.guest_address) / 4], kWritten);
        EXPECT_EQ(texels[0], kGuest);
    }
}

// A DMA copy of the GPU into an image's memory leaves guest memory behind the
// GPU's buffer: the image takes the copied bytes from there.
TEST_F(ImageFaults, GpuCopyIntoAnImageIsTakenFromTheGpuBuffer) {
    Build({});
    const ImageInfo info = Linear(GuestFilled(0x1000, kGuest), 32, 32);
    const SlotId id = Ready(info);
    const u64 source = GuestFilled(0x1000, kWritten);
    OnCommandThread([&] {
        rasterizer->CopyBuffer(info.guest_address, source, static_cast<u32>(info.guest_size));
    });
    EXPECT_NE(ImageOf(id).flags & VideoCore::GpuMemoryDirty, 0u);
    textures->UpdateImage(id);
    const std::vector<u32> texels = Texels(id);
    EXPECT_EQ(texels.front(), kWritten);
    EXPECT_EQ(texels.back(), kWritten);
}

// A game thread reading a pending readback's bytes faults; the command thread
// lands the readback and the read sees the GPU's texels.
TEST_F(ImageFaults, ReadFaultLandsThePendingReadbackThroughTheCommandThread) {
    Build({kDeferredReadback, kLinearReadback});
    const ImageInfo info = Linear(GuestFilled(0x4000, kGuest), 64, 64);
    Written(info);
    ASSERT_EQ(textures->PendingReadbacks(), 1u);
    u32 read = 0;
    OnGameThread([&] { read = Load(info.guest_address + 0x2000); });
    EXPECT_GE(rasterizer->read_faults.load(), 1u);
    EXPECT_EQ(read, kDrawn);
    EXPECT_EQ(textures->PendingReadbacks(), 0u);
    EXPECT_EQ(Guest(info.guest_address), kDrawn);
}

// A CPU write into a pending readback's bytes lands the readback first: the
// write is not overwritten by the older GPU texels later.
TEST_F(ImageFaults, WriteFaultLandsThePendingReadbackBeforeTheWrite) {
    Build({kDeferredReadback, kLinearReadback});
    const ImageInfo info = Linear(GuestFilled(0x4000, kGuest), 64, 64);
    Written(info);
    ASSERT_EQ(textures->PendingReadbacks(), 1u);
    const u64 written = info.guest_address + 0x1000;
    OnGameThread([written] { Store(written, kWritten); });
    scheduler->Finish();
    OnCommandThread([this] { textures->ProcessDownloadImages(); });
    EXPECT_EQ(textures->PendingReadbacks(), 0u);
    EXPECT_EQ(Guest(written), kWritten);
    EXPECT_EQ(Guest(written + 4), kDrawn);
    EXPECT_EQ(Guest(info.guest_address), kDrawn);
}

// Unmapped memory takes nothing more: the readback is cancelled, the image
// freed, and the page no longer watched.
TEST_F(ImageFaults, UnmapCancelsTheReadbackAndFreesTheImage) {
    Build({kDeferredReadback, kLinearReadback});
    const ImageInfo info = Linear(GuestFilled(0x4000, kGuest), 64, 64);
    const SlotId id = Written(info);
    OnCommandThread([&] { rasterizer->UnmapMemory(info.guest_address, info.guest_size); });
    EXPECT_FALSE(textures->HasImage(id) && (ImageOf(id).flags & VideoCore::Registered) != 0);
    scheduler->Finish();
    OnCommandThread([this] { textures->ProcessDownloadImages(); });
    EXPECT_EQ(textures->PendingReadbacks(), 0u);
    const u32 faults = rasterizer->read_faults.load();
    u32 read = 0;
    OnGameThread([&] { read = Load(info.guest_address); });
    EXPECT_EQ(read, kGuest);
    EXPECT_EQ(rasterizer->read_faults.load(), faults);
}

} // namespace
} // namespace TextureCacheTest
