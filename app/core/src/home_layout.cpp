/*
 * Derives the status block's sizes from the available space, with separate formulas for one and
 * two columns.
 */
#include "appcore/home_layout.h"

#include <algorithm>

namespace quarlo::app {

bool twoColumns(double width) { return width > kOneColumnMaxWidth; }

StatusSizes twoColumnSizes(double leftHeight) {
  StatusSizes s;
  s.buttonDiameter = std::clamp(leftHeight * 0.3, 132.0, 200.0);
  // For a leftHeight of 500 the button is 150, so the emblem gets (500 - 150 - 130) / 0.75, about
  // 293.
  s.emblemWidth = std::clamp((leftHeight - s.buttonDiameter - 130) / 0.75, 150.0, 340.0);
  s.gapBelowButton = 16;
  return s;
}

StatusSizes oneColumnSizes(double columnWidth, double windowWidth, double windowHeight) {
  StatusSizes s;
  s.emblemWidth = std::max(0.0, std::min(columnWidth, 360.0));
  s.buttonDiameter = std::min(0.56 * std::min(windowWidth, windowHeight), 230.0);
  s.gapBelowButton = 22;
  return s;
}

}  // namespace quarlo::app
