/*
 * Gives the caller the records and calls for optical flow: create a context for one resolution,
 * ask which two images to make, pass them to each dispatch, then destroy the context. The
 * resolution is fixed at creation, and the image sizes follow from it.
 */
#pragma once

// The optical-flow effect of the stand-in: it finds no motion. Each dispatch
// writes zero flow and no scene change into the caller's two images.

#include "video_core/renderer_vulkan/upscaling/ffx_sdk/ffx_shared.h"

// Width and height in pixels of the block that one flow vector stands for; changing it changes the
// size of the vector image callers must make.
inline constexpr FfxUInt32 kFfxOpticalflowBlockSize = 8;

struct FfxOpticalflowContextDescription {
    FfxInterface backendInterface;
    FfxUInt32 flags;
    FfxDimensions2D resolution;
};

struct FfxOpticalflowSharedResourceDescriptions {
    FfxCreateResourceDescription opticalFlowVector;
    FfxCreateResourceDescription opticalFlowSCD;
};

struct FfxOpticalflowDispatchDescription {
    FfxCommandList commandList;
    FfxResource color;
    FfxResource opticalFlowVector;
    FfxResource opticalFlowSCD;
    bool reset;
    int backbufferTransferFunction;
    FfxFloatCoords2D minMaxLuminance;
};

// Owns the state from create to destroy; destroy sets it to null, so a second destroy returns an
// error.
struct FfxOpticalflowContext {
    struct FfxOpticalflowState* state;
};

FfxErrorCode ffxOpticalflowContextCreate(FfxOpticalflowContext* context,
                                         const FfxOpticalflowContextDescription* description);
FfxErrorCode ffxOpticalflowGetSharedResourceDescriptions(
    FfxOpticalflowContext* context, FfxOpticalflowSharedResourceDescriptions* descriptions);
FfxErrorCode ffxOpticalflowContextDispatch(FfxOpticalflowContext* context,
                                           const FfxOpticalflowDispatchDescription* description);
FfxErrorCode ffxOpticalflowContextDestroy(FfxOpticalflowContext* context);
