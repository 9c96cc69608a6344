#include "render/RenderMap.h"

#include <atomic>

#include "pixmap/FPMThreads.h"
#include "render/RenderCommon.h"

namespace {

struct MapFill {
    FPMRowSource rows;
    FPMPixMapRef map;
    std::atomic<bool> rowFailed{false};
};

bool FillRow(uint64_t index, uint64_t, void *context)
{
    auto *fill = static_cast<MapFill *>(context);
    const auto y = static_cast<uint32_t>(index);
    if (!fill->rows.row(y, FPMGetPixelPointer(fill->map, FPMMakePoint(0, static_cast<FPMDimension>(y))),
                        fill->rows.context)) {
        fill->rowFailed.store(true);
        return false;
    }
    return true;
}

} // namespace

FPMPixMapRef RenderMap(RowRenderFunction renderRows, uint64_t size, RenderFlags flags, SphericalPixelSource source,
                       const FPMDiagnostics &diagnostics)
{
    RenderedRows rows;
    if (!renderRows(size, flags, source, diagnostics, &rows)) {
        return nullptr;
    }
    return RenderMapOfRows(rows, diagnostics);
}

FPMPixMapRef RenderMapOfRows(RenderedRows rows, const FPMDiagnostics &diagnostics)
{
    MapFill fill = {rows.rows, CreateRenderPixMap(rows.rows.width, rows.rows.height, diagnostics)};
    FPMParallelOutcome outcome = kFPMParallelFailed;
    if (fill.map != nullptr) {
        outcome = FPMRunParallel({rows.rows.height, FillRow, &fill}, diagnostics);
        if (fill.rowFailed.load()) {
            diagnostics.Report("A work item failed."); // a row says no more
        }
    }
    rows.destructor(rows.rows.context);
    if (outcome != kFPMParallelDone) {
        FPMRelease(&fill.map);
    }
    return fill.map;
}
