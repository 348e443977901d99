#pragma once

// Figures of frame pacing read from a frame log (QUARN_FRAME_LOG): where the
// flips fall against the grid of vertical blanks, and how many frames a
// second were flipped.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace FramePacing {

// The flip and vertical-blank times of a log, in microseconds of the steady clock.
struct FrameTimes {
    std::vector<double> flips;
    std::vector<double> vblanks;
};

// Reads the log's 'P' and 'V' lines; other kinds are passed over. A line
// that is not "<kind> <ms> <ms> <us>" leaves `problem` naming it.
std::optional<FrameTimes> ParseFrameLog(std::string_view text, std::string& problem);

// Nearest-rank percentiles of absolute deviations, in microseconds.
struct Deviation {
    double p50 = 0.0;
    double p99 = 0.0;
    std::size_t count = 0;
};

struct Pacing {
    // The grid: a tick every `period` microseconds from `phase` on, fitted to
    // the vertical blanks.
    double period = 0.0;
    double phase = 0.0;
    // |flip - nearest tick| over the flips.
    Deviation flips;
    // |vertical blank - nearest tick|: the grid's own jitter, the baseline.
    Deviation vblanks;
};

// Nothing without at least two vertical blanks and one flip.
std::optional<Pacing> MeasurePacing(const FrameTimes& times);

// Flips a second from the flip times after the first `skipped` (the warm-up);
// nothing without two flips left.
std::optional<double> FlipsPerSecond(const std::vector<double>& flips, std::size_t skipped);

} // namespace FramePacing
