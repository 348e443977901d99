/*
 * Declares the caller's side of the effect: plain description structs and free functions that
 * return an error code. A context is created once, can then report the shared images it describes,
 * takes a prepare and a dispatch call for a frame, and is destroyed at the end. Limits given at
 * creation bound what the later calls accept.
 */
#pragma once

// The frame-interpolation effect of the stand-in: inside the interpolation
// rectangle, the mean of the previous and the current source; the current
// source alone for the first frame and after a reset. It keeps a copy of the
// last source it was given.

#include "video_core/renderer_vulkan/upscaling/ffx_sdk/ffx_shared.h"

// Bits to be combined in the flags of the context description; positions 2 and 6 are unassigned,
// so the values are not consecutive.
enum FfxFrameInterpolationInitializationFlagBits : FfxUInt32 {
    FFX_FRAMEINTERPOLATION_ENABLE_DEPTH_INVERTED = 1u << 0,
    FFX_FRAMEINTERPOLATION_ENABLE_DEPTH_INFINITE = 1u << 1,
    FFX_FRAMEINTERPOLATION_ENABLE_HDR_COLOR_INPUT = 1u << 3,
    FFX_FRAMEINTERPOLATION_ENABLE_DISPLAY_RESOLUTION_MOTION_VECTORS = 1u << 4,
    FFX_FRAMEINTERPOLATION_ENABLE_JITTER_MOTION_VECTORS = 1u << 5,
    FFX_FRAMEINTERPOLATION_ENABLE_DEBUG_CHECKING = 1u << 7,
};

struct FfxFrameInterpolationContextDescription {
    // Must have fpCreateBackendContext set. The whole description is copied at creation, so the
    // caller's struct need not outlive that call.
    FfxInterface backendInterface;
    FfxUInt32 flags;
    // Upper bound for the render size in a prepare call and the size of the shared images.
    FfxDimensions2D maxRenderSize;
    // Both sides must be non-zero; this is the size of the kept source and the bound for each
    // dispatch.
    FfxDimensions2D displaySize;
    FfxSurfaceFormat outputFormat;
    // The image a dispatch reads must map to the same Vulkan format as this one.
    FfxSurfaceFormat sourceFormat;
};

struct FfxFrameInterpolationSharedResourceDescriptions {
    FfxCreateResourceDescription dilatedDepth;
    FfxCreateResourceDescription dilatedMotionVectors;
    FfxCreateResourceDescription reconstructedPrevDepth;
};

struct FfxFrameInterpolationPrepareDescription {
    FfxCommandList commandList;
    FfxDimensions2D renderSize;
    FfxFloatCoords2D jitterOffset;
    FfxFloatCoords2D motionVectorScale;
    float frameTimeDelta;
    float cameraNear;
    float cameraFar;
    float viewSpaceToMetersFactor;
    float cameraFovAngleVertical;
    FfxResource depth;
    FfxResource motionVectors;
    std::uint64_t frameID;
    FfxResource dilatedDepth;
    FfxResource dilatedMotionVectors;
    FfxResource reconstructedPrevDepth;
    // The caller's own settings, carried through unread.
    unsigned char extension[48];
};

struct FfxFrameInterpolationDispatchDescription {
    FfxCommandList commandList;
    FfxDimensions2D displaySize;
    FfxDimensions2D renderSize;
    FfxResource currentBackBuffer;
    // Optional; when its resource is set it is the source instead of currentBackBuffer.
    FfxResource currentBackBuffer_HUDLess;
    FfxResource output;
    // Must be non-empty and lie within this dispatch's displaySize.
    FfxRect2D interpolationRect;
    FfxResource opticalFlowVector;
    FfxResource opticalFlowSceneChangeDetection;
    FfxDimensions2D opticalFlowBufferSize;
    FfxFloatCoords2D opticalFlowScale;
    int opticalFlowBlockSize;
    float frameTimeDelta;
    // Leaves the previous source out of this frame only; the frame is still kept for the next one.
    bool reset;
    float cameraNear;
    float cameraFar;
    float cameraFovAngleVertical;
    float viewSpaceToMetersFactor;
    int backBufferTransferFunction;
    FfxFloatCoords2D minMaxLuminance;
    std::uint64_t frameID;
    FfxResource dilatedDepth;
    FfxResource dilatedMotionVectors;
    FfxResource reconstructedPrevDepth;
    FfxResource distortionField;
};

struct FfxFrameInterpolationContext {
    // Owned by the context and opaque to callers. It can be non-null after a failed creation,
    // which then still needs the destroy call.
    struct FfxFrameInterpolationState* state;
};

FfxErrorCode ffxFrameInterpolationContextCreate(
    FfxFrameInterpolationContext* context,
    const FfxFrameInterpolationContextDescription* description);
FfxErrorCode ffxFrameInterpolationGetSharedResourceDescriptions(
    FfxFrameInterpolationContext* context,
    FfxFrameInterpolationSharedResourceDescriptions* descriptions);
FfxErrorCode ffxFrameInterpolationPrepare(FfxFrameInterpolationContext* context,
                                          const FfxFrameInterpolationPrepareDescription* description);
FfxErrorCode ffxFrameInterpolationDispatch(
    FfxFrameInterpolationContext* context,
    const FfxFrameInterpolationDispatchDescription* description);
FfxErrorCode ffxFrameInterpolationContextDestroy(FfxFrameInterpolationContext* context);
