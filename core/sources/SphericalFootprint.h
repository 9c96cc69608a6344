// Elliptical weighted averaging (Heckbert's EWA) with a windowed-jinc kernel: the lanczos filter
// of the sources with pixels. A source maps an output pixel's footprint (SphericalFootprint: its
// direction and the direction's derivatives by the output column and row) to a position in its
// own pixels and the 2 x 2 Jacobian of output pixel to source pixel; the Jacobian gives the
// ellipse that the pixel covers in the source, and every source pixel inside it is weighted by
// the kernel of its distance in the ellipse's metric. Strong reductions read a pyramid of the
// source prefiltered with the same kernel, the level chosen per pixel by the ellipse's minor axis,
// so that no pixel weighs more than a few hundred source pixels however far it reduces.
#pragma once

#include <cstdint>

#include "sources/SphericalPixelSource.h"

// The windowed jinc of n lobes: jinc(r) * jinc(r * z1 / zn) for r < zn, 0 beyond, where
// jinc(r) = 2 J1(pi r) / (pi r) (1 at 0) is the impulse response of the ideal circular low-pass
// filter of an output pixel's Nyquist frequency, z1 its first zero and zn its n-th. The window is
// the jinc's own central lobe stretched over the support. r is in output pixels.
double FootprintKernelWeight(double r, uint32_t lobes);
// zn: 1.2197 for one lobe, 3.2383 for three, 8.2454 for eight.
double FootprintKernelRadius(uint32_t lobes);

// The kernel as the sums read it: weights by squared distance, entry i at r^2 = i / tableScale.
inline constexpr uint32_t kFootprintKernelEntries = 16384;
struct FootprintKernel {
    uint32_t lobes;
    float radius;
    float radiusSquared;
    float tableScale;
    float table[kFootprintKernelEntries + 1]; // the last entry is 0, at the support's edge
};
// The kernel of 2 to 8 lobes (others held to that range), built once and shared by all threads.
const FootprintKernel &FootprintKernelForLobes(uint32_t lobes);

// The pixels of a source and of its prefiltered levels: one face (a lat-long map, any single
// image) or six (a cube), all of one size per level. Level 0 is the source's own maps (decoded
// to float pixels where that fits kFootprintDecodedBytes, otherwise read through a compact map's
// tables); every further level is half the size of the one before in each direction, of float
// pixels.
inline constexpr uint32_t kFootprintMaxFaces = 6;
inline constexpr uint32_t kFootprintMaxLevels = 16;
// The levels of one pyramid together take at most this much memory; a larger source reads its
// last level for stronger reductions.
inline constexpr uint64_t kFootprintPyramidBytes = uint64_t(4) << 30;
// A compact source whose float pixels take at most this much is decoded once into level 0.
inline constexpr uint64_t kFootprintDecodedBytes = uint64_t(1) << 30;

// Where pixel (column, row) of `face`, which lies outside the face's width x height, is found:
// inside face *outFace at (*outColumn, *outRow). A lat-long map wraps its columns and takes rows
// past a pole from the other side of the pole; a cube face takes them from the face the pixel's
// direction points at.
typedef void (*FootprintOutsideFunction)(uint32_t face, int64_t column, int64_t row, uint32_t width,
                                         uint32_t height, uint32_t *outFace, uint32_t *outColumn, uint32_t *outRow);
// The face an outside function names where the source has no data (beyond a partial map's edges):
// such pixels weigh nothing, and their weight is the share of the footprint missing.
inline constexpr uint32_t kFootprintNoData = UINT32_MAX;
// Below this share of a footprint's weight on pixels with data, FootprintMean fades the mean into
// that by the kernel's positive lobes alone, whose weights cannot sum to near zero.
inline constexpr float kFootprintLeastShare = 0.25f;

struct FootprintLevel {
    uint32_t width, height;
    FPMStorageLayout faces[kFootprintMaxFaces];
};

struct FootprintPyramid {
    uint32_t faceCount = 0;
    uint32_t levelCount = 0;
    FootprintLevel levels[kFootprintMaxLevels];
    FPMPixMapRef maps[kFootprintMaxLevels][kFootprintMaxFaces] = {}; // retained, level 0 too
    FootprintOutsideFunction outside = nullptr;
    // The largest semi-axis an ellipse may have at level 0, in source pixels (see
    // FootprintEllipseOf).
    float maxAxis = 0;
};

// Sets up the pyramid of faceCount faces of one size (retained) and up to `levels` further levels
// (UINT32_MAX: every one) that halve evenly down to faces of 16 pixels, each prefiltered from the
// one before with a separable windowed sinc of four lobes at twice its scale (the definition says
// why that one), on all processors. False when
// memory runs out or the work cannot run (which the diagnostics hear of); nothing is then held.
bool SetUpFootprintPyramid(const FPMPixMapRef *faces, uint32_t faceCount, FootprintOutsideFunction outside,
                           float maxAxis, uint32_t levels, FootprintPyramid *outPyramid,
                           const FPMDiagnostics &diagnostics);
void FreeFootprintPyramid(FootprintPyramid *pyramid);

// The ellipse of one output pixel in a level's pixels: the centre (x, y) (0 at the left and top
// edges), the metric q(dx, dy) = (a dx + b dy) dx + c dy dy whose value is the squared kernel
// distance in output pixels, and the kernels it is weighed by.
struct FootprintEllipse {
    uint32_t level;
    float x, y;
    float a, b, c;
    // The chord of row centre y + dy inside kernel radius R: columns centred on x + shear * dy,
    // half sqrt(slope * dy^2 + R^2 / a) wide; the rows it reaches lie within R * rowSpan of y.
    float shear, slope, inverseA;
    double rowSpan;
    // The kernel of the render's lobes (minifying) and the reconstruction kernel (see
    // kFootprintReconstructionLobes), and the share of the first, 0 to 1.
    const FootprintKernel *minifying, *reconstructing;
    float minifyingShare;
    // The share of the kernels in the pixel, 0 to 1 (FootprintInterpolatedShare); the rest is the
    // source's own interpolation at the footprint's centre.
    float kernelShare;
};

// The lobes govern how a reduction is filtered; where a pixel magnifies the source in some
// direction (the ellipse's minor semi-axis below a source pixel, held at one), the kernel
// reconstructs between the source's pixels instead, and a windowed jinc of many lobes at the
// source's own scale rings about each of them (the quality bench's 1:2 case: 42.5 dB against the
// footprint mean at 6 lobes, 48.5 at 2, the Gaussian's 48.2). There the kernel of
// kFootprintReconstructionLobes takes over, its share growing from 0 at a minor semi-axis of
// kFootprintReconstructionAxis source pixels to 1 at one, so that no seam shows where the scale
// passes through it.
inline constexpr uint32_t kFootprintReconstructionLobes = 2;
inline constexpr float kFootprintReconstructionAxis = 1.25f;

// A footprint function's answer for footprint i (SphericalPixelSourceFootprintFunction): the
// mean of the data and the share of the footprint it covers, apart or (coverage null) in alpha.
inline void FootprintStore(FPMColor color, float share, uint32_t i, FPMColor *colors, float *coverage)
{
    if (coverage != nullptr) {
        coverage[i] = share;
    } else {
        color.a *= share;
    }
    colors[i] = color;
}

// Where a pixel magnifies the source in every direction, the windowed jinc at the source's own
// scale rings about each source pixel (37 dB against the footprint mean on the quality bench's
// 1:2 case, against 48 for the Gaussian of interpolated samples): there the source's interpolation
// at the footprint's centre takes over, the kernel's share falling from 1 at a major semi-axis of
// one source pixel to 0 at kFootprintInterpolatedAxis, so that no seam shows where the scale
// passes through it.
inline constexpr float kFootprintInterpolatedAxis = 0.75f;

// kernel weighted by share, the interpolation by the rest.
inline FPMColor FootprintBlend(FPMColor kernel, FPMColor interpolated, float share)
{
    const float rest = 1.0f - share;
    return {kernel.r * share + interpolated.r * rest, kernel.g * share + interpolated.g * rest,
            kernel.b * share + interpolated.b * rest, kernel.a * share + interpolated.a * rest};
}

// The ellipse of the footprint at level-0 position (x, y) whose Jacobian of output pixel to
// source pixel is jacobian = {dx/du, dx/dv, dy/du, dy/dv}, weighed by `kernel` (the render's
// lobes) where it reduces. Its semi-axes are held to at least one
// source pixel (a magnification filters at the source's own scale, never narrower than its
// pixels) and at most the pyramid's maxAxis, and the minor to at least 1/16 of the major (see the
// definition for why); a Jacobian that is not finite (a pole of the source, the rim of a disc)
// takes the largest ellipse. The level is the coarsest at which the minor semi-axis still spans
// kFootprintLevelPixels pixels.
inline constexpr float kFootprintLevelPixels = 2.0f;
FootprintEllipse FootprintEllipseOf(const FootprintPyramid &pyramid, const FootprintKernel &kernel, float x, float y,
                                    const double jacobian[4]);

// The kernel-weighted mean of the pixels of `face` (and of its neighbours, through the pyramid's
// outside function) whose centres lie inside the ellipse, every channel alike: by the ellipse's
// minifying kernel, its reconstructing kernel, or both blended by its minifyingShare. The
// weights of a row are formed on vectors of whatever width the processor has and the sums in
// pixel order on four lanes, so every processor gives the same bits. Pixels without data
// (kFootprintNoData) are left out of the mean; *outShare (may be null) is the share of the
// kernel's weight on the others, 0 to 1 (1 where every pixel has data), and the mean is clear
// where none has.
FPMColor FootprintMean(const FootprintPyramid &pyramid, uint32_t face, const FootprintEllipse &ellipse,
                       float *outShare = nullptr);

// The chain rule for a source: the Jacobian {dx/du, dx/dv, dy/du, dy/dv} of output pixel to
// source position from the gradients of the source's x and y by the direction.
void FootprintJacobian(const SphericalFootprint &footprint, const double xGradient[3], const double yGradient[3],
                       double outJacobian[4]);

// colors[i] = the source filtered over footprints[i]: through source.footprint when it has one,
// otherwise the source drawn at points over the footprint (a third of an output pixel apart, out
// to the kernel's radius, on the plane of the footprint's derivatives), weighted by the kernel.
// The kernel's ringing is cut at black and at alpha's ends: colour channels are held at 0 and
// above (those above 1 kept), alpha to 0..1. coverage as for SphericalPixelSourceFootprintFunction.
void SampleSphericalFootprints(SphericalPixelSource source, RenderFlags flags, const SphericalFootprint *footprints,
                               uint32_t count, FPMColor *colors, float *coverage = nullptr);
