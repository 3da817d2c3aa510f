#pragma once
// The backdrop's page colour with its glow, drawn once into a picture wider than the item and
// copied at the glow's place each step: the glow only slides sideways over minutes, and a copy
// costs a fraction of a radial gradient over the whole window.
#include <QColor>
#include <QImage>
#include <QPainter>
#include <future>

namespace quarlo::look {

// What the picture depends on: the frame's place in time does not matter.
struct GlowLook {
  QColor background;
  double width = -1, height = -1, intensity = -1, scale = -1;
  bool operator==(const GlowLook&) const = default;
};

struct GlowPicture {
  GlowLook look;
  QImage image;
  // Where the glow's centre lies in the picture, in device pixels.
  double centreInImage = 0;
};

// The picture of one look; a plain function of it, so any thread may draw it.
GlowPicture drawGlowPicture(const GlowLook& look);

class BackdropGlowCache {
 public:
  ~BackdropGlowCache();
  // Starts drawing the picture of this look on a thread of its own, so that the first paint
  // finds it ready (the window's first frame would otherwise wait for it). A look already
  // drawn or being drawn starts nothing.
  void prepare(const GlowLook& look);
  // Fills (0, 0, width, height) of the painter's space with the opaque colour and the glow
  // of the frame at t. The glow's place is taken to the nearest device pixel.
  void paint(QPainter& painter, const QColor& background, double width, double height, double t,
             double intensity);
  // Whether the last paint drew the picture anew or took one prepared for it (tests, the
  // benchmark).
  bool lastPaintRebuilt() const { return rebuilt_; }
  // Whether that new picture was the one prepare drew.
  bool lastPaintTookPrepared() const { return tookPrepared_; }

 private:
  GlowPicture picture_;
  GlowLook pendingLook_;
  std::future<GlowPicture> pending_;
  bool rebuilt_ = false;
  bool tookPrepared_ = false;
};

}  // namespace quarlo::look
