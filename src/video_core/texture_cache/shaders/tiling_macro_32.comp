#version 450
#extension GL_GOOGLE_include_directive : require

#define BITS 32
#define MACRO 1
#include "tiling.glsl"
