#version 450
#extension GL_GOOGLE_include_directive : require

// Nearest-texel depth resampling that rebuilds stencil one bit per draw
// where the device cannot export it: with `bit` 0 every fragment writes its
// depth; with one bit set only fragments whose source stencil has that bit
// survive, and the stencil write mask and reference put the bit in place.

#extension GL_EXT_demote_to_helper_invocation : require

#include "scene_resample.glsl"

layout(set = 0, binding = 1) uniform utexture2D src_stencil;

layout(push_constant) uniform StencilBit {
    uint bit;
} pc;

void main() {
    const ivec2 coord = NearestCoord();
    if (pc.bit != 0u && (texelFetch(src_stencil, coord, 0).x & pc.bit) == 0u) {
        demote;
    }
    gl_FragDepth = texelFetch(src_depth, coord, 0).x;
}
