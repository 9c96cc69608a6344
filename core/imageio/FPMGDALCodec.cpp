// The GDAL codec module: the table of FPMGDALCodec.h over GDAL's datasets and OGR's spatial
// references (PROJ underneath). Built as a module of its own (kartovel_gdal) and loaded on first
// use; nothing else links GDAL. Every exception and every GDAL error stops here and becomes a
// result and its text.
#include "imageio/FPMGDALCodec.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <ogr_srs_api.h>

namespace {

// GDAL's block cache is bounded, so that a part of a large tiled raster holds no more than this of
// its blocks at once (GDAL's own default is 5% of the memory).
constexpr const char *kBlockCacheMegabytes = "64";

void SetUpGDAL()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (CPLGetConfigOption("GDAL_CACHEMAX", nullptr) == nullptr) CPLSetConfigOption("GDAL_CACHEMAX", kBlockCacheMegabytes);
        GDALAllRegister();
        // GDAL's default handler prints. Our calls capture their errors (ErrorCapture); what else
        // reaches it is not GDAL's to say: libtiff's messages, which GDAL takes over from the
        // OpenImageIO module in the same process, about OpenImageIO's own writes.
        CPLSetErrorHandler(CPLQuietErrorHandler);
    });
}

// The errors of GDAL's calls on this thread, kept rather than printed; the first is the reason.
class ErrorCapture {
  public:
    ErrorCapture() { CPLPushErrorHandlerEx(Handler, this); }
    ~ErrorCapture() { CPLPopErrorHandler(); }
    ErrorCapture(const ErrorCapture &) = delete;
    ErrorCapture &operator=(const ErrorCapture &) = delete;
    const std::string &First() const { return first_; }

  private:
    static void CPL_STDCALL Handler(CPLErr level, CPLErrorNum, const char *message)
    {
        auto *self = static_cast<ErrorCapture *>(CPLGetErrorHandlerUserData());
        if (level >= CE_Failure && self->first_.empty() && message != nullptr) self->first_ = message;
    }
    std::string first_;
};

FPMCodecResult Fail(FPMCodecReport report, const std::string &text, const char *fallback)
{
    if (report.message != nullptr) report.message(text.empty() ? fallback : text.c_str(), report.context);
    return kFPMCodecFailed;
}

template <typename Work>
FPMCodecResult Guarded(FPMCodecReport report, Work work)
{
    try {
        return work();
    } catch (const std::bad_alloc &) {
        return kFPMCodecOutOfMemory;
    } catch (const std::exception &exception) {
        return Fail(report, exception.what(), "GDAL failed.");
    } catch (...) {
        return Fail(report, std::string(), "GDAL failed.");
    }
}

constexpr double kDegrees = 180.0 / M_PI;
constexpr double kRadians = M_PI / 180.0;

}  // namespace

struct FPMCodecInput {
    GDALDataset *dataset = nullptr;
    std::vector<GDALRasterBand *> bands; // the file's bands as channels, in order
    GDALRasterBand *mask = nullptr;      // the no-data mask behind the added alpha channel, or null
    std::vector<std::string> names;
    std::vector<const char *> namePointers;
    std::vector<unsigned char> maskRow;
    std::string driverName;
    std::string crsName, projectionName, bodyName;
    FPMCodecInputDescription description = {};
    FPMGeoreference georeference = {};
};

namespace {

FPMCodecSampleType SampleTypeOf(GDALDataType type)
{
    switch (type) {
    case GDT_Byte: return kFPMCodecUInt8;
    case GDT_UInt16: return kFPMCodecUInt16;
    case GDT_Float32: return kFPMCodecFloat;
    case GDT_Float64: return kFPMCodecDouble;
    default: return kFPMCodecOtherInteger;
    }
}

GDALDataType GDALTypeOf(FPMCodecSampleType type)
{
    switch (type) {
    case kFPMCodecUInt8: return GDT_Byte;
    case kFPMCodecUInt16: return GDT_UInt16;
    case kFPMCodecDouble: return GDT_Float64;
    default: return GDT_Float32;
    }
}

const char *ChannelName(GDALColorInterp interpretation)
{
    switch (interpretation) {
    case GCI_RedBand: return "R";
    case GCI_GreenBand: return "G";
    case GCI_BlueBand: return "B";
    case GCI_AlphaBand: return "A";
    case GCI_GrayIndex: return "Y";
    default: return "";
    }
}

constexpr const char kSphereSuffix[] = " (2015) - Sphere / Ocentric";

// Calls take(name, code) for each of PROJ's IAU 2015 spheres ("Moon", "IAU_2015:30100") until it
// returns true.
template <typename Take>
void ForEachBodySphere(Take take)
{
    int count = 0;
    OSRCRSInfo **list = OSRGetCRSInfoListFromDatabase("IAU_2015", nullptr, &count);
    const std::string suffix = kSphereSuffix;
    for (int i = 0; i < count; i++) {
        const OSRCRSInfo &info = *list[i];
        if (info.eType != OSR_CRS_TYPE_GEOGRAPHIC_2D || info.pszName == nullptr) continue;
        const std::string name = info.pszName;
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            take(name.substr(0, name.size() - suffix.size()), std::string("IAU_2015:") + info.pszCode)) {
            break;
        }
    }
    OSRDestroyCRSInfoList(list);
}

// The body of PROJ's sphere of this radius (to half a metre), or "" for none.
std::string BodyOfRadius(double radius)
{
    std::string found;
    ForEachBodySphere([&](const std::string &name, const std::string &code) {
        OGRSpatialReference sphere;
        if (sphere.SetFromUserInput(code.c_str()) == OGRERR_NONE && fabs(sphere.GetSemiMajor() - radius) <= 0.5) {
            found = name;
        }
        return !found.empty();
    });
    return found;
}

// The body a datum belongs to: Earth for the datums of EPSG (all of them are the Earth's) and for
// WGS 84, otherwise the first word of the datum's or ellipsoid's name ("Moon (2015) - Sphere",
// "D_Moon_2000", "Mars_2000_IAU_IAG").
std::string BodyOf(const OGRSpatialReference &srs)
{
    const char *authority = srs.GetAuthorityName("GEOGCS");
    const char *datum = srs.GetAttrValue("DATUM");
    std::string name = datum != nullptr ? datum : "";
    if ((authority != nullptr && EQUAL(authority, "EPSG")) || STARTS_WITH_CI(name.c_str(), "WGS") ||
        STARTS_WITH_CI(name.c_str(), "World Geodetic")) {
        return "Earth";
    }
    auto unnamed = [](const std::string &text) {
        return text.empty() || STARTS_WITH_CI(text.c_str(), "unknown") || STARTS_WITH_CI(text.c_str(), "unnamed") ||
               STARTS_WITH_CI(text.c_str(), "Not specified");
    };
    if (STARTS_WITH_CI(name.c_str(), "D_")) name = name.substr(2);
    if (unnamed(name)) {
        const char *ellipsoid = srs.GetAttrValue("SPHEROID");
        name = ellipsoid != nullptr ? ellipsoid : "";
    }
    // A sphere of no name ("+R=1737400") is the body of PROJ's sphere of that radius.
    if (unnamed(name)) return BodyOfRadius(srs.GetSemiMajor());
    size_t end = name.find_first_of(" _(-,/");
    return name.substr(0, end);
}

// The projection's name as people write it: "Lambert_Conformal_Conic_2SP" is "Lambert Conformal
// Conic".
std::string ProjectionDisplayName(const char *name)
{
    std::string text = name != nullptr ? name : "";
    std::replace(text.begin(), text.end(), '_', ' ');
    for (const char *variant : {" 1SP", " 2SP"}) {
        const size_t length = strlen(variant);
        if (text.size() > length && text.compare(text.size() - length, length, variant) == 0) {
            text.resize(text.size() - length);
        }
    }
    return text;
}

// Describes the georeferencing of a dataset on the unit sphere (FPMGeoreference).
void DescribeGeoreference(FPMCodecInput *input)
{
    FPMGeoreference &geo = input->georeference;
    geo = {};
    double t[6];
    const OGRSpatialReference *srs = input->dataset->GetSpatialRef();
    if (srs == nullptr || input->dataset->GetGeoTransform(t) != CE_None) return;
    input->crsName = srs->GetName() != nullptr ? srs->GetName() : "";
    input->bodyName = BodyOf(*srs);
    geo.radius = srs->GetSemiMajor();
    geo.inverseFlattening = srs->GetInvFlattening();
    if (srs->IsGeographic()) {
        const double toDegrees = srs->GetAngularUnits(nullptr) * kDegrees;
        geo.family = kFPMGeoLatLong;
        for (int i = 0; i < 6; i++) geo.transform[i] = t[i] * toDegrees;
        return;
    }
    if (!srs->IsProjected() || geo.radius <= 0) {
        geo.family = kFPMGeoOther;
        input->projectionName = "unknown";
        return;
    }
    const char *method = srs->GetAttrValue("PROJECTION");
    input->projectionName = ProjectionDisplayName(method);
    const double metres = srs->GetLinearUnits();
    const double falseEasting = srs->GetNormProjParm(SRS_PP_FALSE_EASTING, 0.0);
    const double falseNorthing = srs->GetNormProjParm(SRS_PP_FALSE_NORTHING, 0.0);
    const double centralMeridian = srs->GetNormProjParm(SRS_PP_CENTRAL_MERIDIAN, 0.0);
    const double latitudeOfOrigin = srs->GetNormProjParm(SRS_PP_LATITUDE_OF_ORIGIN, 0.0);
    const double parallel = srs->GetNormProjParm(SRS_PP_STANDARD_PARALLEL_1, 0.0);
    const double scale = srs->GetNormProjParm(SRS_PP_SCALE_FACTOR, 1.0);
    // Plane coordinates on the unit sphere, x and y scaled apart.
    auto plane = [&](double xScale, double yScale) {
        geo.transform[0] = (t[0] * metres - falseEasting) / xScale;
        geo.transform[1] = t[1] * metres / xScale;
        geo.transform[2] = t[2] * metres / xScale;
        geo.transform[3] = (t[3] * metres - falseNorthing) / yScale;
        geo.transform[4] = t[4] * metres / yScale;
        geo.transform[5] = t[5] * metres / yScale;
    };
    const double r = geo.radius;
    geo.centreLongitude = centralMeridian;
    std::string name = method != nullptr ? method : "";
    if (name == SRS_PT_EQUIRECTANGULAR) {
        // Longitude and latitude are linear in x and y: the map is lat-long in degrees.
        const double cosine = cos(parallel * kRadians);
        plane(r * cosine * kRadians, r * kRadians);
        geo.transform[0] += centralMeridian;
        geo.transform[3] += latitudeOfOrigin;
        geo.family = kFPMGeoLatLong;
        geo.centreLongitude = 0;
    } else if (name == SRS_PT_MERCATOR_1SP || name == SRS_PT_MERCATOR_2SP) {
        const double k = name == SRS_PT_MERCATOR_1SP ? scale : cos(parallel * kRadians);
        plane(r * k, r * k);
        geo.family = kFPMGeoMercator;
    } else if (name == SRS_PT_CYLINDRICAL_EQUAL_AREA) {
        // x in radians of longitude, y the sine of latitude.
        const double cosine = cos(parallel * kRadians);
        plane(r * cosine, r / cosine);
        geo.family = kFPMGeoEqualArea;
        geo.standardParallel = parallel;
    } else if (name == SRS_PT_ORTHOGRAPHIC) {
        plane(r, r);
        geo.family = kFPMGeoOrthographic;
        geo.centreLatitude = latitudeOfOrigin;
    } else if ((name == SRS_PT_POLAR_STEREOGRAPHIC || name == SRS_PT_STEREOGRAPHIC ||
                name == SRS_PT_OBLIQUE_STEREOGRAPHIC) &&
               (fabs(fabs(latitudeOfOrigin) - 90) < 1e-9 || name == SRS_PT_POLAR_STEREOGRAPHIC)) {
        // Variant A names the pole and a scale; variant B its latitude of true scale, whose
        // scale at the pole on the sphere is (1 + sin |lat|) / 2.
        const bool variantA = fabs(fabs(latitudeOfOrigin) - 90) < 1e-9;
        const double k = variantA ? scale : (1 + sin(fabs(latitudeOfOrigin) * kRadians)) / 2;
        plane(r * k, r * k);
        geo.family = latitudeOfOrigin > 0 ? kFPMGeoPolarNorth : kFPMGeoPolarSouth;
    } else {
        geo.family = kFPMGeoOther;
    }
}

void FillStrings(FPMCodecInput *input)
{
    input->georeference.crsName = input->crsName.c_str();
    input->georeference.projectionName = input->projectionName.c_str();
    input->georeference.bodyName = input->bodyName.c_str();
}

FPMCodecResult OpenInput(const char *path, FPMCodecInput **outInput, FPMCodecReport report)
{
    *outInput = nullptr;
    return Guarded(report, [&] {
        SetUpGDAL();
        ErrorCapture errors;
        auto input = std::make_unique<FPMCodecInput>();
        input->dataset = GDALDataset::Open(path, GDAL_OF_RASTER | GDAL_OF_READONLY);
        if (input->dataset == nullptr) return Fail(report, errors.First(), "not a raster GDAL reads.");
        GDALDataset &dataset = *input->dataset;
        const int count = dataset.GetRasterCount();
        if (count < 1) {
            GDALClose(input->dataset);
            return Fail(report, std::string(), "a raster without bands.");
        }
        bool hasAlpha = false;
        GDALDataType type = GDT_Byte;
        for (int i = 1; i <= count; i++) {
            GDALRasterBand *band = dataset.GetRasterBand(i);
            input->bands.push_back(band);
            input->names.push_back(count == 1 ? "Y" : ChannelName(band->GetColorInterpretation()));
            hasAlpha = hasAlpha || band->GetColorInterpretation() == GCI_AlphaBand;
            if (i == 1 || GDALGetDataTypeSizeBytes(band->GetRasterDataType()) > GDALGetDataTypeSizeBytes(type) ||
                GDALDataTypeIsFloating(band->GetRasterDataType())) {
                type = band->GetRasterDataType();
            }
        }
        // A no-data value or a mask of the first band stands for every band's: where it says
        // there is no data, the pixel is clear.
        GDALRasterBand *first = input->bands[0];
        if (!hasAlpha && (first->GetMaskFlags() & GMF_ALL_VALID) == 0 && count <= 3) {
            input->mask = first->GetMaskBand();
            input->names.push_back("A");
            input->georeference.hasNoData = 1;
        }
        for (const std::string &name : input->names) input->namePointers.push_back(name.c_str());
        FPMCodecInputDescription &d = input->description;
        d = {};
        d.width = dataset.GetRasterXSize();
        d.height = dataset.GetRasterYSize();
        d.depth = 1;
        d.channels = static_cast<int32_t>(input->names.size());
        d.channelNames = input->namePointers.data();
        d.format = SampleTypeOf(type);
        d.fullWidth = d.width;
        d.fullHeight = d.height;
        d.orientation = 1;
        input->driverName = dataset.GetDriverName() != nullptr ? dataset.GetDriverName() : "gdal";
        d.formatName = input->driverName.c_str();
        const int32_t noData = input->georeference.hasNoData;
        DescribeGeoreference(input.get());
        input->georeference.hasNoData = noData;
        FillStrings(input.get());
        *outInput = input.release();
        return kFPMCodecDone;
    });
}

const FPMCodecInputDescription *DescribeInput(FPMCodecInput *input) { return &input->description; }

const FPMGeoreference *DescribeInputGeoreference(FPMCodecInput *input) { return &input->georeference; }

// Rows begin..end of every channel, interleaved by pixel as the decoder takes them: the bands
// through GDAL's block cache, then the alpha of the mask, where the colour of no data is 0.
FPMCodecResult ReadScanlines(FPMCodecInput *input, int32_t begin, int32_t end, int32_t, FPMCodecSampleType type,
                             void *data, FPMCodecReport report)
{
    return Guarded(report, [&] {
        ErrorCapture errors;
        const FPMCodecInputDescription &d = input->description;
        const int rows = end - begin, channels = d.channels;
        const GDALDataType gdalType = GDALTypeOf(type);
        const int sampleBytes = GDALGetDataTypeSizeBytes(gdalType);
        const GSpacing pixelSpace = GSpacing(sampleBytes) * channels, lineSpace = pixelSpace * d.width;
        const int bandCount = static_cast<int>(input->bands.size());
        std::vector<int> bandList(bandCount);
        for (int i = 0; i < bandCount; i++) bandList[i] = i + 1;
        if (input->dataset->RasterIO(GF_Read, 0, begin, d.width, rows, data, d.width, rows, gdalType, bandCount,
                                     bandList.data(), pixelSpace, lineSpace, sampleBytes, nullptr) != CE_None) {
            return Fail(report, errors.First(), "the raster could not be read.");
        }
        if (input->mask == nullptr) return kFPMCodecDone;
        input->maskRow.resize(size_t(d.width));
        for (int y = 0; y < rows; y++) {
            if (input->mask->RasterIO(GF_Read, 0, begin + y, d.width, 1, input->maskRow.data(), d.width, 1, GDT_Byte, 0,
                                      0, nullptr) != CE_None) {
                return Fail(report, errors.First(), "the raster's no-data mask could not be read.");
            }
            unsigned char *row = static_cast<unsigned char *>(data) + lineSpace * y;
            for (int x = 0; x < d.width; x++) {
                unsigned char *pixel = row + pixelSpace * x;
                const bool valid = input->maskRow[size_t(x)] != 0;
                if (!valid) memset(pixel, 0, size_t(sampleBytes) * size_t(bandCount));
                unsigned char *alpha = pixel + size_t(sampleBytes) * size_t(bandCount);
                switch (gdalType) {
                case GDT_Byte: *alpha = valid ? 255 : 0; break;
                case GDT_UInt16: {
                    const uint16_t value = valid ? 65535 : 0;
                    memcpy(alpha, &value, sizeof value);
                    break;
                }
                case GDT_Float64: {
                    const double value = valid ? 1.0 : 0.0;
                    memcpy(alpha, &value, sizeof value);
                    break;
                }
                default: {
                    const float value = valid ? 1.0f : 0.0f;
                    memcpy(alpha, &value, sizeof value);
                    break;
                }
                }
            }
        }
        return kFPMCodecDone;
    });
}

FPMCodecResult ReadTiles(FPMCodecInput *, int32_t, int32_t, int32_t, int32_t, int32_t, FPMCodecSampleType, void *,
                         FPMCodecReport report)
{
    return Fail(report, std::string(), "GDAL's rasters are read as scanlines.");
}

void CloseInput(FPMCodecInput *input)
{
    if (input == nullptr) return;
    try {
        ErrorCapture errors;
        GDALClose(input->dataset);
    } catch (...) {
    }
    delete input;
}

// The geographic CRS of a body's sphere among PROJ's IAU 2015 CRSs ("Moon (2015) - Sphere /
// Ocentric"), and the body's name as PROJ spells it; false when PROJ knows no such body.
bool FindBodyCRS(const char *body, std::string *outCode, std::string *outName)
{
    bool found = false;
    ForEachBodySphere([&](const std::string &name, const std::string &code) {
        found = body != nullptr && EQUAL(name.c_str(), body);
        if (found) {
            *outCode = code;
            *outName = name;
        }
        return found;
    });
    return found;
}

FPMCodecResult FindBody(const char *body, char *name, size_t size, double *outRadius, FPMCodecReport report)
{
    return Guarded(report, [&] {
        SetUpGDAL();
        ErrorCapture errors;
        std::string code, spelling;
        OGRSpatialReference srs;
        if (body == nullptr || !FindBodyCRS(body, &code, &spelling) || srs.SetFromUserInput(code.c_str()) != OGRERR_NONE) {
            return Fail(report, std::string(), "PROJ knows no such body.");
        }
        if (size > 0) {
            const size_t length = std::min(spelling.size(), size - 1);
            memcpy(name, spelling.data(), length);
            name[length] = '\0';
        }
        *outRadius = srs.GetSemiMajor();
        return kFPMCodecDone;
    });
}

FPMCodecResult GeoreferenceTIFF(const char *path, const FPMGeoOutput *geo, const char *cogPath, FPMCodecReport report)
{
    return Guarded(report, [&] {
        SetUpGDAL();
        ErrorCapture errors;
        std::string code, body;
        OGRSpatialReference geographic;
        if (!FindBodyCRS(geo->body, &code, &body) || geographic.SetFromUserInput(code.c_str()) != OGRERR_NONE) {
            return Fail(report, errors.First(), "PROJ knows no such body.");
        }
        geographic.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        const double r = geographic.GetSemiMajor();
        OGRSpatialReference srs;
        double t[6];
        std::copy(geo->transform, geo->transform + 6, t);
        if (geo->family == kFPMGeoLatLong) {
            srs = geographic;
        } else {
            srs.CopyGeogCSFrom(&geographic);
            const char *method = "";
            double xScale = r, yScale = r;
            switch (geo->family) {
            case kFPMGeoMercator:
                srs.SetMercator(0, geo->centreLongitude, 1, 0, 0);
                method = "Mercator";
                break;
            case kFPMGeoEqualArea: {
                srs.SetCEA(geo->standardParallel, geo->centreLongitude, 0, 0);
                const double cosine = cos(geo->standardParallel * kRadians);
                xScale = r * cosine;
                yScale = r / cosine;
                method = "Cylindrical Equal Area";
                break;
            }
            case kFPMGeoOrthographic:
                srs.SetOrthographic(geo->centreLatitude, geo->centreLongitude, 0, 0);
                method = "Orthographic";
                break;
            case kFPMGeoPolarNorth:
            case kFPMGeoPolarSouth:
                srs.SetPS(geo->family == kFPMGeoPolarNorth ? 90 : -90, geo->centreLongitude, 1, 0, 0);
                method = geo->family == kFPMGeoPolarNorth ? "North Polar Stereographic" : "South Polar Stereographic";
                break;
            default: return Fail(report, std::string(), "no CRS describes this map.");
            }
            srs.SetProjCS((std::string(geographic.GetName()) + " / " + method).c_str());
            srs.SetLinearUnits(SRS_UL_METER, 1.0);
            t[0] *= xScale;
            t[1] *= xScale;
            t[2] *= xScale;
            t[3] *= yScale;
            t[4] *= yScale;
            t[5] *= yScale;
        }
        GDALDataset *dataset = GDALDataset::Open(path, GDAL_OF_RASTER | GDAL_OF_UPDATE);
        if (dataset == nullptr) return Fail(report, errors.First(), "GDAL could not open the TIFF file written.");
        const bool set = dataset->SetSpatialRef(&srs) == CE_None && dataset->SetGeoTransform(t) == CE_None;
        GDALClose(dataset);  // writes the file's directory again; a failure is among the errors
        if (!set || !errors.First().empty()) {
            return Fail(report, errors.First(), "GDAL could not georeference the TIFF file.");
        }
        if (cogPath == nullptr) return kFPMCodecDone;
        // The COG driver makes a copy only.
        GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("COG");
        GDALDataset *source = GDALDataset::Open(path, GDAL_OF_RASTER | GDAL_OF_READONLY);
        if (driver == nullptr || source == nullptr) {
            if (source != nullptr) GDALClose(source);
            return Fail(report, errors.First(), "GDAL has no Cloud Optimized GeoTIFF driver.");
        }
        const char *options[] = {"COMPRESS=DEFLATE", "OVERVIEWS=IGNORE_EXISTING", "BIGTIFF=IF_SAFER", nullptr};
        GDALDataset *copy = driver->CreateCopy(cogPath, source, FALSE, const_cast<char **>(options), nullptr,
                                               nullptr);
        GDALClose(source);
        if (copy != nullptr) GDALClose(copy);
        const bool made = copy != nullptr && errors.First().empty();
        return made ? kFPMCodecDone : Fail(report, errors.First(), "GDAL could not write the COG file.");
    });
}

const FPMGDALCodecTable sTable = {
    kFPMGDALCodecVersion,
    sizeof(FPMGDALCodecTable),
    OpenInput,
    DescribeInput,
    ReadScanlines,
    ReadTiles,
    CloseInput,
    DescribeInputGeoreference,
    FindBody,
    GeoreferenceTIFF,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const FPMGDALCodecTable *KartovelGDALCodec(void)
{
    return &sTable;
}
static_assert(std::is_same_v<decltype(&KartovelGDALCodec), FPMGDALCodecEntry>);
