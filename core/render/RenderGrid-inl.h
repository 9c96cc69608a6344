// The points of a renderer's n x n grid of samples, a whole vector at a time, for the renderers'
// Highway code (include it after <hwy/highway.h>).

#if defined(KARTOVEL_RENDER_RENDER_GRID_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KARTOVEL_RENDER_RENDER_GRID_INL_H_
#undef KARTOVEL_RENDER_RENDER_GRID_INL_H_
#else
#define KARTOVEL_RENDER_RENDER_GRID_INL_H_
#endif

#include <cstdint>

#include <hwy/highway.h>

#ifndef KARTOVEL_RENDER_GRID_CELLS
#define KARTOVEL_RENDER_GRID_CELLS
// For each grid side n up to 16 (the most lanes of a vector of floats), the column and the row of
// the grid's points in row order, and past the last point to the end of its vector the last
// row's: each vector of points loads its lanes' indices.
struct RenderGridCells {
    static constexpr uint32_t kMaxSide = 16;
    static constexpr uint32_t kPoints = kMaxSide * kMaxSide + kMaxSide;
    int32_t columns[kMaxSide + 1][kPoints];
    int32_t rows[kMaxSide + 1][kPoints];
};

inline constexpr RenderGridCells kRenderGridCells = [] {
    RenderGridCells cells = {};
    for (uint32_t n = 1; n <= RenderGridCells::kMaxSide; n++) {
        for (uint32_t i = 0; i < RenderGridCells::kPoints; i++) {
            const uint32_t row = i / n;
            cells.columns[n][i] = static_cast<int32_t>(row < n ? i % n : n - 1);
            cells.rows[n][i] = static_cast<int32_t>(row < n ? row : n - 1);
        }
    }
    return cells;
}();
#endif

HWY_BEFORE_NAMESPACE();
namespace kartovel {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// An n x n grid of points in row order, n at most Lanes(d) (and 16), whose values across a row are
// acrossStart plus k steps of acrossStep and down a column downStart plus k steps of downStep,
// each added one by one as a scalar loop adds them. Those values are formed in the lanes of two
// vectors, and each vector of points from i on looks its lanes' values up among them:
// take(i, across, down). The lanes past the last point hold values of the grid, and the last
// call may be for fewer points than lanes. Built in registers, a vector of points reaches the
// loads that read it back in one store (values stored lane by lane would reach them late).
template <class D, class Take>
HWY_INLINE void RenderForEachGridVector(D d, uint32_t n, float acrossStart, float acrossStep, float downStart,
                                        float downStep, Take take)
{
    const hn::RebindToSigned<D> di;
    const size_t lanes = hn::Lanes(d);
    auto across = hn::Set(d, acrossStart), down = hn::Set(d, downStart);
    const auto acrossSteps = hn::Set(d, acrossStep), downSteps = hn::Set(d, downStep);
    for (uint32_t k = 1; k < n; k++) {
        const auto later = hn::Not(hn::FirstN(d, k));
        across = hn::IfThenElse(later, hn::Add(across, acrossSteps), across);
        down = hn::IfThenElse(later, hn::Add(down, downSteps), down);
    }
    const int32_t *columns = kRenderGridCells.columns[n], *rows = kRenderGridCells.rows[n];
    const size_t count = size_t(n) * n;
    for (size_t i = 0; i < count; i += lanes) {
        take(i, hn::TableLookupLanes(across, hn::IndicesFromVec(d, hn::LoadU(di, columns + i))),
             hn::TableLookupLanes(down, hn::IndicesFromVec(d, hn::LoadU(di, rows + i))));
    }
}

} // namespace HWY_NAMESPACE
} // namespace kartovel
HWY_AFTER_NAMESPACE();

#endif // KARTOVEL_RENDER_RENDER_GRID_INL_H_
