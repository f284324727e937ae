/*
 * Draws, redraws and erases a ten-column level bar on the current terminal line; show() marks it
 * as drawn, and clear(), which the destructor also calls, erases it only then.
 */
#include "LevelMeter.h"

#include <algorithm>
#include <cmath>

namespace rasr_cli {

namespace {

constexpr size_t kWidth = 10;
constexpr double kFloorDb = -60.0;

}  // namespace

// With 80 columns the bar covers 70 to 79. At 14 columns or fewer the meter stays off, so a
// `mColumn` that wrapped below zero is never used.
LevelMeter::LevelMeter(std::FILE* out, bool enabled, size_t columns)
    : mOut(out), mEnabled(enabled && columns > kWidth + 4), mColumn(columns - kWidth) {}

LevelMeter::~LevelMeter() {
    clear();
}

std::string LevelMeter::bar(double peak, size_t width) {
    // log10 needs a positive peak, so silence maps to the floor. With 8 cells, a peak of 0.1 is
    // -20 dB, a share of 0.67, and fills 5.
    const double db = peak > 0 ? 20.0 * std::log10(peak) : kFloorDb;
    const double share = std::clamp((db - kFloorDb) / -kFloorDb, 0.0, 1.0);
    const auto filled = static_cast<size_t>(std::lround(share * static_cast<double>(width)));
    return "[" + std::string(filled, '#') + std::string(width - filled, ' ') + "]";
}

// ESC 7 / ESC 8 save and restore the cursor; CSI n G moves to column n of the same line.
void LevelMeter::show(double peak) {
    if (!mEnabled) return;
    std::fprintf(mOut, "\0337\033[%zuG%s\0338", mColumn, bar(peak, kWidth - 2).c_str());
    std::fflush(mOut);
    mShown = true;
}

void LevelMeter::clear() {
    if (!mShown) return;
    std::fprintf(mOut, "\0337\033[%zuG\033[K\0338", mColumn);
    std::fflush(mOut);
    mShown = false;
}

}  // namespace rasr_cli
