#pragma once
// The runner's own decisions about its window, free of Qt: title, origin and size in logical
// pixels, scaled by the DPI of the monitor nearest to the origin.

namespace quarlo::runner {

inline constexpr const char* kWindowTitle = "Quarlo";
inline constexpr int kOriginX = 80;
inline constexpr int kOriginY = 60;
inline constexpr int kWidth = 1100;
inline constexpr int kHeight = 720;

struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PixelRect&) const = default;
};

// The window's rectangle in physical pixels at `scale` (DPI / 96): 1.5 gives (120, 90)
// and 1650 × 1080.
PixelRect windowRect(double scale);

}  // namespace quarlo::runner
