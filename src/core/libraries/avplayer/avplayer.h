/*
 * Exposes movie playback to the game as free functions over a player object, whose plain pointer
 * serves as the handle. The object owns the playback state and keeps two copies of the init record
 * next to it. Its private static functions have the parameter lists that the memory and file
 * callbacks are called with elsewhere in the library, so they fit in such callback slots.
 */
#pragma once

#include <cstdarg>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/libraries/avplayer/avplayer_records.h"

namespace Core::Loader {
class SymbolsResolver;
}

// The console's movie player library as the game calls it.
namespace Libraries::AvPlayer {

class AvPlayerState;

// The player handle the game holds.
class AvPlayer {
public:
    explicit AvPlayer(const AvPlayerInitData& data);
    // Only declared here: AvPlayerState is an incomplete type at this point, and the unique_ptr to
    // it can be destroyed only where the full type is known.
    ~AvPlayer();

    // The handle is this object's address, so a copy would be a second player that the game's
    // handle does not reach.
    AvPlayer(const AvPlayer&) = delete;
    AvPlayer& operator=(const AvPlayer&) = delete;

    s32 PostInit(const AvPlayerPostInitData& data);
    s32 AddSource(std::string_view path);
    s32 AddSourceEx(std::string_view path, AvPlayerSourceType source_type);
    s32 GetStreamCount();
    s32 GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info);
    s32 EnableStream(u32 stream_index);
    s32 Start();
    s32 Stop();
    s32 Pause();
    s32 Resume();
    s32 SetLooping(bool is_looping);
    s32 SetAvSyncMode(AvPlayerAvSyncMode sync_mode);
    bool IsActive();
    u64 CurrentTime();
    bool GetVideoData(AvPlayerFrameInfo& video_info);
    bool GetVideoData(AvPlayerFrameInfoEx& video_info);
    bool GetAudioData(AvPlayerFrameInfo& audio_info);

private:
    // Static, so that the addresses fit plain function pointers. With no `this`, whatever these
    // functions need has to arrive through `handle`, the way GuestBuffer passes `object_ptr` to
    // its allocator.
    static void* Allocate(void* handle, u32 alignment, u32 size);
    static void Deallocate(void* handle, void* memory);
    static void* AllocateTexture(void* handle, u32 alignment, u32 size);
    static void DeallocateTexture(void* handle, void* memory);
    static s32 OpenFile(void* handle, const char* filename);
    static s32 CloseFile(void* handle);
    // The position comes with each read, so the caller does the bookkeeping and no separate seek
    // callback is needed.
    static s32 ReadOffsetFile(void* handle, u8* buffer, u64 position, u32 length);
    static u64 SizeFile(void* handle);
    AvPlayerInitData StubInitData(const AvPlayerInitData& data);

    AvPlayerInitData init_data{};
    AvPlayerInitData init_data_original{};
    std::mutex file_io_mutex;
    // Keep this last: members are destroyed in reverse order, so the state goes while the records
    // and the mutex above still exist. Frame buffers hold a pointer to their allocator record and
    // use it when they are freed.
    std::unique_ptr<AvPlayerState> state;
};

using SceAvPlayerHandle = AvPlayer*;

s32 sceAvPlayerAddSource(SceAvPlayerHandle handle, const char* filename);
s32 sceAvPlayerAddSourceEx(SceAvPlayerHandle handle, u32 uri_type,
                           AvPlayerSourceDetails* source_details);
int sceAvPlayerChangeStream();
s32 sceAvPlayerClose(SceAvPlayerHandle handle);
u64 sceAvPlayerCurrentTime(SceAvPlayerHandle handle);
s32 sceAvPlayerDisableStream(SceAvPlayerHandle handle, u32 stream_id);
s32 sceAvPlayerEnableStream(SceAvPlayerHandle handle, u32 stream_id);
bool sceAvPlayerGetAudioData(SceAvPlayerHandle handle, AvPlayerFrameInfo* audio_info);
s32 sceAvPlayerGetStreamInfo(SceAvPlayerHandle handle, u32 stream_id,
                             AvPlayerStreamInfo* stream_info);
bool sceAvPlayerGetVideoData(SceAvPlayerHandle handle, AvPlayerFrameInfo* video_info);
bool sceAvPlayerGetVideoDataEx(SceAvPlayerHandle handle, AvPlayerFrameInfoEx* video_info);
SceAvPlayerHandle sceAvPlayerInit(AvPlayerInitData* data);
// Returns a status and hands the player out through `p_player`, whereas sceAvPlayerInit returns
// the handle itself.
s32 sceAvPlayerInitEx(const AvPlayerInitDataEx* p_init, SceAvPlayerHandle* p_player);
bool sceAvPlayerIsActive(SceAvPlayerHandle handle);
s32 sceAvPlayerJumpToTime(SceAvPlayerHandle handle, u64 time);
s32 sceAvPlayerPause(SceAvPlayerHandle handle);
s32 sceAvPlayerPostInit(SceAvPlayerHandle handle, AvPlayerPostInitData* data);
s32 sceAvPlayerPrintf(const char* format, ...);
s32 sceAvPlayerResume(SceAvPlayerHandle handle);
s32 sceAvPlayerSetAvSyncMode(SceAvPlayerHandle handle, AvPlayerAvSyncMode sync_type);
s32 sceAvPlayerSetLogCallback(void* log_cb, void* user_data);
s32 sceAvPlayerSetLooping(SceAvPlayerHandle handle, bool loop_flag);
s32 sceAvPlayerSetTrickSpeed(SceAvPlayerHandle handle, s32 trick_speed);
s32 sceAvPlayerStart(SceAvPlayerHandle handle);
s32 sceAvPlayerStop(SceAvPlayerHandle handle);
s32 sceAvPlayerStreamCount(SceAvPlayerHandle handle);
s32 sceAvPlayerVprintf(const char* format, va_list args);

void RegisterLib(Core::Loader::SymbolsResolver* resolver);

} // namespace Libraries::AvPlayer
