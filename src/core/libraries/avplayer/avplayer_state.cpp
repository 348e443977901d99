/*
 * Turns the game's player calls into guarded calls on a single movie source, and turns the results
 * into state changes and events. Adding a source only opens it; a controller thread then finds the
 * streams, announces readiness and polls for buffering and for the end of the movie. Two locks
 * divide the work: source_mutex protects the source pointer and state_machine_mutex the pair of
 * current and previous state. Events pass through a static callback that either forwards them to
 * the game or, with auto start, answers readiness by choosing streams and starting playback.
 */
#include <array>
#include <cstring>
#include <thread>

#include "common/log.h"
#include "common/thread.h"
#include "core/libraries/avplayer/avplayer_source.h"
#include "core/libraries/avplayer/avplayer_state.h"

namespace Libraries::AvPlayer {

namespace {

// StateName uses a state's numeric value as the index here, so the order must follow the enum's
// values: entry 8 is C0x08 and entry 11 is C0x0B.
constexpr std::array<std::string_view, 15> kStateNames{
    "Unknown", "Initial", "AddingSource", "Ready",    "Play",     "Stop",      "EndOfFile", "Pause",
    "C0x08",   "Jump",    "TrickMode",    "C0x0B",    "Buffering", "Starting", "Error",
};

// Lists what is refused and lets the rest through. A target without its own case, such as Ready,
// Stop or Starting, can be entered from every state.
bool RefusedFrom(AvState to, AvState from) {
    const auto in = [from](std::initializer_list<AvState> states) {
        for (const AvState state : states) {
            if (state == from) {
                return true;
            }
        }
        return false;
    };
    using enum AvState;
    switch (to) {
    case Play:
        // Starting is absent from this list, and Start relies on that: Stop to Play is refused,
        // but Stop to Starting, set directly, and then Starting to Play goes through.
        return in({Stop, EndOfFile, Error});
    case Pause:
        return in({Stop, EndOfFile, Starting, Error});
    case Jump:
        return in({Stop, EndOfFile, TrickMode, Starting, Error});
    case TrickMode:
        return in({Stop, EndOfFile, Jump, Starting, Error});
    case Buffering:
        return in({Stop, EndOfFile, Pause, Starting, Error});
    default:
        return false;
    }
}

// The event a return to a remembered state announces.
std::optional<AvPlayerEvents> MappedEvent(AvState state) {
    switch (state) {
    case AvState::Ready:
        return AvPlayerEvents::StateReady;
    case AvState::Play:
        return AvPlayerEvents::StatePlay;
    case AvState::Stop:
        return AvPlayerEvents::StateStop;
    case AvState::Pause:
        return AvPlayerEvents::StatePause;
    case AvState::Buffering:
        return AvPlayerEvents::StateBuffering;
    default:
        // States such as Starting or EndOfFile have no event of their own, and the callers then
        // send nothing.
        return std::nullopt;
    }
}

} // namespace

std::string_view StateName(AvState state) {
    const auto index = static_cast<std::size_t>(state);
    // Values of 15 and above give an empty name instead of reading past the table.
    return index < kStateNames.size() ? kStateNames[index] : std::string_view{};
}

std::string_view EventName(AvPlayerEvents event) {
    switch (event) {
    case AvPlayerEvents::StateStop:
        return "StateStop";
    case AvPlayerEvents::StateReady:
        return "StateReady";
    case AvPlayerEvents::StatePlay:
        return "StatePlay";
    case AvPlayerEvents::StatePause:
        return "StatePause";
    case AvPlayerEvents::StateBuffering:
        return "StateBuffering";
    case AvPlayerEvents::TimedTextDelivery:
        return "TimedTextDelivery";
    case AvPlayerEvents::WarningId:
        return "WarningId";
    case AvPlayerEvents::Encryption:
        return "Encryption";
    case AvPlayerEvents::DrmError:
        return "DrmError";
    }
    // Reached when the value matches none of the cases; the empty name only affects the log line
    // in EmitEvent.
    return {};
}

// Keeps the game's callback aside and puts one of the static callbacks, with this object as
// handle, into the player's own copy of the init data. Auto start is also chosen when the game
// gave no callback, since nobody could then react to StateReady.
AvPlayerState::AvPlayerState(const AvPlayerInitData& init_data_) : init_data{init_data_} {
    game_event_replacement = init_data_.event_replacement;
    auto_start = game_event_replacement.event_callback == nullptr || init_data_.auto_start != 0;
    init_data.event_replacement.object_ptr = this;
    init_data.event_replacement.event_callback =
        auto_start ? &AutoPlayEventCallback : &DefaultEventCallback;
    if (init_data_.default_language != nullptr) {
        // Copies exactly four bytes, so the game's buffer must hold that many. The copy may end up
        // without a terminator, which is why its reader bounds the length with strnlen.
        std::memcpy(default_language, init_data_.default_language, sizeof(default_language));
    }
    SetStateDirect(AvState::Initial);
    // Started last, because the thread reads the state, the queue and the callbacks set up above.
    controller_thread.Run([this](std::stop_token stop) { AvControllerThread(stop); });
}

// The source goes first, while the members its workers call back into still exist. The controller
// is joined only after source_mutex is released: it takes that lock itself, so joining under the
// lock could deadlock. Until it ends it finds a null source, which its steps check for.
AvPlayerState::~AvPlayerState() {
    {
        std::unique_lock lock{source_mutex};
        source.reset();
    }
    if (controller_thread.Joinable()) {
        controller_thread.RequestStop();
        controller_thread.Join();
    }
    event_queue.Clear();
}

void AvPlayerState::PostInit(const AvPlayerPostInitData& data) {
    post_init_data = data;
}

bool AvPlayerState::AddSource(std::string_view path, AvPlayerSourceType) {
    if (path.empty()) {
        LOG_ERROR(kLogClass, "File path is empty.");
        return false;
    }
    {
        std::unique_lock lock{source_mutex};
        if (source) {
            LOG_ERROR(kLogClass, "Only one source is supported.");
            return false;
        }
        // Held locally until Init succeeds, so a failed attempt destroys the new source and leaves
        // the member null.
        auto new_source = std::make_unique<AvPlayerSource>(*this);
        if (!new_source->Init(init_data, path)) {
            SetStateDirect(AvState::Error);
            return false;
        }
        source = std::move(new_source);
    }
    // Must precede the push. Otherwise the controller could already have set Ready, and this line
    // would overwrite it with AddingSource.
    SetStateDirect(AvState::AddingSource);
    event_queue.Push(AvPlayerEvent{AvEventType::AddSource, 0});
    return true;
}

s32 AvPlayerState::GetStreamCount() {
    std::shared_lock lock{source_mutex};
    if (!source) {
        LOG_ERROR(kLogClass, "Could not get stream count. No source.");
        // The auto start callback treats this like a count of zero and stops.
        return -1;
    }
    return static_cast<s32>(source->GetStreamCount());
}

bool AvPlayerState::GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info) {
    std::shared_lock lock{source_mutex};
    if (!source) {
        LOG_ERROR(kLogClass, "Could not get stream {} info. No source.", stream_index);
        return false;
    }
    return source->GetStreamInfo(stream_index, info);
}

bool AvPlayerState::EnableStream(u32 stream_index) {
    // A shared hold is enough to keep the source from being replaced or destroyed during the call;
    // AddSource, Start and the destructor take the lock exclusively.
    std::shared_lock lock{source_mutex};
    return source && source->EnableStream(stream_index);
}

// Both callers check that the source exists before calling. The StateStop event is left to them,
// because they still hold the lock here.
bool AvPlayerState::StopSource() {
    // Taken first, so that the controller does not report the movie's end
    // while the source stops.
    const bool reported = stop_reported.exchange(true);
    if (!source->Stop()) {
        // Puts back the earlier value instead of false, so an end that was already reported is not
        // reported again after a failed stop.
        stop_reported = reported;
        return false;
    }
    SetStateDirect(AvState::Stop);
    return true;
}

bool AvPlayerState::Start() {
    bool stopped_first = false;
    bool started = false;
    {
        std::unique_lock lock{source_mutex};
        const AvState state = current_state.load();
        if (!source) {
            LOG_ERROR(kLogClass, "Could not start playback.");
            return false;
        }
        // Any state but Ready and Stop gets a full stop first. A replay from EndOfFile therefore
        // sends StateStop and then StatePlay.
        if (state != AvState::Ready && state != AvState::Stop) {
            if (!StopSource()) {
                LOG_ERROR(kLogClass, "Could not start playback.");
                return false;
            }
            stopped_first = true;
        }
        // StopSource or the previous run may have left this true, and the end of the new run would
        // then go unreported.
        stop_reported = false;
        SetStateDirect(AvState::Starting);
        started = source->Start();
        if (started) {
            SetState(AvState::Play);
        } else {
            LOG_ERROR(kLogClass, "Could not start playback.");
            SetStateDirect(AvState::Error);
        }
    }
    // Events go out with no lock held, so that the game may call the player from them.
    if (stopped_first) {
        EmitEvent(AvPlayerEvents::StateStop);
    }
    if (started) {
        EmitEvent(AvPlayerEvents::StatePlay);
    }
    return started;
}

bool AvPlayerState::Stop() {
    {
        std::shared_lock lock{source_mutex};
        // A second Stop returns false here, so the game does not get StateStop twice from repeated
        // calls.
        if (!source || current_state.load() == AvState::Stop) {
            return false;
        }
        if (!StopSource()) {
            return false;
        }
    }
    EmitEvent(AvPlayerEvents::StateStop);
    return true;
}

bool AvPlayerState::Pause() {
    {
        std::shared_lock lock{source_mutex};
        const AvState state = current_state.load();
        if (state == AvState::EndOfFile) {
            // Counts as success at the end of the movie, but neither the source nor the state
            // changes and no event is sent.
            return true;
        }
        if (!source || state == AvState::Pause || state == AvState::Ready ||
            state == AvState::Initial || state == AvState::Unknown ||
            state == AvState::AddingSource) {
            LOG_ERROR(kLogClass, "Could not pause playback.");
            return false;
        }
        source->Pause();
        // Success also records the state being left, which Resume reads back: a pause during Play
        // stores Play as the previous state.
        if (!SetState(AvState::Pause)) {
            // A refused pause (from Stop or Error) must not leave the source
            // paused: a later Start would play a movie that never moves.
            source->Resume();
            return false;
        }
    }
    EmitEvent(AvPlayerEvents::StatePause);
    return true;
}

bool AvPlayerState::Resume() {
    std::optional<AvPlayerEvents> event;
    {
        std::shared_lock lock{source_mutex};
        if (!source || current_state.load() != AvState::Pause) {
            LOG_ERROR(kLogClass, "Could not resume playback.");
            return false;
        }
        source->Resume();
        // Playback goes back to the state the pause was taken in. The change
        // from Pause to Buffering is one the state machine refuses, so a pause
        // taken while buffering returns to Buffering directly; the controller
        // then moves on to Play once enough has been read.
        const AvState target = previous_state.load();
        if (target == AvState::Buffering) {
            SetStateDirect(target);
        } else {
            SetState(target);
        }
        event = MappedEvent(target);
    }
    if (event) {
        EmitEvent(*event);
    }
    return true;
}

bool AvPlayerState::SetLooping(bool is_looping) {
    std::shared_lock lock{source_mutex};
    if (!source) {
        LOG_ERROR(kLogClass, "Could not set loop flag. No source.");
        return false;
    }
    source->SetLooping(is_looping);
    return true;
}

void AvPlayerState::SetAvSyncMode(AvPlayerAvSyncMode mode) {
    sync_mode = mode;
}

bool AvPlayerState::IsActive() {
    std::shared_lock lock{source_mutex};
    const AvState state = current_state.load();
    // Stop and Error answer without asking the source. Other states, Pause and EndOfFile included,
    // leave the answer to it.
    if (!source || state == AvState::Stop || state == AvState::Error) {
        return false;
    }
    return source->IsActive();
}

u64 AvPlayerState::CurrentTime() {
    std::shared_lock lock{source_mutex};
    if (!source) {
        LOG_ERROR(kLogClass, "Could not get current time. No source.");
        return 0;
    }
    return source->CurrentTime();
}

bool AvPlayerState::GetVideoData(AvPlayerFrameInfo& video_info) {
    std::shared_lock lock{source_mutex};
    return source && source->GetVideoData(video_info);
}

bool AvPlayerState::GetVideoData(AvPlayerFrameInfoEx& video_info) {
    std::shared_lock lock{source_mutex};
    return source && source->GetVideoData(video_info);
}

bool AvPlayerState::GetAudioData(AvPlayerFrameInfo& audio_info) {
    std::shared_lock lock{source_mutex};
    return source && source->GetAudioData(audio_info);
}

AvPlayerAvSyncMode AvPlayerState::GetSyncMode() {
    return sync_mode.load();
}

// Queued rather than sent, so the game's callback runs on the controller thread and not inside the
// caller. The code travels as the event's payload.
void AvPlayerState::OnWarning(u32 code) {
    event_queue.Push(AvPlayerEvent{AvEventType::WarningId, code});
}

// Skips the transition check, so the error takes hold from whatever state the player is in. No
// event is sent from here.
void AvPlayerState::OnError() {
    SetStateDirect(AvState::Error);
}

// Only marks the state. StateStop follows later from the controller, once the source reports that
// it is no longer active.
void AvPlayerState::OnEOF() {
    SetStateDirect(AvState::EndOfFile);
}

bool AvPlayerState::IsStateTransitionValid(AvState state) const {
    return !RefusedFrom(state, current_state.load());
}

bool AvPlayerState::SetState(AvState state) {
    std::lock_guard lock{state_machine_mutex};
    return SetStateLocked(state);
}

bool AvPlayerState::SetStateFrom(AvState from, AvState state) {
    std::lock_guard lock{state_machine_mutex};
    // The comparison comes first, so a state that has changed meanwhile yields false without
    // logging an invalid transition.
    return current_state.load() == from && SetStateLocked(state);
}

// A refusal leaves both the current and the previous state untouched. The check and the two writes
// need the caller's lock, or another change could slip in between them.
bool AvPlayerState::SetStateLocked(AvState state) {
    if (!IsStateTransitionValid(state)) {
        LOG_ERROR(kLogClass, "Invalid state transition: {} -> {}", StateName(current_state.load()),
                  StateName(state));
        return false;
    }
    previous_state = current_state.load();
    current_state = state;
    return true;
}

// Bypasses RefusedFrom but still records the state being left, so Resume and the buffering logic
// see direct changes too.
void AvPlayerState::SetStateDirect(AvState state) {
    std::lock_guard lock{state_machine_mutex};
    previous_state = current_state.load();
    current_state = state;
}

// Call this without source_mutex held: the callback may re-enter the player, for example through
// Start, which locks it exclusively, and the mutex is not recursive.
void AvPlayerState::EmitEvent(AvPlayerEvents event, void* event_data) {
    LOG_INFO(kLogClass, "Sending event to the game: id = {}", EventName(event));
    const auto callback = init_data.event_replacement.event_callback;
    if (callback != nullptr) {
        callback(this, static_cast<s32>(event), 0, event_data);
    }
}

void AvPlayerState::OnPlaybackStateChanged(AvState state) {
    if (const auto event = MappedEvent(state)) {
        EmitEvent(*event);
    }
}

void AvPlayerState::DefaultEventCallback(void* handle, s32 event_id, s32, void* event_data) {
    const auto* self = static_cast<AvPlayerState*>(handle);
    const auto& replacement = self->game_event_replacement;
    if (replacement.event_callback != nullptr) {
        // The game gets its own object pointer back in place of the player, and the source id is
        // passed as 0.
        replacement.event_callback(replacement.object_ptr, event_id, 0, event_data);
    }
}

// Forwards all events but StateReady, which it consumes: it picks one stream of each type, enables
// them and starts playback. The game then first hears of the movie through the events Start sends.
void AvPlayerState::AutoPlayEventCallback(void* handle, s32 event_id, s32 source_id,
                                          void* event_data) {
    auto* self = static_cast<AvPlayerState*>(handle);
    if (static_cast<AvPlayerEvents>(event_id) != AvPlayerEvents::StateReady) {
        DefaultEventCallback(handle, event_id, source_id, event_data);
        return;
    }
    const s32 stream_count = self->GetStreamCount();
    if (stream_count <= 0) {
        self->Stop();
        return;
    }
    const std::string_view language{self->default_language,
                                    strnlen(self->default_language, sizeof(self->default_language))};
    // Compares whole codes of at most four characters. An empty default language matches nothing,
    // so the first stream of each type is kept.
    const auto matches = [&](const char* code) {
        return !language.empty() && std::string_view{code, strnlen(code, 4)} == language;
    };
    std::optional<u32> video;
    std::optional<u32> audio;
    std::optional<u32> timed_text;
    for (u32 id = 0; id < static_cast<u32>(stream_count); ++id) {
        AvPlayerStreamInfo info{};
        if (!self->GetStreamInfo(id, info)) {
            self->Stop();
            return;
        }
        switch (info.type) {
        case AvPlayerStreamType::Video:
            if (!video || matches(info.details.video.language_code)) {
                video = id;
            }
            break;
        case AvPlayerStreamType::Audio:
            // The first audio stream is the fallback and a language match replaces it. With
            // default language "fre" and streams 1 "eng", 2 "fre", 3 "ger", audio becomes 1, then
            // 2, and stays 2. If several match, the last one wins.
            if (!audio || matches(info.details.audio.language_code)) {
                audio = id;
            }
            break;
        case AvPlayerStreamType::TimedText:
            if (!timed_text || matches(info.details.subs.language_code)) {
                timed_text = id;
            }
            break;
        default:
            break;
        }
    }
    for (const auto& candidate : {video, audio, timed_text}) {
        if (candidate) {
            self->EnableStream(*candidate);
        }
    }
    self->Start();
}

void AvPlayerState::ProcessEvent() {
    // Events stay queued during a jump and are handled after the state has changed.
    if (current_state.load() == AvState::Jump) {
        return;
    }
    std::lock_guard handler_lock{event_handler_mutex};
    std::optional<AvPlayerEvent> event = event_queue.Pop();
    if (!event) {
        return;
    }
    switch (event->event) {
    case AvEventType::WarningId:
        // The pointer refers to the local event, so the payload is valid only until the callback
        // returns.
        EmitEvent(AvPlayerEvents::WarningId, &event->payload);
        break;
    case AvEventType::AddSource: {
        bool found = false;
        {
            // Exclusive, so no other call uses the source while its streams are being found. The
            // block ends before StateReady is sent, because the auto start callback locks the
            // mutex again.
            std::unique_lock lock{source_mutex};
            found = source && source->FindStreams();
        }
        if (found) {
            SetState(AvState::Ready);
            EmitEvent(AvPlayerEvents::StateReady);
        } else {
            // Queues the warning, so the controller sends it in a later round, when the state is
            // already Error.
            OnWarning(kErrorNotSupported);
            SetStateDirect(AvState::Error);
        }
        break;
    }
    }
}

void AvPlayerState::UpdateBufferingState() {
    const AvState state = current_state.load();
    if (state == AvState::EndOfFile) {
        UpdateEndOfFileState();
        return;
    }
    if (state == AvState::Buffering) {
        bool has_frames = false;
        {
            std::shared_lock lock{source_mutex};
            // Leaving Buffering asks for 10 frames while entering it checks with 0, a gap that
            // keeps playback from flipping between the two states on every frame.
            has_frames = source && source->HasFrames(10);
        }
        if (!has_frames) {
            return;
        }
        // A pause the game took meanwhile stays: moving on from it would
        // leave the source paused in a state Resume refuses.
        const AvState previous = previous_state.load();
        // Compares numeric values: Play is 4, Pause 7 and TrickMode 10, so buffering entered from
        // these goes on to Play. After a resume into Buffering the previous state is Pause, and 7
        // <= 10 leads to Play rather than back into the pause. Higher values return to the
        // remembered state.
        if (static_cast<u32>(previous) <= static_cast<u32>(AvState::TrickMode)) {
            if (SetStateFrom(AvState::Buffering, AvState::Play)) {
                EmitEvent(AvPlayerEvents::StatePlay);
            }
        } else if (SetStateFrom(AvState::Buffering, previous)) {
            OnPlaybackStateChanged(previous);
        }
        return;
    }
    if (state == AvState::Play) {
        bool ran_dry = false;
        {
            std::shared_lock lock{source_mutex};
            ran_dry = source && !source->HasFrames(0);
        }
        // The event is sent only if the state was still Play, so a pause or stop made since the
        // read above wins.
        if (ran_dry && SetStateFrom(AvState::Play, AvState::Buffering)) {
            EmitEvent(AvPlayerEvents::StateBuffering);
        }
    }
}

void AvPlayerState::UpdateEndOfFileState() {
    bool drained = false;
    {
        std::shared_lock lock{source_mutex};
        drained = source && !source->IsActive();
    }
    // The exchange lets StateStop through once per run: the first pass reads false and sends it,
    // later passes read true. StopSource claims the same flag, and the state itself stays
    // EndOfFile.
    if (drained && !stop_reported.exchange(true)) {
        EmitEvent(AvPlayerEvents::StateStop);
    }
}

// Queued events come first, one per round without sleeping; the buffering check runs only when the
// queue was empty, after a 5 ms pause. A stop request is noticed between rounds, so the
// destructor's join waits for the current one to finish.
void AvPlayerState::AvControllerThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Ferrule:AvController");
    while (!stop.stop_requested()) {
        if (event_queue.Size() != 0) {
            ProcessEvent();
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
        UpdateBufferingState();
    }
}

} // namespace Libraries::AvPlayer
