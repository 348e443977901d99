/*
 * Plays one movie by running three threads over a libavformat input. The demuxer thread reads
 * packets into a video and an audio queue, and one decoder thread per kind turns them into frames
 * stored in buffers from the game's allocator. The game polls GetVideoData and GetAudioData, and
 * each frame it takes sends the buffer of the frame before it back to the decoder, so the fixed
 * set of buffers limits how far decoding runs ahead. Calls go Init, FindStreams, EnableStream,
 * then Start; CurrentTime supplies the clock that video frames are held against. At the end of the
 * file is_eof marks that reading is over and is_drained that the decoders have finished too.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
}

#include "common/assert.h"
#include "common/log.h"
#include "common/thread.h"
#include "core/host_imports.h"
#include "core/libraries/avplayer/avplayer_file_streamer.h"
#include "core/libraries/avplayer/avplayer_source.h"

namespace Libraries::AvPlayer {

namespace {

// The container formats a movie may be: the MP4 family, read from a plain file.
constexpr const char* kAdmittedFormats = "mov,mp4,m4a,3gp,3g2,mj2";
// Given to libavformat as its protocol whitelist, so an input that needs any other protocol is
// refused.
constexpr const char* kAdmittedProtocols = "file";

// Read-ahead limits in packets. The demuxer sleeps only when each playing stream has reached its
// own limit.
constexpr std::size_t kMaxVideoPacketsAhead = 31;
constexpr std::size_t kMaxAudioPacketsAhead = 9;
// 32768 bytes hold 8192 stereo samples of 16 bits. An audio frame that does not fit makes
// PrepareAudioFrame return nothing, which ends the decoder with an error.
constexpr u32 kAudioBufferSize = 0x8000;

struct FrameDeleter {
    void operator()(AVFrame* frame) const {
        // av_frame_free nulls the pointer it is given, which here is just the local copy.
        av_frame_free(&frame);
    }
};
using AVFramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// Decides which streams the game gets to see: FindStreams leaves out the ones with any other
// codec.
bool IsAdmittedCodec(AVCodecID id) {
    return id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC || id == AV_CODEC_ID_AAC;
}

// Copies at most three characters into a zeroed array, so the fourth byte is always the
// terminator: "eng" is kept whole and a longer tag is cut. A null language gives an empty code.
void CopyLanguage(char (&destination)[4], const char* language) {
    std::memset(destination, 0, sizeof(destination));
    if (language != nullptr) {
        std::strncpy(destination, language, 3);
    }
}

// The caller owns the dictionary. avformat_open_input replaces it with the entries it did not use,
// so it has to be freed after the open as well as on the paths that never reach it.
AVDictionary* AdmittedInputOptions() {
    AVDictionary* options = nullptr;
    av_dict_set(&options, "format_whitelist", kAdmittedFormats, 0);
    av_dict_set(&options, "protocol_whitelist", kAdmittedProtocols, 0);
    return options;
}

} // namespace

void AVPacketDeleter::operator()(AVPacket* packet) const {
    av_packet_free(&packet);
}

AvPlayerSource::AvPlayerSource(AvPlayerStateCallback& state_) : state{state_} {}

// The order matters: the threads must be joined before the codec and format contexts they use are
// freed. The format context is closed while data_streamer, a member, still exists, since its I/O
// context may belong to it.
AvPlayerSource::~AvPlayerSource() {
    Stop();
    // Threads that ended by themselves are reaped here.
    for (Kernel::Thread* thread :
         {&video_decoder_thread, &audio_decoder_thread, &demuxer_thread}) {
        if (thread->Joinable()) {
            thread->RequestStop();
            thread->Join();
        }
    }
    avcodec_free_context(&audio_codec_context);
    avcodec_free_context(&video_codec_context);
    if (format_context != nullptr) {
        avformat_close_input(&format_context);
    }
    current_video_frame.reset();
    current_audio_frame.reset();
    video_frames.Clear();
    audio_frames.Clear();
    video_buffers.Clear();
    audio_buffers.Clear();
}

// Opens the container only; streams are found later by FindStreams. On every failure
// format_context ends up null, which is what the other methods and the destructor test for.
bool AvPlayerSource::Init(const AvPlayerInitData& init_data, std::string_view path) {
    // Copied because GuestBuffer refers to its allocator by pointer, so the record has to live as
    // long as the buffers.
    memory_replacement = init_data.memory_replacement;
    num_output_video_framebuffers =
        static_cast<u32>(std::clamp(init_data.num_output_video_framebuffers, 2, 16));

    format_context = avformat_alloc_context();
    if (format_context == nullptr) {
        LOG_ERROR(kLogClass, "Could not allocate AVFormatContext for {}", path);
        return false;
    }
    AVDictionary* options = AdmittedInputOptions();
    int result = 0;
    if (init_data.file_replacement.open != nullptr) {
        LOG_INFO(kLogClass, "Opening {} through the game-provided file replacement", path);
        data_streamer = std::make_unique<AvPlayerFileStreamer>(init_data.file_replacement);
        if (!data_streamer->Init(path)) {
            av_dict_free(&options);
            avformat_free_context(format_context);
            format_context = nullptr;
            return false;
        }
        // With its own pb and the custom I/O flag, libavformat reads through the streamer, needs
        // no path, and leaves closing that I/O context to its owner.
        format_context->pb = data_streamer->GetContext();
        format_context->flags |= AVFMT_FLAG_CUSTOM_IO;
        result = avformat_open_input(&format_context, nullptr, nullptr, &options);
    } else {
        // A string_view need not end in a zero byte, but the translation takes a C string.
        const std::string guest_path{path};
        char host_path[1024] = {};
        if (runtime_file_translate(guest_path.c_str(), host_path, sizeof(host_path)) != 0) {
            LOG_ERROR(kLogClass, "Cannot translate guest path {}", path);
            av_dict_free(&options);
            avformat_free_context(format_context);
            format_context = nullptr;
            return false;
        }
        LOG_INFO(kLogClass, "Opening {} from host path {}", path, host_path);
        result = avformat_open_input(&format_context, host_path, nullptr, &options);
    }
    av_dict_free(&options);
    if (result < 0) {
        // A failed open has freed the context.
        format_context = nullptr;
        return false;
    }
    return true;
}

// Length in milliseconds, or 0 when unknown. A stream duration of 900000 in a 1/90000 time base
// gives 10000. When the stream has no usable duration, or one under a millisecond, the container's
// duration in microseconds is used: 10500000 gives 10500.
u64 AvPlayerSource::StreamDuration(u32 index) const {
    const AVStream* stream = format_context->streams[index];
    s64 ms = 0;
    if (stream->duration >= 1 && stream->time_base.num >= 1 && stream->time_base.den >= 1) {
        ms = av_rescale_q(stream->duration, stream->time_base, AVRational{1, 1000});
    }
    if (ms < 1 && format_context->duration != AV_NOPTS_VALUE) {
        ms = av_rescale_q(format_context->duration, AVRational{1, AV_TIME_BASE},
                          AVRational{1, 1000});
    }
    return ms < 1 ? 0 : static_cast<u64>(ms);
}

bool AvPlayerSource::FindStreams() {
    if (format_context == nullptr) {
        return false;
    }
    if (avformat_find_stream_info(format_context, nullptr) >= 0) {
        for (u32 i = 0; i < format_context->nb_streams; ++i) {
            if (IsAdmittedCodec(format_context->streams[i]->codecpar->codec_id)) {
                // The game's stream number is the position in this list, while Stream::index keeps
                // the container's number. If container streams 1 and 2 are admitted and 0 is not,
                // the game's stream 1 is container stream 2.
                streams.push_back(Stream{i, CreateStreamInfo(i)});
            }
        }
    }
    // The longest of all container streams, including those not offered to the game. CurrentTime
    // uses it as the upper bound and as the final position.
    duration = 0;
    for (u32 i = 0; i < format_context->nb_streams; ++i) {
        duration = std::max(duration, StreamDuration(i));
    }
    return !streams.empty();
}

AvPlayerStreamInfo AvPlayerSource::CreateStreamInfo(u32 index) const {
    const AVStream* stream = format_context->streams[index];
    const AVCodecParameters* parameters = stream->codecpar;
    AvPlayerStreamInfo info{};
    switch (parameters->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        info.type = AvPlayerStreamType::Video;
        break;
    case AVMEDIA_TYPE_AUDIO:
        info.type = AvPlayerStreamType::Audio;
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        info.type = AvPlayerStreamType::TimedText;
        break;
    default:
        LOG_ERROR(kLogClass, "Unexpected AVMediaType {}", static_cast<int>(parameters->codec_type));
        info.type = AvPlayerStreamType::Unknown;
        break;
    }
    info.duration = StreamDuration(index);
    info.start_time = 0;

    const AVDictionaryEntry* language = av_dict_get(stream->metadata, "language", nullptr, 0);
    if (language != nullptr) {
        LOG_INFO(kLogClass, "Stream {} language = {}", index, language->value);
    } else {
        LOG_WARNING(kLogClass, "Stream {} language is unknown", index);
    }
    const char* language_code = language != nullptr ? language->value : nullptr;
    switch (info.type) {
    case AvPlayerStreamType::Video: {
        LOG_INFO(kLogClass, "Stream {} is a video stream.", index);
        const u32 width = static_cast<u32>(std::max(parameters->width, 0));
        const u32 height = static_cast<u32>(std::max(parameters->height, 0));
        // Sizes are reported rounded up to 16, so 1920x1080 becomes 1920x1088. The aspect ratio
        // uses the unrounded size and stays 1.78, with 0 for a height of 0.
        info.details.video.width = AlignUp(width, 16);
        info.details.video.height = AlignUp(height, 16);
        info.details.video.aspect_ratio =
            height == 0 ? 0.0f : static_cast<f32>(width) / static_cast<f32>(height);
        CopyLanguage(info.details.video.language_code, language_code);
        break;
    }
    case AvPlayerStreamType::Audio:
        LOG_INFO(kLogClass, "Stream {} is an audio stream.", index);
        info.details.audio.channel_count = static_cast<u16>(parameters->ch_layout.nb_channels);
        info.details.audio.sample_rate = static_cast<u32>(parameters->sample_rate);
        info.details.audio.size = 0;
        CopyLanguage(info.details.audio.language_code, language_code);
        break;
    case AvPlayerStreamType::TimedText:
        CopyLanguage(info.details.subs.language_code, language_code);
        info.details.subs.text_size = 12;
        info.details.subs.font_size = 12;
        break;
    default:
        UNREACHABLE_MSG("Unknown stream type, codec id {}",
                        static_cast<int>(parameters->codec_id));
    }
    return info;
}

u32 AvPlayerSource::GetStreamCount() {
    LOG_INFO(kLogClass, "Stream Count: {}", streams.size());
    return static_cast<u32>(streams.size());
}

bool AvPlayerSource::GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info) {
    if (stream_index >= streams.size()) {
        LOG_ERROR(kLogClass, "Could not get stream {} info.", stream_index);
        return false;
    }
    info = streams[stream_index].info;
    return true;
}

// Takes the game's stream number and records the container's. One stream of each kind can be
// enabled, so a second audio stream replaces the first. Start copies the choice, which means a
// change during playback waits for the next Start.
bool AvPlayerSource::EnableStream(u32 stream_index) {
    if (format_context == nullptr || stream_index >= streams.size()) {
        return false;
    }
    const u32 index = streams[stream_index].index;
    const AVMediaType type = format_context->streams[index]->codecpar->codec_type;
    switch (type) {
    case AVMEDIA_TYPE_AUDIO:
        audio_stream_index = static_cast<s32>(index);
        LOG_INFO(kLogClass, "Audio stream {} enabled", index);
        break;
    case AVMEDIA_TYPE_VIDEO:
        video_stream_index = static_cast<s32>(index);
        LOG_INFO(kLogClass, "Video stream {} enabled", index);
        break;
    default:
        LOG_WARNING(kLogClass, "Unknown stream type {} for stream {}",
                    av_get_media_type_string(type) ? av_get_media_type_string(type) : "",
                    index);
        break;
    }
    return true;
}

void AvPlayerSource::SetLooping(bool looping) {
    is_looping = looping;
}

void AvPlayerSource::SeekToStart(s32 stream_index) {
    // To the stream's first packet, which may lie before 0: an audio stream's
    // priming packet does, and the decoder needs it for the first samples.
    AVStream* stream = format_context->streams[stream_index];
    // With a first index entry at -1024 the target is -1024; with one at 512, or with no index, it
    // is 0. Using the target as the upper limit too keeps the seek from landing after it.
    const AVIndexEntry* first = avformat_index_get_entry(stream, 0);
    const s64 start = first != nullptr ? std::min<s64>(first->timestamp, 0) : 0;
    avformat_seek_file(format_context, stream_index, INT64_MIN, start, start, 0);
}

// Rewinds the stream and builds a fresh decoder for it. Any context from an earlier Start is freed
// first, as Stop leaves it in place. After a failure past the allocation the context stays set,
// and the next call or the destructor frees it.
bool AvPlayerSource::OpenDecoder(s32 stream_index, AVCodecContext*& context, const char* kind) {
    SeekToStart(stream_index);
    const AVCodecParameters* parameters = format_context->streams[stream_index]->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
    if (decoder == nullptr) {
        return false;
    }
    avcodec_free_context(&context);
    context = avcodec_alloc_context3(decoder);
    if (context == nullptr) {
        return false;
    }
    if (avcodec_parameters_to_context(context, parameters) < 0) {
        LOG_ERROR(kLogClass, "Could not copy stream {} avcodec parameters to context.",
                  stream_index);
        return false;
    }
    if (avcodec_open2(context, decoder, nullptr) < 0) {
        LOG_ERROR(kLogClass, "Could not open avcodec for {} stream {}.", kind, stream_index);
        return false;
    }
    return true;
}

bool AvPlayerSource::Start() {
    // Start and Stop exclude each other through this mutex.
    std::lock_guard lock{state_mutex};
    if (format_context == nullptr) {
        return false;
    }
    // The threads work from these copies, so EnableStream cannot switch streams under them.
    playing_video_index = video_stream_index;
    playing_audio_index = audio_stream_index;
    if (playing_video_index) {
        if (!OpenDecoder(*playing_video_index, video_codec_context, "video")) {
            return false;
        }
        // The buffers are sized from the decoder's dimensions at this point, so this has to follow
        // OpenDecoder. A later frame that does not fit is reported as an error.
        const u32 size = Nv12ImageSize(static_cast<u32>(video_codec_context->width),
                                       static_cast<u32>(video_codec_context->height));
        for (u32 i = 0; i < num_output_video_framebuffers; ++i) {
            video_buffers.Push(GuestBuffer{memory_replacement, 0x100, size, true});
        }
    }
    if (!playing_video_index && !playing_audio_index) {
        LOG_ERROR(kLogClass, "Could not start playback. No streams.");
        return false;
    }
    if (playing_audio_index) {
        if (!OpenDecoder(*playing_audio_index, audio_codec_context, "audio")) {
            return false;
        }
        // Twice as many as for video: a count of 2 gives 4 audio buffers, 16 gives 32.
        for (u32 i = 0; i < num_output_video_framebuffers * 2; ++i) {
            audio_buffers.Push(GuestBuffer{memory_replacement, 0x10, kAudioBufferSize, false});
        }
    }
    // Set before any thread runs, because each worker subtracts itself on exit and a quick one
    // would otherwise be lost. Both decoder threads start even when one kind is not playing, so
    // the counts do not depend on the streams.
    running_workers = 3;
    running_decoders = 2;
    demuxer_thread.Run([this](std::stop_token stop) { DemuxerThread(stop); });
    video_decoder_thread.Run([this](std::stop_token stop) { VideoDecoderThread(stop); });
    audio_decoder_thread.Run([this](std::stop_token stop) { AudioDecoderThread(stop); });
    // Until this is set CurrentTime returns 0.
    start_time = Clock::now();
    return true;
}

// Returns false when no thread was started or when all three have ended by themselves; in that
// case nothing is joined or cleared, and frames still queued stay available.
bool AvPlayerSource::Stop() {
    std::lock_guard lock{state_mutex};
    const bool never_started = !demuxer_thread.Joinable() && !video_decoder_thread.Joinable() &&
                               !audio_decoder_thread.Joinable();
    if (never_started || running_workers.load() == 0) {
        LOG_WARNING(kLogClass, "Could not stop playback: already stopped.");
        return false;
    }
    // All workers must be gone before the queues and buffers below are emptied, since they push to
    // and pop from them without state_mutex.
    for (Kernel::Thread* thread :
         {&video_decoder_thread, &audio_decoder_thread, &demuxer_thread}) {
        if (thread->Joinable()) {
            thread->RequestStop();
            thread->Join();
        }
    }
    if (data_streamer) {
        data_streamer->Reset();
    }
    current_video_frame.reset();
    current_audio_frame.reset();
    video_buffers.Clear();
    audio_buffers.Clear();
    video_packets.Clear();
    audio_packets.Clear();
    video_frames.Clear();
    audio_frames.Clear();
    last_audio_ts.reset();
    last_audio_time.reset();
    start_time.reset();
    pause_start = {};
    pause_duration = {};
    is_paused = false;
    is_eof = false;
    is_drained = false;
    return true;
}

// Freezes the clock: CurrentTime reads pause_start instead of the present while is_paused is set,
// and both frame getters return false.
void AvPlayerSource::Pause() {
    pause_start = Clock::now();
    is_paused = true;
}

// Must follow a Pause, as it adds the time since pause_start. Pauses add up: two of 300 ms and 200
// ms put CurrentTime back by 500 ms.
void AvPlayerSource::Resume() {
    pause_duration += Clock::now() - pause_start;
    is_paused = false;
}

// Counts compressed video packets, not decoded frames, and needs more than num_frames: 10 asks for
// at least 11. After the end of the file it is true at once, as no more packets will come.
bool AvPlayerSource::HasFrames(u32 num_frames) {
    return video_packets.Size() > num_frames || is_eof;
}

// Stays true after the end of the file until the decoders are done and the game has taken the last
// queued frame.
bool AvPlayerSource::IsActive() {
    return !is_drained || audio_packets.Size() != 0 || video_packets.Size() != 0 ||
           video_frames.Size() != 0 || audio_frames.Size() != 0;
}

// Position in milliseconds. With audio playing, it is the timestamp of the last audio frame handed
// out plus the time since then; without audio, the time since Start. Paused time is taken off in
// both cases, and an ended movie reports its full duration.
u64 AvPlayerSource::CurrentTime() {
    if (!start_time) {
        return 0;
    }
    if (!IsActive()) {
        return duration;
    }
    const Clock::time_point now = is_paused ? pause_start : Clock::now();
    if (playing_audio_index) {
        // An audio frame stamped 2000 and taken 30 ms ago gives 2030. Before the first audio frame
        // the reference is now itself, so the clock does not advance.
        const Clock::time_point reference = last_audio_time.value_or(now);
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - reference -
                                                                  pause_duration)
                .count();
        return static_cast<u64>(elapsed) + last_audio_ts.value_or(0);
    }
    const auto elapsed = now - *start_time - pause_duration;
    if (elapsed < std::chrono::milliseconds{1}) {
        return 0;
    }
    const u64 ms =
        static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    // An unknown duration is 0 and must not be used as a limit, or the clock would stand at 0.
    return duration == 0 ? ms : std::min(ms, duration);
}

// Hands out at most one frame per call, in decoding order, and skips none for being late. The data
// pointer is good until the next call that returns true, because that one gives the buffer back to
// the decoder.
bool AvPlayerSource::GetVideoData(AvPlayerFrameInfoEx& video_info) {
    if (!IsActive() || is_paused || video_frames.Size() == 0) {
        return false;
    }
    const bool paced = state.GetSyncMode() == AvPlayerAvSyncMode::Default;
    const u64 now = paced ? CurrentTime() : 0;
    // In the default sync mode a frame stays queued until its time comes: stamped 40, it is
    // refused at 33 and given at 41. In the other mode it goes out as soon as it is asked for.
    std::optional<Frame> frame =
        video_frames.PopIf([&](const Frame& front) { return !paced || now >= front.info.timestamp; });
    if (!frame) {
        return false;
    }
    // Done only once a new frame is in hand, so a call that returns false leaves the picture the
    // game is showing untouched. The notify wakes a decoder that ran out of buffers.
    if (current_video_frame) {
        video_buffers.Push(std::move(current_video_frame->buffer));
        current_video_frame.reset();
        video_buffers_cv.Notify();
    }
    video_info = frame->info;
    current_video_frame = std::move(frame);
    return true;
}

// Same frame and same pacing as the extended form; crop, pitch and bit depths have no place in the
// smaller record and are dropped.
bool AvPlayerSource::GetVideoData(AvPlayerFrameInfo& video_info) {
    AvPlayerFrameInfoEx info{};
    if (!GetVideoData(info)) {
        return false;
    }
    video_info = {};
    video_info.data = info.data;
    video_info.timestamp = info.timestamp;
    video_info.details.video.width = info.width;
    video_info.details.video.height = info.height;
    video_info.details.video.aspect_ratio = info.aspect_ratio;
    return true;
}

// Audio is not held against the clock: the rate at which the game takes it drives the clock
// instead. As with video, the data stays valid until the next successful call.
bool AvPlayerSource::GetAudioData(AvPlayerFrameInfo& audio_info) {
    if (!IsActive() || is_paused || audio_frames.Size() == 0) {
        return false;
    }
    std::optional<Frame> frame = audio_frames.Pop();
    if (!frame) {
        return false;
    }
    if (current_audio_frame) {
        audio_buffers.Push(std::move(current_audio_frame->buffer));
        current_audio_frame.reset();
        audio_buffers_cv.Notify();
    }
    // Restarts the clock of CurrentTime at this frame. Earlier pauses lie before the new
    // reference, so their total is cleared, or they would be subtracted from time they were not
    // part of.
    last_audio_ts = frame->info.timestamp;
    last_audio_time = Clock::now();
    pause_duration = {};
    audio_info = {};
    audio_info.data = frame->info.data;
    audio_info.timestamp = frame->info.timestamp;
    // The 16 bytes from width on hold the audio details: channel count over width, sample rate
    // over height, size over aspect_ratio. The copy runs on into reserved2 and stops short of
    // crop_left.
    std::memcpy(&audio_info.details.audio, &frame->info.width, sizeof(audio_info.details.audio));
    current_audio_frame = std::move(frame);
    return true;
}

// Everything that differs between the two decoders, so that RunDecoder and ReceiveFrames serve
// both. It refers to the source's own queues. context is null for a kind that never had a decoder
// opened.
struct AvPlayerSource::DecoderLane {
    const char* thread_name;
    const char* kind;
    AVCodecContext* context;
    std::optional<s32> stream_index;
    AvPlayerQueue<AVPacketPtr>& packets;
    EventCV& packets_cv;
    AvPlayerQueue<GuestBuffer>& buffers;
    EventCV& buffers_cv;
    AvPlayerQueue<Frame>& frames;
    EventCV& frames_cv;
    bool is_video;
};

// Called exactly once on every way out of a worker thread. Stop reads the count to tell whether
// anything still runs.
void AvPlayerSource::FinishWorker() {
    running_workers.fetch_sub(1);
}

// Reads packets in file order and sorts them to the two decoders. At the end of the file it stays
// alive until both decoders have finished, so that OnEOF comes after the last frame is queued.
void AvPlayerSource::DemuxerThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Ferrule:AvDemuxer");
    if (!playing_video_index && !playing_audio_index) {
        LOG_WARNING(kLogClass, "Could not start DEMUXER thread. No streams enabled.");
        FinishWorker();
        return;
    }
    LOG_INFO(kLogClass, "Demuxer Thread started");
    while (!stop.stop_requested()) {
        // Only the enabled streams are read ahead, so an audio-only file is not
        // read into memory whole.
        const bool wants_more =
            (playing_video_index && video_packets.Size() < kMaxVideoPacketsAhead) ||
            (playing_audio_index && audio_packets.Size() < kMaxAudioPacketsAhead);
        if (!wants_more) {
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
            continue;
        }
        AVPacketPtr packet{av_packet_alloc()};
        const int result = av_read_frame(format_context, packet.get());
        if (result == AVERROR_EOF) {
            // When looping, is_eof stays false, so the decoders go on waiting for packets and no
            // end is reported.
            if (is_looping) {
                LOG_INFO(kLogClass, "EOF reached in demuxer. Looping the source...");
                state.OnWarning(kWarningLooping);
                avio_seek(format_context->pb, 0, SEEK_SET);
                if (playing_video_index) {
                    SeekToStart(*playing_video_index);
                }
                if (playing_audio_index) {
                    SeekToStart(*playing_audio_index);
                }
                continue;
            }
            LOG_INFO(kLogClass, "EOF reached in demuxer. Exiting.");
            break;
        }
        if (result < 0) {
            LOG_ERROR(kLogClass, "Could not read AV frame: error = {}", result);
            state.OnError();
            FinishWorker();
            return;
        }
        // Packets of streams that are not playing match neither test and are freed when packet
        // goes out of scope.
        if (playing_video_index && packet->stream_index == *playing_video_index) {
            video_packets.Push(std::move(packet));
            video_packets_cv.Notify();
        } else if (playing_audio_index && packet->stream_index == *playing_audio_index) {
            audio_packets.Push(std::move(packet));
            audio_packets_cv.Notify();
        }
    }
    // Set before the notifies, because the waiting decoders test it when they wake. A decoder
    // without a stream leaves its wait only through this flag or a stop.
    is_eof = true;
    video_packets_cv.Notify();
    audio_packets_cv.Notify();
    video_frames_cv.Notify();
    audio_frames_cv.Notify();
    video_buffers_cv.Notify();
    audio_buffers_cv.Notify();
    // The decoders drain what is queued before the end is reported.
    decoders_finished_cv.Wait(stop, [this] { return running_decoders.load() == 0; });
    if (!stop.stop_requested()) {
        // A stop is no end of the movie: the state machine reports that one itself.
        is_drained = true;
        state.OnEOF();
    }
    LOG_INFO(kLogClass, "Demuxer Thread exited normally");
    FinishWorker();
}

void AvPlayerSource::VideoDecoderThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Ferrule:AvVideoDecoder");
    LOG_INFO(kLogClass, "Video Decoder Thread started");
    const DecoderLane lane{"Ferrule:AvVideoDecoder", "video", video_codec_context,
                           playing_video_index, video_packets, video_packets_cv, video_buffers,
                           video_buffers_cv, video_frames, video_frames_cv, true};
    RunDecoder(stop, lane);
}

void AvPlayerSource::AudioDecoderThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Ferrule:AvAudioDecoder");
    LOG_INFO(kLogClass, "Audio Decoder Thread started");
    const DecoderLane lane{"Ferrule:AvAudioDecoder", "audio", audio_codec_context,
                           playing_audio_index, audio_packets, audio_packets_cv, audio_buffers,
                           audio_buffers_cv, audio_frames, audio_frames_cv, false};
    RunDecoder(stop, lane);
}

// Feeds packets to the codec and lets ReceiveFrames empty it after each one. It ends on a stop, on
// an error, or once the file is over and the codec has been flushed; each way out goes through
// finish.
void AvPlayerSource::RunDecoder(std::stop_token stop, const DecoderLane& lane) {
    const auto finish = [&](bool normally) {
        if (normally) {
            LOG_INFO(kLogClass, "{} Decoder Thread exited normally",
                     lane.is_video ? "Video" : "Audio");
        }
        // Subtracted before the notify, since the demuxer wakes to test for 0. Failed decoders
        // count as finished too, or the demuxer would wait for them until a stop.
        running_decoders.fetch_sub(1);
        decoders_finished_cv.Notify();
        FinishWorker();
    };
    bool flushed = false;
    while (!stop.stop_requested()) {
        if (lane.packets.Size() == 0) {
            if (is_eof) {
                // The decoder still holds the last frames of the file: flush them once.
                if (lane.context == nullptr || flushed) {
                    break;
                }
                flushed = true;
                // A null packet puts the codec into draining, after which it gives out the frames
                // it held back for reordering or delay. The next pass finds flushed set and leaves
                // the loop.
                avcodec_send_packet(lane.context, nullptr);
                bool received_any = false;
                if (!ReceiveFrames(stop, lane, received_any)) {
                    finish(false);
                    return;
                }
                continue;
            }
            lane.packets_cv.Wait(stop, [&] { return lane.packets.Size() != 0 || is_eof; });
            continue;
        }
        std::optional<AVPacketPtr> packet = lane.packets.Pop();
        if (!packet) {
            continue;
        }
        // A decoder that refuses input until its output is taken gets the packet again.
        for (;;) {
            // Sending does not take ownership, so the same packet can be sent again after EAGAIN,
            // once ReceiveFrames has made room.
            const int result = avcodec_send_packet(lane.context, packet->get());
            if (result < 0 && result != AVERROR(EAGAIN)) {
                state.OnError();
                LOG_ERROR(kLogClass, "Could not send packet to the {} codec. Error = {}",
                          lane.kind, ErrorText(result));
                finish(false);
                return;
            }
            bool received_any = false;
            if (!ReceiveFrames(stop, lane, received_any)) {
                finish(false);
                return;
            }
            if (result == 0 || stop.stop_requested()) {
                break;
            }
            // Without this check a codec that neither accepts nor delivers would spin here
            // forever. The packet is given up and the thread goes on with the next.
            if (!received_any) {
                LOG_ERROR(kLogClass, "The {} codec takes no input and gives no output",
                          lane.kind);
                break;
            }
        }
    }
    finish(true);
}

// Moves decoded frames from the codec into the lane's frame queue until the codec has no more.
// True means needing input, fully drained or stopped; false means an error that state has already
// been told of. received_any is only ever set, so the caller clears it beforehand.
bool AvPlayerSource::ReceiveFrames(std::stop_token stop, const DecoderLane& lane,
                                   bool& received_any) {
    for (;;) {
        // A buffer must be free before a frame is taken, because a received frame has left the
        // codec and would be lost with nowhere to go. An empty queue after the wait means a stop
        // was requested.
        if (lane.buffers.Size() == 0) {
            lane.buffers_cv.Wait(stop, [&] { return lane.buffers.Size() != 0; });
            if (lane.buffers.Size() == 0) {
                return true;
            }
        }
        AVFramePtr frame{av_frame_alloc()};
        const int result = avcodec_receive_frame(lane.context, frame.get());
        if (result == AVERROR(EAGAIN)) {
            return true;
        }
        if (result == AVERROR_EOF) {
            LOG_INFO(kLogClass, "EOF reached in {} decoder", lane.kind);
            return true;
        }
        if (result < 0) {
            LOG_ERROR(kLogClass, "Could not receive frame from the {} codec. Error = {}",
                      lane.kind, ErrorText(result));
            state.OnError();
            return false;
        }
        received_any = true;
        // Popped only after a frame has arrived, so the EAGAIN and end-of-file returns above have
        // no buffer to put back.
        std::optional<GuestBuffer> buffer = lane.buffers.Pop();
        if (!buffer) {
            return true;
        }
        const AVRational time_base = format_context->streams[*lane.stream_index]->time_base;
        const u64 timestamp = FrameTimestampMs(*frame, time_base);
        std::optional<Frame> prepared;
        if (lane.is_video) {
            // A null result is normal for a frame that is already NV12 and is used as it is; for
            // any other format it means the conversion failed, hence the second look at the format
            // below. Audio follows the same pattern with interleaved 16-bit samples.
            AVFramePtr converted{frame->format == AV_PIX_FMT_NV12
                                     ? nullptr
                                     : converter.ConvertVideo(*frame)};
            if (frame->format != AV_PIX_FMT_NV12 && !converted) {
                state.OnError();
                return false;
            }
            prepared = PrepareVideoFrame(std::move(*buffer), converted ? *converted : *frame,
                                         timestamp);
        } else {
            AVFramePtr converted{frame->format == AV_SAMPLE_FMT_S16
                                     ? nullptr
                                     : converter.ConvertAudio(*frame)};
            if (frame->format != AV_SAMPLE_FMT_S16 && !converted) {
                state.OnError();
                return false;
            }
            prepared = PrepareAudioFrame(std::move(*buffer), converted ? *converted : *frame,
                                         timestamp);
        }
        if (!prepared) {
            // The buffer was moved into the prepare call and does not return to lane.buffers, so
            // the lane has one fewer from here on. That does no harm, as false ends the decoder
            // thread.
            state.OnError();
            return false;
        }
        // Moves the buffer along with its description. It comes back to lane.buffers when the game
        // takes the frame after this one.
        lane.frames.Push(std::move(*prepared));
        lane.frames_cv.Notify();
    }
}

} // namespace Libraries::AvPlayer
