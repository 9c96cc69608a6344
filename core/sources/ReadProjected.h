// The readers of the maps that the renderers of Mercator, Gall-Peters, orthographic and polar
// stereographic views make, each the exact inverse of its renderer (MapProjections.h: the same
// formulas and pixel centres). A map of any size is read stretched to the projection's shape.
// The source interpolates bilinearly, or with kRenderFast reads the pixel whose area holds the
// point; the cylindrical maps wrap around in longitude, and every map is held to its edge pixels
// up to its edges. Where a map has nothing, the source answers kSphericalNoData (rendered
// transparent): beyond Mercator's latitude limit, on the far side of an orthographic view, outside
// the square of a polar map.
// Every instruction set gives the same bits, and the one-point function answers exactly what the
// batch form does.
#pragma once

#include "sources/MapExtent.h"
#include "sources/MapProjections.h"
#include "sources/SphericalPixelSource.h"

// A Mercator map: longitudes -180 to +180 degrees from left to right, latitudes +-85.0511 degrees
// at the top and bottom edges.
bool ReadMercatorConstructor(FPMPixMapRef inputPixMap, RenderFlags flags, SphericalPixelSource *outSource,
                             const FPMDiagnostics &diagnostics);
// A Gall-Peters map: longitudes as Mercator, the sine of latitude from 1 at the top edge to -1 at
// the bottom.
bool ReadGallPetersConstructor(FPMPixMapRef inputPixMap, RenderFlags flags, SphericalPixelSource *outSource,
                               const FPMDiagnostics &diagnostics);
// An orthographic view of the hemisphere around latitude 0, longitude 0: the disc touching the
// map's edges, read up to its edge (whose pixels the renderer antialiases).
bool ReadOrthographicConstructor(FPMPixMapRef inputPixMap, RenderFlags flags, SphericalPixelSource *outSource,
                                 const FPMDiagnostics &diagnostics);
// A polar stereographic map of that pole whose edges reach its limit latitude at their middles
// (MapProjections.h), or of the pole's placed rectangle of the polar plane, read over its whole
// rectangle, corners beyond the limit included; a pole that MapPoleFits refuses is refused.
bool ReadPolarMapConstructor(FPMPixMapRef inputPixMap, RenderFlags flags, MapPole pole,
                             SphericalPixelSource *outSource, const FPMDiagnostics &diagnostics);
// Where a polar map of that pole may have data, as a mosaic indexes its inputs: every longitude,
// from the latitude of its square's corners (or its placed rectangle's farthest corner; a little
// beyond, for rounding) to the pole.
MapBounds ReadPolarMapBounds(MapPole pole);
// The same of the north pole to 60 degrees.
bool ReadPolarConstructor(FPMPixMapRef inputPixMap, RenderFlags flags, SphericalPixelSource *outSource,
                          const FPMDiagnostics &diagnostics);
void ReadProjectedDestructor(void *context);
