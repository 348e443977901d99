/*
 * Keeps the overlay's latest statistics sample fresh on a background thread and turns a sample
 * into display text. Each Start stores the device name and the time of demand, launches the thread
 * the first time and wakes it if it has paused; Run then takes a sample, sleeps and checks whether
 * demand has lapsed. One mutex covers the name and the sample, while demand_mutex covers only the
 * pause handshake, so reading the latest sample does not wait for a paused thread. The free
 * functions at the end work on the single process-wide sampler.
 */
#include "shim/quarn_perf_stats.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/thread.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace QuarnPerfStats {

namespace {

constexpr s64 kIdleNs = 2'000'000'000;
constexpr std::size_t kItemBuffer = 160;

class SteadyClockImpl final : public Clock {
public:
    u64 NowNs() const override {
        return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
    }
    void Sleep(std::chrono::milliseconds duration, std::stop_token stop) override {
        std::mutex sleep_mutex;
        std::condition_variable_any woken;
        std::unique_lock lock{sleep_mutex};
        // The predicate stays false, so spurious wakeups go back to waiting and only the timeout
        // or a stop request ends the sleep.
        woken.wait_for(lock, stop, duration, [] { return false; });
    }
};

bool PauseWhenHidden() {
    // The environment is read once, at first use; changing the variable later has no effect.
    static const bool on = [] {
        const char* value = std::getenv("QUARN_PERF_SAMPLER_PAUSE");
        return value == nullptr || value[0] != '0';
    }();
    return on;
}

// "GPU n/a", "GPU 50%" or "GPU 50% 61°C".
int FormatUse(char* buffer, const char* name, float use, float temperature) {
    // A missing use figure hides the temperature too, even if that one is known.
    if (use < 0.0f) {
        return std::snprintf(buffer, kItemBuffer, "%s n/a", name);
    }
    if (temperature < 0.0f) {
        return std::snprintf(buffer, kItemBuffer, "%s %.0f%%", name, use);
    }
    return std::snprintf(buffer, kItemBuffer, "%s %.0f%% %.0f%s", name, use, temperature, "°C");
}

void FormatItem(char* buffer, unsigned item, const Sample& sample) {
    switch (item) {
    case kFps:
        std::snprintf(buffer, kItemBuffer, "%.0f FPS", sample.fps);
        return;
    case kFrameTime:
        std::snprintf(buffer, kItemBuffer, "%.1f ms", sample.frame_ms);
        return;
    case kUpscaler:
        std::snprintf(buffer, kItemBuffer, "%s",
                      sample.upscaler.empty() ? "Native" : sample.upscaler.c_str());
        return;
    case kGpu:
        FormatUse(buffer, "GPU", sample.gpu_use, sample.gpu_temp);
        return;
    case kCpu:
        FormatUse(buffer, "CPU", sample.cpu_use, sample.cpu_temp);
        return;
    case kRam:
        if (sample.ram_gb < 0.0) {
            std::snprintf(buffer, kItemBuffer, "%s n/a", "RAM");
        } else {
            std::snprintf(buffer, kItemBuffer, "%s %.1f GB", "RAM", sample.ram_gb);
        }
        return;
    case kVram:
        if (sample.vram_gb < 0.0) {
            std::snprintf(buffer, kItemBuffer, "%s n/a", "VRAM");
        } else if (sample.vram_budget_gb < 0.0) {
            std::snprintf(buffer, kItemBuffer, "%s %.1f GB", "VRAM", sample.vram_gb);
        } else {
            std::snprintf(buffer, kItemBuffer, "%s %.1f / %.1f GB", "VRAM", sample.vram_gb,
                          sample.vram_budget_gb);
        }
        return;
    default:
        buffer[0] = '\0';
    }
}

} // namespace

Clock& SteadyClock() {
    // Never destroyed: the process sampler's thread reads it until exit.
    static Clock* const clock = new SteadyClockImpl;
    return *clock;
}

Sampler& ProcessSampler() {
    // Lives until the process ends: the overlay may ask for a sample at any time.
    static Sampler* const sampler = new Sampler{SteadyClock(), PauseWhenHidden()};
    return *sampler;
}

Sampler::Sampler(Clock& clock_, bool pause_when_hidden_)
    : clock{clock_}, pause_when_hidden{pause_when_hidden_} {}

Sampler::~Sampler() {
    // Wakes a sleeping or paused thread. The join follows in the jthread's own destructor, and
    // since `thread` is the last member it runs before the mutexes and the sample it uses are
    // destroyed.
    thread.request_stop();
}

void Sampler::Start(std::string_view name) {
    {
        std::scoped_lock lock{mutex};
        gpu_name.assign(name);
    }
    // The demand time must be stored before `paused` is read below. Run sets `paused` first and
    // then looks at the demand time, so at least one side sees the other and no wakeup is lost.
    last_demand_ns.exchange(static_cast<s64>(clock.NowNs()));
    std::call_once(started, [this] {
        thread = std::jthread{[this](std::stop_token stop) { Run(stop); }};
    });
    if (paused.load()) {
        {
            // Clearing the flag under demand_mutex keeps it from falling between Run's predicate
            // check and its wait, where the notification would be missed.
            std::scoped_lock lock{demand_mutex};
            paused.store(false);
        }
        paused.notify_all();
        demand_cv.notify_one();
    }
}

Sample Sampler::Latest() const {
    std::scoped_lock lock{mutex};
    return latest;
}

bool Sampler::Idle() const {
    // With a last Start at 5.0 s the sampler counts as idle from 7.0 s on.
    return static_cast<s64>(clock.NowNs()) - last_demand_ns.load() >= kIdleNs;
}

void Sampler::Run(std::stop_token stop) {
    Common::SetCurrentThreadName("quarn:PerfStats");
    std::printf("Overlay: CPU/RAM/GPU/VRAM and their temperatures sampled %s\n",
                pause_when_hidden ? "every second while shown (QUARN_PERF_SAMPLER_PAUSE=0: every "
                                    "500 ms)"
                                  : "every 500 ms (QUARN_PERF_SAMPLER_PAUSE=0)");
    std::fflush(stdout);
    while (!stop.stop_requested()) {
        if (pause_when_hidden && Idle()) {
            std::unique_lock lock{demand_mutex};
            paused.store(true);
            // A Start between the first look at the clock and the flag is not lost.
            if (!Idle()) {
                paused.store(false);
            } else {
                paused.notify_all();
                // Returns when Start clears the flag or a stop is requested; the check below keeps
                // the second case from taking one more sample.
                demand_cv.wait(lock, stop, [this] { return !paused.load(); });
            }
        }
        if (stop.stop_requested()) {
            return;
        }
        TakeSample();
        clock.Sleep(std::chrono::milliseconds{pause_when_hidden ? 1000 : 500}, stop);
    }
}

// Only the GPU's name is known; the other figures are not measured.
void Sampler::TakeSample() {
    {
        std::scoped_lock lock{mutex};
        Sample sample;
        sample.gpu_name = gpu_name;
        latest = std::move(sample);
    }
    // Counted after the sample is stored, so whoever waits on Samples and then calls Latest gets
    // this sample or a newer one.
    samples.fetch_add(1);
    samples.notify_all();
}

void Start(const Vulkan::Instance& instance) {
    const auto& name = instance.GetProperties().deviceName;
    // The length is bounded by the array, so a name that fills it without a terminator is not read
    // past its end.
    ProcessSampler().Start(std::string_view{name.data(), ::strnlen(name.data(), name.size())});
}

Sample Latest() {
    return ProcessSampler().Latest();
}

// The order is fixed by the list, not by the caller. Items 9 (kFps and kGpu) with 60 fps and no
// GPU figure give "60 FPS   GPU n/a" on one line.
std::string Format(const Sample& sample, unsigned items, bool one_line) {
    std::string text;
    for (const unsigned item : {kFps, kFrameTime, kUpscaler, kGpu, kCpu, kRam, kVram}) {
        if ((items & item) == 0) {
            continue;
        }
        char buffer[kItemBuffer];
        FormatItem(buffer, item, sample);
        if (!text.empty()) {
            text += one_line ? "   " : "\n";
        }
        text += buffer;
    }
    return text;
}

} // namespace QuarnPerfStats
