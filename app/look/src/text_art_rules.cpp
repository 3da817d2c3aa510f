/*
 * Works out what the emblem and the backdrop show at a time t in seconds, without painting
 * anything. For the emblem, picture text becomes points, points become cells once, and each frame
 * turns a cell into a glyph or nothing. The backdrop has no stored cells: each row is computed
 * afresh from sines of its position and the time. Random draws are seeded by a constant or by the
 * seven-second epoch, so a frame depends on its arguments alone and can be repainted without
 * flicker.
 */
#include "text_art_rules.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "emblem_picture.h"
#include "seeded_random.h"

namespace quarlo::look {

int roundHalfAway(double value) { return static_cast<int>(std::lround(value)); }

namespace {

// One coordinate of a cubic Bézier whose ends are fixed at 0 and 1, which is why only the two
// inner control values are passed.
double bezierAxis(double s, double p1, double p2) {
  const double u = 1.0 - s;
  return 3.0 * u * u * s * p1 + 3.0 * u * s * s * p2 + s * s * s;
}

int clampInt(int v, int lo, int hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

double easeOutCubic(double x) {
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  // x(s) rises monotonically on [0, 1], so bisection always finds the curve parameter.
  double lo = 0.0, hi = 1.0;
  // Sixty halvings narrow the interval to about 1e-18, past what a double can tell apart here.
  for (int i = 0; i < 60; ++i) {
    const double mid = 0.5 * (lo + hi);
    (bezierAxis(mid, 0.215, 0.355) < x ? lo : hi) = mid;
  }
  return bezierAxis(0.5 * (lo + hi), 0.61, 1.0);
}

Result<std::vector<EmblemPoint>> decodeEmblemPoints(std::string_view text) {
  if (text.size() % 2 != 0) return Error("emblem picture: odd number of characters");
  std::vector<EmblemPoint> points;
  points.reserve(text.size() / 2);
  std::set<std::pair<int, int>> seen;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // Each point is two characters counted from '0' (48): "0A" is column 0, half row 17.
    // Characters below '0' give negative numbers and fail the range check.
    const int column = static_cast<unsigned char>(text[i]) - 48;
    const int halfRow = static_cast<unsigned char>(text[i + 1]) - 48;
    if (column < 0 || column >= kEmblemColumns || halfRow < 0 || halfRow >= kEmblemHalfRows)
      return Error("emblem picture: point " + std::to_string(i / 2) + " lies outside the grid");
    if (!seen.insert({column, halfRow}).second)
      return Error("emblem picture: point " + std::to_string(i / 2) + " repeats an earlier one");
    points.push_back({column, halfRow});
  }
  return points;
}

std::vector<EmblemCell> buildEmblemCells(const std::vector<EmblemPoint>& points) {
  std::vector<double> density(kEmblemColumns * kEmblemRows, 0.0);
  auto at = [&](int x, int y) -> double& { return density[y * kEmblemColumns + x]; };
  // Two half rows share one cell, each adding 0.5, so a cell with both is at 1.0. That ceiling
  // relies on the decoder refusing repeated points.
  for (const auto& p : points) at(p.column, p.halfRow / 2) += 0.5;

  SeededRandom random(7);
  std::vector<EmblemCell> cells;
  for (int y = 0; y < kEmblemRows; ++y) {
    for (int x = 0; x < kEmblemColumns; ++x) {
      double neighbours = 0.0;
      if (x > 0) neighbours += at(x - 1, y);
      if (x + 1 < kEmblemColumns) neighbours += at(x + 1, y);
      if (y > 0) neighbours += at(x, y - 1);
      if (y + 1 < kEmblemRows) neighbours += at(x, y + 1);
      // The weights sum to 1 for a full cell among four full neighbours. An empty cell beside one
      // full neighbour gets 0.075 and is dropped; beside two it gets 0.15 and is lit at level 2,
      // which softens the edges.
      const double value = 0.7 * at(x, y) + 0.075 * neighbours;
      if (value < 0.12) continue;
      const int level = clampInt(roundHalfAway(8.0 * value + 1.0), 1, 9);
      // The draw comes after the threshold test, so changing which cells pass shifts the jitter of
      // all later ones.
      cells.push_back({x, y, level, random.nextUnit()});
    }
  }
  return cells;
}

const std::vector<EmblemCell>& emblemCells() {
  // The built-in picture is checked by the tests; a broken one yields an empty emblem
  // rather than a crash.
  static const std::vector<EmblemCell> cells = [] {
    auto points = decodeEmblemPoints(kEmblemPicture);
    return points.ok() ? buildEmblemCells(points.value) : std::vector<EmblemCell>{};
  }();
  return cells;
}

// Stays at 0 for the first 0.1 s and reaches 1 at 1.9 s.
double revealProgress(double t) { return easeOutCubic(std::clamp((t - 0.1) / 1.8, 0.0, 1.0)); }

EmblemGlitch emblemGlitch(double t) {
  const double epoch = std::floor(t / 7.0);
  // Seeding with the epoch gives every frame of one glitch the same band. The order of the draws
  // below is part of the result.
  SeededRandom random(static_cast<std::uint64_t>(static_cast<std::int64_t>(epoch)));
  EmblemGlitch g;
  g.bandStart = random.nextInt(0, kEmblemRows - 1);
  g.bandHeight = random.nextInt(1, 3);
  g.direction = random.nextBool() ? 1 : -1;
  g.shift = random.nextInt(1, 3);
  // The t > 3.0 test suppresses the glitch at the very start, so the first one runs from 7.0 to
  // 7.18 s.
  g.active = (t - 7.0 * epoch) < 0.18 && t > 3.0;
  return g;
}

EmblemFrame emblemFrame(double t, double intensity, bool connecting) {
  EmblemFrame f;
  f.t = t;
  f.intensity = intensity;
  f.progress = revealProgress(t);
  f.waveSpeed = connecting ? 1.6 : 0.55;
  f.glitch = emblemGlitch(t);
  return f;
}

std::optional<EmblemGlyph> emblemGlyph(const EmblemCell& cell, const EmblemFrame& f) {
  // Reveals run left to right, roughened by jitter. Column 38 with jitter 0.5 has threshold 0.475:
  // hidden below 0.325, scrambled up to 0.475, then final. The threshold stays below 0.95, so full
  // progress reveals every cell.
  const double threshold = 0.6 * cell.column / kEmblemColumns + 0.35 * cell.jitter;
  if (f.progress < threshold - 0.15) return std::nullopt;

  EmblemGlyph g;
  g.row = cell.row;
  g.drawColumn = cell.column;
  const auto& band = f.glitch;
  if (band.active && cell.row >= band.bandStart && cell.row < band.bandStart + band.bandHeight)
    g.drawColumn += band.direction * band.shift;

  if (f.progress >= threshold) {
    g.revealed = true;
    g.character = kRamp[static_cast<std::size_t>(cell.level)];
    const double wave =
        0.55 + 0.45 * std::sin(0.11 * cell.column - 0.1 * cell.row - f.waveSpeed * f.t);
    // The wave lies in 0.1 to 1, so intensity 0 gives levels 3 to 6. Intensity 1 at the crest
    // rounds to 9, which the clamp brings back to 8.
    g.alphaLevel = clampInt(roundHalfAway(8.0 * (0.4 * f.intensity + 0.35 + 0.35 * wave)), 1, 8);
    g.colour = f.intensity > 0.5 ? kEmblemLitColour : kEmblemDimColour;
  } else {
    // Steps through the 19 scramble glyphs twenty times a second. Column 10, row 2 at 1.03 s gives
    // 96 % 19 = 1, the '<'. Adding 19 below keeps a negative remainder in range.
    const auto index = (7 * cell.column + 3 * cell.row +
                        static_cast<long long>(std::floor(20.0 * f.t))) % 19;
    g.character = kScrambleGlyphs[static_cast<std::size_t>((index + 19) % 19)];
    g.alphaLevel = 3;
    g.colour = kEmblemScrambleColour;
  }
  return g;
}

BackdropGrid backdropGrid(double width, double height) {
  return {static_cast<int>(std::ceil(width / 9.0)) + 1,
          static_cast<int>(std::ceil(height / 16.0)) + 1};
}

int backdropRowOffset(int row, int rows, double t) {
  const auto epoch = static_cast<long long>(std::floor(t / 7.0));
  // Needs rows of at least 1. With 26 rows at t = 14.05 the epoch is 2 and 15838 % 26 = 4, so rows
  // 4 and 5 shift. The phase counts over 14 s, so only every second epoch glitches.
  const long long glitchRow = ((epoch * 7919) % rows + rows) % rows;
  const double phase = std::fmod(std::fmod(t, 14.0) + 14.0, 14.0);
  if (phase >= 0.15) return 0;
  return (row == glitchRow || row == glitchRow + 1) ? 3 : 0;
}

namespace {

// sin(phase + step · i) for i = 0, 1, 2, … by turning a unit vector, so a row costs a few sines
// instead of four per cell; the drift over a row is a few units in the last place.
class SineWalk {
 public:
  SineWalk(double phase, double step)
      : sin_(std::sin(phase)), cos_(std::cos(phase)), stepSin_(std::sin(step)), stepCos_(std::cos(step)) {}
  double value() const { return sin_; }
  void next() {
    // Angle addition: both new values need the old sine and cosine, so the sine waits in s until
    // the cosine is done.
    const double s = sin_ * stepCos_ + cos_ * stepSin_;
    cos_ = cos_ * stepCos_ - sin_ * stepSin_;
    sin_ = s;
  }

 private:
  double sin_, cos_, stepSin_, stepCos_;
};

}  // namespace

std::string backdropLine(int row, const BackdropGrid& grid, double t) {
  const int n = grid.columns;
  const double e = static_cast<double>(row) / grid.rows;
  const double a = std::sin(3.7 * e - 0.17 * t);
  const int offset = backdropRowOffset(row, grid.rows, t);
  std::string line(static_cast<std::size_t>(n), ' ');
  // The terms below are sines of f = (i + offset) / n and of i, each linear in the column.
  const double f0 = static_cast<double>(offset) / n, df = 1.0 / n;
  SineWalk first(5.1 * f0 + 0.23 * t, 5.1 * df);
  SineWalk second(9.3 * (f0 + e) - 0.41 * t, 9.3 * df);
  SineWalk third(2.2 * f0 - 6.1 * e + 0.11 * t, 2.2 * df);
  // Neither t nor the offset enters here, so this grain stays fixed to its cell while the waves
  // drift.
  SineWalk noise(78.233 * row, 12.9898);
  for (int i = 0; i < n; ++i) {
    const double v = 0.5 * (first.value() * a + 0.6 * second.value() * third.value()) +
                     0.1 * noise.value() - 0.18;
    // v = 0.3 gives floor(4.2) = 4, the '='. Values under 1/14 still pick the blank, and the cap
    // at 9 is needed because v can reach about 0.72, which would give 10.
    if (v > 0) line[static_cast<std::size_t>(i)] =
        kRamp[static_cast<std::size_t>(std::min(static_cast<int>(std::floor(14.0 * v)), 9))];
    first.next();
    second.next();
    third.next();
    noise.next();
  }
  return line;
}

BackdropGlow backdropGlow(double width, double height, double t, double intensity) {
  // The centre lies above the top edge, so only the lower part of the glow shows. A 500 by 400
  // field has radius 350, centre height -48 and a swing of 90 either side of 250.
  return {width * (0.5 + kBackdropGlowSwing * std::sin(0.04 * t)), -0.12 * height,
          0.7 * std::max(width, height), 0.09 + 0.07 * intensity};
}

double backdropTextOpacity(double intensity) { return 0.085 + 0.05 * intensity; }

}  // namespace quarlo::look
