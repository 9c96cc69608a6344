// A whole map from any projection's rows: the rows made in parallel into one pixel map.
#pragma once

#include "sources/SphericalPixelSource.h"

// Sets up the render with renderRows (refusing what it refuses, with its words), makes a map of
// its rows' size and fills it, one work item a row on the pixel map library's workers. The
// diagnostics' progress counts the rows made, on the calling thread, and can cancel. Returns the
// map (retain count 1, owned by the caller), or null when the render was refused, cancelled
// (silently) or failed (reported as an error: "Could not create a W by H pixel pixmap." when the
// map cannot be allocated, else the parallel run's reason, as "Failed to create work threads.").
FPMPixMapRef RenderMap(RowRenderFunction renderRows, uint64_t size, RenderFlags flags, SphericalPixelSource source,
                       const FPMDiagnostics &diagnostics);
// The same over rows already set up (a renderer that takes more than RowRenderFunction's
// arguments, as a map centred on a pole does), which it ends.
FPMPixMapRef RenderMapOfRows(RenderedRows rows, const FPMDiagnostics &diagnostics);
