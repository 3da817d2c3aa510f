#pragma once
// One frame of each text-art painter onto any QPainter: the items paint their own layers with
// these, the benchmark and the still pictures paint images.
#include <QPainter>

#include "text_art_rules.h"

namespace quarlo::look {

inline constexpr auto kMonoFamily = "PlexMono";

void paintEmblemFrame(QPainter& painter, double width, const EmblemFrame& frame);
void paintBackdropFrame(QPainter& painter, double width, double height, double t, double intensity);
// The two layers of a backdrop frame: the glow over whatever lies below, the characters on top.
void paintBackdropGlow(QPainter& painter, const BackdropGlow& glow);
void paintBackdropText(QPainter& painter, double width, double height, double t, double intensity);

}  // namespace quarlo::look
