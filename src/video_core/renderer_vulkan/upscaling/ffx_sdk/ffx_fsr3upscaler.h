/*
 * Sets out the calls and plain records through which a caller drives the temporal upscaler. A
 * context comes from the create call and is the first argument of the other calls until the
 * destroy call. In between, the caller asks for the shared descriptions, makes three images from
 * them and hands these in, beside its own inputs, with the dispatch record.
 */
#pragma once

// The FSR 3.1 upscaler effect of the stand-in: a jittered temporal upscale in
// one compute pass, with its own history.

#include "video_core/renderer_vulkan/upscaling/ffx_sdk/ffx_shared.h"

// Each flag has a bit of its own, so flags combine with |: high dynamic range with inverted depth
// is 1 | 8 = 9. The values go from 64 straight to 256, so a flag's place in the list does not give
// its bit.
enum FfxFsr3UpscalerInitializationFlagBits : FfxUInt32 {
    FFX_FSR3UPSCALER_ENABLE_HIGH_DYNAMIC_RANGE = 1u << 0,
    FFX_FSR3UPSCALER_ENABLE_DISPLAY_RESOLUTION_MOTION_VECTORS = 1u << 1,
    FFX_FSR3UPSCALER_ENABLE_MOTION_VECTORS_JITTER_CANCELLATION = 1u << 2,
    FFX_FSR3UPSCALER_ENABLE_DEPTH_INVERTED = 1u << 3,
    FFX_FSR3UPSCALER_ENABLE_DEPTH_INFINITE = 1u << 4,
    FFX_FSR3UPSCALER_ENABLE_AUTO_EXPOSURE = 1u << 5,
    FFX_FSR3UPSCALER_ENABLE_DYNAMIC_RESOLUTION = 1u << 6,
    FFX_FSR3UPSCALER_ENABLE_DEBUG_CHECKING = 1u << 8,
};

struct FfxFsr3UpscalerContextDescription {
    FfxUInt32 flags;
    FfxDimensions2D maxRenderSize;
    FfxDimensions2D maxUpscaleSize;
    FfxMessageCallback fpMessage;
    FfxInterface backendInterface;
};

// The field names match three fields of the dispatch record, which is where the images made from
// these descriptions come back.
struct FfxFsr3UpscalerSharedResourceDescriptions {
    FfxCreateResourceDescription dilatedDepth;
    FfxCreateResourceDescription dilatedMotionVectors;
    FfxCreateResourceDescription reconstructedPrevNearestDepth;
};

struct FfxFsr3UpscalerDispatchDescription {
    FfxCommandList commandList;
    FfxResource color;
    FfxResource depth;
    FfxResource motionVectors;
    FfxResource exposure;
    FfxResource reactive;
    FfxResource transparencyAndComposition;
    FfxResource dilatedDepth;
    FfxResource dilatedMotionVectors;
    FfxResource reconstructedPrevNearestDepth;
    FfxResource output;
    FfxFloatCoords2D jitterOffset;
    FfxFloatCoords2D motionVectorScale;
    FfxDimensions2D renderSize;
    FfxDimensions2D upscaleOutputSize;
    bool enableSharpening;
    float sharpness;
    float frameTimeDelta;
    float preExposure;
    bool reset;
    float cameraNear;
    float cameraFar;
    float cameraFovAngleVertical;
    float viewSpaceToMetersFactor;
    FfxUInt32 flags;
};

// The state type is only declared here, so copying a context copies the pointer and not the state
// behind it.
struct FfxFsr3UpscalerContext {
    struct FfxFsr3UpscalerState* state;
};

FfxErrorCode ffxFsr3UpscalerContextCreate(FfxFsr3UpscalerContext* context,
                                          const FfxFsr3UpscalerContextDescription* description);
FfxErrorCode ffxFsr3UpscalerGetSharedResourceDescriptions(
    FfxFsr3UpscalerContext* context, FfxFsr3UpscalerSharedResourceDescriptions* descriptions);
FfxErrorCode ffxFsr3UpscalerContextDispatch(FfxFsr3UpscalerContext* context,
                                            const FfxFsr3UpscalerDispatchDescription* description);
FfxErrorCode ffxFsr3UpscalerContextGetGpuMemoryUsage(FfxFsr3UpscalerContext* context,
                                                     FfxEffectMemoryUsage* usage);
FfxErrorCode ffxFsr3UpscalerContextDestroy(FfxFsr3UpscalerContext* context);
