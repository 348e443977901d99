#version 450
#extension GL_GOOGLE_include_directive : require

#define BITS 16
#define MACRO 0
#include "tiling.glsl"
