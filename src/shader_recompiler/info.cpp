/*
 * Gathers the resource bindings of a shader and resolves the user data they are read through at
 * draw time. Adding a binding yields its index in a fixed-capacity list, and copying checks those
 * lists first. User data comes from a snapshot held by the current thread when one matches this
 * object's address, otherwise from the object's own fields; the push-data copy and the
 * tessellation constant read both go through that choice. Rebuilding the flattened words instead
 * uses the object's own user data, then runs the generated walker between optional global hooks.
 */
#include <algorithm>
#include <bit>
#include <cstring>

#include "common/assert.h"
#include "shader_recompiler/info.h"

namespace Shader {

std::function<u64(VAddr, u64)> gpu_mapped_extent;
std::function<void(Info&)> g_srt_pre_walk;
std::function<void(Info&)> g_srt_fault_report;
std::function<void(Info&)> g_srt_post_walk;
thread_local const Info* g_srt_walking = nullptr;
thread_local bool g_srt_walk_faulted = false;

thread_local std::array<Info::UdSnapshot, Info::kMaxUdSnapshots> Info::ud_snapshots{};
thread_local u32 Info::num_ud_snapshots = 0;

namespace {

// Rejects a count past the array's capacity, such as 41 in the 40-entry buffer list, since later
// loops trust the count as their bound.
template <typename List>
void CheckCount(const List& list) {
    if (list.count > list.entries.size()) {
        throw std::bad_alloc{};
    }
}

// The persistent part of an Info about to be copied, its lists checked.
const InfoPersistent& CheckedPersistent(const Info& info) {
    CheckCount(info.buffers);
    CheckCount(info.images);
    CheckCount(info.samplers);
    CheckCount(info.fmasks);
    return info;
}

// Linear search, first match wins. Entries are only merged in place or appended, so indices handed
// out earlier stay valid.
template <typename List, typename T>
u32 AddOrMerge(List& list, const T& binding) {
    for (u32 i = 0; i < list.size(); ++i) {
        if (list[i].IsSameBinding(binding)) {
            list[i].MergeFrom(binding);
            return i;
        }
    }
    list.push_back(binding);
    return static_cast<u32>(list.size() - 1);
}

// Low dword first: words 0x1000 and 0x2 give 0x200001000. Both dwords must be readable; nothing is
// checked here.
u64 ReadU64(const u32* words, u32 index) {
    return words[index] | (u64{words[index + 1]} << 32);
}


} // namespace

Info::Info(HwStage hw, SwStage sw, const ShaderParams& params) {
    program_hash = params.hash;
    hw_stage = hw;
    sw_stage = sw;
    // A view, not a copy: the caller's user data must outlive its use through this object.
    ud_words = std::span<const u32>{params.user_data, kNumUserData};
    program_base = params.Base();
}

Info::Info(const Info& other) : InfoPersistent{CheckedPersistent(other)}, InfoRuntime{other} {}

Info& Info::operator=(const Info& other) {
    // The check runs before the first write, so a bad count throws with the target unchanged.
    InfoPersistent::operator=(CheckedPersistent(other));
    InfoRuntime::operator=(other);
    return *this;
}

u32 Info::AddBuffer(const BufferResource& buffer) {
    return AddOrMerge(buffers, buffer);
}

u32 Info::AddImage(const ImageResource& image) {
    return AddOrMerge(images, image);
}

// Appends without searching, so equal samplers get separate indices.
u32 Info::AddSampler(const SamplerResource& sampler) {
    samplers.push_back(sampler);
    return static_cast<u32>(samplers.size() - 1);
}

u32 Info::AddFMask(const FMaskResource& fmask) {
    fmasks.push_back(fmask);
    return static_cast<u32>(fmasks.size() - 1);
}

// Matches by address, so a copy of an Info does not find the snapshot made for the original.
const Info::UdSnapshot* Info::FindSnapshot() const {
    const u32 count = std::min<u32>(num_ud_snapshots, kMaxUdSnapshots);
    for (u32 i = 0; i < count; ++i) {
        if (ud_snapshots[i].info == this) {
            return &ud_snapshots[i];
        }
    }
    return nullptr;
}

std::span<const u32> Info::CurrentUserData() const {
    if (const UdSnapshot* snapshot = FindSnapshot()) {
        return {snapshot->ud_words, snapshot->ud_count};
    }
    return ud_words;
}

std::span<const u32> Info::CurrentFlatWords() const {
    if (const UdSnapshot* snapshot = FindSnapshot()) {
        return {snapshot->flat_words, snapshot->flat_count};
    }
    return flat_buf;
}

VAddr Info::CurrentProgramBase() const {
    if (const UdSnapshot* snapshot = FindSnapshot()) {
        return snapshot->program_base;
    }
    return program_base;
}

void Info::RefreshFlatBuf() {
    ASSERT(ud_words.size() <= kNumUserData);
    // The user data always lead the flattened words, whatever size a cached
    // resource table recorded.
    flat_buf.resize(std::max<std::size_t>(srt_state.flat_dwords, ud_words.size()));
    // With 16 user words and flat_dwords at 40, this fills words 0 to 15 and leaves 16 to 39 to
    // the walker.
    std::copy(ud_words.begin(), ud_words.end(), flat_buf.begin());
    if (srt_state.walker_func == nullptr) {
        return;
    }
    if (g_srt_pre_walk) {
        g_srt_pre_walk(*this);
    }
    // Tested again because the hook receives a mutable Info and may have changed the walker.
    if (srt_state.walker_func != nullptr) {
        g_srt_walking = this;
        // Cleared before the call so that a fault from an earlier walk is not reported for this
        // one.
        g_srt_walk_faulted = false;
        srt_state.walker_func(ud_words.data(), flat_buf.data());
        g_srt_walking = nullptr;
    }
    if (g_srt_fault_report && g_srt_walk_faulted) {
        g_srt_fault_report(*this);
    }
    if (g_srt_post_walk) {
        g_srt_post_walk(*this);
    }
}

void Info::PushUd(Backend::Bindings& bindings, PushData& push) const {
    const std::span<const u32> words = CurrentUserData();
    // Visits set bits from lowest to highest and packs them: mask 0b1010 copies words 1 and 3 into
    // two consecutive slots, starting at bindings.user_data, which ends up 2 higher.
    for (u32 mask = user_data_used; mask != 0; mask &= mask - 1) {
        const u32 reg = static_cast<u32>(std::countr_zero(mask));
        ASSERT(reg < PushData::kNumUserData && reg < words.size() &&
               bindings.user_data < PushData::kNumUserData);
        push.ud_regs[bindings.user_data++] = words[reg];
    }
}

void Info::ReadTessConstantBuffer(TessellationDataConstantBuffer& out) const {
    ASSERT(tess_consts_index >= 0);
    const u32 index = static_cast<u32>(tess_consts_index);
    const std::span<const u32> user_data = CurrentUserData();
    const u32* words = user_data.data();
    if (tess_consts_table == kTessConstsInUserData) {
        ASSERT(index + 1 < user_data.size());
    } else {
        // The table pointer is two user-data dwords; a register past the
        // user data holds no pointer.
        ASSERT(tess_consts_table + 1 < user_data.size());
        // From here words points at the table, so index counts dwords within it rather than within
        // the user data.
        words = std::bit_cast<const u32*>(
            static_cast<uintptr_t>(ReadU64(words, tess_consts_table) & kPointerMask48));
        ASSERT(words != nullptr);
    }
    const VAddr address = ReadU64(words, index) & kAddressMask40;
    ASSERT(address != 0);
    std::memcpy(&out, std::bit_cast<const void*>(static_cast<uintptr_t>(address)), sizeof(out));
}

} // namespace Shader
