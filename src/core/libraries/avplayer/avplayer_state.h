#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "core/libraries/avplayer/avplayer_common.h"
#include "core/libraries/kernel/thread.h"

namespace Libraries::AvPlayer {

class AvPlayerSource;

// The playback state of one player: it owns the source, turns state changes
// into the game's events and runs the controller thread.
class AvPlayerState : public AvPlayerStateCallback {
public:
    explicit AvPlayerState(const AvPlayerInitData& init_data);
    ~AvPlayerState() override;

    AvPlayerState(const AvPlayerState&) = delete;
    AvPlayerState& operator=(const AvPlayerState&) = delete;

    void PostInit(const AvPlayerPostInitData& data);
    bool AddSource(std::string_view path, AvPlayerSourceType source_type);
    s32 GetStreamCount();
    bool GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info);
    bool EnableStream(u32 stream_index);
    bool Start();
    bool Stop();
    bool Pause();
    bool Resume();
    bool SetLooping(bool is_looping);
    void SetAvSyncMode(AvPlayerAvSyncMode mode);
    bool IsActive();
    u64 CurrentTime();
    bool GetVideoData(AvPlayerFrameInfo& video_info);
    bool GetVideoData(AvPlayerFrameInfoEx& video_info);
    bool GetAudioData(AvPlayerFrameInfo& audio_info);

    AvState CurrentState() const {
        return current_state.load();
    }

    // AvPlayerStateCallback
    AvPlayerAvSyncMode GetSyncMode() override;
    void OnWarning(u32 code) override;
    void OnError() override;
    void OnEOF() override;

private:
    static void AutoPlayEventCallback(void* handle, s32 event_id, s32 source_id,
                                      void* event_data);
    static void DefaultEventCallback(void* handle, s32 event_id, s32 source_id,
                                     void* event_data);

    bool SetState(AvState state);
    // SetState, only while the state is still `from`: the controller decides
    // on a state it read, which the game may change meanwhile.
    bool SetStateFrom(AvState from, AvState state);
    // Both, under the state machine's mutex.
    bool SetStateLocked(AvState state);
    void SetStateDirect(AvState state);
    bool IsStateTransitionValid(AvState state) const;
    void EmitEvent(AvPlayerEvents event, void* event_data = nullptr);
    void OnPlaybackStateChanged(AvState state);
    // The stop steps of Stop and Start, under a hold of the source lock.
    bool StopSource();
    void ProcessEvent();
    void UpdateBufferingState();
    void UpdateEndOfFileState();
    void AvControllerThread(std::stop_token stop);

    std::unique_ptr<AvPlayerSource> source;
    AvPlayerInitData init_data{};
    AvPlayerPostInitData post_init_data{};
    AvPlayerEventReplacement game_event_replacement{};
    bool auto_start = false;
    char default_language[4] = {};
    std::atomic<AvPlayerAvSyncMode> sync_mode{AvPlayerAvSyncMode::Default};

    std::atomic<AvState> current_state{AvState::Unknown};
    std::atomic<AvState> previous_state{AvState::Unknown};
    std::atomic_bool stop_reported{false};

    std::shared_mutex source_mutex;
    std::mutex state_machine_mutex;
    std::mutex event_handler_mutex;
    AvPlayerQueue<AvPlayerEvent> event_queue;
    Kernel::Thread controller_thread;
};

} // namespace Libraries::AvPlayer
