#pragma once

// The input level while rasr stream listens to a microphone: a small bar at the right end of the
// terminal's current line, redrawn in place without moving the cursor, so that the transcript
// drawn on the same line is left alone. Off when standard output is no terminal.

#include <cstdio>
#include <string>

namespace rasr_cli {

class LevelMeter {
  public:
    LevelMeter(std::FILE* out, bool enabled, size_t columns);
    ~LevelMeter();
    LevelMeter(const LevelMeter&) = delete;
    LevelMeter& operator=(const LevelMeter&) = delete;

    /// Draws the bar for `peak` (0 to 1).
    void show(double peak);
    /// Removes the bar.
    void clear();

    /// The bar for `peak`: "[" + `width` cells + "]", filled on a decibel scale from -60 dB.
    static std::string bar(double peak, size_t width);

  private:
    std::FILE* mOut;
    bool mEnabled;
    bool mShown = false;
    size_t mColumn;  // 1-based, where the bar starts
};

}  // namespace rasr_cli
