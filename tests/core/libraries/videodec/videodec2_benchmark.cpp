// The second video decoder's decode, conversion and copy into a guest frame
// buffer of a 1080p H.264 stream, against libavcodec decoding the same access
// units into its own pictures in the same run.

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <benchmark/benchmark.h>

#include <cstring>

#include "common/benchmark_ratio.h"
#include "common/movie_media.h"
#include "guest_memory.h"
#include "videodec2_test_support.h"

namespace {

// The stream is split on the first call and kept for the whole run, so both benchmarks decode
// exactly the same units.
const std::vector<std::vector<std::uint8_t>>& Units() {
    static const auto units =
        VideodecTest::SplitAccessUnits(::Test::Movies().h264_1080p_annexb, false);
    return units;
}

// One decoder for the whole run, drained after every pass, as a game plays a
// movie again.
void BM_PlainDecode(benchmark::State& state) {
    const auto& units = Units();
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    avcodec_open2(context, codec, nullptr);
    for (auto _ : state) {
        std::size_t pictures = 0;
        for (const auto& unit : units) {
            // The packet points straight at the unit's bytes. The cast is needed because the
            // packet's data pointer is not const.
            packet->data = const_cast<std::uint8_t*>(unit.data());
            packet->size = static_cast<int>(unit.size());
            // The drain at the end of a pass leaves the decoder refusing input with end of file.
            // From the second pass on, the first unit is therefore refused, the decoder is reset
            // and the same unit is sent again.
            if (avcodec_send_packet(context, packet) == AVERROR_EOF) {
                avcodec_flush_buffers(context);
                avcodec_send_packet(context, packet);
            }
            // Takes at most one picture per unit. A unit that yields none yet adds 0, and pictures
            // held back for reordering are collected by the drain below.
            pictures += avcodec_receive_frame(context, frame) == 0 ? 1 : 0;
        }
        // A null packet starts the drain, after which the decoder hands out the pictures it still
        // holds.
        avcodec_send_packet(context, nullptr);
        while (avcodec_receive_frame(context, frame) == 0) {
            ++pictures;
        }
        benchmark::DoNotOptimize(pictures);
        // Assigned on each pass, not summed, so the report shows the pictures of the last pass.
        state.counters["pictures"] = static_cast<double>(pictures);
    }
    avcodec_free_context(&context);
    av_frame_free(&frame);
    av_packet_free(&packet);
}

void BM_Videodec2DecodeAndCopy(benchmark::State& state) {
    using namespace Libraries::Videodec2;
    const auto& units = Units();
    VideodecTest::GuestDecoder decoder{kCodecTypeAvc, 1920, 1080};
    // The units in guest memory, one after another.
    std::size_t total = 0;
    for (const auto& unit : units) {
        total += unit.size();
    }
    // Sized for all units back to back: units of 100, 40 and 60 bytes would take 200 bytes and
    // start at 0, 100 and 140.
    auto* stream = reinterpret_cast<std::uint8_t*>(Host::AllocateGuest(total));
    OrbisVideodec2FrameBuffer frame_buffer{};
    frame_buffer.this_size = sizeof(frame_buffer);
    // The same buffer is passed with every call, so pictures overwrite one another and only their
    // number is kept.
    frame_buffer.frame_buffer = decoder.FrameBuffer();
    frame_buffer.frame_buffer_size = decoder.MaxFrameBufferSize();
    OrbisVideodec2OutputInfo output{};
    output.this_size = kOutputInfoSize;
    for (auto _ : state) {
        std::size_t pictures = 0;
        std::uint8_t* at = stream;
        for (u64 i = 0; i < units.size(); ++i) {
            // Copied inside the timed loop, so the measured time includes bringing the stream into
            // guest memory, which plain decoding does not do.
            std::memcpy(at, units[i].data(), units[i].size());
            const OrbisVideodec2InputData input{sizeof(OrbisVideodec2InputData), at,
                                                units[i].size(), i, i, i};
            at += units[i].size();
            sceVideodec2Decode(decoder.Handle(), &input, &frame_buffer, &output);
            pictures += output.is_valid;
        }
        // Flushes at least once and stops at the first call without a picture. With two pictures
        // held back it makes three calls that add 1, 1 and 0, and the next pass begins with a
        // drained decoder.
        do {
            sceVideodec2Flush(decoder.Handle(), &frame_buffer, &output);
            pictures += output.is_valid;
        } while (output.is_valid != 0);
        benchmark::DoNotOptimize(pictures);
        state.counters["pictures"] = static_cast<double>(pictures);
    }
}

BENCHMARK(BM_PlainDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Videodec2DecodeAndCopy)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // Splits the stream before any benchmark starts, and later calls return the same units.
    Units();
    // The two names must match the registered benchmark functions, so renaming one of those means
    // changing its string here too.
    BenchmarkRatio::RatioReporter reporter{"Videodec2 decode and copy against plain decoding",
                                           "BM_Videodec2DecodeAndCopy", "BM_PlainDecode"};
    return BenchmarkRatio::RunWithRatio(argc, argv, reporter);
}
