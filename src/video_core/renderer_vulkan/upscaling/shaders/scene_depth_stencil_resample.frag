#version 450
#extension GL_GOOGLE_include_directive : require

// Nearest-texel depth and stencil resampling; the stencil leaves as the
// fragment's stencil reference.

#extension GL_ARB_shader_stencil_export : require

#include "scene_resample.glsl"

layout(set = 0, binding = 1) uniform utexture2D src_stencil;

void main() {
    const ivec2 coord = NearestCoord();
    gl_FragDepth = texelFetch(src_depth, coord, 0).x;
    gl_FragStencilRefARB = int(texelFetch(src_stencil, coord, 0).x);
}
