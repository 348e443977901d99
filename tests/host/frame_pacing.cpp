/*
 * Turns the text of a frame log into pacing figures. ParseFrameLog splits the times into flips and
 * vertical blanks, MeasurePacing fits an even grid to the blanks and measures both lists against
 * it, and FlipsPerSecond needs the flips alone. Times are expected in ascending order, since
 * intervals and spans are differences between entries in log order.
 */
#include "host/frame_pacing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace FramePacing {

namespace {

// Nearest rank: the smallest value with at least `fraction` of all at or below it.
double Percentile(const std::vector<double>& sorted, double fraction) {
    // For 0.99 of 100 values the rank is 99, the second largest; for 20 values it is ceil(19.8) =
    // 20, the largest.
    const auto rank =
        static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    // Ranks count from 1. The lower bound keeps a rank of 0 from wrapping round; `sorted` must not
    // be empty.
    return sorted[std::max<std::size_t>(rank, 1) - 1];
}

// The middle value, or the mean of the two middle ones.
double Median(std::vector<double> values) {
    const std::size_t middle = values.size() / 2;
    std::ranges::nth_element(values, values.begin() + middle);
    const double upper = values[middle];
    if (values.size() % 2 != 0) {
        return upper;
    }
    // nth_element leaves nothing larger than `upper` before the middle, so the largest value there
    // is the other middle one: {1, 4, 2, 3} gives (3 + 2) / 2 = 2.5.
    return (upper + *std::max_element(values.begin(), values.begin() + middle)) / 2.0;
}

Deviation DeviationFrom(const std::vector<double>& times, double phase, double period) {
    std::vector<double> deviations;
    deviations.reserve(times.size());
    for (const double time : times) {
        // With phase 0 and period 16000, a time of 12000 rounds to tick 1 and is 4000 off, so no
        // deviation exceeds half a period.
        const double tick = phase + period * std::round((time - phase) / period);
        deviations.push_back(std::abs(time - tick));
    }
    std::ranges::sort(deviations);
    return {Percentile(deviations, 0.5), Percentile(deviations, 0.99), deviations.size()};
}

} // namespace

std::optional<FrameTimes> ParseFrameLog(std::string_view text, std::string& problem) {
    FrameTimes times;
    std::size_t number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string line{text.substr(0, end)};
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++number;
        char kind = 0;
        double since_start = 0.0;
        double since_last = 0.0;
        long long micros = 0;
        char rest = 0;
        // The last conversion catches trailing text: four results mean a complete line, five mean
        // something follows. An empty line yields no result and is refused too.
        if (std::sscanf(line.c_str(), "%c %lf %lf %lld %c", &kind, &since_start, &since_last,
                        &micros, &rest) != 4) {
            problem = "line " + std::to_string(number) + " is no frame event: " + line;
            return std::nullopt;
        }
        if (kind == 'P') {
            times.flips.push_back(static_cast<double>(micros));
        } else if (kind == 'V') {
            times.vblanks.push_back(static_cast<double>(micros));
        }
    }
    return times;
}

std::optional<Pacing> MeasurePacing(const FrameTimes& times) {
    const std::vector<double>& vblanks = times.vblanks;
    if (vblanks.size() < 2 || times.flips.empty()) {
        return std::nullopt;
    }
    // The typical interval names each vertical blank's tick, so a missing one
    // does not shift the ticks after it.
    std::vector<double> intervals;
    for (std::size_t i = 1; i < vblanks.size(); ++i) {
        intervals.push_back(vblanks[i] - vblanks[i - 1]);
    }
    const double typical = Median(intervals);
    if (typical <= 0.0) {
        return std::nullopt;
    }
    std::vector<double> ticks;
    for (const double time : vblanks) {
        // With a typical interval of 16000, blanks at 0, 16000 and 48000 get ticks 0, 1 and 3.
        ticks.push_back(std::round((time - vblanks.front()) / typical));
    }
    // Medians keep a late wake-up of the present thread out of the grid: the
    // period from pairs half the log apart, then the phase.
    const std::size_t half = std::max<std::size_t>(vblanks.size() / 2, 1);
    std::vector<double> slopes;
    for (std::size_t i = 0; i + half < vblanks.size(); ++i) {
        // Two blanks rounded to the same tick would divide by zero.
        if (ticks[i + half] > ticks[i]) {
            slopes.push_back((vblanks[i + half] - vblanks[i]) / (ticks[i + half] - ticks[i]));
        }
    }
    if (slopes.empty()) {
        return std::nullopt;
    }
    Pacing pacing;
    pacing.period = Median(slopes);
    std::vector<double> phases;
    for (std::size_t i = 0; i < vblanks.size(); ++i) {
        // What remains of each blank after taking off its tick; the median below keeps a late
        // first blank from shifting the whole grid.
        phases.push_back(vblanks[i] - vblanks.front() - pacing.period * ticks[i]);
    }
    pacing.phase = vblanks.front() + Median(phases);
    pacing.flips = DeviationFrom(times.flips, pacing.phase, pacing.period);
    pacing.vblanks = DeviationFrom(vblanks, pacing.phase, pacing.period);
    return pacing;
}

std::optional<double> FlipsPerSecond(const std::vector<double>& flips, std::size_t skipped) {
    if (flips.size() < skipped + 2) {
        return std::nullopt;
    }
    const double span = flips.back() - flips[skipped];
    if (span <= 0.0) {
        return std::nullopt;
    }
    // n flips span n - 1 intervals, and the times are in microseconds: 51 flips over 500000 us
    // give 100 a second.
    return static_cast<double>(flips.size() - skipped - 1) * 1e6 / span;
}

} // namespace FramePacing
