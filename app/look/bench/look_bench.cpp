// Frame cost of the two text-art painters and the CPU share of a window running both.
//   look_bench                       all figures
//   look_bench --idle_seconds=5      longer idle measurement
// Runs on the offscreen platform (software renderer) unless QT_QPA_PLATFORM says otherwise.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <benchmark/benchmark.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "look_setup.h"
#include "text_art_backdrop.h"
#include "text_art_emblem.h"
#include "text_art_painters.h"

Q_IMPORT_QML_PLUGIN(Quarlo_LookPlugin)

namespace {

using namespace quarlo::look;

double idleSeconds = 3.0;

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The emblem width the home screen picks in a 1100 × 720 window (two columns, about 60
// pixels of header): D = 660 × 0.3 = 198, (660 − 198 − 130) / 0.75 = 442, held at 340.
constexpr double kHomeEmblemWidth = 340;

void BM_EmblemFrame(benchmark::State& state) {
  const double width = double(state.range(0));
  QImage image(QSize(int(width), int(width * 0.75)), QImage::Format_ARGB32_Premultiplied);
  double t = 2.0;
  for (auto _ : state) {
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paintEmblemFrame(painter, width, emblemFrame(t, 1.0, false));
    painter.end();
    benchmark::DoNotOptimize(image.constBits());
    t += 0.05;  // a new frame every time: wave and glitch move, glyphs come from the cache
  }
}
BENCHMARK(BM_EmblemFrame)->Arg(int(kHomeEmblemWidth))->Arg(960)->Unit(benchmark::kMicrosecond);

void BM_BackdropFrame(benchmark::State& state) {
  QImage image(QSize(1100, 720), QImage::Format_ARGB32_Premultiplied);
  double t = 5.0;
  for (auto _ : state) {
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paintBackdropFrame(painter, 1100, 720, t, 1.0);
    painter.end();
    benchmark::DoNotOptimize(image.constBits());
    t += 0.1;
  }
}
BENCHMARK(BM_BackdropFrame)->Unit(benchmark::kMicrosecond);

// A real event loop, sleeping whenever nothing is due, as the app's own.
void runEventLoopFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// A 1100 × 720 window with the backdrop and the emblem running and nothing else happening:
// the process's CPU time over wall time.
void BM_IdleCpuShare(benchmark::State& state) {
  for (auto _ : state) {
    QQuickWindow window;
    window.resize(1100, 720);
    window.setColor(QColor(0x08, 0x09, 0x0B));
    auto* backdrop = new TextArtBackdrop(window.contentItem());
    backdrop->setSize(QSizeF(1100, 720));
    backdrop->setIntensity(1.0);
    auto* emblem = new TextArtEmblem(backdrop);
    emblem->setPosition(QPointF(180, 60));
    emblem->setWidth(kHomeEmblemWidth);
    emblem->setIntensity(1.0);
    window.show();

    // Past the reveal first: the steady state is what runs for hours.
    runEventLoopFor(2000);

    std::atomic<int> frames{0};
    QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&frames] { ++frames; },
                     Qt::DirectConnection);
    const double cpuStart = processCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    runEventLoopFor(int(idleSeconds * 1000));
    const double cpu = processCpuSeconds() - cpuStart;
    const double elapsed = double(wall.nsecsElapsed()) / 1e9;
    state.SetIterationTime(elapsed);
    state.counters["cpu_share_percent"] = 100.0 * cpu / elapsed;
    state.counters["frames_per_s"] = frames.load() / elapsed;
    state.counters["emblem_clock_s"] = emblem->clock();
    state.counters["backdrop_clock_ms"] = backdrop->clock();
  }
}
BENCHMARK(BM_IdleCpuShare)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--idle_seconds=", 15) == 0) idleSeconds = std::atof(argv[i] + 15);
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int qtArgc = 1;
  QGuiApplication app(qtArgc, argv);
  if (auto error = installLook()) {
    std::fprintf(stderr, "%s\n", error.text.c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
