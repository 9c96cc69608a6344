// Samples per second of the cube and Mercator renderers over the grid generator, at full quality
// (11 x 11 samples a pixel) and in fast mode (3 x 3).
#include <benchmark/benchmark.h>

#include "pixmap/FloatPixMap.h"
#include "render/RenderToCube.h"
#include "render/RenderToMercator.h"
#include "sources/LatLongGridGenerator.h"

namespace {

void RunRender(benchmark::State &state, RenderFunction render, uint64_t pixelsPerSize2, RenderFlags flags)
{
    const auto size = static_cast<uint64_t>(state.range(0));
    const uint64_t n = (flags & kRenderFast) ? 3 : 11;
    for (auto _ : state) {
        FloatPixMapRef map = render(size, flags, LatLongGridGenerator, nullptr, nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(map);
        FPMRelease(&map);
    }
    const double samples = static_cast<double>(pixelsPerSize2 * size * size * n * n);
    state.counters["samples/s"] = benchmark::Counter(samples, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_RenderToCube(benchmark::State &state) { RunRender(state, RenderToCube, 6, 0); }
void BM_RenderToCubeFast(benchmark::State &state) { RunRender(state, RenderToCube, 6, kRenderFast); }
void BM_RenderToCubeJitter(benchmark::State &state) { RunRender(state, RenderToCube, 6, kRenderJitter); }
void BM_RenderToCubeCross(benchmark::State &state) { RunRender(state, RenderToCubeCross, 6, 0); }
void BM_RenderToMercator(benchmark::State &state) { RunRender(state, RenderToMercator, 1, 0); }
void BM_RenderToMercatorFast(benchmark::State &state) { RunRender(state, RenderToMercator, 1, kRenderFast); }

} // namespace

BENCHMARK(BM_RenderToCube)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenderToCubeFast)->Arg(128)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenderToCubeJitter)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenderToCubeCross)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenderToMercator)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenderToMercatorFast)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
