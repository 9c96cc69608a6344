#include "pixmap/FPMQuantize.h"

#include <cmath>

#include "pixmap/FPMPixelLoop.h"

namespace {

struct Quantizer {
    bool clamp;
    bool emptySource;
    float top;    // the highest level, levels - 1
    float step;   // distance between two levels in the destination range
    float scale;  // source units to levels
    float offset; // sourceMin in levels
    float destMin;

    float operator()(float value) const
    {
        float t;
        if (emptySource) {
            // Nothing to spread over the levels: every value lands on the lowest one, while NaN
            // stays NaN (and is clamped to the top below) as it does for any other range.
            t = std::isnan(value) ? value : 0.0f;
        } else {
            t = scale * value - offset;
        }
        // The smaller of t and top, then the larger of 0 and that, where the smaller of NaN and
        // top is top (as fmin has it): a NaN becomes the top level.
        if (clamp) {
            t = t < top ? t : top;
            t = t > 0.0f ? t : 0.0f;
        }
        float level = std::round(t);
        return level * step + destMin;
    }
};

} // namespace

void FPMQuantize(FloatPixMapRef map, uint32_t levels, uint32_t options, float sourceMin, float sourceMax,
                 float destMin, float destMax)
{
    if (map == nullptr) return;

    Quantizer quantize;
    quantize.clamp = (options & kFPMQuantizeClamp) != 0;
    quantize.emptySource = sourceMax == sourceMin;
    quantize.top = float(levels - 1u);
    // A single level has no spacing; 0 keeps 0 x step from turning into NaN.
    quantize.step = quantize.top != 0.0f ? (destMax - destMin) / quantize.top : 0.0f;
    quantize.scale = quantize.emptySource ? 0.0f : quantize.top / (sourceMax - sourceMin);
    quantize.offset = sourceMin * quantize.scale;
    quantize.destMin = destMin;

    FPMVisitPixels(map, [&quantize](FPMColor *pixel, uint32_t, uint32_t) {
        pixel->r = quantize(pixel->r);
        pixel->g = quantize(pixel->g);
        pixel->b = quantize(pixel->b);
        pixel->a = quantize(pixel->a);
    });
}
