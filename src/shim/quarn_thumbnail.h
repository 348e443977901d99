#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/types.h"
#include "shim/quarn_png.h"

// The small picture stored beside each save: the latest frame of the game as
// played, written when the host saves.
namespace QuarnThumbnail {

constexpr s32 kWidth = 456;
constexpr s32 kHeight = 256;
constexpr std::size_t kRgbBytes = static_cast<std::size_t>(kWidth) * kHeight * 3;

using Clock = std::chrono::steady_clock;

// Asked by the presenter about once a second before it captures a picture.
bool Wanted();

// A 456 by 256 picture, 4 bytes a pixel (the fourth is dropped).
void Store(const u8* pixels);

// The save list was opened.
void NoteSaveList();

// Encodes 456 by 256 RGB bytes as PNG and puts it at path through a temporary
// file beside it, so that a failure leaves whatever was there untouched.
bool WritePng(const std::string& path, const std::vector<u8>& picture);

// Seam for tests: the time source of the timing rules. Null restores the default.
void SetClock(Clock::time_point (*now)());

// Back to the starting state (tests).
void Reset();

// Seam for tests: a picture has been stored since the last Reset.
bool HasPicture();

} // namespace QuarnThumbnail
