#pragma once
// The painting rules of the emblem and the backdrop as pure functions of the frame clock,
// so that they can be checked without a window and shared by the items and the benchmark.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarlo/error.h"

namespace quarlo::look {

inline constexpr std::string_view kRamp = " .:-=+*#%@";
inline constexpr std::string_view kScrambleGlyphs = "!<>-_/[]{}=+*^?#%01";

inline constexpr int kEmblemColumns = 76;
inline constexpr int kEmblemRows = 30;
inline constexpr int kEmblemHalfRows = 60;
inline constexpr double kEmblemRowFactor = 1.9;  // row height in cell widths

inline constexpr std::uint32_t kEmblemLitColour = 0xEEF0F3;
inline constexpr std::uint32_t kEmblemDimColour = 0xB4B8C1;
inline constexpr std::uint32_t kEmblemScrambleColour = 0x7C818C;
inline constexpr std::uint32_t kBackdropTextColour = 0xCFDEF0;
inline constexpr std::uint32_t kBackdropGlowColour = 0xA0B9E1;

// Rounds halves away from zero, as the rules ask (std::nearbyint would round to even).
int roundHalfAway(double value);

// The cubic Bézier timing curve with control points (0.215, 0.61) and (0.355, 1.0).
double easeOutCubic(double x);

struct EmblemPoint {
  int column = 0;
  int halfRow = 0;
};

struct EmblemCell {
  int column = 0;
  int row = 0;
  int level = 0;      // index into the ramp, 1..9
  double jitter = 0;  // [0, 1), how late the cell is revealed
};

// Points of the picture text; a malformed text (odd length, a point outside the grid, a
// repeated point) is an error rather than a silently different picture.
Result<std::vector<EmblemPoint>> decodeEmblemPoints(std::string_view text);

// Cells of a picture: density blurred with the four neighbours, thresholded, one generator
// draw per lit cell for its jitter (seed 7), in row-major order.
std::vector<EmblemCell> buildEmblemCells(const std::vector<EmblemPoint>& points);

// The built-in picture's cells, built on first use and shared by every emblem.
const std::vector<EmblemCell>& emblemCells();

struct EmblemGlitch {
  int bandStart = 0;   // first row, 0..29
  int bandHeight = 1;  // 1..3 rows
  int direction = 1;   // +1 or -1
  int shift = 1;       // 1..3 columns
  bool active = false;
};

double revealProgress(double t);
EmblemGlitch emblemGlitch(double t);

struct EmblemFrame {
  double t = 0;
  double intensity = 0;
  double progress = 0;
  double waveSpeed = 0.55;
  EmblemGlitch glitch;
};

EmblemFrame emblemFrame(double t, double intensity, bool connecting);

struct EmblemGlyph {
  int drawColumn = 0;
  int row = 0;
  char character = ' ';
  int alphaLevel = 0;  // 1..8, drawn at alphaLevel / 8 opacity
  std::uint32_t colour = 0;
  bool revealed = false;
};

// What one cell draws in a frame, or nothing while the reveal has not reached it.
std::optional<EmblemGlyph> emblemGlyph(const EmblemCell& cell, const EmblemFrame& frame);

struct BackdropGrid {
  int columns = 1;
  int rows = 1;
};

BackdropGrid backdropGrid(double width, double height);

// Column offset of row j: 3 for the glitched pair of rows while the glitch runs, else 0.
int backdropRowOffset(int row, int rows, double t);

// Row j as one line of n ramp characters (blanks included).
std::string backdropLine(int row, const BackdropGrid& grid, double t);

struct BackdropGlow {
  double centreX = 0;
  double centreY = 0;
  double radius = 0;
  double centreOpacity = 0;
};

// The glow's centre swings by this share of the width either side of the middle.
inline constexpr double kBackdropGlowSwing = 0.18;
BackdropGlow backdropGlow(double width, double height, double t, double intensity);
double backdropTextOpacity(double intensity);

}  // namespace quarlo::look
