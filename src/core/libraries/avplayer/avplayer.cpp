// The movie player's entry points and the handle the game holds.

#include <cstring>
#include <exception>
#include <string>

#include "common/log.h"
#include "core/libraries/avplayer/avplayer.h"
#include "core/libraries/avplayer/avplayer_common.h"
#include "core/libraries/avplayer/avplayer_state.h"
#include "core/loader/symbols_resolver.h"

namespace Libraries::AvPlayer {

namespace {

// The forwarding functions below call these pointers without testing them, so a player is created
// only when all four are present; three out of four is refused.
bool HasAllAllocators(const AvPlayerMemAllocator& memory) {
    return memory.allocate != nullptr && memory.deallocate != nullptr &&
           memory.allocate_texture != nullptr && memory.deallocate_texture != nullptr;
}

// File access is replaced as a whole or not at all: if one of the four functions is missing, the
// set counts as absent.
bool HasAllFileFunctions(const AvPlayerFileReplacement& file) {
    return file.open != nullptr && file.close != nullptr && file.read_offset != nullptr &&
           file.size != nullptr;
}

// Reduces every refusal by the state to the same error code, so the game cannot tell the causes
// apart.
s32 Result(bool ok) {
    return ok ? 0 : static_cast<s32>(kErrorOperationFailed);
}

constexpr s32 kInvalid = static_cast<s32>(kErrorInvalidParams);

} // namespace

// The state is given the wrapped callbacks, not the game's own. StubInitData reads only its
// argument, so it can run before the other members exist, but the callbacks it installs read
// init_data_original, which therefore has to be initialised before the state can use them. They
// also carry this object's address, so a player must stay where it was created.
AvPlayer::AvPlayer(const AvPlayerInitData& data)
    : init_data{StubInitData(data)}, init_data_original{data},
      state{std::make_unique<AvPlayerState>(init_data)} {}

AvPlayer::~AvPlayer() {
    // Destroyed explicitly ahead of the other members, so a callback made during its teardown
    // still finds init_data_original and the file mutex alive.
    state.reset();
}

// Returns a copy of the game's data in which the memory and file callbacks lead to this class,
// with the player itself as their object pointer. The remaining fields, such as the event
// callback, pass through unchanged.
AvPlayerInitData AvPlayer::StubInitData(const AvPlayerInitData& data) {
    AvPlayerInitData stubbed = data;
    // Positional initialisation: the order must match the declaration of the structure, object
    // pointer first, then the ordinary pair and the texture pair.
    stubbed.memory_replacement = {this, &Allocate, &Deallocate, &AllocateTexture,
                                  &DeallocateTexture};
    if (HasAllFileFunctions(data.file_replacement)) {
        stubbed.file_replacement = {this, &OpenFile, &CloseFile, &ReadOffsetFile, &SizeFile};
    } else {
        // An incomplete set is cleared completely, so the state sees no file functions rather than
        // a few that would lead to null pointers.
        stubbed.file_replacement = {};
    }
    return stubbed;
}

// The handle is the player that StubInitData stored; the game's function receives the game's own
// object pointer instead. The memory callbacks take no lock here, unlike the file ones, so calls
// from several threads can reach the game's allocator at the same time.
void* AvPlayer::Allocate(void* handle, u32 alignment, u32 size) {
    const auto& memory = static_cast<AvPlayer*>(handle)->init_data_original.memory_replacement;
    return memory.allocate(memory.object_ptr, alignment, size);
}

void AvPlayer::Deallocate(void* handle, void* pointer) {
    const auto& memory = static_cast<AvPlayer*>(handle)->init_data_original.memory_replacement;
    memory.deallocate(memory.object_ptr, pointer);
}

void* AvPlayer::AllocateTexture(void* handle, u32 alignment, u32 size) {
    const auto& memory = static_cast<AvPlayer*>(handle)->init_data_original.memory_replacement;
    return memory.allocate_texture(memory.object_ptr, alignment, size);
}

void AvPlayer::DeallocateTexture(void* handle, void* pointer) {
    const auto& memory = static_cast<AvPlayer*>(handle)->init_data_original.memory_replacement;
    memory.deallocate_texture(memory.object_ptr, pointer);
}

s32 AvPlayer::OpenFile(void* handle, const char* filename) {
    auto* self = static_cast<AvPlayer*>(handle);
    // Held for the whole call into the game, as in the other three file callbacks, so the game's
    // file functions run one at a time for this player. It covers single calls only, not a
    // sequence such as open, size and read.
    std::lock_guard lock{self->file_io_mutex};
    const auto& file = self->init_data_original.file_replacement;
    return file.open(file.object_ptr, filename);
}

s32 AvPlayer::CloseFile(void* handle) {
    auto* self = static_cast<AvPlayer*>(handle);
    std::lock_guard lock{self->file_io_mutex};
    const auto& file = self->init_data_original.file_replacement;
    return file.close(file.object_ptr);
}

// The position travels with each read, so readers that take turns on the mutex do not depend on a
// file cursor shared between them. The game's result is returned as it is.
s32 AvPlayer::ReadOffsetFile(void* handle, u8* buffer, u64 position, u32 length) {
    auto* self = static_cast<AvPlayer*>(handle);
    std::lock_guard lock{self->file_io_mutex};
    const auto& file = self->init_data_original.file_replacement;
    return file.read_offset(file.object_ptr, buffer, position, length);
}

u64 AvPlayer::SizeFile(void* handle) {
    auto* self = static_cast<AvPlayer*>(handle);
    std::lock_guard lock{self->file_io_mutex};
    const auto& file = self->init_data_original.file_replacement;
    return file.size(file.object_ptr);
}

s32 AvPlayer::PostInit(const AvPlayerPostInitData& data) {
    state->PostInit(data);
    return 0;
}

s32 AvPlayer::AddSource(std::string_view path) {
    // Unknown leaves the choice to the type that AddSourceEx derives from the path.
    return AddSourceEx(path, AvPlayerSourceType::Unknown);
}

// The caller's type decides only whether the source is refused as HLS; the state receives the type
// derived from the path. Naming Hls is refused whatever the path is, and Unknown is refused when
// the path itself looks like HLS.
s32 AvPlayer::AddSourceEx(std::string_view path, AvPlayerSourceType source_type) {
    const AvPlayerSourceType determined = GetSourceType(path);
    if (source_type == AvPlayerSourceType::Hls ||
        (source_type == AvPlayerSourceType::Unknown && determined == AvPlayerSourceType::Hls)) {
        LOG_ERROR(kLogClass, "HTTP Live Streaming is not implemented");
        return static_cast<s32>(kErrorNotSupported);
    }
    return Result(state->AddSource(path, determined));
}

s32 AvPlayer::GetStreamCount() {
    const s32 count = state->GetStreamCount();
    // Any negative count becomes the game's error code; zero is passed on as a valid count.
    return count < 0 ? static_cast<s32>(kErrorOperationFailed) : count;
}

s32 AvPlayer::GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info) {
    return Result(state->GetStreamInfo(stream_index, info));
}

s32 AvPlayer::EnableStream(u32 stream_index) {
    return Result(state->EnableStream(stream_index));
}

s32 AvPlayer::Start() {
    return Result(state->Start());
}

s32 AvPlayer::Stop() {
    // Turns a standard exception into an error code here, so that it does not unwind into the
    // game's code that called the entry point.
    try {
        return Result(state->Stop());
    } catch (const std::exception& error) {
        LOG_ERROR(kLogClass, "Stop failed: {}", error.what());
        return static_cast<s32>(kErrorOperationFailed);
    }
}

s32 AvPlayer::Pause() {
    return Result(state->Pause());
}

s32 AvPlayer::Resume() {
    return Result(state->Resume());
}

s32 AvPlayer::SetLooping(bool is_looping) {
    return Result(state->SetLooping(is_looping));
}

s32 AvPlayer::SetAvSyncMode(AvPlayerAvSyncMode sync_mode) {
    state->SetAvSyncMode(sync_mode);
    return 0;
}

bool AvPlayer::IsActive() {
    return state->IsActive();
}

u64 AvPlayer::CurrentTime() {
    return state->CurrentTime();
}

bool AvPlayer::GetVideoData(AvPlayerFrameInfo& video_info) {
    return state->GetVideoData(video_info);
}

bool AvPlayer::GetVideoData(AvPlayerFrameInfoEx& video_info) {
    return state->GetVideoData(video_info);
}

bool AvPlayer::GetAudioData(AvPlayerFrameInfo& audio_info) {
    return state->GetAudioData(audio_info);
}

s32 sceAvPlayerAddSource(SceAvPlayerHandle handle, const char* filename) {
    // Logged before the arguments are checked, so a null name needs a printable substitute.
    LOG_TRACE(kLogClass, "filename = {}", filename != nullptr ? filename : "(null)");
    if (handle == nullptr || filename == nullptr) {
        return kInvalid;
    }
    return handle->AddSource(filename);
}

s32 sceAvPlayerAddSourceEx(SceAvPlayerHandle handle, u32 uri_type,
                           AvPlayerSourceDetails* source_details) {
    LOG_TRACE(kLogClass, "called");
    // Only a URI type of 0 is accepted.
    if (handle == nullptr || uri_type != 0 || source_details == nullptr) {
        return kInvalid;
    }
    // A null URI is tolerated only with length 0, and is then handled as an empty path.
    if (source_details->uri == nullptr && source_details->uri_length != 0) {
        return kInvalid;
    }
    // The text ends at its length or at a terminator before it, whichever comes first.
    const char* uri = source_details->uri != nullptr ? source_details->uri : "";
    // strnlen reads no further than the given length, so the text needs no terminator. For
    // "a.mp4", a length of 10 gives all 5 characters and a length of 3 gives "a.m".
    const std::string_view path{uri, strnlen(uri, source_details->uri_length)};
    return handle->AddSourceEx(path, source_details->source_type);
}

int sceAvPlayerChangeStream() {
    LOG_ERROR(kLogClass, "(STUBBED) called");
    return 0;
}

s32 sceAvPlayerClose(SceAvPlayerHandle handle) {
    LOG_TRACE(kLogClass, "called");
    if (handle == nullptr) {
        return kInvalid;
    }
    // The handle is the player object itself, so it is invalid from here on. The game's callbacks
    // must still work during this call, since the state is torn down inside it.
    delete handle;
    return 0;
}

u64 sceAvPlayerCurrentTime(SceAvPlayerHandle handle) {
    LOG_TRACE(kLogClass, "called");
    if (handle == nullptr) {
        // The return type is unsigned and 64 bits wide, so the code is sign-extended first: a
        // 32-bit -1 would come back with all 64 bits set. A caller has to tell this value from a
        // real time.
        return static_cast<u64>(static_cast<s64>(kInvalid));
    }
    return handle->CurrentTime();
}

// Reports success for a valid handle but leaves the stream as it was.
s32 sceAvPlayerDisableStream(SceAvPlayerHandle handle, u32 stream_id) {
    LOG_ERROR(kLogClass, "(STUBBED) called");
    if (handle == nullptr) {
        return kInvalid;
    }
    return 0;
}

s32 sceAvPlayerEnableStream(SceAvPlayerHandle handle, u32 stream_id) {
    LOG_TRACE(kLogClass, "stream_id = {}", stream_id);
    if (handle == nullptr) {
        return kInvalid;
    }
    return handle->EnableStream(stream_id);
}

bool sceAvPlayerGetAudioData(SceAvPlayerHandle handle, AvPlayerFrameInfo* audio_info) {
    LOG_TRACE(kLogClass, "called");
    if (handle == nullptr || audio_info == nullptr) {
        // There is no room for an error code in a bool, so bad arguments give the same answer as a
        // request the state turns down.
        return false;
    }
    return handle->GetAudioData(*audio_info);
}

s32 sceAvPlayerGetStreamInfo(SceAvPlayerHandle handle, u32 stream_id,
                             AvPlayerStreamInfo* stream_info) {
    LOG_TRACE(kLogClass, "stream_id = {}", stream_id);
    if (handle == nullptr || stream_info == nullptr) {
        return kInvalid;
    }
    return handle->GetStreamInfo(stream_id, *stream_info);
}

bool sceAvPlayerGetVideoData(SceAvPlayerHandle handle, AvPlayerFrameInfo* video_info) {
    LOG_TRACE(kLogClass, "called");
    if (handle == nullptr || video_info == nullptr) {
        return false;
    }
    return handle->GetVideoData(*video_info);
}

bool sceAvPlayerGetVideoDataEx(SceAvPlayerHandle handle, AvPlayerFrameInfoEx* video_info) {
    LOG_TRACE(kLogClass, "called");
    if (handle == nullptr || video_info == nullptr) {
        return false;
    }
    // The type of the argument selects the overload for the extended frame description.
    return handle->GetVideoData(*video_info);
}

// Failure is reported as a null handle, as there is no separate status. On success the game owns
// the player until it passes it to sceAvPlayerClose.
SceAvPlayerHandle sceAvPlayerInit(AvPlayerInitData* data) {
    LOG_TRACE(kLogClass, "called");
    if (data == nullptr) {
        return nullptr;
    }
    if (!HasAllAllocators(data->memory_replacement)) {
        LOG_ERROR(kLogClass, "All allocators are required for AvPlayer Initialisation.");
        return nullptr;
    }
    return new AvPlayer(*data);
}

// Unlike sceAvPlayerInit, returns a status and delivers the handle through p_player, which is left
// unwritten when the arguments are refused.
s32 sceAvPlayerInitEx(const AvPlayerInitDataEx* p_init, SceAvPlayerHandle* p_player) {
    LOG_TRACE(kLogClass, "called");
    if (p_init == nullptr || p_player == nullptr) {
        return kInvalid;
    }
    if (!HasAllAllocators(p_init->memory_replacement)) {
        LOG_ERROR(kLogClass, "All allocators are required for AvPlayer Initialisation.");
        return kInvalid;
    }
    // Converts the extended form to the plain one that the constructor takes. Fields not assigned
    // below keep their zero-initialised values, so a new field has to be copied here to have an
    // effect.
    AvPlayerInitData data{};
    data.memory_replacement = p_init->memory_replacement;
    data.file_replacement = p_init->file_replacement;
    data.event_replacement = p_init->event_replacement;
    data.default_language = p_init->default_language;
    data.num_output_video_framebuffers = p_init->num_output_video_framebuffers;
    data.auto_start = p_init->auto_start;
    *p_player = new AvPlayer(data);
    return 0;
}

bool sceAvPlayerIsActive(SceAvPlayerHandle handle) {
    LOG_TRACE(kLogClass, "called");
    if (handle == nullptr) {
        return false;
    }
    return handle->IsActive();
}

// The time is logged and then dropped: playback stays at its position although 0 is returned.
s32 sceAvPlayerJumpToTime(SceAvPlayerHandle handle, u64 time) {
    LOG_ERROR(kLogClass, "(STUBBED) called, time (msec) = {}", time);
    if (handle == nullptr) {
        return kInvalid;
    }
    return 0;
}

s32 sceAvPlayerPause(SceAvPlayerHandle handle) {
    LOG_TRACE(kLogClass, "called");
    if (handle == nullptr) {
        return kInvalid;
    }
    return handle->Pause();
}

s32 sceAvPlayerPostInit(SceAvPlayerHandle handle, AvPlayerPostInitData* data) {
    LOG_TRACE(kLogClass, "called");
    if (handle == nullptr || data == nullptr) {
        return kInvalid;
    }
    return handle->PostInit(*data);
}

s32 sceAvPlayerPrintf(const char*, ...) {
    LOG_ERROR(kLogClass, "(STUBBED) called");
    return 0;
}

s32 sceAvPlayerResume(SceAvPlayerHandle handle) {
    LOG_TRACE(kLogClass, "called");
    if (handle == nullptr) {
        return kInvalid;
    }
    return handle->Resume();
}

s32 sceAvPlayerSetAvSyncMode(SceAvPlayerHandle handle, AvPlayerAvSyncMode sync_type) {
    LOG_TRACE(kLogClass, "called");
    if (handle == nullptr) {
        return kInvalid;
    }
    return handle->SetAvSyncMode(sync_type);
}

s32 sceAvPlayerSetLogCallback(void*, void*) {
    LOG_ERROR(kLogClass, "(STUBBED) called");
    return 0;
}

s32 sceAvPlayerSetLooping(SceAvPlayerHandle handle, bool loop_flag) {
    LOG_TRACE(kLogClass, "called, looping = {}", loop_flag);
    if (handle == nullptr) {
        return kInvalid;
    }
    return handle->SetLooping(loop_flag);
}

// The speed is only logged; playback continues at its present rate.
s32 sceAvPlayerSetTrickSpeed(SceAvPlayerHandle handle, s32 trick_speed) {
    LOG_ERROR(kLogClass, "(STUBBED) called speed = {}", trick_speed);
    if (handle == nullptr) {
        return kInvalid;
    }
    return 0;
}

s32 sceAvPlayerStart(SceAvPlayerHandle handle) {
    LOG_TRACE(kLogClass, "called");
    if (handle == nullptr) {
        return kInvalid;
    }
    return handle->Start();
}

// The player survives a stop and its handle stays valid; only sceAvPlayerClose frees it.
s32 sceAvPlayerStop(SceAvPlayerHandle handle) {
    LOG_TRACE(kLogClass, "called");
    if (handle == nullptr) {
        return kInvalid;
    }
    return handle->Stop();
}

// The count and the error codes share one return value, so the game must check for an error before
// using it as a number of streams.
s32 sceAvPlayerStreamCount(SceAvPlayerHandle handle) {
    LOG_TRACE(kLogClass, "called");
    if (handle == nullptr) {
        return kInvalid;
    }
    return handle->GetStreamCount();
}

s32 sceAvPlayerVprintf(const char*, va_list) {
    LOG_ERROR(kLogClass, "(STUBBED) called");
    return 0;
}

// Makes the entry points available to the game by adding each to the resolver under its
// identifier. A function missing from the table cannot be found through this registration, however
// it is declared.
void RegisterLib(Core::Loader::SymbolsResolver* resolver) {
    struct EntryPoint {
        const char* nid;
        u64 address;
    };
    // Accepts a pointer to any function and reduces it to an integer. The signature is lost, so
    // the compiler cannot notice one that differs from what the game calls.
    const auto address = [](auto* function) { return reinterpret_cast<u64>(function); };
    // Each identifier must stay beside its own function: a swapped pair would still compile, and
    // the game would then call the wrong entry point.
    const EntryPoint entry_points[] = {
        {"KMcEa+rHsIo", address(sceAvPlayerAddSource)},
        {"x8uvuFOPZhU", address(sceAvPlayerAddSourceEx)},
        {"buMCiJftcfw", address(sceAvPlayerChangeStream)},
        {"NkJwDzKmIlw", address(sceAvPlayerClose)},
        {"wwM99gjFf1Y", address(sceAvPlayerCurrentTime)},
        {"BOVKAzRmuTQ", address(sceAvPlayerDisableStream)},
        {"ODJK2sn9w4A", address(sceAvPlayerEnableStream)},
        {"Wnp1OVcrZgk", address(sceAvPlayerGetAudioData)},
        {"d8FcbzfAdQw", address(sceAvPlayerGetStreamInfo)},
        {"o3+RWnHViSg", address(sceAvPlayerGetVideoData)},
        {"JdksQu8pNdQ", address(sceAvPlayerGetVideoDataEx)},
        {"aS66RI0gGgo", address(sceAvPlayerInit)},
        {"o9eWRkSL+M4", address(sceAvPlayerInitEx)},
        {"UbQoYawOsfY", address(sceAvPlayerIsActive)},
        {"XC9wM+xULz8", address(sceAvPlayerJumpToTime)},
        {"9y5v+fGN4Wk", address(sceAvPlayerPause)},
        {"HD1YKVU26-M", address(sceAvPlayerPostInit)},
        {"w5moABNwnRY", address(sceAvPlayerResume)},
        {"k-q+xOxdc3E", address(sceAvPlayerSetAvSyncMode)},
        {"eBTreZ84JFY", address(sceAvPlayerSetLogCallback)},
        {"OVths0xGfho", address(sceAvPlayerSetLooping)},
        {"av8Z++94rs0", address(sceAvPlayerSetTrickSpeed)},
        {"ET4Gr-Uu07s", address(sceAvPlayerStart)},
        {"ZC17w3vB5Lo", address(sceAvPlayerStop)},
        {"hdTyRzCXQeQ", address(sceAvPlayerStreamCount)},
        {"yN7Jhuv8g24", address(sceAvPlayerVprintf)},
    };
    for (const EntryPoint& entry : entry_points) {
        resolver->AddSymbol(entry.nid, "libSceAvPlayer", "libSceAvPlayer",
                            Core::Loader::SymbolType::Function, entry.address);
    }
}

} // namespace Libraries::AvPlayer
