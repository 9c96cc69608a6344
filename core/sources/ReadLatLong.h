#pragma once

#include <atomic>

#include "sources/MapExtent.h"
#include "sources/SphericalFootprint.h"
#include "sources/SphericalPixelSource.h"

// Any map with pixels; the source interpolates bilinearly, or with kRenderFast reads the pixel
// whose area holds the point (ReadLatLongFast). Both come with their batch forms.
bool ReadLatLongConstructor(FPMPixMapRef inputPixMap, RenderFlags flags, SphericalPixelSource *outSource,
                            const FPMDiagnostics &diagnostics);
FPMColor ReadLatLong(SphericalCoordinates coordinates, RenderFlags flags, void *context);
FPMColor ReadLatLongFast(SphericalCoordinates coordinates, RenderFlags flags, void *context);
void ReadLatLongDestructor(void *context);

// Ends the context of a reader of one map (this one's, ReadProjected's): its map's prefiltered
// levels, if it has them (its `pyramid`), its map (`pixMap`) and itself.
template <typename Reader> void EndMapReader(void *context)
{
    Reader *reader = static_cast<Reader *>(context);
    if (reader == nullptr) {
        return;
    }
    if (reader->pyramid != nullptr) {
        FreeFootprintPyramid(reader->pyramid);
        delete reader->pyramid;
    }
    FPMRelease(&reader->pixMap);
    delete reader;
}

// The batch forms of ReadLatLong and ReadLatLongFast (SphericalPixelSourceBatchFunction).
void ReadLatLongBatch(SphericalCoordinateType type, const float *x, const float *y, const float *z, uint32_t count,
                      RenderFlags flags, void *context, FPMColor *colors);
void ReadLatLongFastBatch(SphericalCoordinateType type, const float *x, const float *y, const float *z,
                          uint32_t count, RenderFlags flags, void *context, FPMColor *colors);

// A lat-long map of part of the sphere: its columns span the bounds' longitudes from west to east,
// its rows their latitudes from north to south, with the same pixel centres and sampling as a map
// of the whole sphere (bilinear, or the nearest pixel with kRenderFast), held to the map's edges
// (its columns wrap when they span the whole turn). Outside the bounds it has no data
// (kSphericalNoData). Ended by ReadLatLongDestructor.
bool ReadLatLongPlacedConstructor(FPMPixMapRef inputPixMap, RenderFlags flags, const MapBounds &bounds,
                                  SphericalPixelSource *outSource, const FPMDiagnostics &diagnostics);

// Partial Mercator and Gall-Peters maps: as ReadLatLongPlacedConstructor, but their rows at equal
// steps of the projection's ordinate from the north bound down to the south (Mercator's
// atanh(sin(latitude)), Gall-Peters' sine of latitude), as the whole maps' rows are. A Mercator
// map cannot reach a pole: bounds at one are refused, said through the diagnostics. With a null
// map and source, the constructors only check the bounds.
bool ReadMercatorPlacedConstructor(FPMPixMapRef inputPixMap, RenderFlags flags, const MapBounds &bounds,
                                   SphericalPixelSource *outSource, const FPMDiagnostics &diagnostics);
bool ReadGallPetersPlacedConstructor(FPMPixMapRef inputPixMap, RenderFlags flags, const MapBounds &bounds,
                                     SphericalPixelSource *outSource, const FPMDiagnostics &diagnostics);

// A lat-long map held as a window of its rows: windowMap holds rows firstRow to firstRow + its
// height - 1 of an image imageHeight rows high, and the source samples it exactly as the reader
// of the whole image would, as long as the samples reach only those rows. With a guard, a sample
// that reaches past them sets *guard (the caller's, which must outlive the source). Ended by
// ReadLatLongDestructor. With bounds (null: the whole sphere), of a partial map.
bool ReadLatLongWindowConstructor(FPMPixMapRef windowMap, uint32_t imageHeight, uint32_t firstRow,
                                  std::atomic<bool> *guard, RenderFlags flags, SphericalPixelSource *outSource,
                                  const MapBounds *bounds = nullptr);

// A source that reads nothing (every colour is clear) but notes the rows that the reader of a
// width x height lat-long map with these flags would read for its samples, on any thread:
// ReadLatLongReach then gives them as rows *outFirst to *outEnd - 1, or false when no sample was
// asked for. With bounds (null: the whole sphere), of a partial map, whose samples outside them
// read no row.
bool ReadLatLongReachConstructor(uint32_t width, uint32_t height, RenderFlags flags, SphericalPixelSource *outSource,
                                 const MapBounds *bounds = nullptr);
bool ReadLatLongReach(void *context, uint32_t *outFirst, uint32_t *outEnd);
void ReadLatLongReachDestructor(void *context);
