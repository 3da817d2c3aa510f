#pragma once
// One frame of each text-art painter onto any QPainter: the items paint their own layers with
// these, the benchmark and the still pictures paint images.
#include <QPainter>

#include "text_art_rules.h"

namespace quarlo::look {

inline constexpr auto kMonoFamily = "PlexMono";

void paintEmblemFrame(QPainter& painter, double width, const EmblemFrame& frame);
void paintBackdropFrame(QPainter& painter, double width, double height, double t, double intensity);

}  // namespace quarlo::look
