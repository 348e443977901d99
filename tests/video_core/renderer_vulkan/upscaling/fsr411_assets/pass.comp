#version 450
// A stand-in for one of the runner's network passes: one invocation records
// the dispatch size, workgroup width and the constants it was given into
// ScratchBuffer (64 words per pass); the last passes copy the records into
// the output image, where a test reads them back.

layout(local_size_x = LOCAL_X) in;

layout(std430, binding = 0) buffer ScratchWords { uint words[]; } ScratchBuffer;
layout(std140, binding = 1) uniform MlsrBlock { uvec4 head[6]; uvec2 tail; } MLSR_Optimized_Constants;
// Declared a second time in the original source: the name carries "_1".
layout(std140, binding = 2) uniform TensorBlock { uvec4 sizes[17]; } CsTensorSizes_1;
layout(std430, binding = 3) readonly buffer InitializerWords { uint words[]; } InitializerBuffer;
#if IS_SPD
layout(std140, binding = 4) uniform SpdBlock { uvec4 words[2]; } AutoExposureSPDConstants;
#endif
#if IS_RCAS
layout(std140, binding = 5) uniform RcasBlock { uvec4 words[2]; } cbRCAS;
#endif
#if IS_PREPASS
layout(r32f, binding = 6) readonly uniform image2D r_auto_exposure_texture;
#endif
#if COPIES
layout(r32ui, binding = 7) writeonly uniform uimage2D rw_rcas_output;
#endif

const uint kRecordWords = 64;
const uint kPassCount = 29;

void main() {
    if (gl_GlobalInvocationID != uvec3(0)) {
        return;
    }
    const uint base = PASS * kRecordWords;
    ScratchBuffer.words[base + 0] = gl_NumWorkGroups.x;
    ScratchBuffer.words[base + 1] = gl_NumWorkGroups.y;
    ScratchBuffer.words[base + 2] = gl_NumWorkGroups.z;
    ScratchBuffer.words[base + 3] = gl_WorkGroupSize.x;
    ScratchBuffer.words[base + 4] = VARIANT;
    ScratchBuffer.words[base + 5] = 0xC0DE0000u | PASS;
    ScratchBuffer.words[base + 6] = InitializerBuffer.words[1];
    ScratchBuffer.words[base + 7] = CsTensorSizes_1.sizes[2].x;
    for (uint i = 0; i < 24; ++i) {
        ScratchBuffer.words[base + 8 + i] = MLSR_Optimized_Constants.head[i / 4][i % 4];
    }
    ScratchBuffer.words[base + 32] = MLSR_Optimized_Constants.tail.x;
    ScratchBuffer.words[base + 33] = MLSR_Optimized_Constants.tail.y;
#if IS_SPD
    for (uint i = 0; i < 8; ++i) {
        ScratchBuffer.words[base + 34 + i] = AutoExposureSPDConstants.words[i / 4][i % 4];
    }
#endif
#if IS_RCAS
    for (uint i = 0; i < 8; ++i) {
        ScratchBuffer.words[base + 34 + i] = cbRCAS.words[i / 4][i % 4];
    }
#endif
#if IS_PREPASS
    ScratchBuffer.words[base + 42] = floatBitsToUint(imageLoad(r_auto_exposure_texture, ivec2(0)).r);
#endif
#if COPIES
    for (uint i = 0; i < kPassCount * kRecordWords; ++i) {
        imageStore(rw_rcas_output, ivec2(i % kRecordWords, i / kRecordWords),
                   uvec4(ScratchBuffer.words[i]));
    }
#endif
}
