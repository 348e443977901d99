#version 450
#extension GL_GOOGLE_include_directive : require

// Nearest-texel depth resampling between a scene target and its proxy.

#include "scene_resample.glsl"

void main() {
    gl_FragDepth = texelFetch(src_depth, NearestCoord(), 0).x;
}
