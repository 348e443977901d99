#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/libraries/avplayer/avplayer_common.h"
#include "core/libraries/avplayer/avplayer_frames.h"
#include "core/libraries/kernel/thread.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVPacket;

namespace Libraries::AvPlayer {

struct AVPacketDeleter {
    void operator()(AVPacket* packet) const;
};
using AVPacketPtr = std::unique_ptr<AVPacket, AVPacketDeleter>;

// One movie file: its streams, and once started a demuxer and two decoders
// that fill frame queues from buffers of the game's memory.
class AvPlayerSource {
public:
    explicit AvPlayerSource(AvPlayerStateCallback& state);
    ~AvPlayerSource();

    AvPlayerSource(const AvPlayerSource&) = delete;
    AvPlayerSource& operator=(const AvPlayerSource&) = delete;

    bool Init(const AvPlayerInitData& init_data, std::string_view path);
    bool FindStreams();
    u32 GetStreamCount();
    bool GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info);
    bool EnableStream(u32 stream_index);
    void SetLooping(bool is_looping);
    bool Start();
    bool Stop();
    void Pause();
    void Resume();
    bool HasFrames(u32 num_frames);
    bool IsActive();
    u64 CurrentTime();
    bool GetVideoData(AvPlayerFrameInfoEx& video_info);
    bool GetVideoData(AvPlayerFrameInfo& video_info);
    bool GetAudioData(AvPlayerFrameInfo& audio_info);

    u32 NumOutputVideoFramebuffers() const {
        return num_output_video_framebuffers;
    }

private:
    using Clock = std::chrono::steady_clock;

    struct Stream {
        u32 index;
        AvPlayerStreamInfo info;
    };

    AvPlayerStreamInfo CreateStreamInfo(u32 index) const;
    u64 StreamDuration(u32 index) const;
    bool OpenDecoder(s32 stream_index, AVCodecContext*& context, const char* kind);
    void SeekToStart(s32 stream_index);
    bool AnyWorkerRunning() const;

    void DemuxerThread(std::stop_token stop);
    void VideoDecoderThread(std::stop_token stop);
    void AudioDecoderThread(std::stop_token stop);
    struct DecoderLane;
    void RunDecoder(std::stop_token stop, const DecoderLane& lane);
    // Receives the frames the decoder has ready; false when the thread is to end.
    bool ReceiveFrames(std::stop_token stop, const DecoderLane& lane, bool& received_any);
    void FinishWorker();

    AvPlayerStateCallback& state;
    std::vector<Stream> streams;
    u64 duration = 0;
    AvPlayerMemAllocator memory_replacement{};
    u32 num_output_video_framebuffers = 2;

    std::atomic_bool is_looping{false};
    std::atomic_bool is_paused{false};
    std::atomic_bool is_eof{false};
    // The demuxer has finished and so have the decoders: no frame is on its way.
    std::atomic_bool is_drained{false};

    std::unique_ptr<IDataStreamer> data_streamer;

    AvPlayerQueue<GuestBuffer> audio_buffers;
    AvPlayerQueue<GuestBuffer> video_buffers;
    AvPlayerQueue<AVPacketPtr> audio_packets;
    AvPlayerQueue<AVPacketPtr> video_packets;
    AvPlayerQueue<Frame> audio_frames;
    AvPlayerQueue<Frame> video_frames;
    std::optional<Frame> current_video_frame;
    std::optional<Frame> current_audio_frame;

    // Chosen by EnableStream; taken over as the playing streams by Start, so
    // that a stream enabled during playback does not change what the running
    // threads read.
    std::optional<s32> video_stream_index;
    std::optional<s32> audio_stream_index;
    std::optional<s32> playing_video_index;
    std::optional<s32> playing_audio_index;

    EventCV audio_packets_cv;
    EventCV audio_frames_cv;
    EventCV audio_buffers_cv;
    EventCV video_packets_cv;
    EventCV video_frames_cv;
    EventCV video_buffers_cv;
    // The demuxer reports the end of the file once both decoders have finished.
    EventCV decoders_finished_cv;
    std::atomic<u32> running_decoders{0};
    // Workers whose bodies have not returned yet; only Stop and the destructor
    // join the threads.
    std::atomic<u32> running_workers{0};

    std::mutex state_mutex;
    Kernel::Thread demuxer_thread;
    Kernel::Thread video_decoder_thread;
    Kernel::Thread audio_decoder_thread;

    AVFormatContext* format_context = nullptr;
    AVCodecContext* video_codec_context = nullptr;
    AVCodecContext* audio_codec_context = nullptr;
    FrameConverter converter;

    std::optional<u64> last_audio_ts;
    std::optional<Clock::time_point> last_audio_time;
    std::optional<Clock::time_point> start_time;
    Clock::time_point pause_start{};
    Clock::duration pause_duration{};
};

} // namespace Libraries::AvPlayer
