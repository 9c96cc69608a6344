#pragma once

#include "sources/MapExtent.h"
#include "sources/SphericalPixelSource.h"

// One sphere from several sources, as a mosaic of maps makes it: at each point the last source
// that has data there, blended over the ones before it by its alpha (straight alpha, "over"), so
// that a map with a feathered edge blends into the maps under it; where no source has data, no
// data (kSphericalNoData). bounds[i] (bounds or an entry of it null: the whole sphere) is where
// source i may have data (MapBoundsHold, as the readers of partial maps test it): elsewhere it
// must answer no data, and it is asked there only near its bounds. The sources are asked from the
// last down, and only until the colour is opaque, by latitude and longitude in radians
// (directions are turned into them once for all the sources); the batch form asks each source
// once a chunk, for the points whose next source it is. On success the mosaic owns the count
// sources' contexts, which destructors[i] (null: nothing) end with MosaicSourceDestructor; on
// failure (count 0, no memory) they are still the caller's, as for more than kMosaicMaxSources.
inline constexpr uint32_t kMosaicMaxSources = 256;
bool MosaicSourceSetUp(const SphericalPixelSource *sources, const SphericalPixelSourceDestructorFunction *destructors,
                       const MapBounds *const *bounds, uint32_t count, SphericalPixelSource *outSource);
void MosaicSourceDestructor(void *context);

// top drawn over below, as the mosaic blends its sources.
FPMColor MosaicOver(FPMColor top, FPMColor below);
