// Restoring the stored pipelines while the game runs: warm-up threads read
// the records, load each named stage once and build the pipelines; the GPU
// command thread adopts what was built and merges the loaded stages into the
// cache's programs, a bounded batch at a time.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/singleton.h"
#include "shader_recompiler/info.h"
#include "shim/overlay_interface.h"
#include "video_core/renderer_vulkan/pipeline/cache_storage/serialization.h"
#include "video_core/renderer_vulkan/pipeline/cache_storage/storage.h"
#include "video_core/renderer_vulkan/pipeline/vk_assert_throws.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_binary_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache_background.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_records.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_files.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {

namespace {

using Clock = std::chrono::steady_clock;

// Caps how many finished pipelines one PumpWarmUp call adopts. Adoption runs on every call, while
// new records are taken up at most once per kBatchInterval.
constexpr std::size_t kBuiltPerPump = 64;
constexpr std::size_t kEntriesPerBatch = 32;
// With kEntriesPerBatch this sets the ceiling for submitting: 250 batches a second of 32 records,
// so at most 8000 records a second, however often the pump is called.
constexpr auto kBatchInterval = std::chrono::milliseconds{4};
constexpr auto kProgressLineInterval = std::chrono::seconds{1};
// Slots of a graphics record. FitsSlot compares a stage's enum number with its slot, so these two
// have to stay equal to the numbers of the matching Shader::SwStage values.
constexpr u32 kFragmentSlot = 0;
constexpr u32 kVertexSlot = 3;
constexpr u32 kReportedStaleStages = 8;
// As in the synchronous restore: a stored permutation number far beyond what
// a crowded shader reaches is damage.
constexpr u64 kBackgroundMaxPermutation = 4096;

Storage::DataBase& BackgroundStore() {
    return *Common::Singleton<Storage::DataBase>::Instance();
}

u64 NsSince(Clock::time_point start) {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// Relaxed order is enough: the sums carry no other data with them and are read for the closing
// profile.
void AddNs(std::atomic<u64>& sum, Clock::time_point start) {
    sum.fetch_add(NsSince(start), std::memory_order_relaxed);
}

double Seconds(u64 ns) {
    return static_cast<double>(ns) / 1e9;
}

double Millis(u64 ns) {
    return static_cast<double>(ns) / 1e6;
}

// Whether a stage of this kind belongs in this slot of a record.
bool FitsSlot(Shader::SwStage stage, u32 slot, bool compute) {
    // Compute needs its own rule because its single stage sits in slot 0, which in a graphics
    // record is the fragment slot.
    if (compute) {
        return slot == 0 && stage == Shader::SwStage::Compute;
    }
    return static_cast<u32>(stage) == slot;
}

// The stale-stage report shares its first eight lines with every other
// reader of the process.
void ReportStaleStage(u64 recorded, u64 current) {
    // fetch_add returns the count before the addition, so values 0 to 7 print and the ninth stale
    // stage is silent. The counter still goes up, since FinishBackgroundWarmUp reports the whole
    // sum.
    if (g_stale_stage_pipelines.fetch_add(1, std::memory_order_relaxed) < kReportedStaleStages) {
        std::printf("Pipeline cache: a cached pipeline names a shader stage that was replaced "
                    "since (binary %#llx, now %#llx); it compiles when used\n",
                    static_cast<unsigned long long>(recorded),
                    static_cast<unsigned long long>(current));
        std::fflush(stdout);
    }
}

// A build job's own copy of a stage's description: the program's Info is
// re-flattened by the GPU command thread for every draw, so jobs never read
// it. The copy's user data points at the job's own words.
struct StageCopy {
    Shader::Info info;
    std::array<u32, Shader::Info::kNumUserData> user_data{};

    // Copying Info copies ud_words as a span that still points at the live words, so the words are
    // copied too and the span is aimed at this object's array. The count is clamped to the array,
    // and the span covers just the words that were copied.
    explicit StageCopy(const Shader::Info& live) : info{live} {
        const std::size_t count = std::min(live.ud_words.size(), user_data.size());
        std::copy_n(live.ud_words.begin(), count, user_data.begin());
        info.ud_words = std::span<const u32>{user_data.data(), count};
    }
    // A copied StageCopy would hold a span into the array of the object it came from, so copying
    // is ruled out and jobs hold these through shared_ptr.
    StageCopy(const StageCopy&) = delete;
    StageCopy& operator=(const StageCopy&) = delete;
};

using StageInfos = std::array<const Shader::Info*, PipelineSelection::kNumStages>;

// A pipeline keeps the descriptions it was built from for its draws: those
// are the programs' own, not the job's copies.
void PointAtPrograms(Pipeline& pipeline, const StageInfos& copies, const StageInfos& programs) {
    // The pipeline was built with pointers into the job's copies, which die with the job. Each
    // pointer is replaced in place by the program's description at the same index. With copies {A,
    // null, null, B} and programs {P, null, null, Q}, a stage pointing at B ends up at Q. Null
    // stages are left alone, as empty slots are null in both arrays.
    for (const Shader::Info*& stage : pipeline.stages) {
        for (std::size_t i = 0; i < copies.size(); ++i) {
            if (stage != nullptr && stage == copies[i]) {
                stage = programs[i];
                break;
            }
        }
    }
}

} // namespace

// Returns false when the store cannot be read from several threads, in which case nothing has been
// started. True does not prove that a warm-up runs: it is also returned when the profile check
// fails or a crashed cache was dropped, and background_warmup then stays null.
bool PipelineCache::StartBackgroundWarmUp() {
    Storage::DataBase& store = BackgroundStore();
    if (!store.ConcurrentReads()) {
        return false;
    }
    if (!CheckCacheProfile() || DropCrashedCache()) {
        return true;
    }
    auto state = std::make_unique<BackgroundWarmup>();
    state->start = Clock::now();
    // Set one interval into the past so that the first pump passes the kBatchInterval test at once
    // instead of waiting 4 ms.
    state->last_batch = state->start - kBatchInterval;
    state->last_pump = state->start;
    state->last_progress_line = state->start;
    state->threads = BackgroundWarmupThreadCount();
    state->pool = std::make_unique<WarmupPool>(state->threads, true);
    // The reference is taken before the unique_ptr is moved. The object itself stays where it is
    // on the heap, so the reader job can keep using it.
    BackgroundWarmup& warmup = *state;
    background_warmup = std::move(state);

    // Reading the store is itself one job of the pool, so it occupies a warm-up thread until the
    // last record is read, and the other threads can build meanwhile. StopWarmUp ends it early
    // through the stop flag, which is polled by ForEachBlob.
    warmup.pool->Post([this, &warmup] {
        const Clock::time_point begin = Clock::now();
        Storage::DataBase& db = BackgroundStore();
        // ReadWarmEntry asks IsCrowdedShader about the stages it loads, so the search has to come
        // before the first record.
        FindCrowdedShaders();
        warmup.total.store(static_cast<u32>(std::min<u64>(
                               db.CountBlobs(Storage::BlobType::PipelineKey), UINT32_MAX)),
                           std::memory_order_relaxed);
        db.ForEachBlob(
            Storage::BlobType::PipelineKey,
            [this, &warmup](std::vector<u8>&& record) { ReadWarmEntry(warmup, std::move(record)); },
            [&warmup] { return warmup.stop.load(std::memory_order_relaxed); });
        // The map belongs to the reader, which needs it no longer. Stages named by queued records
        // live on through those records; a stage nobody else holds is destroyed here, along with a
        // module that no program took.
        warmup.stages.clear();
        warmup.reader_ns.store(NsSince(begin), std::memory_order_relaxed);
        // Stored last, with release order, to pair with the acquire load in PumpWarmUp. Once the
        // GPU thread sees false, the records pushed before are visible as well, so an empty inbox
        // then means that no more will come.
        warmup.reading.store(false, std::memory_order_release);
        return true;
    });
    std::printf("Pipeline warm-up: loading in the background (%u threads)\n", warmup.threads);
    std::fflush(stdout);
    return true;
}

bool PipelineCache::WarmingUpInBackground() const {
    // finished is a plain bool that the GPU command thread writes, so this question belongs on
    // that thread.
    return background_warmup != nullptr && !background_warmup->finished;
}

// Turns one stored record into an Entry: parse the key, load the stages it names or reuse loaded
// ones, run the checks, queue it. Each return goes through passed_over, which counts the record as
// done at once. A queued record is counted as read here and as done later, by the pump or the
// pool's failure count, so a record must not take both ways.
void PipelineCache::ReadWarmEntry(BackgroundWarmup& state, std::vector<u8>&& bytes) {
    const Clock::time_point begin = Clock::now();
    const auto finish = [&state, begin] {
        AddNs(state.entry_ns, begin);
        state.read.fetch_add(1, std::memory_order_relaxed);
    };
    const auto passed_over = [&state, &finish] {
        state.done.fetch_add(1, std::memory_order_relaxed);
        finish();
    };

    // Stored bytes are never trusted: a record that does anything wrong is
    // passed over and the reader goes on with the next one.
    BackgroundWarmup::Entry entry;
    // Zero stands for "no print known". Compute records leave the array at zero, and the
    // comparison further down is made for graphics records alone.
    std::array<u64, 6> prints{};
    std::array<u64, PipelineSelection::kNumStages> stage_keys{};
    try {
        const ScopedAssertThrows throwing;
        Serialization::Archive archive{std::move(bytes)};
        Serialization::Reader reader{archive};
        // The version comes first because the layout of the rest depends on it. A record of
        // another version is passed over before its key is read, and it stays in the store.
        if (reader.Read<u32>() != Serialization::PipelineKeyVersion) {
            passed_over();
            return;
        }
        entry.is_compute = reader.Read<u32>() != 0;
        if (entry.is_compute) {
            entry.compute_key = reader.Read<ComputePipelineKey>();
            // A compute pipeline's key is the key of its one stage. The other slots stay 0 and are
            // skipped by the loading loop.
            stage_keys[0] = entry.compute_key;
        } else {
            reader.Read(entry.key);
            if (!DeserializeSupport(reader, entry.support)) {
                passed_over();
                return;
            }
            // Key, support and prints are consumed from the same archive in the order they were
            // stored, so this call cannot move ahead of DeserializeSupport.
            prints = ReadStagePrints(archive);
            std::copy_n(entry.key.stage_keys.begin(), stage_keys.size(), stage_keys.begin());
        }
    } catch (const std::exception& error) {
        LOG_WARNING("Render.Vulkan", "Pipeline cache: a stored pipeline is refused: {}",
                    error.what());
        passed_over();
        return;
    }

    const vk::Device device = instance.GetDevice();
    for (u32 slot = 0; slot < stage_keys.size(); ++slot) {
        const u64 stage_key = stage_keys[slot];
        if (stage_key == 0) {
            continue;
        }
        // A reference into the robin map, valid only until the next insertion, so nothing may be
        // added to the map before it is filled below. Refused stages are remembered too: a hundred
        // records naming one damaged stage cost one attempt to load it.
        auto& known = state.stages[stage_key];
        if (!known) {
            const Clock::time_point stage_start = Clock::now();
            u64 module_time = 0;
            auto stage = std::make_shared<WarmStage>();
            stage->device = device;
            // The program starts with an empty Info that LoadShaderMeta fills in place. It lives
            // on the heap, so the pointer in spec stays right when the shared_ptr is moved.
            stage->program = std::make_shared<Program>(Shader::Info{});
            stage->spec.info = &stage->program->info;
            try {
                const ScopedAssertThrows throwing;
                const std::string meta_name = fmt::format("{:#018x}", stage_key);
                std::vector<u8> meta;
                if (BackgroundStore().Contains(Storage::BlobType::ShaderMeta, meta_name)) {
                    BackgroundStore().Load(Storage::BlobType::ShaderMeta, meta_name, meta);
                } else {
                    // gone is stronger than having no module: it makes the caller of this stage
                    // delete the pipeline record, whereas a stage that merely failed to load
                    // leaves the record stored.
                    stage->gone = true;
                }
                Serialization::Archive description{std::move(meta)};
                u64 digest = 0;
                // The flag is an extra result of LoadShaderMeta. It is cleared before the call and
                // read straight after, or a true left by an earlier stage would mark this one as
                // well.
                t_motion_fragment_rejected = false;
                bool parsed = !description.data.empty() &&
                              LoadShaderMeta(description, stage->program->info,
                                             stage->fetch_shader_data, stage->spec,
                                             stage->permutation, digest);
                stage->motion_rejected = t_motion_fragment_rejected;
                const Shader::Info& info = stage->program->info;
                const u64 hash = info.program_hash;
                stage->sw_stage = info.sw_stage;
                // A description stored under another key, or with a number
                // out of range, is damage.
                parsed = parsed && stage->permutation < kBackgroundMaxPermutation &&
                         StageKey(hash, stage->permutation) == stage_key &&
                         StoredWorkgroupRuns(info, stage->spec.runtime_info);
                // A crowded shader gets no module but is not marked gone. Its records therefore
                // stay in the store and are dropped from this warm-up when the pump finds no
                // merged program.
                if (parsed && !IsCrowdedShader(hash)) {
                    const bool compute = info.hw_stage == Shader::HwStage::Compute;
                    const std::string binary_name =
                        Serialization::ShaderBinaryName(hash, stage->permutation, compute);
                    std::vector<u32> words;
                    if (BackgroundStore().Contains(Storage::BlobType::ShaderSpirv, binary_name)) {
                        BackgroundStore().Load(Storage::BlobType::ShaderSpirv, binary_name, words);
                    }
                    if (words.empty()) {
                        // A description without its SPIR-V is of no use.
                        BackgroundStore().Remove(Storage::BlobType::ShaderMeta, meta_name);
                        stage->gone = true;
                    } else if (!BinaryMatchesMeta(words, digest, hash, stage->permutation,
                                                  compute)) {
                        stage->gone = true;
                    } else {
                        const Clock::time_point module_start = Clock::now();
                        stage->module = CompileSPV(words, device);
                        // The print is set only together with a module. A stage that failed keeps
                        // 0 and so takes no part in the stale-stage comparison.
                        stage->print = digest;
                        module_time = NsSince(module_start);
                        state.module_ns.fetch_add(module_time, std::memory_order_relaxed);
                        state.modules.fetch_add(1, std::memory_order_relaxed);
                    }
                }
            } catch (const std::exception& error) {
                LOG_WARNING("Render.Vulkan", "Pipeline cache: stored stage {:#x} is refused: {}",
                            stage_key, error.what());
            }
            // Module creation is timed on its own, so it is taken out here: a stage that took 5
            // ms, 3 of them in CompileSPV, adds 2 ms to stage_ns and 3 ms to module_ns.
            state.stage_ns.fetch_add(NsSince(stage_start) - module_time,
                                     std::memory_order_relaxed);
            // Without a module there is nothing to merge. Being settled makes the pump skip
            // MergeWarmStage, merged_program stays null, and records naming this stage are counted
            // as done without a build.
            if (!stage->module) {
                stage->settled = true;
            }
            known = std::move(stage);
        }
        entry.stages[slot] = known;
    }
    // A record naming a stage that is gone can never be restored.
    if (std::ranges::any_of(entry.stages, [](const auto& stage) { return stage && stage->gone; })) {
        if (entry.is_compute) {
            RemovePipelineRecord(entry.compute_key);
        } else {
            RemovePipelineRecord(entry.key);
        }
        passed_over();
        return;
    }

    if (!entry.is_compute) {
        const WarmStage* fragment = entry.stages[kFragmentSlot].get();
        const WarmStage* vertex = entry.stages[kVertexSlot].get();
        const bool fragment_motion = fragment != nullptr && fragment->motion_rejected;
        // Graphics records with a motion target, or with a fragment stage rejected for motion, are
        // not restored, but they stay stored. The pair counter covers the part of them whose
        // fragment was rejected while the vertex stage did load.
        if (entry.key.motion_target != 0 || fragment_motion) {
            g_motion_fragment_pipelines.fetch_add(1, std::memory_order_relaxed);
            if (fragment_motion && vertex != nullptr && vertex->module) {
                g_motion_fragment_pairs.fetch_add(1, std::memory_order_relaxed);
            }
            passed_over();
            return;
        }
        for (u32 slot = 0; slot < entry.stages.size(); ++slot) {
            const WarmStage* stage = entry.stages[slot].get();
            // Both prints must be known before they can disagree. Recorded 0x10 against current
            // 0x20 passes the record over; recorded 0 against 0x20 lets it through, as does a
            // stage without a module, which the pump sorts out later.
            if (stage != nullptr && stage->module && prints[slot] != 0 && stage->print != 0 &&
                prints[slot] != stage->print) {
                ReportStaleStage(prints[slot], stage->print);
                passed_over();
                return;
            }
        }
    }
    // A stage only fits the slot of its own kind.
    for (u32 slot = 0; slot < entry.stages.size(); ++slot) {
        const WarmStage* stage = entry.stages[slot].get();
        if (stage != nullptr && stage->module &&
            !FitsSlot(stage->sw_stage, slot, entry.is_compute)) {
            LOG_WARNING("Render.Vulkan", "Cached stage in slot {} is of another kind, skipping "
                                         "preload",
                        slot);
            passed_over();
            return;
        }
    }
    entry.queued_at = Clock::now();
    // From here the stages belong to the GPU command thread, so the reader must not change them
    // after this push. It may still hand the same stages on with later records.
    state.entries.Push(std::move(entry));
    finish();
}

// Puts a loaded stage into the program cache; the caller holds program_lock. Either the whole
// program moves in, or its permutation joins an existing program, or an equal permutation already
// there is reused. The result is kept in merged_program and merged_module for later records, and
// merged_program stays null on refusal. settled is set first, so a refused stage is not tried
// again.
bool PipelineCache::MergeWarmStage(WarmStage& stage) {
    stage.settled = true;
    if (!stage.program) {
        return false;
    }
    Shader::Info& info = stage.program->info;
    const u64 hash = info.program_hash;
    if (stage.print != 0) {
        NoteStagePrint(StageKey(hash, stage.permutation), stage.print, false);
    }
    const auto it = program_cache.find(hash);
    if (it == program_cache.end()) {
        // The raw pointer is taken before the shared_ptr moves into the cache; stage.program is
        // empty afterwards.
        Program* const program = stage.program.get();
        program->InsertPermut(stage.module, std::move(stage.spec), stage.permutation);
        program->info_copy = std::make_unique<Shader::Info>(program->info);
        program_cache.emplace(hash, std::move(stage.program));
        // The program owns the module now. Without this flag ~WarmStage would destroy a module
        // that pipelines may still be built from.
        stage.module_given = true;
        stage.merged_program = program;
        stage.merged_module = stage.module;
        return true;
    }
    Program& program = *it->second;
    // A program the GPU thread refused or is compiling right now is left
    // alone; its pipelines compile when they are needed.
    if (program.failed || program.pending) {
        return false;
    }
    std::optional<u64> found;
    for (u64 i = 0; i < program.modules.size(); ++i) {
        const Program::Module& candidate = program.modules[i];
        // Slots are indexed by permutation number and may be empty, so the module is tested before
        // the specializations are compared.
        if (candidate.module && candidate.spec == stage.spec) {
            found = i;
            break;
        }
    }
    vk::ShaderModule module{};
    if (!found) {
        // Another specialization already holds this number. Overwriting it would change what its
        // stage key means, so the stored stage gives way.
        if (stage.permutation < program.modules.size() &&
            program.modules[stage.permutation].module) {
            return false;
        }
        // The spec still points at the Info of the stage's own program, which goes away with the
        // stage. It has to point at the cached program before it is moved in.
        stage.spec.info = &program.info;
        // The permutation binds by the description stored with it.
        program.InsertPermut(stage.module, std::move(stage.spec), stage.permutation,
                             std::make_unique<Shader::Info>(info));
        if (!program.info_copy) {
            program.info_copy = std::make_unique<Shader::Info>(program.info);
        }
        stage.module_given = true;
        module = stage.module;
    } else {
        // The stage key is made from hash and permutation, so an equal specialization under
        // another number does not do. If the record names number 2 and the match sits at 0, the
        // stage is refused.
        if (*found != stage.permutation) {
            return false;
        }
        // The program's existing module is used. The stage's own duplicate is not given away, so
        // it is destroyed with the stage.
        module = program.modules[*found].module;
    }
    stage.merged_program = &program;
    stage.merged_module = module;
    return true;
}

// One step of the warm-up on the GPU command thread. Finished pipelines are adopted on every call;
// at most once per interval, queued records are matched with merged stages and posted as build
// jobs, progress is reported and the end is checked for.
void PipelineCache::PumpWarmUp() {
    if (!background_warmup || background_warmup->finished) {
        return;
    }
    BackgroundWarmup& state = *background_warmup;
    const Clock::time_point now = Clock::now();
    // Measures the longest pause between two pumps, during which finished work had to wait. It
    // shows up as "gap max" in the profile.
    state.gap_max_ns = std::max<u64>(
        state.gap_max_ns,
        static_cast<u64>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - state.last_pump).count()));
    state.last_pump = now;

    for (BackgroundWarmup::Built& built : state.built.Take(kBuiltPerPump)) {
        if (built.graphics) {
            // A pipeline the normal road built meanwhile is kept.
            const auto [it, inserted] = graphics_pipelines.try_emplace(built.key, nullptr);
            if (inserted) {
                // Iterators of tsl::robin_map give const access through second, so the null
                // placeholder is filled through value().
                it.value() = std::move(built.graphics);
                ++state.added;
                restored_pipelines.fetch_add(1, std::memory_order_relaxed);
            }
        } else if (built.compute) {
            const auto [it, inserted] = compute_pipelines.try_emplace(built.compute_key, nullptr);
            if (inserted) {
                it.value() = std::move(built.compute);
                ++state.added;
                restored_pipelines.fetch_add(1, std::memory_order_relaxed);
            }
        }
        state.done.fetch_add(1, std::memory_order_relaxed);
    }

    if (now - state.last_batch >= kBatchInterval) {
        state.last_batch = now;
        ++state.batches;
        // A build that fails never arrives in the built inbox, so it is missing from done and
        // added from the pool's count: 90 done and 2 failed show as 92. The larger of total and
        // this sum is the upper end, because total is still 0 until the reader has counted the
        // records.
        const u32 d = state.done.load(std::memory_order_relaxed) +
                      state.pool->failed.load(std::memory_order_relaxed);
        QuarnOverlay::SetBackgroundLoading(d, std::max(state.total.load(std::memory_order_relaxed),
                                                       d));
        for (BackgroundWarmup::Entry& entry : state.entries.Take(kEntriesPerBatch)) {
            state.read_queue_ns.fetch_add(NsSince(entry.queued_at), std::memory_order_relaxed);
            // Checked before merging, so a pipeline the game has already needed costs no build
            // job.
            const bool present =
                entry.is_compute ? compute_pipelines.contains(entry.compute_key)
                                 : graphics_pipelines.find(entry.key) != graphics_pipelines.end();
            if (present) {
                state.done.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            std::array<const Shader::Info*, PipelineSelection::kNumStages> infos{};
            std::array<vk::ShaderModule, PipelineSelection::kNumStages> modules{};
            std::optional<Shader::Gcn::FetchShaderData> fetch;
            bool complete = true;
            {
                // Held while programs are looked up and changed, and released before the
                // descriptions are copied and the job is posted, so other users of the program
                // cache wait less.
                std::unique_lock lock{program_lock};
                for (u32 slot = 0; slot < entry.stages.size(); ++slot) {
                    WarmStage* stage = entry.stages[slot].get();
                    if (stage == nullptr) {
                        continue;
                    }
                    // Many records can share a stage. The first one to arrive merges it, and the
                    // later ones read the stored outcome.
                    if (!stage->settled) {
                        MergeWarmStage(*stage);
                    }
                    if (stage->merged_program == nullptr) {
                        complete = false;
                        break;
                    }
                    infos[slot] = &stage->merged_program->DescriptionOf(stage->permutation);
                    modules[slot] = stage->merged_module;
                    fetch = stage->fetch_shader_data;
                }
            }
            if (!complete) {
                state.done.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            // The job gets its own copies of everything it reads; the built
            // pipeline points at the programs' own descriptions.
            std::array<std::shared_ptr<StageCopy>, PipelineSelection::kNumStages> copies;
            for (u32 slot = 0; slot < infos.size(); ++slot) {
                if (infos[slot] != nullptr) {
                    copies[slot] = std::make_shared<StageCopy>(*infos[slot]);
                }
            }
            state.submitted.fetch_add(1, std::memory_order_relaxed);
            const Clock::time_point posted = Clock::now();
            // From here until the job is gone, run or discarded, the driver
            // has a stored pipeline to build.
            state.pool->Post([this, &state, posted, loading = WarmupMarkHold{},
                              is_compute = entry.is_compute,
                              key = entry.key, compute_key = entry.compute_key,
                              support = entry.support, copies = std::move(copies), infos, modules,
                              fetch = std::move(fetch)]() mutable {
                AddNs(state.build_queue_ns, posted);
                const Clock::time_point begin = Clock::now();
                const ScopedAssertThrows throwing;
                std::array<const Shader::Info*, PipelineSelection::kNumStages> own{};
                for (u32 slot = 0; slot < copies.size(); ++slot) {
                    own[slot] = copies[slot] ? &copies[slot]->info : nullptr;
                }
                BackgroundWarmup::Built built;
                built.key = key;
                built.compute_key = compute_key;
                if (is_compute) {
                    ComputePipeline::SerializationSupport fresh{};
                    built.compute = std::make_unique<ComputePipeline>(
                        instance, scheduler, desc_heap, profile, *main_cache, compute_key,
                        *own[0], modules[0], fresh, true);
                    PointAtPrograms(*built.compute, own, infos);
                } else {
                    const std::array<Shader::RuntimeInfo, PipelineSelection::kNumStages>
                        runtime_infos{};
                    built.graphics = std::make_unique<GraphicsPipeline>(
                        instance, scheduler, desc_heap, profile, key, *main_cache, own,
                        runtime_infos, fetch, modules, support, true);
                    PointAtPrograms(*built.graphics, own, infos);
                }
                // The pointers must already lead to the programs at this point. After the push the
                // GPU thread may adopt and draw with the pipeline, while the copies vanish with
                // the job.
                state.built.Push(std::move(built));
                AddNs(state.build_ns, begin);
                state.completed.fetch_add(1, std::memory_order_relaxed);
                return true;
            });
        }

        const Clock::time_point after = Clock::now();
        if (after - state.last_progress_line >= kProgressLineInterval) {
            state.last_progress_line = after;
            std::printf("Warm-up progress: %.2f s, read %u, submitted %u, completed %u, done "
                        "%u/%u, batches %u, reading %u\n",
                        std::chrono::duration<double>(after - state.start).count(),
                        state.read.load(), state.submitted.load(), state.completed.load(),
                        state.done.load(), state.total.load(), state.batches,
                        state.reading.load() ? 1u : 0u);
            std::fflush(stdout);
        }
        // The tests follow the path of the work, and their order matters. Once reading has ended
        // no entries can arrive, with none queued no job can be posted, and a job pushes its
        // result before it ends. Looking at built before Busy could miss a pipeline pushed between
        // the two tests.
        if (!state.reading.load(std::memory_order_acquire) && state.entries.Empty() &&
            !state.pool->Busy() && state.built.Empty()) {
            FinishBackgroundWarmUp(state);
        }
    }

    const u64 spent = NsSince(now);
    state.pump_ns += spent;
    state.pump_max_ns = std::max(state.pump_max_ns, spent);
}

// Runs once, when no work is left. Setting finished turns later pumps into an early return and
// tells StopWarmUp that FinishPreload has been called. The state itself stays allocated until
// StopWarmUp.
void PipelineCache::FinishBackgroundWarmUp(BackgroundWarmup& state) {
    const double seconds = std::chrono::duration<double>(Clock::now() - state.start).count();
    std::printf("Pipeline warm-up: %u of %u pipelines in %.2f s in the background (%u threads)\n",
                state.added, state.total.load(), seconds, state.threads);
    LOG_INFO("Render", "Preloaded {} pipelines in the background", state.added);
    std::printf("Pipeline warm-up: skipped %u cached pipelines with motion vectors (%u of them "
                "name a vertex shader that is no motion one now) and %u with a stage replaced "
                "since\n",
                g_motion_fragment_pipelines.load(), g_motion_fragment_pairs.load(),
                g_stale_stage_pipelines.load());
    std::fflush(stdout);
    ReportPipelineBinaryCache();
    // Build and queue times are sums over jobs and records, so they can exceed the wall time: four
    // threads building for 2 s each show as 8 thread-seconds.
    std::printf("Warm-up profile: reader wall %.3f s, entries %.3f s, shader IO/meta %.3f s, "
                "modules %.3f s (%u); GPU pump %.3f s, max %.3f ms, gap max %.3f ms, batches %u; "
                "builds %.3f thread-s, read queue %.3f item-s, build queue %.3f item-s\n",
                Seconds(state.reader_ns.load()), Seconds(state.entry_ns.load()),
                Seconds(state.stage_ns.load()), Seconds(state.module_ns.load()),
                state.modules.load(), Seconds(state.pump_ns), Millis(state.pump_max_ns),
                Millis(state.gap_max_ns), state.batches, Seconds(state.build_ns.load()),
                Seconds(state.read_queue_ns.load()), Seconds(state.build_queue_ns.load()));
    std::fflush(stdout);
    ReportPipelineBinaryProfile();
    const u32 built = g_quarn_pipelines_built.load();
    // At least 1, so that a run without graphics pipelines does not divide by zero. With 200
    // built, 5000 ms in all and 4000 ms in the driver, the line reads 25.0 ms each, driver 20.0,
    // the rest 5.0, and 5.0 s in all.
    const double per = static_cast<double>(std::max<u32>(built, 1));
    const double total_ms = Millis(g_quarn_pipeline_total_ns.load());
    const double driver_ms = Millis(g_quarn_pipeline_driver_ns.load());
    std::printf("Pipeline build time: %u graphics pipelines, %.1f ms each (driver %.1f ms, the "
                "rest %.1f ms), %.1f s in all\n",
                built, total_ms / per, driver_ms / per, (total_ms - driver_ms) / per,
                total_ms / 1000.0);
    std::fflush(stdout);
    state.finished = true;
    QuarnOverlay::SetBackgroundLoading(0, 0);
    BackgroundStore().FinishPreload();
}

// Ends the warm-up at any stage, and does nothing if none was started. Pipelines built but not yet
// adopted are destroyed with the state.
void PipelineCache::StopWarmUp() {
    if (!background_warmup) {
        return;
    }
    // Raised before Drain, so that a reader still busy leaves its loop early instead of going
    // through the rest of the store.
    background_warmup->stop.store(true, std::memory_order_relaxed);
    // Stopping is no crash: the discarded builds take the mark with them.
    background_warmup->pool->Drain();
    // Read before reset destroys the state. FinishPreload is then called after the warm-up threads
    // are joined, so none of them is still reading the store, and it is skipped if
    // FinishBackgroundWarmUp has already called it.
    const bool unfinished = !background_warmup->finished;
    background_warmup.reset();
    if (unfinished) {
        BackgroundStore().FinishPreload();
    }
    QuarnOverlay::SetBackgroundLoading(0, 0);
}

} // namespace Vulkan
