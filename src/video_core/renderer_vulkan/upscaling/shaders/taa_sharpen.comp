#version 450
// Sharpens a float copy into an HDR target.
#extension GL_GOOGLE_include_directive : require
#define RESULT_FORMAT rgba16f
#include "taa_sharpen.glsl"
