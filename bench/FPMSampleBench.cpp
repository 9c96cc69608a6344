// The samplers run for every sample of every output pixel of a render (121 per pixel at full
// quality), so their cost per call bounds the renderers' speed.
#include <benchmark/benchmark.h>

#include "pixmap/FPMImageOperations.h"
#include "pixmap/FloatPixMap.h"

namespace {

template <FPMColor (*kSampler)(FloatPixMapRef, FPMWrapMode, FPMWrapMode, float, float)>
void BM_Sample(benchmark::State &state)
{
    FloatPixMapRef map = FPMCreate(FPMMakeSize(2048, 1024));
    for (int y = 0; y < 1024; ++y) {
        for (int x = 0; x < 2048; ++x) FPMSetPixel(map, FPMMakePoint(x, y), {x / 2048.0f, y / 1024.0f, 0.5f, 1});
    }
    // Row after row across the whole map, crossing the left and right edges, as a render's
    // neighbouring samples do through the lat-long reader.
    float x = -3.0f, y = 0.25f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kSampler(map, kFPMWrapRepeat, kFPMWrapClamp, x, y));
        x += 0.37f;
        if (x > 2051.0f) {
            x -= 2054.0f;
            y += 0.61f;
            if (y > 1024.5f) y -= 1025.0f;
        }
    }
    state.SetItemsProcessed(state.iterations());
    FPMRelease(&map);
}

BENCHMARK(BM_Sample<FPMSampleLinear>)->Name("FPMSampleLinear");
BENCHMARK(BM_Sample<FPMSampleCubicHermite>)->Name("FPMSampleCubicHermite");

} // namespace
