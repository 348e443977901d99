#version 450
// Sharpens a float copy into an 8-bit target.
#extension GL_GOOGLE_include_directive : require
#define RESULT_FORMAT rgba8
#include "taa_sharpen.glsl"
