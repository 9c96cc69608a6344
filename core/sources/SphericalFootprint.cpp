#include "sources/SphericalFootprint.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "pixmap/FPMThreads.h"
#include "sources/SphericalPixelSourceBatch.h"

#ifndef KARTOVEL_SOURCES_FOOTPRINT_HELPERS
#define KARTOVEL_SOURCES_FOOTPRINT_HELPERS
namespace {

// Columns of one row of an ellipse weighed at a time.
constexpr uint32_t kRowChunk = 256;

// A weighted sum of colours in the order they are added. Samples without data (kSphericalNoData)
// count only as weight missing: the mean is of the others, its alpha times their share of the
// weight (held to 0..1, as the kernel's negative lobes may push it beyond), and clear when no
// sample has data.
struct ColorSum {
    FPMColor sum = kFPMColorClear;
    float weight = 0.0f;
    float missing = 0.0f;
    void Add(const FPMColor &c, float w)
    {
        if (!SphericalSampleHasData(c)) {
            missing += w;
            return;
        }
        weight += w;
        sum.r += w * c.r;
        sum.g += w * c.g;
        sum.b += w * c.b;
        sum.a += w * c.a;
    }
    // The mean of the samples with data, and the share of the weight they carry.
    FPMColor Mean(float *outShare) const
    {
        float share = 1.0f;
        if (missing != 0.0f) {
            share = weight / (weight + missing);
            share = !(share > 0.0f) ? 0.0f : share > 1.0f ? 1.0f : share;
        }
        *outShare = share;
        if (!(weight > 0.0f)) {
            *outShare = 0.0f;
            return kFPMColorClear;
        }
        const float s = 1.0f / weight;
        return {sum.r * s, sum.g * s, sum.b * s, sum.a * s};
    }
};

// The columns of row `row` whose centres may lie inside the ellipse, first to last (none when
// first > last), from the ellipse's chord at the row's centre; reach = R^2 / a for kernel radius R.
inline void RowChord(const FootprintEllipse &e, float reach, int64_t row, int64_t *outFirst, int64_t *outLast)
{
    const float dy = (static_cast<float>(row) + 0.5f) - e.y;
    const float half2 = e.slope * dy * dy + reach;
    if (!(half2 >= 0.0f)) {
        *outFirst = 1;
        *outLast = 0;
        return;
    }
    const float half = sqrtf(half2), centre = (e.x + e.shear * dy) - 0.5f;
    const float left = centre - half, right = centre + half;
    // Ceiling and floor by truncation: the columns lie well inside 64 bits.
    int64_t first = static_cast<int64_t>(left), last = static_cast<int64_t>(right);
    first += static_cast<float>(first) < left ? 1 : 0;
    last -= static_cast<float>(last) > right ? 1 : 0;
    *outFirst = first;
    *outLast = last;
}

} // namespace
#endif

// The weights of a row and the sums of a footprint are compiled for every instruction set Highway
// targets, and chosen at run time.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "sources/SphericalFootprint.cpp"
#include <hwy/foreach_target.h>

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace kartovel {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// weights[k] for the count pixels from column `first` of a row dy below the centre: the kernel
// at q = (a dx + b dy) dx + c dy dy, dx = (first + k + 0.5) - x, read from the table at the
// truncation of q * tableScale, and 0 where q is not below the squared radius and for the lanes
// past count that fill the last vector. Every lane forms
// the same operations as a scalar would, so the weights do not depend on the vector width.
// weights has room for count rounded up to a whole vector.
void RowWeights(const FootprintKernel &kernel, const FootprintEllipse &e, float dy, int64_t first, uint32_t count,
                float *weights)
{
    const hn::ScalableTag<float> d;
    const hn::RebindToSigned<decltype(d)> di;
    const auto a = hn::Set(d, e.a), bdy = hn::Set(d, e.b * dy), cdydy = hn::Set(d, (e.c * dy) * dy);
    const auto half = hn::Set(d, 0.5f);
    const auto limit = hn::Set(d, kernel.radiusSquared), scale = hn::Set(d, kernel.tableScale);
    const auto lastEntry = hn::Set(di, int32_t(kFootprintKernelEntries));
    const size_t lanes = hn::Lanes(d);
    // Columns relative to the first: exact in single precision, as the first column is added
    // to the centre's offset once.
    const float start = float(first) - e.x;
    for (size_t k = 0; k < count; k += lanes) {
        const auto column = hn::ConvertTo(d, hn::Iota(di, int32_t(k)));
        const auto dx = hn::Add(hn::Add(column, hn::Set(d, start)), half);
        const auto q = hn::Add(hn::Mul(hn::Add(hn::Mul(a, dx), bdy), dx), cdydy);
        const auto inside = hn::And(hn::Lt(q, limit), hn::FirstN(d, count - k));
        auto index = hn::ConvertTo(di, hn::IfThenElseZero(inside, hn::Mul(q, scale)));
        index = hn::Min(hn::Max(index, hn::Zero(di)), lastEntry);
        const auto w = hn::IfThenElseZero(inside, hn::GatherIndex(d, kernel.table, index));
        hn::StoreU(w, d, weights + k);
    }
}

// The sums of weighted pixels of one footprint. Four sums take the pixels of a row chunk in turn
// by their column's place (pixel k to sum k & 3), so that four chains of additions overlap; they
// are the same four on every processor, each adding its pixels in column order, and are added
// together in one order at the end. A vector of 4 P lanes holds P pixels: on 16 lanes one
// vector holds all four sums, on 8 two vectors hold two each, on 4 four hold one. A pixel of
// weight 0 adds nothing (not even a NaN or an infinity of its own), as the scalar sums skip it.
// The most pixels a vector of the sums holds.
constexpr uint32_t kSumsPixels = 4;

struct FootprintSums {
#if HWY_TARGET == HWY_SCALAR
    FPMColor sums[4] = {};
    float weights[4] = {0.0f, 0.0f, 0.0f, 0.0f};

    // Pixels[k] weighed by w[k] for k < count; w is 0 past count to the end of a vector of the
    // widest target, and where readPast is set so many pixels may be read past count.
    void AddRow(const float *w, const FPMColor *pixels, uint32_t count, bool)
    {
        for (uint32_t k = 0; k < count; k++) {
            if (w[k] == 0.0f) {
                continue;
            }
            const uint32_t j = k & 3;
            weights[j] += w[k];
            sums[j].r += w[k] * pixels[k].r;
            sums[j].g += w[k] * pixels[k].g;
            sums[j].b += w[k] * pixels[k].b;
            sums[j].a += w[k] * pixels[k].a;
        }
    }
    void Finish(FPMColor *outSums, float *outWeights) const
    {
        for (uint32_t j = 0; j < 4; j++) {
            outSums[j] = sums[j];
            outWeights[j] = weights[j];
        }
    }
#else
    using D = hn::CappedTag<float, 16>;
    using V = hn::Vec<D>;
    V sums[4], weights[4];
    FootprintSums()
    {
        const D d;
        for (uint32_t a = 0; a < 4; a++) {
            sums[a] = hn::Zero(d);
            weights[a] = hn::Zero(d);
        }
    }
    void AddRow(const float *w, const FPMColor *pixels, uint32_t count, bool readPast)
    {
        const D d;
        const hn::RebindToSigned<D> di;
        const uint32_t perVector = uint32_t(hn::Lanes(d) / 4), vectors = 4 / perVector;
        // Each pixel's weight in its four lanes.
        const auto spread = hn::IndicesFromVec(d, hn::ShiftRight<2>(hn::Iota(di, 0)));
        const auto zero = hn::Zero(d);
        const float *p = &pixels[0].r;
        uint32_t k = 0, a = 0;
        auto add = [&](const float *wk, const float *pk) HWY_ATTR {
            const auto wv = hn::TableLookupLanes(hn::LoadU(d, wk), spread);
            const auto product = hn::IfThenElseZero(hn::Ne(wv, zero), hn::Mul(wv, hn::LoadU(d, pk)));
            sums[a] = hn::Add(sums[a], product);
            weights[a] = hn::Add(weights[a], wv);
            a = a + 1 == vectors ? 0 : a + 1;
        };
        for (; k + perVector <= count; k += perVector) {
            add(w + k, p + 4 * k);
        }
        if (k < count && readPast) {
            add(w + k, p + 4 * k);
        } else if (k < count) {
            // The last pixels, and weights of 0 for the lanes beyond them.
            HWY_ALIGN float tailWeights[16] = {}, tailPixels[64] = {};
            memcpy(tailWeights, w + k, (count - k) * sizeof(float));
            memcpy(tailPixels, p + 4 * k, (count - k) * sizeof(FPMColor));
            add(tailWeights, tailPixels);
        }
    }
    void Finish(FPMColor *outSums, float *outWeights) const
    {
        const D d;
        const uint32_t perVector = uint32_t(hn::Lanes(d) / 4), vectors = 4 / perVector;
        HWY_ALIGN float lanes[16], weightLanes[16];
        for (uint32_t a = 0; a < vectors; a++) {
            hn::Store(sums[a], d, lanes);
            hn::Store(weights[a], d, weightLanes);
            for (uint32_t b = 0; b < perVector; b++) {
                memcpy(&outSums[a * perVector + b], lanes + 4 * b, sizeof(FPMColor));
                outWeights[a * perVector + b] = weightLanes[4 * b];
            }
        }
    }
#endif
};

// pixels[k] for k < count of a compact map's row from `codes` (four codes a pixel), through the
// map's tables: colour codes by colourTable, alpha codes by alphaTable (a map too large to be
// decoded whole into level 0).
template <FPMStorage kStorage>
void DecodeRow(const FPMStorageLayout &layout, const unsigned char *codes, uint32_t count, FPMColor *pixels)
{
    using Code = std::conditional_t<kStorage == kFPMStorage8, uint8_t, uint16_t>;
    for (uint32_t k = 0; k < count; k++) {
        Code c[4];
        memcpy(c, codes + k * sizeof c, sizeof c);
        pixels[k] = {layout.colourTable[c[0]], layout.colourTable[c[1]], layout.colourTable[c[2]],
                     layout.alphaTable[c[3]]};
    }
}

// With kPositive, the kernel's negative lobes weigh nothing (a mean that stays among its pixels'
// values, for footprints that barely reach a partial map).
template <FPMStorage kStorage, bool kPositive = false>
FPMColor Mean(const FootprintPyramid &pyramid, const FootprintKernel &kernel, uint32_t face,
              const FootprintEllipse &e, float *outShare)
{
    const FootprintLevel &level = pyramid.levels[e.level];
    const FPMStorageLayout &layout = level.faces[face];
    const int64_t width = level.width, height = level.height;
    HWY_ALIGN float weights[kRowChunk + 64];
    // The pixels of a chunk that the map does not hold as float pixels in a row: decoded, or
    // found beyond the face.
    HWY_ALIGN FPMColor gathered[kRowChunk + kSumsPixels];
    FootprintSums sums;
    float missing = 0.0f; // the weight of the pixels where the source has no data
    const float reach = kernel.radiusSquared * e.inverseA;
    int64_t firstRow = 1, lastRow = 0;
    if (std::isfinite(e.y)) {
        const double extent = double(kernel.radius) * e.rowSpan;
        firstRow = int64_t(std::ceil(double(e.y) - extent - 0.5));
        lastRow = int64_t(std::floor(double(e.y) + extent - 0.5));
    }
    for (int64_t row = firstRow; row <= lastRow; row++) {
        int64_t first = 0, last = 0;
        RowChord(e, reach, row, &first, &last);
        const float dy = (float(row) + 0.5f) - e.y;
        for (int64_t start = first; start <= last; start += kRowChunk) {
            const uint32_t count = uint32_t(last - start + 1 < int64_t(kRowChunk) ? last - start + 1 : kRowChunk);
            RowWeights(kernel, e, dy, start, count, weights);
            if constexpr (kPositive) {
                for (uint32_t k = 0; k < count; k++) {
                    weights[k] = weights[k] > 0.0f ? weights[k] : 0.0f;
                }
            }
            const bool inside = row >= 0 && row < height && start >= 0 && start + count <= width;
            if (inside) {
                const unsigned char *codes = static_cast<const unsigned char *>(layout.pixels) +
                                             uint64_t(row) * layout.rowBytes + uint64_t(start) * layout.bytesPerPixel;
                if constexpr (kStorage == kFPMStorageFloat) {
                    // The pixels past count that fill a vector, while they lie in the row.
                    sums.AddRow(weights, reinterpret_cast<const FPMColor *>(codes), count,
                                start + count + kSumsPixels <= width);
                } else {
                    DecodeRow<kStorage>(layout, codes, count, gathered);
                    for (uint32_t k = count; k < count + kSumsPixels; k++) {
                        gathered[k] = kFPMColorClear; // read past count, weighed by 0
                    }
                    sums.AddRow(weights, gathered, count, true);
                }
                continue;
            }
            for (uint32_t k = 0; k < count; k++) {
                const int64_t column = start + k;
                if (weights[k] == 0.0f) {
                    gathered[k] = kFPMColorClear;
                } else if (column >= 0 && column < width && row >= 0 && row < height) {
                    gathered[k] = FPMGetLayoutPixelOf<kStorage>(layout, uint64_t(column), uint64_t(row));
                } else {
                    uint32_t otherFace = face, otherColumn = 0, otherRow = 0;
                    pyramid.outside(face, column, row, level.width, level.height, &otherFace, &otherColumn,
                                    &otherRow);
                    if (otherFace == kFootprintNoData) {
                        missing += weights[k];
                        weights[k] = 0.0f;
                        gathered[k] = kFPMColorClear;
                    } else {
                        gathered[k] = FPMGetLayoutPixelOf<kStorage>(level.faces[otherFace], otherColumn, otherRow);
                    }
                }
            }
            for (uint32_t k = count; k < count + kSumsPixels; k++) {
                gathered[k] = kFPMColorClear;
            }
            sums.AddRow(weights, gathered, count, true);
        }
    }
    FPMColor parts[4];
    float weightParts[4];
    sums.Finish(parts, weightParts);
    const float weightSum = (weightParts[0] + weightParts[1]) + (weightParts[2] + weightParts[3]);
    *outShare = 1.0f;
    float fade = 1.0f; // the share of the mean of both signs, the rest the positive lobes' mean
    FPMColor positive = kFPMColorClear;
    if (!kPositive && missing != 0.0f) {
        // The negative lobes may push the share beyond 0..1.
        const float share = weightSum / (weightSum + missing);
        *outShare = !(share > 0.0f) ? 0.0f : share > 1.0f ? 1.0f : share;
        if (!(*outShare > 0.0f)) {
            return kFPMColorClear;
        }
        // Where the data carry little of the kernel's weight (a footprint that barely reaches a
        // partial map), their weights of both signs sum to near zero and their mean has no bound:
        // below kFootprintLeastShare it fades into the mean by the positive lobes alone, by the
        // share, so that the mean by both (which grows as one over the share) stays bounded.
        if (*outShare < kFootprintLeastShare) {
            fade = *outShare / kFootprintLeastShare;
            float ignored = 0.0f;
            positive = Mean<kStorage, true>(pyramid, kernel, face, e, &ignored);
        }
    }
    if (!(weightSum > 0.0f)) {
        // No centre inside (an ellipse narrower than the pixel grid cannot be, but a NaN centre
        // can): the nearest pixel.
        const int64_t column = std::isfinite(e.x) ? int64_t(std::floor(e.x)) : 0;
        const int64_t row = std::isfinite(e.y) ? int64_t(std::floor(e.y)) : 0;
        uint32_t otherFace = face, otherColumn = 0, otherRow = 0;
        if (column >= 0 && column < width && row >= 0 && row < height) {
            otherColumn = uint32_t(column);
            otherRow = uint32_t(row);
        } else {
            pyramid.outside(face, column, row, level.width, level.height, &otherFace, &otherColumn, &otherRow);
        }
        if (otherFace == kFootprintNoData) {
            *outShare = 0.0f;
            return kFPMColorClear;
        }
        return FPMGetLayoutPixelOf<kStorage>(level.faces[otherFace], otherColumn, otherRow);
    }
    const float scale = 1.0f / weightSum;
    FPMColor sum;
    sum.r = (parts[0].r + parts[1].r) + (parts[2].r + parts[3].r);
    sum.g = (parts[0].g + parts[1].g) + (parts[2].g + parts[3].g);
    sum.b = (parts[0].b + parts[1].b) + (parts[2].b + parts[3].b);
    sum.a = (parts[0].a + parts[1].a) + (parts[2].a + parts[3].a);
    const FPMColor mean = {sum.r * scale, sum.g * scale, sum.b * scale, sum.a * scale};
    return fade < 1.0f ? FootprintBlend(mean, positive, fade) : mean;
}

FPMColor FootprintMeanOfLevel(const FootprintPyramid &pyramid, const FootprintKernel &kernel, uint32_t face,
                              const FootprintEllipse &ellipse, float *outShare)
{
    switch (pyramid.levels[ellipse.level].faces[face].storage) {
    case kFPMStorage8:
        return Mean<kFPMStorage8>(pyramid, kernel, face, ellipse, outShare);
    case kFPMStorage16:
        return Mean<kFPMStorage16>(pyramid, kernel, face, ellipse, outShare);
    default:
        return Mean<kFPMStorageFloat>(pyramid, kernel, face, ellipse, outShare);
    }
}

} // namespace HWY_NAMESPACE
} // namespace kartovel
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace kartovel {
HWY_EXPORT(FootprintMeanOfLevel);
} // namespace kartovel

namespace {

// x where J1(x) = 0, the first to the eighth (0 for none).
constexpr double kJ1Zeros[kRenderMaxLobes + 1] = {
    0.0,                3.8317059702075123, 7.0155866698156188, 10.173468135062722, 13.323691936314223,
    16.470630050877633, 19.615858510468243, 22.760084380592772, 25.903672087618382};

double Jinc(double r)
{
    if (r == 0.0) {
        return 1.0;
    }
    const double x = M_PI * r;
    return 2.0 * j1(x) / x;
}

uint32_t HeldLobes(uint32_t lobes)
{
    return lobes < kRenderMinLobes ? kRenderMinLobes : lobes > kRenderMaxLobes ? kRenderMaxLobes : lobes;
}

void BuildKernel(uint32_t lobes, FootprintKernel *kernel)
{
    kernel->lobes = lobes;
    const double radius = FootprintKernelRadius(lobes);
    kernel->radius = float(radius);
    kernel->radiusSquared = float(radius * radius);
    kernel->tableScale = float(kFootprintKernelEntries / (radius * radius));
    // Each entry is the weight at the middle of the squared distances that truncate to it.
    for (uint32_t i = 0; i < kFootprintKernelEntries; i++) {
        const double q = (double(i) + 0.5) / double(kernel->tableScale);
        kernel->table[i] = float(FootprintKernelWeight(std::sqrt(q), lobes));
    }
    kernel->table[kFootprintKernelEntries] = 0.0f;
}

// Faces of fewer pixels than this across are not halved again: the kernel would span the face.
constexpr uint32_t kSmallestLevel = 16;

// The prefilter of the levels: a separable windowed sinc at twice a level's scale, whatever the
// lobes of the kernel that reads them, w(t) = sinc(t / 2) I0(beta sqrt(1 - (t / 8)^2)) for the
// 16 pixels within 8 of the centre (a Kaiser window, beta = kLevelBeta). A level is read only
// where the ellipse's minor semi-axis spans at least kFootprintLevelPixels of its pixels, so it
// must keep the frequencies up to half its own Nyquist frequency and stop those that would fold
// onto them, above 1.5 times its Nyquist frequency; this filter keeps the first within 0.07 % and
// lets through less than 0.08 % of the second (the jinc's own window, or Lanczos's, droops by
// half a per cent in the band, which the zone plates show as a sharpness lost at every level).
// Separable, it weighs 3 x 16 pixels for each of a level's where a radial kernel at twice its
// scale weighs hundreds. Taps k = 0 .. 15 of a level pixel (i, j) are the pixels 2 i - 7 + k (and
// rows 2 j - 7 + k) of the level before: their centres lie k - 7.5 from the centre of the 2 x 2
// pixels it covers.
constexpr int32_t kLevelTaps = 16;
constexpr int32_t kLevelFirstTap = 1 - kLevelTaps / 2;
constexpr double kLevelBeta = 6.0;
// Level rows made by one work item: the rows of the level before that they reach are filtered
// across once for all of them.
constexpr uint32_t kLevelRowsPerItem = 32;

struct LevelBuild {
    FootprintPyramid *pyramid;
    uint32_t level;
    float weights[kLevelTaps]; // normalised
};

// The first and one past the last column (or row) of a level whose taps all lie inside the
// `before` columns of the level before.
inline uint32_t FirstInnerTap() { return uint32_t((-kLevelFirstTap + 1) / 2); }
inline uint32_t EndInnerTap(uint32_t before)
{
    // 2 i + kLevelFirstTap + kLevelTaps - 1 < before.
    const int64_t end = (int64_t(before) - kLevelFirstTap - kLevelTaps + 2) / 2;
    return end < int64_t(FirstInnerTap()) ? FirstInnerTap() : uint32_t(end);
}

template <FPMStorage kStorage>
FPMColor LevelPixelAnywhere(const LevelBuild &build, uint32_t face, int64_t column, int64_t row)
{
    const FootprintPyramid &pyramid = *build.pyramid;
    const FootprintLevel &before = pyramid.levels[build.level - 1];
    if (column >= 0 && column < int64_t(before.width) && row >= 0 && row < int64_t(before.height)) {
        return FPMGetLayoutPixelOf<kStorage>(before.faces[face], uint64_t(column), uint64_t(row));
    }
    uint32_t otherFace = face, otherColumn = 0, otherRow = 0;
    pyramid.outside(face, column, row, before.width, before.height, &otherFace, &otherColumn, &otherRow);
    if (otherFace == kFootprintNoData) {
        return kSphericalNoData;
    }
    return FPMGetLayoutPixelOf<kStorage>(before.faces[otherFace], otherColumn, otherRow);
}

// A level pixel whose taps reach beyond the face (across a seam, a pole or a cube's edge): the
// product of the taps over the pixels the outside function finds, row after row.
template <FPMStorage kStorage>
FPMColor EdgeLevelPixel(const LevelBuild &build, uint32_t face, uint32_t column, uint32_t row)
{
    FPMColor sum = kFPMColorClear;
    float missing = 0.0f;
    for (int32_t j = 0; j < kLevelTaps; j++) {
        FPMColor across = kFPMColorClear;
        for (int32_t k = 0; k < kLevelTaps; k++) {
            const FPMColor pixel = LevelPixelAnywhere<kStorage>(build, face, 2 * int64_t(column) + kLevelFirstTap + k,
                                                                2 * int64_t(row) + kLevelFirstTap + j);
            const float w = build.weights[k];
            if (!SphericalSampleHasData(pixel)) {
                missing += build.weights[j] * w;
                continue;
            }
            across.r += w * pixel.r;
            across.g += w * pixel.g;
            across.b += w * pixel.b;
            across.a += w * pixel.a;
        }
        const float w = build.weights[j];
        sum.r += w * across.r;
        sum.g += w * across.g;
        sum.b += w * across.b;
        sum.a += w * across.a;
    }
    if (missing != 0.0f) {
        // At a partial map's edge: the mean of the taps with data (the central ones always are).
        const float scale = 1.0f / (1.0f - missing);
        sum = {sum.r * scale, sum.g * scale, sum.b * scale, sum.a * scale};
    }
    return sum;
}

// Level rows [first, first + count) of a face: the rows of the level before that they reach,
// each filtered across into `across` (the level's inner columns), then down, the same sums in
// the same order as EdgeLevelPixel's.
template <FPMStorage kStorage>
void BuildLevelRows(const LevelBuild &build, uint32_t face, uint32_t first, uint32_t count, FPMColor *across,
                    FPMColor *line)
{
    const FootprintPyramid &pyramid = *build.pyramid;
    const FootprintLevel &before = pyramid.levels[build.level - 1];
    const FootprintLevel &level = pyramid.levels[build.level];
    const FPMStorageLayout &layout = before.faces[face];
    const uint32_t innerFirst = FirstInnerTap(), innerEnd = EndInnerTap(before.width);
    const uint32_t width = level.width;
    // The rows of the level before that the taps of these level rows reach, within the face.
    const int64_t top = 2 * int64_t(first) + kLevelFirstTap, bottom = 2 * int64_t(first + count - 1) +
                                                                       kLevelFirstTap + kLevelTaps - 1;
    const int64_t rowFirst = top < 0 ? 0 : top;
    const int64_t rowLast = bottom >= int64_t(before.height) ? int64_t(before.height) - 1 : bottom;
    for (int64_t r = rowFirst; r <= rowLast; r++) {
        for (uint32_t x = 0; x < before.width; x++) {
            line[x] = FPMGetLayoutPixelOf<kStorage>(layout, x, uint64_t(r));
        }
        FPMColor *out = across + uint64_t(r - rowFirst) * width;
        for (uint32_t i = innerFirst; i < innerEnd; i++) {
            const FPMColor *taps = line + (2 * i + kLevelFirstTap);
            FPMColor sum = kFPMColorClear;
            for (int32_t k = 0; k < kLevelTaps; k++) {
                const float w = build.weights[k];
                sum.r += w * taps[k].r;
                sum.g += w * taps[k].g;
                sum.b += w * taps[k].b;
                sum.a += w * taps[k].a;
            }
            out[i] = sum;
        }
    }
    for (uint32_t row = first; row < first + count; row++) {
        FPMColor *pixels = FPMGetPixelPointer(pyramid.maps[build.level][face], FPMMakePoint(0, FPMDimension(row)));
        const int64_t r0 = 2 * int64_t(row) + kLevelFirstTap;
        const bool rowsInside = r0 >= 0 && r0 + kLevelTaps <= int64_t(before.height);
        const uint32_t inFirst = rowsInside ? innerFirst : width, inEnd = rowsInside ? innerEnd : width;
        for (uint32_t i = inFirst; i < inEnd; i++) {
            pixels[i] = kFPMColorClear;
        }
        for (int32_t j = 0; rowsInside && j < kLevelTaps; j++) {
            const float w = build.weights[j];
            const FPMColor *source = across + uint64_t(r0 + j - rowFirst) * width;
            for (uint32_t i = inFirst; i < inEnd; i++) {
                pixels[i].r += w * source[i].r;
                pixels[i].g += w * source[i].g;
                pixels[i].b += w * source[i].b;
                pixels[i].a += w * source[i].a;
            }
        }
        for (uint32_t i = 0; i < width; i++) {
            if (i < inFirst || i >= inEnd) {
                pixels[i] = EdgeLevelPixel<kStorage>(build, face, i, row);
            }
        }
    }
}

// Item `index`: kLevelRowsPerItem rows of the level's faces, face after face.
bool BuildLevelItem(uint64_t index, uint64_t, void *context)
{
    const auto &build = *static_cast<const LevelBuild *>(context);
    const FootprintPyramid &pyramid = *build.pyramid;
    const FootprintLevel &level = pyramid.levels[build.level];
    const FootprintLevel &before = pyramid.levels[build.level - 1];
    const uint64_t itemsPerFace = (level.height + kLevelRowsPerItem - 1) / kLevelRowsPerItem;
    const uint32_t face = uint32_t(index / itemsPerFace);
    const uint32_t first = uint32_t(index % itemsPerFace) * kLevelRowsPerItem;
    const uint32_t count = level.height - first < kLevelRowsPerItem ? level.height - first : kLevelRowsPerItem;
    const uint64_t acrossRows = 2 * uint64_t(count) + kLevelTaps;
    std::unique_ptr<FPMColor[]> across(new (std::nothrow) FPMColor[acrossRows * level.width]);
    std::unique_ptr<FPMColor[]> line(new (std::nothrow) FPMColor[before.width]);
    if (across == nullptr || line == nullptr) {
        return false;
    }
    switch (before.faces[face].storage) {
    case kFPMStorage8:
        BuildLevelRows<kFPMStorage8>(build, face, first, count, across.get(), line.get());
        break;
    case kFPMStorage16:
        BuildLevelRows<kFPMStorage16>(build, face, first, count, across.get(), line.get());
        break;
    default:
        BuildLevelRows<kFPMStorageFloat>(build, face, first, count, across.get(), line.get());
        break;
    }
    return true;
}

// The taps of the levels' prefilter, in double precision.
void LevelWeights(float *weights)
{
    double w[kLevelTaps], total = 0;
    const double half = kLevelTaps / 2;
    for (int32_t k = 0; k < kLevelTaps; k++) {
        const double t = (k + kLevelFirstTap) - 0.5; // from the centre, in pixels of the level before
        const double x = M_PI * t / 2, edge = t / half;
        w[k] = std::sin(x) / x * std::cyl_bessel_i(0.0, kLevelBeta * std::sqrt(1 - edge * edge));
        total += w[k];
    }
    for (int32_t k = 0; k < kLevelTaps; k++) {
        weights[k] = float(w[k] / total);
    }
}

struct DecodeWork {
    const FPMPixMapRef *from;
    FPMPixMapRef *to;
    uint32_t height;
};

bool DecodeLevelRow(uint64_t index, uint64_t, void *context)
{
    const auto &work = *static_cast<const DecodeWork *>(context);
    const uint32_t face = uint32_t(index / work.height), row = uint32_t(index % work.height);
    FPMColor *pixels = FPMGetPixelPointer(work.to[face], FPMMakePoint(0, FPMDimension(row)));
    return FPMCopyRowValues(work.from[face], 0, row, FPMGetWidth(work.from[face]), pixels);
}

// Level 0 of float pixels in place of a compact map's codes, when that fits kFootprintDecodedBytes:
// at a reduction of 2:1 every source pixel is weighed by a hundred output pixels or more, and
// decoding it once costs less than looking its codes up in the tables each time. False when
// memory ran out or the work could not run; a map that does not fit is read through its tables.
bool DecodeLevelZero(FootprintPyramid *pyramid, const FPMDiagnostics &diagnostics)
{
    FootprintLevel &level = pyramid->levels[0];
    if (level.faces[0].storage == kFPMStorageFloat ||
        uint64_t(level.width) * level.height * sizeof(FPMColor) * pyramid->faceCount > kFootprintDecodedBytes) {
        return true;
    }
    FPMPixMapRef decoded[kFootprintMaxFaces] = {};
    for (uint32_t f = 0; f < pyramid->faceCount; f++) {
        decoded[f] = FPMCreate(FPMMakeSize(level.width, level.height));
        if (decoded[f] == nullptr) {
            for (FPMPixMapRef &map : decoded) {
                FPMRelease(&map);
            }
            return false;
        }
    }
    DecodeWork work = {pyramid->maps[0], decoded, level.height};
    const FPMParallelWork parallel = {uint64_t(level.height) * pyramid->faceCount, DecodeLevelRow, &work};
    const bool done = FPMRunParallel(parallel, diagnostics.MessagesOnly()) == kFPMParallelDone;
    for (uint32_t f = 0; f < pyramid->faceCount; f++) {
        if (done) {
            FPMRelease(&pyramid->maps[0][f]);
            pyramid->maps[0][f] = decoded[f];
            level.faces[f] = FPMGetStorageLayout(decoded[f]);
        } else {
            FPMRelease(&decoded[f]);
        }
    }
    return done;
}

} // namespace

double FootprintKernelRadius(uint32_t lobes)
{
    return kJ1Zeros[HeldLobes(lobes)] / M_PI;
}

double FootprintKernelWeight(double r, uint32_t lobes)
{
    const double radius = FootprintKernelRadius(lobes);
    r = std::fabs(r);
    if (!(r < radius)) {
        return 0.0;
    }
    return Jinc(r) * Jinc(r * (kJ1Zeros[1] / M_PI) / radius);
}

const FootprintKernel &FootprintKernelForLobes(uint32_t lobes)
{
    static FootprintKernel kernels[kRenderMaxLobes + 1];
    static std::once_flag built;
    std::call_once(built, [] {
        for (uint32_t n = kRenderMinLobes; n <= kRenderMaxLobes; n++) {
            BuildKernel(n, &kernels[n]);
        }
    });
    return kernels[HeldLobes(lobes)];
}

bool SetUpFootprintPyramid(const FPMPixMapRef *faces, uint32_t faceCount, FootprintOutsideFunction outside,
                           float maxAxis, uint32_t levels, FootprintPyramid *outPyramid,
                           const FPMDiagnostics &diagnostics)
{
    if (faceCount == 0 || faceCount > kFootprintMaxFaces) {
        return false;
    }
    FootprintPyramid &pyramid = *outPyramid;
    pyramid = FootprintPyramid();
    pyramid.faceCount = faceCount;
    pyramid.outside = outside;
    pyramid.maxAxis = maxAxis;
    pyramid.levels[0].width = FPMGetWidth(faces[0]);
    pyramid.levels[0].height = FPMGetHeight(faces[0]);
    for (uint32_t f = 0; f < faceCount; f++) {
        pyramid.maps[0][f] = FPMRetain(faces[f]);
        pyramid.levels[0].faces[f] = FPMGetStorageLayout(faces[f]);
    }
    pyramid.levelCount = 1;
    if (!DecodeLevelZero(&pyramid, diagnostics)) {
        FreeFootprintPyramid(&pyramid);
        return false;
    }
    if (levels == 0) {
        return true;
    }
    LevelBuild build = {&pyramid, 0, {}};
    LevelWeights(build.weights);
    uint64_t bytes = 0;
    while (pyramid.levelCount < kFootprintMaxLevels && pyramid.levelCount <= levels) {
        const FootprintLevel &before = pyramid.levels[pyramid.levelCount - 1];
        if (before.width % 2 != 0 || before.height % 2 != 0 || before.width / 2 < kSmallestLevel ||
            before.height / 2 < kSmallestLevel) {
            break;
        }
        const uint32_t k = pyramid.levelCount;
        FootprintLevel &level = pyramid.levels[k];
        level.width = before.width / 2;
        level.height = before.height / 2;
        bytes += uint64_t(level.width) * level.height * sizeof(FPMColor) * faceCount;
        if (bytes > kFootprintPyramidBytes) {
            break;
        }
        for (uint32_t f = 0; f < faceCount; f++) {
            pyramid.maps[k][f] = FPMCreate(FPMMakeSize(level.width, level.height));
            if (pyramid.maps[k][f] == nullptr) {
                FreeFootprintPyramid(&pyramid);
                return false;
            }
            level.faces[f] = FPMGetStorageLayout(pyramid.maps[k][f]);
        }
        build.level = k;
        const uint64_t itemsPerFace = (level.height + kLevelRowsPerItem - 1) / kLevelRowsPerItem;
        FPMParallelWork work = {itemsPerFace * faceCount, BuildLevelItem, &build};
        if (FPMRunParallel(work, diagnostics.MessagesOnly()) != kFPMParallelDone) {
            FreeFootprintPyramid(&pyramid);
            return false;
        }
        pyramid.levelCount = k + 1;
    }
    return true;
}

void FreeFootprintPyramid(FootprintPyramid *pyramid)
{
    for (auto &level : pyramid->maps) {
        for (FPMPixMapRef &map : level) {
            FPMRelease(&map);
        }
    }
    pyramid->levelCount = 0;
}

FootprintEllipse FootprintEllipseOf(const FootprintPyramid &pyramid, const FootprintKernel &kernel, float x, float y,
                                    const double jacobian[4])
{
    const double maxAxis = pyramid.maxAxis > 1.0f ? pyramid.maxAxis : 1.0;
    // The singular values and the major direction of the Jacobian, from J J^T.
    double major = maxAxis, minor = maxAxis, ex = 1.0, ey = 0.0;
    const double j00 = jacobian[0], j01 = jacobian[1], j10 = jacobian[2], j11 = jacobian[3];
    if (std::isfinite(j00) && std::isfinite(j01) && std::isfinite(j10) && std::isfinite(j11)) {
        const double p = j00 * j00 + j01 * j01, r = j00 * j10 + j01 * j11, s = j10 * j10 + j11 * j11;
        const double mean = (p + s) / 2, spread = std::sqrt((p - s) * (p - s) / 4 + r * r);
        const double l1 = mean + spread, l2 = mean - spread > 0 ? mean - spread : 0.0;
        major = std::sqrt(l1);
        minor = std::sqrt(l2);
        // The eigenvector of l1, from whichever row of J J^T - l1 I is the better conditioned.
        const double ax = l1 - s, ay = r, bx = r, by = l1 - p;
        const double na = ax * ax + ay * ay, nb = bx * bx + by * by;
        if (na >= nb && na > 0) {
            ex = ax / std::sqrt(na);
            ey = ay / std::sqrt(na);
        } else if (nb > 0) {
            ex = bx / std::sqrt(nb);
            ey = by / std::sqrt(nb);
        } else {
            ex = p >= s ? 1.0 : 0.0;
            ey = p >= s ? 0.0 : 1.0;
        }
    }
    const double share = (major - kFootprintInterpolatedAxis) / (1.0 - kFootprintInterpolatedAxis);
    const float kernelShare = float(!(share > 0.0) ? 0.0 : share > 1.0 ? 1.0 : share);
    const double minifying = (minor - 1.0) / (kFootprintReconstructionAxis - 1.0);
    const float minifyingShare = float(!(minifying > 0.0) ? 0.0 : minifying > 1.0 ? 1.0 : minifying);
    // Never narrower than a source pixel: a magnification reconstructs at the source's scale.
    // Never wider than maxAxis: towards a pole of the source (or the rim of an orthographic disc)
    // a pixel's footprint grows without bound (a lat-long map's polar row is a single point
    // stretched over the whole width), and beyond half the source's circumference the ellipse
    // would only wrap onto itself at a cost without limit. And the minor axis at least 1/16 of the
    // major, as texture samplers bound their anisotropy: the level is chosen by the minor axis,
    // so an ellipse 16 times longer than wide already weighs 16 times the pixels of a round one;
    // beyond that it is widened (a little more blur across a pole) rather than made costlier.
    major = major < 1.0 ? 1.0 : major > maxAxis ? maxAxis : major;
    minor = minor < 1.0 ? 1.0 : minor;
    minor = minor < major / 16 ? major / 16 : minor > major ? major : minor;

    FootprintEllipse e;
    e.kernelShare = kernelShare;
    e.minifying = &kernel;
    e.reconstructing = &FootprintKernelForLobes(kFootprintReconstructionLobes);
    e.minifyingShare = e.reconstructing == e.minifying ? 1.0f : minifyingShare;
    e.level = 0;
    // A reduction by a power of two (a map of 4096 columns to one of 1024) puts the minor axis
    // on a level's threshold, where rounding in the footprint's single precision would choose
    // either level from pixel to pixel; the two differ where the kernel reaches past a map's
    // last rows, held at each level's own. So an axis within a ten-thousandth below the
    // threshold counts as reaching it.
    const double threshold = kFootprintLevelPixels * (1.0 - 1e-4);
    while (e.level + 1 < pyramid.levelCount && minor / double(2u << e.level) >= threshold) {
        e.level++;
    }
    const double scale = 1.0 / double(1u << e.level);
    major *= scale;
    minor *= scale;
    e.x = float(double(x) * scale);
    e.y = float(double(y) * scale);
    const double i1 = 1.0 / (major * major), i2 = 1.0 / (minor * minor);
    e.a = float(ex * ex * i1 + ey * ey * i2);
    e.b = float(2.0 * ex * ey * (i1 - i2));
    e.c = float(ey * ey * i1 + ex * ex * i2);
    // q < R^2 on the row dy from the centre: a dx^2 + (b dy) dx + (c dy^2 - R^2) < 0.
    const double a = e.a, b = e.b, c = e.c;
    e.shear = float(-b / (2 * a));
    e.slope = float((b * b - 4 * a * c) / (4 * a * a));
    e.inverseA = float(1.0 / a);
    e.rowSpan = std::sqrt(ey * ey * major * major + ex * ex * minor * minor);
    return e;
}

FPMColor FootprintMean(const FootprintPyramid &pyramid, uint32_t face, const FootprintEllipse &ellipse,
                       float *outShare)
{
    using namespace kartovel;
    const float blend = ellipse.minifyingShare;
    float share = 1.0f, minifyingShare = 1.0f;
    FPMColor mean;
    if (blend >= 1.0f) {
        mean = HWY_DYNAMIC_DISPATCH(FootprintMeanOfLevel)(pyramid, *ellipse.minifying, face, ellipse, &share);
    } else {
        mean = HWY_DYNAMIC_DISPATCH(FootprintMeanOfLevel)(pyramid, *ellipse.reconstructing, face, ellipse, &share);
        if (blend > 0.0f) {
            mean = FootprintBlend(HWY_DYNAMIC_DISPATCH(FootprintMeanOfLevel)(pyramid, *ellipse.minifying, face,
                                                                             ellipse, &minifyingShare),
                                  mean, blend);
            share = minifyingShare * blend + share * (1.0f - blend);
        }
    }
    if (outShare != nullptr) {
        *outShare = share;
    }
    return mean;
}

void FootprintJacobian(const SphericalFootprint &footprint, const double xGradient[3], const double yGradient[3],
                       double outJacobian[4])
{
    const Vector &du = footprint.du, &dv = footprint.dv;
    outJacobian[0] = xGradient[0] * du.x + xGradient[1] * du.y + xGradient[2] * du.z;
    outJacobian[1] = xGradient[0] * dv.x + xGradient[1] * dv.y + xGradient[2] * dv.z;
    outJacobian[2] = yGradient[0] * du.x + yGradient[1] * du.y + yGradient[2] * du.z;
    outJacobian[3] = yGradient[0] * dv.x + yGradient[1] * dv.y + yGradient[2] * dv.z;
}

namespace {

// The drawn points of a footprint: a third of an output pixel apart, so that the kernel's
// narrowest lobe spans several of them.
constexpr float kPointsPerPixel = 3.0f;

// The kernel's negative lobes ring below black beside a bright pixel, and below 0 and above 1 in
// alpha at a map's hard edges: light is held at 0 and above (a negative value would become NaN in
// an integer file's gamma, written as its brightest code), alpha to 0..1 (what "over" blends by).
// Values above 1 are kept: they are high dynamic range.
float HeldToOne(float v)
{
    return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}

void HoldFilteredColors(FPMColor *colors, float *coverage, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        FPMColor &c = colors[i];
        c.r = c.r > 0.0f ? c.r : 0.0f;
        c.g = c.g > 0.0f ? c.g : 0.0f;
        c.b = c.b > 0.0f ? c.b : 0.0f;
        c.a = HeldToOne(c.a);
        if (coverage != nullptr) {
            coverage[i] = HeldToOne(coverage[i]);
        }
    }
}

} // namespace

void SampleSphericalFootprints(SphericalPixelSource source, RenderFlags flags, const SphericalFootprint *footprints,
                               uint32_t count, FPMColor *colors, float *coverage)
{
    if (source.footprint != nullptr) {
        source.footprint(footprints, count, flags, source.context, colors, coverage);
        HoldFilteredColors(colors, coverage, count);
        return;
    }
    const FootprintKernel &kernel = FootprintKernelForLobes(RenderLobesOfFlags(flags));
    const int32_t reach = int32_t(std::floor(kernel.radius * kPointsPerPixel));
    float x[kSphericalChunk], y[kSphericalChunk], z[kSphericalChunk], weights[kSphericalChunk];
    FPMColor samples[kSphericalChunk];
    for (uint32_t i = 0; i < count; i++) {
        const SphericalFootprint &f = footprints[i];
        ColorSum sum;
        uint32_t n = 0;
        auto flush = [&] {
            SampleSphericalPixelSource(source, flags, kCoordsVector, x, y, z, n, samples);
            for (uint32_t k = 0; k < n; k++) {
                sum.Add(samples[k], weights[k]);
            }
            n = 0;
        };
        for (int32_t j = -reach; j <= reach; j++) {
            const float b = float(j) / kPointsPerPixel;
            for (int32_t k = -reach; k <= reach; k++) {
                const float a = float(k) / kPointsPerPixel;
                const float q = a * a + b * b;
                if (!(q < kernel.radiusSquared)) {
                    continue;
                }
                const uint32_t index = uint32_t(q * kernel.tableScale);
                weights[n] = kernel.table[index < kFootprintKernelEntries ? index : kFootprintKernelEntries];
                x[n] = (f.point.x + a * f.du.x) + b * f.dv.x;
                y[n] = (f.point.y + a * f.du.y) + b * f.dv.y;
                z[n] = (f.point.z + a * f.du.z) + b * f.dv.z;
                if (++n == kSphericalChunk) {
                    flush();
                }
            }
        }
        if (n > 0) {
            flush();
        }
        float share = 1.0f;
        FootprintStore(sum.Mean(&share), share, i, colors, coverage);
    }
    HoldFilteredColors(colors, coverage, count);
}

#endif // HWY_ONCE
