/*
 * Creates graphics pipelines from driver pipeline binaries kept on disk, so that a pipeline seen
 * before can be restored instead of compiled. InitializePipelineBinaryCache comes first: it looks
 * up the entry points and yields the global key, whose zero size keeps the cache off.
 * CreateCachedGraphicsPipeline then asks the driver for the pipeline's key, looks for a file named
 * after it, and either restores from that file or compiles with capture and saves the result. A
 * missing, stale or refused file leads to a compile. Pipeline and binary calls go through a table
 * that SetDriver can replace, and shared atomic counters feed the reports.
 */
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_binary_cache.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <xxhash.h>

#include "common/emulator_settings.h"
#include "common/log.h"

namespace Vulkan {

// Counts the time of each creation made through CreatePipeline: restores, capturing compiles and
// plain creations alike.
std::atomic<u64> g_quarn_pipeline_driver_ns{0};

namespace {

// With the cache on, a request counts as one hit or one miss. A file the driver refuses adds a
// rejection and then also a miss, since the pipeline is compiled after all. One request can add
// several errors, for example when both the save and the release of captured data fail.
std::atomic<u64> binary_hits{0};
std::atomic<u64> binary_misses{0};
std::atomic<u64> binary_rejected{0};
std::atomic<u64> binary_saved{0};
std::atomic<u64> binary_errors{0};
// Durations are summed over threads, so they can exceed wall time. The call counts are the
// divisors for the averages in PrintReport.
std::atomic<u64> binary_restore_ns{0};
std::atomic<u64> binary_restore_calls{0};
std::atomic<u64> binary_compile_ns{0};
std::atomic<u64> binary_compile_calls{0};
std::atomic<u64> binary_key_ns{0};
std::atomic<u64> binary_load_ns{0};
std::atomic<u64> binary_handles_ns{0};

using Clock = std::chrono::steady_clock;
using PipelineBinaryCache::Binary;
using PipelineBinaryCache::MaxBinaries;
using PipelineBinaryCache::MaxFileSize;
using PipelineBinaryCache::MaxKeySize;

constexpr u32 Magic = 0x31425047; // "GPB1"
// Decode accepts this exact number, so a change of the file layout must raise it; older files then
// fail to decode and their pipelines are compiled again.
constexpr u32 Version = 1;
// Size of the XXH3-64 that ends a file and covers every byte before it.
constexpr std::size_t DigestSize = 8;

u64 Since(Clock::time_point start) {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

void Add(std::atomic<u64>& counter, u64 value) {
    // Relaxed order is enough because no other data is published through these counters.
    counter.fetch_add(value, std::memory_order_relaxed);
}

// The device's own entry points, looked up once per device.
struct RealDriver {
    PFN_vkVoidFunction create_binaries = nullptr;
    PFN_vkVoidFunction destroy_binary = nullptr;
    PFN_vkVoidFunction get_pipeline_key = nullptr;
    PFN_vkVoidFunction get_binary_data = nullptr;
    PFN_vkVoidFunction release_captured = nullptr;
};
// Written without a lock by InitializePipelineBinaryCache, which therefore has to finish before
// another thread uses the device driver.
RealDriver real_driver;

using CreateBinariesFn = VkResult(VKAPI_PTR*)(VkDevice, const void*, const VkAllocationCallbacks*,
                                              void*);
using DestroyBinaryFn = void(VKAPI_PTR*)(VkDevice, void*, const VkAllocationCallbacks*);
using GetPipelineKeyFn = VkResult(VKAPI_PTR*)(VkDevice, const void*, void*);
using GetBinaryDataFn = VkResult(VKAPI_PTR*)(VkDevice, const void*, void*, std::size_t*, void*);
using ReleaseCapturedFn = VkResult(VKAPI_PTR*)(VkDevice, const void*,
                                               const VkAllocationCallbacks*);

// The binary entries read real_driver at the moment of the call, so they need a successful
// initialization first. The two pipeline entries use the ordinary dispatcher and work even while
// the cache is off.
const PipelineBinaryCache::Driver device_driver{
    .create_binaries =
        [](vk::Device device, const vk::PipelineBinaryCreateInfoKHR* info,
           vk::PipelineBinaryHandlesInfoKHR* handles) {
            const auto fn = reinterpret_cast<CreateBinariesFn>(real_driver.create_binaries);
            return static_cast<vk::Result>(fn(device, info, nullptr, handles));
        },
    .destroy_binary =
        [](vk::Device device, vk::PipelineBinaryKHR binary) {
            const auto fn = reinterpret_cast<DestroyBinaryFn>(real_driver.destroy_binary);
            // The void* in the function type stands for the binary handle, which Vulkan defines as
            // a pointer on 64-bit targets.
            fn(device, reinterpret_cast<void*>(binary), nullptr);
        },
    .get_pipeline_key =
        [](vk::Device device, const vk::PipelineCreateInfoKHR* info,
           vk::PipelineBinaryKeyKHR* key) {
            const auto fn = reinterpret_cast<GetPipelineKeyFn>(real_driver.get_pipeline_key);
            return static_cast<vk::Result>(fn(device, info, key));
        },
    .get_binary_data =
        [](vk::Device device, const vk::PipelineBinaryDataInfoKHR* info,
           vk::PipelineBinaryKeyKHR* key, std::size_t* size, void* data) {
            const auto fn = reinterpret_cast<GetBinaryDataFn>(real_driver.get_binary_data);
            return static_cast<vk::Result>(fn(device, info, key, size, data));
        },
    .release_captured =
        [](vk::Device device, const vk::ReleaseCapturedPipelineDataInfoKHR* info) {
            const auto fn = reinterpret_cast<ReleaseCapturedFn>(real_driver.release_captured);
            return static_cast<vk::Result>(fn(device, info, nullptr));
        },
    .create_pipeline =
        [](vk::Device device, vk::PipelineCache cache, const vk::GraphicsPipelineCreateInfo& info,
           vk::Pipeline* pipeline) {
            return device.createGraphicsPipelines(cache, 1, &info, nullptr, pipeline);
        },
    .destroy_pipeline = [](vk::Device device,
                           vk::Pipeline pipeline) { device.destroyPipeline(pipeline); },
};

std::atomic<const PipelineBinaryCache::Driver*> test_driver{nullptr};

const PipelineBinaryCache::Driver& Calls() {
    // Acquire pairs with the release in SetDriver, so a table filled before it was set is seen
    // complete here.
    const auto* driver = test_driver.load(std::memory_order_acquire);
    return driver != nullptr ? *driver : device_driver;
}

std::vector<u8> KeyBytes(const vk::PipelineBinaryKeyKHR& key) {
    // A size outside 1..MaxKeySize gives an empty vector, which callers take as "no usable key";
    // the size is checked before the array is read.
    if (key.keySize < 1 || key.keySize > MaxKeySize) {
        return {};
    }
    return std::vector<u8>(key.key, key.key + key.keySize);
}

std::string Hex(const std::vector<u8>& bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const u8 byte : bytes) {
        // Two digits for each byte keep different keys from sharing a file name: 07 A0 becomes
        // "07a0", not "7a0".
        text += fmt::format("{:02x}", byte);
    }
    return text;
}

void PutU32(std::vector<u8>& out, u32 value) {
    for (int i = 0; i < 4; ++i) {
        // Shifting out the low byte first fixes the file's byte order whatever the host's own is.
        out.push_back(static_cast<u8>(value >> (8 * i)));
    }
}

void PutU64(std::vector<u8>& out, u64 value) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<u8>(value >> (8 * i)));
    }
}

u64 GetLE(const u8* bytes, int size) {
    u64 value = 0;
    for (int i = 0; i < size; ++i) {
        // The byte is widened before the shift, as a shift by 32 or more would overflow an int.
        // The bytes 47 50 42 31 with size 4 give 0x31425047, the value of Magic. The size must not
        // exceed 8.
        value |= static_cast<u64>(bytes[i]) << (8 * i);
    }
    return value;
}

// Reads fields up to `end`, refusing any that would pass it.
struct BinaryReader {
    const u8* at;
    const u8* end;

    bool U32(u32& value) {
        // The bytes left are compared with the bytes needed, rather than forming a pointer that
        // might lie past the end. On refusal the position stays where it was.
        if (static_cast<std::size_t>(end - at) < 4) {
            return false;
        }
        value = static_cast<u32>(GetLE(at, 4));
        at += 4;
        return true;
    }
    bool U64(u64& value) {
        if (static_cast<std::size_t>(end - at) < 8) {
            return false;
        }
        value = GetLE(at, 8);
        at += 8;
        return true;
    }
    bool Bytes(std::size_t size, std::vector<u8>& out) {
        if (static_cast<std::size_t>(end - at) < size) {
            return false;
        }
        out.assign(at, at + size);
        at += size;
        return true;
    }
    // A length-prefixed field of `min`..`max` bytes.
    bool Field(std::size_t min, std::size_t max, std::vector<u8>& out) {
        u32 size = 0;
        // The length is checked against its bounds before Bytes allocates for it. A refusal here
        // may leave the reader past the length, so the caller has to give up instead of trying
        // again.
        return U32(size) && size >= min && size <= max && Bytes(size, out);
    }
};

void PrintReport() {
    // The averages divide by at least 1, so a report before the first restore or compile prints
    // 0.000. For example, 3,000,000 ns over 2 restores prints 1.500 ms.
    std::printf("Pipeline binary cache: %llu hits, %llu compiled, %llu rejected, %llu saved, "
                "%llu cache errors (restore %.3f ms, compile %.3f ms each)\n",
                static_cast<unsigned long long>(binary_hits.load()),
                static_cast<unsigned long long>(binary_misses.load()),
                static_cast<unsigned long long>(binary_rejected.load()),
                static_cast<unsigned long long>(binary_saved.load()),
                static_cast<unsigned long long>(binary_errors.load()),
                static_cast<double>(binary_restore_ns.load()) / 1'000'000.0 /
                    static_cast<double>(std::max<u64>(1, binary_restore_calls.load())),
                static_cast<double>(binary_compile_ns.load()) / 1'000'000.0 /
                    static_cast<double>(std::max<u64>(1, binary_compile_calls.load())));
    std::fflush(stdout);
}

// Prints the report line when a call ends on a multiple of 256 lookups.
struct ReportOnExit {
    ~ReportOnExit() {
        const u64 total = binary_hits.load() + binary_misses.load();
        // For example, 200 hits and 56 misses make 256 and print a line; a total of zero is
        // skipped although it is a multiple too.
        if (total != 0 && total % 256 == 0) {
            PrintReport();
        }
    }
};

vk::UniquePipeline Own(vk::Device device, vk::Pipeline pipeline) {
    // From here the handle belongs to the result and is destroyed with it, so callers must not
    // destroy it themselves.
    return vk::UniquePipeline{pipeline, vk::ObjectDestroy<vk::Device, VULKAN_HPP_DEFAULT_DISPATCHER_TYPE>{device}};
}

// A creation the driver's statistics count; `compile` also counts it as a compile.
vk::Result CreatePipeline(vk::Device device, vk::PipelineCache cache,
                          const vk::GraphicsPipelineCreateInfo& info, vk::Pipeline* pipeline,
                          std::atomic<u64>* ns, std::atomic<u64>* calls) {
    const auto start = Clock::now();
    *pipeline = vk::Pipeline{};
    // The handle was cleared just before, so a null value after a failure means there is nothing
    // to destroy.
    const vk::Result result = Calls().create_pipeline(device, cache, info, pipeline);
    const u64 elapsed = Since(start);
    Add(g_quarn_pipeline_driver_ns, elapsed);
    // The two counters go together: pass both or neither, since only the first is tested.
    if (ns != nullptr) {
        Add(*ns, elapsed);
        Add(*calls, 1);
    }
    return result;
}

std::pair<vk::Result, vk::UniquePipeline> CreatePlain(vk::Device device, vk::PipelineCache cache,
                                                      const vk::GraphicsPipelineCreateInfo& info,
                                                      bool compile) {
    vk::Pipeline pipeline{};
    // Without `compile` the creation adds only to the overall driver time, which keeps pipelines
    // made with the cache off out of the compile average.
    const vk::Result result =
        CreatePipeline(device, cache, info, &pipeline, compile ? &binary_compile_ns : nullptr,
                       compile ? &binary_compile_calls : nullptr);
    if (result != vk::Result::eSuccess) {
        // A handle that comes back along with a result other than success is destroyed here,
        // because the caller gets an empty pipeline.
        if (pipeline) {
            Calls().destroy_pipeline(device, pipeline);
        }
        return {result, vk::UniquePipeline{}};
    }
    return {result, Own(device, pipeline)};
}

void DestroyBinaries(vk::Device device, std::vector<vk::PipelineBinaryKHR>& handles) {
    for (const vk::PipelineBinaryKHR handle : handles) {
        // Null entries are expected: the handle lists are filled with null before the driver
        // writes to them, and a failed call may set only some. Clearing the list afterwards makes
        // a second call harmless.
        if (handle != nullptr) {
            Calls().destroy_binary(device, handle);
        }
    }
    handles.clear();
}

// Finds binaries stored under the older file name, 16 hex digits, an underscore and the key text,
// where the digits are the value recorded inside the file. On success that value is handed back
// through `value`; otherwise `value` is left as it was.
std::optional<std::vector<Binary>> LoadLegacyBinary(const std::filesystem::path& folder,
                                                    const std::string& key_text,
                                                    const std::vector<u8>& global_key,
                                                    const std::vector<u8>& pipeline_key,
                                                    u64& value) {
    // The index is shared by all callers and lives as long as the process. The lock covers both
    // the scan and the lookup, so threads that ask for the same folder together wait for one scan.
    static std::mutex mutex;
    static std::map<std::filesystem::path,
                    std::multimap<std::string, std::pair<std::filesystem::path, u64>>>
        indexes;
    std::vector<std::pair<std::filesystem::path, u64>> candidates;
    {
        std::scoped_lock lock{mutex};
        auto [index, added] = indexes.try_emplace(folder);
        // A folder is scanned on its first request only; files that appear later are not in the
        // index. A folder that cannot be opened leaves an empty index, and the scan is not tried
        // again.
        if (added) {
            std::error_code ec;
            std::filesystem::directory_iterator it{folder, ec};
            for (; !ec && it != std::filesystem::directory_iterator{}; it.increment(ec)) {
                const std::filesystem::path& path = it->path();
                if (path.extension() != ".bin") {
                    continue;
                }
                const std::string stem = path.stem().string();
                // The shortest accepted stem is 18 characters: 16 digits, the underscore and at
                // least one character of key. Files under the current name normally fail the
                // underscore test, as their stems are hex digits throughout.
                if (stem.size() < 18 || stem[16] != '_') {
                    continue;
                }
                u64 parsed = 0;
                bool hex = true;
                for (int i = 0; i < 16 && hex; ++i) {
                    const char c = stem[i];
                    int digit = -1;
                    if (c >= '0' && c <= '9') {
                        digit = c - '0';
                    } else if (c >= 'a' && c <= 'f') {
                        digit = c - 'a' + 10;
                    } else if (c >= 'A' && c <= 'F') {
                        digit = c - 'A' + 10;
                    }
                    hex = digit >= 0;
                    // Shifts in four bits per digit, so "00000000000000ff_ab12" gives the value
                    // 255 for the key "ab12". After a bad character the number is garbage, but
                    // `hex` is then false and the entry is dropped.
                    parsed = parsed << 4 | static_cast<u64>(digit);
                }
                if (hex) {
                    index->second.emplace(stem.substr(17), std::make_pair(path, parsed));
                }
            }
        }
        // Several files can share one key text with different values, hence the multimap. The
        // matches are copied so that the files are read after the lock is released.
        const auto [first, last] = index->second.equal_range(key_text);
        for (auto it = first; it != last; ++it) {
            candidates.push_back(it->second);
        }
    }
    for (const auto& [path, legacy_value] : candidates) {
        // The name only proposes a file; Load still compares both keys and the value with the
        // contents, and the first file that passes wins.
        if (auto binaries =
                PipelineBinaryCache::Load(path, global_key, pipeline_key, legacy_value)) {
            value = legacy_value;
            return binaries;
        }
    }
    return std::nullopt;
}

} // namespace

namespace PipelineBinaryCache {

bool ValidKey(const std::vector<u8>& key) {
    return !key.empty() && key.size() <= MaxKeySize;
}

// Lays out magic, version, value, both keys with their lengths, the count, then each binary's key
// and data with lengths, then the digest. Anything Decode would refuse by size gives an empty
// result. With two 32-byte keys and one binary of a 32-byte key and 1000 bytes of data, the file
// is 92 + 1040 + 8 = 1140 bytes.
std::vector<u8> Encode(const std::vector<u8>& global_key, const std::vector<u8>& pipeline_key,
                       u64 value, const std::vector<Binary>& binaries) {
    if (!ValidKey(global_key) || !ValidKey(pipeline_key) || binaries.empty() ||
        binaries.size() > MaxBinaries) {
        return {};
    }
    std::vector<u8> out;
    PutU32(out, Magic);
    PutU32(out, Version);
    PutU64(out, value);
    PutU32(out, static_cast<u32>(global_key.size()));
    out.insert(out.end(), global_key.begin(), global_key.end());
    PutU32(out, static_cast<u32>(pipeline_key.size()));
    out.insert(out.end(), pipeline_key.begin(), pipeline_key.end());
    PutU32(out, static_cast<u32>(binaries.size()));
    for (const Binary& binary : binaries) {
        if (!ValidKey(binary.key) || binary.data.empty() || binary.data.size() > MaxFileSize) {
            return {};
        }
        const std::size_t entry = 4 + binary.key.size() + 4 + binary.data.size();
        // Room for the digest is reserved with every entry, so the finished file cannot pass the
        // limit Load applies.
        if (out.size() + entry + DigestSize > MaxFileSize) {
            return {};
        }
        PutU32(out, static_cast<u32>(binary.key.size()));
        out.insert(out.end(), binary.key.begin(), binary.key.end());
        PutU32(out, static_cast<u32>(binary.data.size()));
        out.insert(out.end(), binary.data.begin(), binary.data.end());
    }
    // The digest must be computed last, over everything written so far, and is itself outside the
    // hashed range.
    PutU64(out, XXH3_64bits(out.data(), out.size()));
    return out;
}

// Gives the binaries back only when the whole file is intact and was written for exactly these
// keys and this value; otherwise nothing, with no partial result.
std::optional<std::vector<Binary>> Decode(std::span<const u8> bytes,
                                          const std::vector<u8>& global_key,
                                          const std::vector<u8>& pipeline_key, u64 value) {
    if (bytes.size() < DigestSize || bytes.size() > MaxFileSize || !ValidKey(global_key) ||
        !ValidKey(pipeline_key)) {
        return std::nullopt;
    }
    const std::size_t body = bytes.size() - DigestSize;
    // Checked before parsing, so a truncated or damaged file is refused without looking at its
    // fields.
    if (GetLE(bytes.data() + body, 8) != XXH3_64bits(bytes.data(), body)) {
        return std::nullopt;
    }
    BinaryReader reader{bytes.data(), bytes.data() + body};
    u32 magic = 0;
    u32 version = 0;
    u64 stored_value = 0;
    std::vector<u8> key;
    if (!reader.U32(magic) || magic != Magic || !reader.U32(version) || version != Version ||
        !reader.U64(stored_value) || stored_value != value) {
        return std::nullopt;
    }
    // The global key is compared as well as the pipeline's, so binaries written under another
    // global key are not offered to the driver. `key` is reused, since each comparison is done
    // before the next read.
    if (!reader.Field(1, MaxKeySize, key) || key != global_key ||
        !reader.Field(1, MaxKeySize, key) || key != pipeline_key) {
        return std::nullopt;
    }
    u32 count = 0;
    // Bounding the count first also bounds the vector allocated from it.
    if (!reader.U32(count) || count < 1 || count > MaxBinaries) {
        return std::nullopt;
    }
    std::vector<Binary> binaries(count);
    for (Binary& binary : binaries) {
        if (!reader.Field(1, MaxKeySize, binary.key) ||
            !reader.Field(1, MaxFileSize, binary.data)) {
            return std::nullopt;
        }
    }
    // Bytes left over between the last binary and the digest mean the layout does not match, so
    // the file is refused.
    if (reader.at != reader.end) {
        return std::nullopt;
    }
    return binaries;
}

// Writes to a temporary file and renames it into place, so that a reader finds either the earlier
// file or the complete new one. An empty `bytes`, as Encode returns on failure, is refused before
// touching the disk.
bool Save(const std::filesystem::path& path, std::span<const u8> bytes) {
    static std::atomic<u64> sequence{0};
    if (bytes.empty() || bytes.size() > MaxFileSize) {
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
        return false;
    }
    std::filesystem::path temporary = path;
    // The clock and the sequence number keep concurrent writers of one path apart. The file sits
    // beside its target, so the rename stays within one folder, and its ".tmp" ending keeps it out
    // of the legacy index.
    temporary += fmt::format(".{}.{}.tmp", Clock::now().time_since_epoch().count(),
                             sequence.fetch_add(1, std::memory_order_relaxed));
    {
        std::ofstream file{temporary, std::ios::binary | std::ios::trunc};
        if (file) {
            file.write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
            file.flush();
        }
        // Also false when the file could not be opened. The state is tested again after closing,
        // since the last bytes may fail to reach the file only then.
        const bool written = file.good();
        file.close();
        if (!written || file.fail()) {
            std::filesystem::remove(temporary, ec);
            return false;
        }
    }
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        // A separate error code leaves the outcome of the rename as the reason for failing; the
        // cleanup may fail without notice.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return false;
    }
    return true;
}

std::optional<std::vector<Binary>> Load(const std::filesystem::path& path,
                                        const std::vector<u8>& global_key,
                                        const std::vector<u8>& pipeline_key, u64 value) {
    // Opened at the end so that the position gives the size.
    std::ifstream file{path, std::ios::binary | std::ios::ate};
    if (!file) {
        return std::nullopt;
    }
    const std::streamoff size = file.tellg();
    // Covers an empty file and the -1 that tellg returns on failure, and limits the buffer
    // allocated next.
    if (size <= 0 || static_cast<u64>(size) > MaxFileSize) {
        return std::nullopt;
    }
    std::vector<u8> bytes(static_cast<std::size_t>(size));
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(bytes.data()), size)) {
        return std::nullopt;
    }
    return Decode(bytes, global_key, pipeline_key, value);
}

std::optional<std::filesystem::path> FolderFor(const std::filesystem::path& cache,
                                               std::string_view serial) {
    // The serial must be a single plain path component; with a separator or ".." the folder could
    // land outside `cache`. A serial "X1" gives cache/X1/pipeline-binaries.
    if (serial.empty() || serial == "." || serial == ".." ||
        serial.find_first_of("/\\:") != std::string_view::npos ||
        serial.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    return cache / std::string{serial} / "pipeline-binaries";
}

void SetDriver(const Driver* driver) {
    // Only the pointer is kept, so the table must outlive its use. Null goes back to the device's
    // driver, which still needs its entry points looked up by InitializePipelineBinaryCache.
    test_driver.store(driver, std::memory_order_release);
}

Counters GetCounters() {
    // The counters are read one after another, so a snapshot taken while other threads create
    // pipelines may mix moments.
    return {binary_hits.load(), binary_misses.load(), binary_rejected.load(),
            binary_saved.load(), binary_errors.load()};
}

} // namespace PipelineBinaryCache

// Returns true only with a usable global key in `global_key`. On every other path that key is left
// with size zero, which CreateCachedGraphicsPipeline takes as the sign to compile normally.
bool InitializePipelineBinaryCache(vk::Device device, bool enabled,
                                   vk::PipelineBinaryKeyKHR& global_key) {
    global_key = vk::PipelineBinaryKeyKHR{};
    const char* setting = std::getenv("QUARN_PIPELINE_BINARIES");
    // Only the first character counts: unset, empty, "0" and "01" leave the cache off, while "1"
    // or "yes" turn it on.
    if (setting == nullptr || setting[0] == '\0' || setting[0] == '0') {
        LOG_INFO("Render.Vulkan", "Pipeline binary cache off (QUARN_PIPELINE_BINARIES=1 turns it "
                                  "on); using normal compilation");
        return false;
    }
    if (!enabled) {
        LOG_INFO("Render.Vulkan", "Pipeline binary cache unsupported; using normal compilation");
        return false;
    }
    // With a replacement table set, the device is not asked for entry points, so that table must
    // be in place before this call.
    if (test_driver.load(std::memory_order_acquire) == nullptr) {
        const auto lookup = [device](const char* name) {
            return VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr(device, name);
        };
        real_driver = RealDriver{
            .create_binaries = lookup("vkCreatePipelineBinariesKHR"),
            .destroy_binary = lookup("vkDestroyPipelineBinaryKHR"),
            .get_pipeline_key = lookup("vkGetPipelineKeyKHR"),
            .get_binary_data = lookup("vkGetPipelineBinaryDataKHR"),
            .release_captured = lookup("vkReleaseCapturedPipelineDataKHR"),
        };
        // The cache needs all five functions; with one missing it stays off.
        if (!real_driver.create_binaries || !real_driver.destroy_binary ||
            !real_driver.get_pipeline_key || !real_driver.get_binary_data ||
            !real_driver.release_captured) {
            LOG_WARNING("Render.Vulkan",
                        "Pipeline binary cache functions unavailable; using normal compilation");
            return false;
        }
    }
    // A null create info asks Vulkan for the global key, which applies to all pipelines of the
    // device instead of one.
    const vk::Result result = Calls().get_pipeline_key(device, nullptr, &global_key);
    if (result == vk::Result::eSuccess && global_key.keySize >= 1 &&
        global_key.keySize <= MaxKeySize) {
        LOG_INFO("Render.Vulkan", "Pipeline binary disk cache enabled");
        return true;
    }
    // Kept for the log line, because clearing the key resets its size.
    const u32 size = global_key.keySize;
    global_key = vk::PipelineBinaryKeyKHR{};
    LOG_WARNING("Render.Vulkan",
                "Pipeline binary cache key unavailable (result {}, size {}); using normal "
                "compilation",
                vk::to_string(result), size);
    return false;
}

void ReportPipelineBinaryCache() {
    PrintReport();
}

void ReportPipelineBinaryProfile() {
    const auto seconds = [](const std::atomic<u64>& ns) {
        return static_cast<double>(ns.load()) / 1e9;
    };
    std::printf("Pipeline binary profile: keys %.3f thread-s, disk/decode/migration %.3f "
                "thread-s, binary handles %.3f thread-s, driver restore %.3f thread-s, driver "
                "compile %.3f thread-s\n",
                seconds(binary_key_ns), seconds(binary_load_ns), seconds(binary_handles_ns),
                seconds(binary_restore_ns), seconds(binary_compile_ns));
    std::fflush(stdout);
}

// The cache may fail at many points, but the caller still gets a pipeline whenever a compile
// succeeds. The order is: key query, lookup on disk, restore, and on failure a capturing compile
// whose binaries are saved. The driver's key decides what counts as the same pipeline.
std::pair<vk::Result, vk::UniquePipeline> CreateCachedGraphicsPipeline(
    vk::Device device, vk::PipelineCache cache, const vk::GraphicsPipelineCreateInfo& info,
    const GraphicsPipelineKey&, const vk::PipelineBinaryKeyKHR& global_key,
    const std::filesystem::path& folder) {
    // This path touches neither the hit and miss counters nor the disk.
    if (global_key.keySize == 0 || folder.empty() ||
        !EmulatorSettingsImpl::IsPipelineCacheEnabled()) {
        return CreatePlain(device, cache, info, false);
    }
    const std::vector<u8> global = KeyBytes(global_key);

    // Flags given in this chained structure take the place of info.flags, so the caller's bits are
    // copied in before the capture bit is added. The caller's own chain is kept behind it, and
    // `info` itself stays unchanged.
    vk::PipelineCreateFlags2CreateInfoKHR capture_flags{};
    capture_flags.pNext = info.pNext;
    capture_flags.flags = static_cast<vk::PipelineCreateFlags2KHR>(
                              static_cast<VkPipelineCreateFlags>(info.flags)) |
                          vk::PipelineCreate2CaptureDataBitKHR;
    vk::GraphicsPipelineCreateInfo capture_info = info;
    capture_info.pNext = &capture_flags;
    vk::PipelineCreateInfoKHR capture_chain{};
    capture_chain.pNext = &capture_info;
    // Declared ahead of the key query so that it is destroyed on every return below, after that
    // request's hit or miss has been counted.
    const ReportOnExit report;

    vk::PipelineBinaryKeyKHR key_out{};
    const auto key_start = Clock::now();
    // The key is asked for the same capture_info that the compile below uses, and it names the
    // file for both loading and saving.
    const vk::Result key_result = Calls().get_pipeline_key(device, &capture_chain, &key_out);
    Add(binary_key_ns, Since(key_start));
    const std::vector<u8> pipeline_key = KeyBytes(key_out);
    // Without both keys a file can be neither found nor labelled, so this compiles through the
    // ordinary pipeline cache and counts one miss.
    if (key_result != vk::Result::eSuccess || global.empty() || pipeline_key.empty()) {
        Add(binary_errors, 1);
        Add(binary_misses, 1);
        return CreatePlain(device, cache, info, true);
    }

    std::vector<vk::PipelineBinaryKHR> handles;
    try {
        const std::string key_text = Hex(pipeline_key);
        const std::filesystem::path file = folder / (key_text + ".bin");
        const auto load_start = Clock::now();
        // Current files carry the value 0; other values occur only in files found through the
        // legacy names.
        auto binaries = PipelineBinaryCache::Load(file, global, pipeline_key, 0);
        if (!binaries) {
            u64 legacy_value = 0;
            binaries = LoadLegacyBinary(folder, key_text, global, pipeline_key, legacy_value);
            if (binaries) {
                // Writes the binaries again with value 0 under the current name, so that the next
                // lookup finds them directly. The outcome of the save is ignored: the binaries are
                // already in memory, and the older file remains.
                const std::vector<u8> bytes =
                    PipelineBinaryCache::Encode(global, pipeline_key, 0, *binaries);
                PipelineBinaryCache::Save(file, bytes);
            }
        }
        Add(binary_load_ns, Since(load_start));

        if (binaries) {
            std::vector<vk::PipelineBinaryKeyKHR> keys(binaries->size());
            std::vector<vk::PipelineBinaryDataKHR> datas(binaries->size());
            for (std::size_t i = 0; i < binaries->size(); ++i) {
                Binary& binary = (*binaries)[i];
                keys[i].keySize = static_cast<u32>(binary.key.size());
                // Decode has held each key to 1..MaxKeySize bytes, which this copy into the
                // fixed-size array relies on.
                std::memcpy(keys[i].key, binary.key.data(), binary.key.size());
                datas[i].dataSize = binary.data.size();
                // Points into `binaries` without copying, so that vector must stay unchanged until
                // create_binaries has returned.
                datas[i].pData = binary.data.data();
            }
            const vk::PipelineBinaryKeysAndDataKHR keys_and_data{
                .binaryCount = static_cast<u32>(binaries->size()),
                .pPipelineBinaryKeys = keys.data(),
                .pPipelineBinaryData = datas.data(),
            };
            vk::PipelineBinaryCreateInfoKHR create_info{};
            create_info.pKeysAndDataInfo = &keys_and_data;
            // Filled with null so that, if the call fails partway, DestroyBinaries can tell
            // created handles from untouched ones.
            handles.assign(binaries->size(), nullptr);
            vk::PipelineBinaryHandlesInfoKHR handles_info{};
            handles_info.pipelineBinaryCount = static_cast<u32>(handles.size());
            handles_info.pPipelineBinaries = handles.data();
            const auto handles_start = Clock::now();
            vk::Result result = Calls().create_binaries(device, &create_info, &handles_info);
            Add(binary_handles_ns, Since(handles_start));
            if (result == vk::Result::eSuccess) {
                // The restored pipeline takes the caller's flags without the capture bit, as
                // nothing needs to be captured from it. The chain runs from the binaries to these
                // flags to the caller's own structures.
                vk::PipelineCreateFlags2CreateInfoKHR own_flags{};
                own_flags.pNext = info.pNext;
                own_flags.flags = static_cast<vk::PipelineCreateFlags2KHR>(
                    static_cast<VkPipelineCreateFlags>(info.flags));
                vk::PipelineBinaryInfoKHR binary_info{};
                binary_info.pNext = &own_flags;
                binary_info.binaryCount = static_cast<u32>(handles.size());
                binary_info.pPipelineBinaries = handles.data();
                vk::GraphicsPipelineCreateInfo restore_info = info;
                restore_info.pNext = &binary_info;
                vk::Pipeline pipeline{};
                // The pipeline cache is left null because Vulkan does not allow one together with
                // pipeline binaries.
                result = CreatePipeline(device, {}, restore_info, &pipeline, &binary_restore_ns,
                                        &binary_restore_calls);
                if (result == vk::Result::eSuccess) {
                    Add(binary_hits, 1);
                    // The binaries are needed only while the pipeline is being created, so they
                    // can go at once.
                    DestroyBinaries(device, handles);
                    return {result, Own(device, pipeline)};
                }
                if (pipeline) {
                    Calls().destroy_pipeline(device, pipeline);
                }
            }
            // Reached when the driver refuses the binaries or the restore. The compile below then
            // saves to the same path, so a successful save replaces the refused file.
            Add(binary_rejected, 1);
            DestroyBinaries(device, handles);
        }
    } catch (const std::exception&) {
        // An exception while loading or restoring, such as a failed allocation, is treated as a
        // miss. Emptying the list matters because the compile below reuses it.
        DestroyBinaries(device, handles);
    }

    // Compile with capture and store what the driver captured.
    Add(binary_misses, 1);
    vk::Pipeline pipeline{};
    // The pipeline cache is null here too, as Vulkan requires when the capture bit is set.
    const vk::Result compiled = CreatePipeline(device, {}, capture_info, &pipeline,
                                               &binary_compile_ns, &binary_compile_calls);
    if (compiled != vk::Result::eSuccess) {
        Add(binary_errors, 1);
        if (pipeline) {
            Calls().destroy_pipeline(device, pipeline);
        }
        // Tries once more without capture and with the pipeline cache, in case only the capturing
        // form fails. The request stays one miss but adds a second compile call to the average.
        return CreatePlain(device, cache, info, true);
    }

    const std::filesystem::path file = folder / (Hex(pipeline_key) + ".bin");
    vk::PipelineBinaryCreateInfoKHR from_pipeline{};
    from_pipeline.pipeline = static_cast<VkPipeline>(pipeline);
    vk::PipelineBinaryHandlesInfoKHR handles_info{};
    // With no handle array given, this first call only reports how many binaries the pipeline
    // holds; the second call creates them.
    vk::Result result = Calls().create_binaries(device, &from_pipeline, &handles_info);
    const u32 count = handles_info.pipelineBinaryCount;
    if (result == vk::Result::eSuccess && count >= 1 && count <= MaxBinaries) {
        // Allocated only after the count is known to lie in 1..MaxBinaries.
        handles.assign(count, nullptr);
        handles_info.pPipelineBinaries = handles.data();
        result = Calls().create_binaries(device, &from_pipeline, &handles_info);
    }
    // The second call has to deliver exactly the number announced, as a shorter list would leave
    // null handles among those read below. Failing here loses only the stored file, not the
    // pipeline.
    if (result != vk::Result::eSuccess || count < 1 || count > MaxBinaries ||
        handles_info.pipelineBinaryCount != count) {
        Add(binary_errors, 1);
    } else {
        std::vector<Binary> binaries;
        std::size_t total = 0;
        bool collected = true;
        for (const vk::PipelineBinaryKHR handle : handles) {
            vk::PipelineBinaryDataInfoKHR data_info{};
            data_info.pipelineBinary = handle;
            vk::PipelineBinaryKeyKHR binary_key{};
            std::size_t size = 0;
            // A null data pointer asks for the size and key alone. The running total is bounded
            // before allocating, so a set too large for one file is dropped early.
            if (Calls().get_binary_data(device, &data_info, &binary_key, &size, nullptr) !=
                    vk::Result::eSuccess ||
                size == 0 || size > MaxFileSize || total + size > MaxFileSize) {
                collected = false;
                break;
            }
            total += size;
            Binary binary{KeyBytes(binary_key), std::vector<u8>(size)};
            std::size_t fetched = size;
            if (binary.key.empty() ||
                Calls().get_binary_data(device, &data_info, &binary_key, &fetched,
                                        binary.data.data()) != vk::Result::eSuccess ||
                fetched > size || fetched == 0) {
                collected = false;
                break;
            }
            // Cuts the buffer to the bytes actually written, so that no zero filler is stored as
            // binary data.
            binary.data.resize(fetched);
            binaries.push_back(std::move(binary));
        }
        // One unreadable binary drops the whole set, since a restore needs all of them together.
        if (!collected) {
            Add(binary_errors, 1);
        } else {
            const std::vector<u8> bytes =
                PipelineBinaryCache::Encode(global, pipeline_key, 0, binaries);
            // Encode returns nothing when the set with its keys and lengths passes the file limit,
            // which the data total alone does not rule out.
            if (!bytes.empty() && PipelineBinaryCache::Save(file, bytes)) {
                Add(binary_saved, 1);
            } else {
                Add(binary_errors, 1);
            }
        }
    }
    // Lets the driver free what it kept for capture. It has to follow create_binaries, because no
    // binaries can be taken from the pipeline after the release.
    vk::ReleaseCapturedPipelineDataInfoKHR release{};
    release.pipeline = static_cast<VkPipeline>(pipeline);
    if (Calls().release_captured(device, &release) != vk::Result::eSuccess) {
        Add(binary_errors, 1);
    }
    DestroyBinaries(device, handles);
    // Storing is optional, so errors since the compile are only counted and the pipeline is
    // returned as a success.
    return {vk::Result::eSuccess, Own(device, pipeline)};
}

} // namespace Vulkan
