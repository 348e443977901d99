#pragma once

// Replays of scene folders by the host, and the frames they write.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "host/child_process.h"
#include "host/scene_writer.h"

namespace SceneTest {

using Picture = std::vector<Rgb>;

// Replays the scene in `dir` headless with validation on, writing its
// frames into `out`; `extra_args` follow the host's own.
Test::ChildResult Replay(const std::filesystem::path& dir, const std::filesystem::path& out,
                         const std::vector<std::string>& extra_env = {}, int timeout_seconds = 120,
                         const std::vector<std::string>& extra_args = {});

// A replay of the project's own scenes logs no error (but for the one the
// validation layer the replay asks for causes where that layer predates layer
// settings, as Debian's does), and no warning that a program of theirs lacks
// the header the console's shader compiler starts every program with.
void ExpectCleanLog(const Test::ChildResult& result);

// The frame files written into `out`, in order.
std::vector<std::filesystem::path> FramesIn(const std::filesystem::path& out);

// The shipped scene folder `shipped` holds what `writer` writes (written
// into `scratch` to compare): its scene.json and memory.bin, byte for byte.
// With QUARN_TEST_WRITE_SHIPPED_SCENES=1 the shipped folder is written first:
// how the shipped scenes are made again after a change of their builders.
void ExpectShipped(SceneWriter& writer, const std::filesystem::path& shipped,
                   const std::filesystem::path& scratch);

// The RGB pixels of a written frame; a failure and nothing when it is not a
// picture of that size.
Picture ReadPng(const std::filesystem::path& path, u32 expected_width = kSize,
                u32 expected_height = kSize);

// Every channel within one unit of the reference; the first few misses are
// named with their place in a picture `width` pixels wide.
void ExpectPicture(const Picture& actual, const Picture& expected, u32 width = kSize);

} // namespace SceneTest
