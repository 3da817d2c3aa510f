/*
 * Checks the pure rules behind the two text pictures, the emblem and the backdrop, with no painter
 * or window involved. Emblem checks follow the data: packed text is decoded to points, points
 * become cells with a level and a jitter, and a cell plus the frame for a clock time gives a glyph
 * or nothing. Backdrop checks go from a window size to a grid and then to one string per row. The
 * results depend on the arguments alone, so the tests share no state and can run in any order.
 */
#include "text_art_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "emblem_picture.h"

namespace quarlo::look {
namespace {

// Restates the reveal rule so the tests can predict it: columns further right wait longer, and
// jitter scatters the edge. With column below kEmblemColumns and jitter below 1, the result stays
// under 0.95.
double thresholdOf(const EmblemCell& c) { return 0.6 * c.column / kEmblemColumns + 0.35 * c.jitter; }

TEST(Easing, MatchesTheCurveEnds) {
  EXPECT_DOUBLE_EQ(easeOutCubic(0.0), 0.0);
  EXPECT_DOUBLE_EQ(easeOutCubic(1.0), 1.0);
  // Ease-out: well ahead of linear in the first half, monotonic throughout.
  EXPECT_GT(easeOutCubic(0.25), 0.45);
  // Starts at the curve's value for 0, so the first step is compared too; equal neighbours are
  // accepted.
  double previous = 0.0;
  for (int i = 1; i <= 100; ++i) {
    const double y = easeOutCubic(i / 100.0);
    EXPECT_GE(y, previous);
    previous = y;
  }
}

TEST(EmblemPicture, DecodesAndRejectsMalformedTexts) {
  const auto builtIn = decodeEmblemPoints(kEmblemPicture);
  ASSERT_TRUE(builtIn.ok()) << builtIn.error.text;
  // Two characters make one point, hence half the text's length.
  EXPECT_EQ(builtIn.value.size(), kEmblemPicture.size() / 2);

  // A coordinate is the character's code minus that of '0': '{' is 123 − 48 = 75 and 'k' is 107 −
  // 48 = 59.
  const auto two = decodeEmblemPoints("00{k");  // (0,0) and (75,59): both corners
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two.value[1].column, 75);
  EXPECT_EQ(two.value[1].halfRow, 59);

  EXPECT_FALSE(decodeEmblemPoints("000").ok());      // odd length
  EXPECT_FALSE(decodeEmblemPoints("|0").ok());       // column 76
  EXPECT_FALSE(decodeEmblemPoints("0l").ok());       // half-row 60
  EXPECT_FALSE(decodeEmblemPoints("/0").ok());       // column -1
  EXPECT_FALSE(decodeEmblemPoints("1111").ok());     // repeated point
}

TEST(EmblemCells, BuildsDensityLevelsInRowMajorOrder) {
  // Both half-rows of cell (10, 5) lit: 0.7 × 1.0 → 8 × 0.7 + 1 = 6.6 → level 7; its four
  // neighbours each get 0.075 (below 0.12) and stay empty.
  auto cells = buildEmblemCells({{10, 10}, {10, 11}});
  // The size is asserted, not expected, because the lines below index into the vector.
  ASSERT_EQ(cells.size(), 1u);
  EXPECT_EQ(cells[0].column, 10);
  EXPECT_EQ(cells[0].row, 5);
  EXPECT_EQ(cells[0].level, 7);

  // One half-row: 0.35 → 8 × 0.35 + 1 = 3.8 → level 4.
  cells = buildEmblemCells({{0, 0}});
  ASSERT_EQ(cells.size(), 1u);
  EXPECT_EQ(cells[0].level, 4);

  // Three cells in a row each with both half-rows: the middle one has two lit neighbours.
  cells = buildEmblemCells({{5, 0}, {5, 1}, {6, 0}, {6, 1}, {7, 0}, {7, 1}});
  // The empty cells around the run touch one lit cell each, so they get 0.075, stay under 0.12 and
  // add nothing to the count.
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_EQ(cells[0].level, 7);  // 0.7 + 0.075 = 0.775 → 7.2
  EXPECT_EQ(cells[1].level, 8);  // 0.7 + 0.15 = 0.85 → 7.8
}

TEST(EmblemCells, BuiltInPictureIsSharedAndDeterministic) {
  const auto& cells = emblemCells();
  ASSERT_GT(cells.size(), 300u);
  // Compares addresses: repeated calls must hand out the same list, not an equal copy.
  EXPECT_EQ(&cells, &emblemCells());
  const auto again = buildEmblemCells(decodeEmblemPoints(kEmblemPicture).value);
  ASSERT_EQ(again.size(), cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // Exact equality is intended, since jitter must come out the same on every build of the list.
    EXPECT_EQ(again[i].jitter, cells[i].jitter);
    if (i > 0) {
      // Strictly increasing by row, then column, which also rules out two cells at one place.
      const bool ordered = cells[i - 1].row < cells[i].row ||
                           (cells[i - 1].row == cells[i].row && cells[i - 1].column < cells[i].column);
      EXPECT_TRUE(ordered) << i;
    }
    EXPECT_GE(cells[i].level, 1);
    // A full cell with four full neighbours reaches 0.7 + 4 × 0.075 = 1.0, and 8 × 1.0 + 1 = 9 is
    // the top level.
    EXPECT_LE(cells[i].level, 9);
    EXPECT_GE(cells[i].jitter, 0.0);
    EXPECT_LT(cells[i].jitter, 1.0);
  }
}

TEST(EmblemReveal, AtClockZeroOnlyEarlyCellsScramble) {
  const auto frame = emblemFrame(0.0, 0.0, false);
  EXPECT_EQ(frame.progress, 0.0);
  int drawn = 0;
  for (const auto& cell : emblemCells()) {
    const auto glyph = emblemGlyph(cell, frame);
    // Scrambling runs 0.15 ahead of the progress. In column 0, jitter 0.4 gives 0.14 and a glyph,
    // while jitter 0.5 gives 0.175 and none.
    EXPECT_EQ(glyph.has_value(), thresholdOf(cell) <= 0.15);
    if (!glyph) continue;
    ++drawn;
    EXPECT_FALSE(glyph->revealed);
    EXPECT_NE(kScrambleGlyphs.find(glyph->character), std::string_view::npos);
    EXPECT_EQ(glyph->alphaLevel, 3);
    EXPECT_EQ(glyph->colour, kEmblemScrambleColour);
  }
  // Without this the loop would also pass if no cell were drawn at all.
  EXPECT_GT(drawn, 0);

  // A cell with threshold 0 shows its ramp character already at clock 0.
  const EmblemCell corner{0, 3, 7, 0.0};
  const auto glyph = emblemGlyph(corner, frame);
  ASSERT_TRUE(glyph);
  EXPECT_TRUE(glyph->revealed);
  EXPECT_EQ(glyph->character, kRamp[7]);
}

// Thresholds stay below 0.95, so progress 1.0 uncovers the whole emblem; the check at 1.8 pins the
// end of the reveal from the other side.
TEST(EmblemReveal, FromOnePointNineSecondsEveryCellShowsItsRampCharacter) {
  for (double t : {1.9, 2.0, 2.5, 6.9}) {
    const auto frame = emblemFrame(t, 0.0, false);
    EXPECT_DOUBLE_EQ(frame.progress, 1.0) << t;
    for (const auto& cell : emblemCells()) {
      const auto glyph = emblemGlyph(cell, frame);
      ASSERT_TRUE(glyph) << t;
      EXPECT_TRUE(glyph->revealed);
      EXPECT_EQ(glyph->character, kRamp[static_cast<std::size_t>(cell.level)]);
    }
  }
  EXPECT_LT(revealProgress(1.8), 1.0);
}

TEST(EmblemGlitch, NeverBeforeThreeSecondsAndBandAtSevenSeconds) {
  for (double t = 0.0; t <= 3.0; t += 0.01) EXPECT_FALSE(emblemGlitch(t).active) << t;
  // Glitches start at multiples of seven seconds and last 0.18 s, so 7.17 is still inside and
  // 7.181 is just past.
  for (double t : {7.0, 7.05, 7.17}) {
    const auto g = emblemGlitch(t);
    EXPECT_TRUE(g.active) << t;
    EXPECT_GE(g.bandStart, 0);
    EXPECT_LE(g.bandStart, 29);
    EXPECT_GE(g.bandHeight, 1);
    EXPECT_LE(g.bandHeight, 3);
    EXPECT_TRUE(g.direction == 1 || g.direction == -1);
    EXPECT_GE(g.shift, 1);
    EXPECT_LE(g.shift, 3);
  }
  EXPECT_FALSE(emblemGlitch(7.181).active);
  EXPECT_FALSE(emblemGlitch(6.99).active);
  EXPECT_FALSE(emblemGlitch(99.0).active);  // 99 − 98 = 1 is not below 0.18

  // One epoch, one band: the draws depend on the epoch only.
  const auto a = emblemGlitch(14.01), b = emblemGlitch(14.15);
  EXPECT_EQ(a.bandStart, b.bandStart);
  EXPECT_EQ(a.bandHeight, b.bandHeight);
  // The product is the signed displacement; with a shift of at least 1, equal products mean equal
  // direction and equal shift.
  EXPECT_EQ(a.direction * a.shift, b.direction * b.shift);

  // Cells in the band are drawn shifted, the others in place.
  const auto frame = emblemFrame(7.05, 1.0, false);
  const auto& g = frame.glitch;
  for (const auto& cell : emblemCells()) {
    const auto glyph = emblemGlyph(cell, frame);
    ASSERT_TRUE(glyph);
    // The band's end is exclusive. It may reach past the picture: start 29 with height 3 covers
    // just row 29 of rows 0 to 29.
    const bool inBand = cell.row >= g.bandStart && cell.row < g.bandStart + g.bandHeight;
    // The expected column is not clamped, so a cell in column 0 moved left by 3 belongs at −3.
    EXPECT_EQ(glyph->drawColumn, cell.column + (inBand ? g.direction * g.shift : 0));
  }
}

TEST(EmblemAlpha, IntensityBoundsTheLevels) {
  // Starting at 2.0 puts the reveal behind us, so a glyph is guaranteed for both frames; the
  // uneven step samples many phases of the wave, glitches included.
  for (double t = 2.0; t < 30.0; t += 0.37) {
    const auto on = emblemFrame(t, 1.0, false);
    const auto off = emblemFrame(t, 0.0, true);
    for (const auto& cell : emblemCells()) {
      const auto lit = emblemGlyph(cell, on);
      const auto dim = emblemGlyph(cell, off);
      ASSERT_TRUE(lit && dim);
      EXPECT_GE(lit->alphaLevel, 6);
      EXPECT_LE(lit->alphaLevel, 8);
      EXPECT_EQ(lit->colour, kEmblemLitColour);
      EXPECT_GE(dim->alphaLevel, 3);
      EXPECT_LE(dim->alphaLevel, 6);
      EXPECT_EQ(dim->colour, kEmblemDimColour);
    }
  }
}

TEST(EmblemWave, RunsFasterWhileConnecting) {
  EXPECT_DOUBLE_EQ(emblemFrame(2, 0, false).waveSpeed, 0.55);
  EXPECT_DOUBLE_EQ(emblemFrame(2, 0, true).waveSpeed, 1.6);
}

// The expected sizes are the width over 9 and the height over 16, rounded up, plus one: 1100 gives
// 123 + 1 = 124 and 720 gives 45 + 1 = 46.
TEST(Backdrop, GridSizes) {
  struct Case { double w, h; int columns, rows; };
  for (const auto& c : {Case{0, 0, 1, 1}, Case{0, 1, 1, 2}, Case{9, 16, 2, 2},
                        Case{10, 17, 3, 3}, Case{1100, 720, 124, 46}}) {
    const auto grid = backdropGrid(c.w, c.h);
    EXPECT_EQ(grid.columns, c.columns) << c.w;
    EXPECT_EQ(grid.rows, c.rows) << c.h;
  }
  const auto narrow = backdropGrid(0, 1);
  EXPECT_EQ(backdropLine(0, narrow, 0).size(), 1u);
  EXPECT_EQ(backdropLine(1, narrow, 0).size(), 1u);
}

TEST(Backdrop, GlitchShiftsTwoRowsByThree) {
  const BackdropGrid grid{124, 46};
  // At t = 0 (animations disabled) row B = 0, so rows 0 and 1 are built with offset 3.
  EXPECT_EQ(backdropRowOffset(0, grid.rows, 0.0), 3);
  EXPECT_EQ(backdropRowOffset(1, grid.rows, 0.0), 3);
  EXPECT_EQ(backdropRowOffset(2, grid.rows, 0.0), 0);
  EXPECT_EQ(backdropRowOffset(0, grid.rows, 0.15), 0);
  // Epoch 2 (t = 14): B = 2 × 7919 mod 46 = 14.
  EXPECT_EQ(backdropRowOffset(14, grid.rows, 14.1), 3);
  EXPECT_EQ(backdropRowOffset(15, grid.rows, 14.1), 3);
  EXPECT_EQ(backdropRowOffset(0, grid.rows, 14.1), 0);
  EXPECT_EQ(backdropRowOffset(14, grid.rows, 7.05), 0);  // 7.05 mod 14 is not below 0.15

  // The shifted row reads as the unshifted pattern taken three columns further on, apart
  // from the per-cell noise term which stays with the column.
  const auto shifted = backdropLine(0, grid, 0.0);
  // At 0.2 the 0.15 s glitch is over, so row 0 is built with offset 0.
  const auto plain = backdropLine(0, grid, 0.2);
  EXPECT_EQ(shifted.size(), 124u);
  EXPECT_NE(shifted, plain);
}

TEST(Backdrop, LinesUseTheRampAndGlowFollowsIntensity) {
  const BackdropGrid grid{124, 46};
  int visible = 0;
  for (int j = 0; j < grid.rows; ++j) {
    for (char ch : backdropLine(j, grid, 12.3)) {
      EXPECT_NE(kRamp.find(ch), std::string_view::npos);
      visible += ch != ' ';
    }
  }
  EXPECT_GT(visible, 0);
  EXPECT_LT(visible, grid.rows * grid.columns);

  const auto glow = backdropGlow(1100, 720, 0.0, 1.0);
  EXPECT_DOUBLE_EQ(glow.centreX, 550);
  EXPECT_DOUBLE_EQ(glow.centreY, -0.12 * 720);
  EXPECT_DOUBLE_EQ(glow.radius, 770);
  EXPECT_DOUBLE_EQ(glow.centreOpacity, 0.16);
  EXPECT_DOUBLE_EQ(backdropGlow(1, 1, 0, 0).centreOpacity, 0.09);
  EXPECT_DOUBLE_EQ(backdropTextOpacity(0.0), 0.085);
  EXPECT_DOUBLE_EQ(backdropTextOpacity(1.0), 0.135);
}

// The rows' rule as written, one sine per term and cell.
std::string backdropLineDirect(int row, const BackdropGrid& grid, double t) {
  const int n = grid.columns;
  const double e = static_cast<double>(row) / grid.rows;
  // Depends on the row and the time but not on the column, so it is computed once per row.
  const double a = std::sin(3.7 * e - 0.17 * t);
  // Taken from the rules under test, so a change in the glitch itself shows in
  // GlitchShiftsTwoRowsByThree, not in the comparison below.
  const int offset = backdropRowOffset(row, grid.rows, t);
  std::string line(static_cast<std::size_t>(n), ' ');
  for (int i = 0; i < n; ++i) {
    const double f = static_cast<double>(i + offset) / n;
    // The noise term uses i without the offset, so it stays put when a glitch shifts the waves.
    // Subtracting 0.18 is what leaves gaps between the characters.
    const double v = 0.5 * (std::sin(5.1 * f + 0.23 * t) * a +
                            0.6 * std::sin(9.3 * (f + e) - 0.41 * t) * std::sin(2.2 * f - 6.1 * e + 0.11 * t)) +
                     0.1 * std::sin(12.9898 * i + 78.233 * row) - 0.18;
    // For example v = 0.35 gives floor(4.9) = 4. The largest possible v is 0.5 × 1.6 + 0.1 − 0.18
    // = 0.72, which gives 10, so the cap at 9 is needed.
    if (v > 0) line[static_cast<std::size_t>(i)] = kRamp[static_cast<std::size_t>(std::min(static_cast<int>(std::floor(14.0 * v)), 9))];
  }
  return line;
}

TEST(Backdrop, RowsMatchTheRuleWithOneSinePerCell) {
  // Widths of windows and stills, frames over several minutes and through the glitches.
  long long cells = 0, differing = 0;
  for (const BackdropGrid grid : {BackdropGrid{124, 46}, BackdropGrid{97, 39}, BackdropGrid{215, 70}})
    for (double t = 0.0; t < 600.0; t += 1.37)
      for (int row = 0; row < grid.rows; ++row) {
        // Both sides receive the same t, so rounding gathered by the loop's step cannot cause a
        // difference.
        const auto walked = backdropLine(row, grid, t);
        const auto direct = backdropLineDirect(row, grid, t);
        ASSERT_EQ(walked.size(), direct.size());
        for (std::size_t i = 0; i < walked.size(); ++i) {
          ++cells;
          // Differences are counted instead of expected one by one, so a broken rule gives one
          // total, not millions of messages.
          differing += walked[i] != direct[i];
        }
      }
  EXPECT_GT(cells, 1000000);
  EXPECT_EQ(differing, 0) << "of " << cells;
}

// Half-to-even rounding would turn 2.5 into 2, and floor(x + 0.5) would turn −2.5 into −2; these
// values tell both apart from the rule wanted here.
TEST(Rounding, HalvesGoAwayFromZero) {
  EXPECT_EQ(roundHalfAway(2.5), 3);
  EXPECT_EQ(roundHalfAway(3.5), 4);
  EXPECT_EQ(roundHalfAway(-2.5), -3);
  EXPECT_EQ(roundHalfAway(2.49), 2);
}

}  // namespace
}  // namespace quarlo::look
