#pragma once
// The backdrop's page colour with its glow, drawn once into a picture wider than the item and
// copied at the glow's place each step: the glow only slides sideways over minutes, and a copy
// costs a fraction of a radial gradient over the whole window.
#include <QColor>
#include <QImage>
#include <QPainter>

namespace quarlo::look {

class BackdropGlowCache {
 public:
  // Fills (0, 0, width, height) of the painter's space with the opaque colour and the glow
  // of the frame at t. The glow's place is taken to the nearest device pixel.
  void paint(QPainter& painter, const QColor& background, double width, double height, double t,
             double intensity);
  // Whether the last paint drew the picture anew (tests, the benchmark).
  bool lastPaintRebuilt() const { return rebuilt_; }

 private:
  void rebuild(const QColor& background, double width, double height, double intensity,
               double scale);

  QImage image_;
  QColor background_;
  double width_ = -1, height_ = -1, intensity_ = -1, scale_ = -1;
  // Where the glow's centre lies in the picture, in device pixels.
  double centreInImage_ = 0;
  bool rebuilt_ = false;
};

}  // namespace quarlo::look
