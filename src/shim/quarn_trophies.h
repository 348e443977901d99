#pragma once

#include <string>
#include <vector>

#include "common/types.h"
#include "shim/quarn_png.h"

// The running game's trophies: the pack's table of contents, the earned bits,
// the popup and chime when one is earned.
namespace QuarnTrophies {

struct Summary {
    std::string title;
    s32 game = 0;
    std::vector<u32> ids;
    std::vector<bool> earned;
};

void SetList(const char* path, s32 game, const u32 earned[4]);
void Earned(s32 id);
bool Picture(s32 id, QuarnPng::Image& image);
Summary List();
std::vector<u32> Ids();

// The chime as queued: interleaved stereo float frames at 48000 Hz.
std::vector<float> ChimeSamples();

} // namespace QuarnTrophies
