#version 450
#extension GL_GOOGLE_include_directive : require

#define BITS 64
#define MACRO 1
#include "tiling.glsl"
