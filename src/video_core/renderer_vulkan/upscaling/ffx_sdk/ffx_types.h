#pragma once

// The FidelityFX calling conventions the portable interface is written
// against, over the small set of types this stand-in needs: error codes,
// surface formats, resource states and descriptions, resources, the backend
// interface record and the message callback.

#include <cstddef>
#include <cstdint>

using FfxUInt32 = std::uint32_t;
using FfxErrorCode = std::int32_t;

// 0 is success; failures are 0x80000000 and up.
enum : FfxErrorCode {
    FFX_OK = 0,
    FFX_ERROR_INVALID_POINTER = static_cast<FfxErrorCode>(0x80000000u),
    FFX_ERROR_INVALID_ALIGNMENT = static_cast<FfxErrorCode>(0x80000001u),
    FFX_ERROR_INVALID_SIZE = static_cast<FfxErrorCode>(0x80000002u),
    FFX_ERROR_EOF = static_cast<FfxErrorCode>(0x80000003u),
    FFX_ERROR_INVALID_PATH = static_cast<FfxErrorCode>(0x80000004u),
    FFX_ERROR_ERROR_EOF = static_cast<FfxErrorCode>(0x80000005u),
    FFX_ERROR_MALFORMED_DATA = static_cast<FfxErrorCode>(0x80000006u),
    FFX_ERROR_OUT_OF_MEMORY = static_cast<FfxErrorCode>(0x80000007u),
    FFX_ERROR_INCOMPLETE_INTERFACE = static_cast<FfxErrorCode>(0x80000008u),
    FFX_ERROR_INVALID_ENUM = static_cast<FfxErrorCode>(0x80000009u),
    FFX_ERROR_INVALID_ARGUMENT = static_cast<FfxErrorCode>(0x8000000Au),
    FFX_ERROR_OUT_OF_RANGE = static_cast<FfxErrorCode>(0x8000000Bu),
    FFX_ERROR_NULL_DEVICE = static_cast<FfxErrorCode>(0x8000000Cu),
    FFX_ERROR_BACKEND_API_ERROR = static_cast<FfxErrorCode>(0x8000000Du),
    FFX_ERROR_INSUFFICIENT_MEMORY = static_cast<FfxErrorCode>(0x8000000Eu),
};

// Surface formats. The four fixed values are those of the shared images; the
// rest cover the back buffers and inputs this stand-in reads and writes.
enum FfxSurfaceFormat : FfxUInt32 {
    FFX_SURFACE_FORMAT_UNKNOWN = 0,
    FFX_SURFACE_FORMAT_R32G32B32A32_FLOAT = 2,
    FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT = 4,
    FFX_SURFACE_FORMAT_R32_UINT = 8,
    FFX_SURFACE_FORMAT_R8G8B8A8_UNORM = 10,
    FFX_SURFACE_FORMAT_R8G8B8A8_SRGB = 11,
    FFX_SURFACE_FORMAT_B8G8R8A8_UNORM = 12,
    FFX_SURFACE_FORMAT_B8G8R8A8_SRGB = 13,
    FFX_SURFACE_FORMAT_R10G10B10A2_UNORM = 14,
    FFX_SURFACE_FORMAT_R16G16_FLOAT = 18,
    FFX_SURFACE_FORMAT_R16G16_SINT = 20,
    FFX_SURFACE_FORMAT_R16_FLOAT = 22,
    FFX_SURFACE_FORMAT_R8_UNORM = 26,
    FFX_SURFACE_FORMAT_R32_FLOAT = 28,
};

enum FfxResourceStates : FfxUInt32 {
    FFX_RESOURCE_STATE_COMMON = 1,
    FFX_RESOURCE_STATE_UNORDERED_ACCESS = 2,
    FFX_RESOURCE_STATE_COMPUTE_READ = 4,
    FFX_RESOURCE_STATE_PIXEL_READ = 8,
    FFX_RESOURCE_STATE_COPY_SRC = 16,
    FFX_RESOURCE_STATE_GENERIC_READ = FFX_RESOURCE_STATE_COMPUTE_READ | FFX_RESOURCE_STATE_COPY_SRC,
    FFX_RESOURCE_STATE_COPY_DEST = 32,
    FFX_RESOURCE_STATE_PRESENT = 128,
    FFX_RESOURCE_STATE_RENDER_TARGET = 256,
    FFX_RESOURCE_STATE_DEPTH_ATTACHMENT = 512,
};

enum FfxResourceType : FfxUInt32 {
    FFX_RESOURCE_TYPE_NONE = 0,
    FFX_RESOURCE_TYPE_TEXTURE2D = 2,
};

enum FfxResourceFlags : FfxUInt32 {
    FFX_RESOURCE_FLAGS_NONE = 0,
    FFX_RESOURCE_FLAGS_ALIASABLE = 1,
    // The contents may be discarded: the resource is entered from an
    // undefined layout.
    FFX_RESOURCE_FLAGS_UNDEFINED = 2,
};

enum FfxResourceUsage : FfxUInt32 {
    FFX_RESOURCE_USAGE_READ_ONLY = 0,
    FFX_RESOURCE_USAGE_RENDERTARGET = 1,
    FFX_RESOURCE_USAGE_UAV = 2,
    FFX_RESOURCE_USAGE_DEPTHTARGET = 4,
};

struct FfxResourceDescription {
    FfxUInt32 type;
    FfxUInt32 format;
    FfxUInt32 width;
    FfxUInt32 height;
    FfxUInt32 depth;
    FfxUInt32 mipCount;
    FfxUInt32 flags;
    FfxUInt32 usage;
};
static_assert(sizeof(FfxResourceDescription) == 32);

inline constexpr std::size_t kFfxResourceNameLength = 64;

// One image handed to an effect: the native handle, what it is and the state
// the caller left it in (the effect leaves it in the same state).
struct FfxResource {
    void* resource;
    FfxResourceDescription description;
    FfxUInt32 state;
    wchar_t name[kFfxResourceNameLength];
};

struct FfxDimensions2D {
    FfxUInt32 width;
    FfxUInt32 height;
};

struct FfxFloatCoords2D {
    float x;
    float y;
};

struct FfxRect2D {
    std::int32_t left;
    std::int32_t top;
    std::int32_t width;
    std::int32_t height;
};

using FfxDevice = void*;
using FfxCommandList = void*;

enum FfxMsgType : FfxUInt32 {
    FFX_MESSAGE_TYPE_ERROR = 0,
    FFX_MESSAGE_TYPE_WARNING = 1,
};
using FfxMessageCallback = void (*)(FfxUInt32 type, const wchar_t* message);

// The backend an effect runs on. An effect makes its backend context through
// the create entry when the effect context is created and releases it through
// the destroy entry; a caller may put its own entry in place of the create
// entry (and call the original from it).
struct FfxInterface;
using FfxCreateBackendContextFunc = FfxErrorCode (*)(FfxInterface* backend,
                                                     FfxUInt32* effect_context_id);
using FfxDestroyBackendContextFunc = FfxErrorCode (*)(FfxInterface* backend,
                                                      FfxUInt32 effect_context_id);

struct FfxInterface {
    FfxCreateBackendContextFunc fpCreateBackendContext;
    FfxDestroyBackendContextFunc fpDestroyBackendContext;
    FfxDevice device;
    void* scratchBuffer;
    std::size_t scratchBufferSize;
    FfxUInt32 maxContexts;
};
