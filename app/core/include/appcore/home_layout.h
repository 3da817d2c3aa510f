#pragma once
// The home screen's layout numbers, free of Qt: where it splits into two columns and how big
// the emblem and the connect button are in each layout (logical pixels).

namespace quarlo::app {

// Two columns only above this width; at it and below, one scrolling column.
inline constexpr double kOneColumnMaxWidth = 760;

bool twoColumns(double width);

struct StatusSizes {
  double emblemWidth = 0;
  double buttonDiameter = 0;
  double gapBelowButton = 0;
};

// Two columns: D = 0.3 × the left column's height within 132…200, the emblem
// (H − D − 130) / 0.75 within 150…340.
StatusSizes twoColumnSizes(double leftHeight);
// One column: the emblem as wide as the column, at most 360; the button 0.56 × the window's
// shorter side, at most 230.
StatusSizes oneColumnSizes(double columnWidth, double windowWidth, double windowHeight);

}  // namespace quarlo::app
