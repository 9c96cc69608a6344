// The settings model of a document: the conversion its final render makes (the projections, the
// size, the quality, the generator in place of an image), the mirror and the three angles that
// the window shows beside the matrix they make, and the file format the image is saved in with
// its samples. Plain rules without signals: every setter says whether anything changed, and the
// document tells its window.
#pragma once

#include <cstdint>
#include <vector>

#include <QByteArray>
#include <QString>

#include "conversion/Conversion.h"
#include "geometry/VelMatrix.h"
#include "pixmap/FPMPixMap.h"

class KartovelDocumentSettings {
public:
    // The first input and the first output of the menus (lat-long to lat-long), no size yet, PNG
    // at eight bits.
    KartovelDocumentSettings();

    // The conversion of the final render as the command line describes one (without paths).
    const ConversionSettings &conversion() const { return _settings; }

    // The first input: its projection and the part of the sphere it covers (a georeferenced
    // image's, as its file tells it (TellGeoreferencedInput), or the extent given; not limited
    // for a plain image), with its pole for a map centred on one.
    const Projection *input() const { return _settings.input; }
    const ConversionPlacement &placement() const { return _settings.placement; }
    void setPlacement(const ConversionPlacement &placement) { setPlacementAt(0, placement); }
    bool setInput(const Projection *input) { return setInputAt(0, input); }

    // Every input, the first and those drawn over it in order (ConversionSettings' moreInputs),
    // at least one and at most kConversionMaxInputs of them.
    uint32_t inputCount() const { return 1 + _settings.moreInputCount; }
    const Projection *inputAt(uint32_t i) const;
    ConversionPlacement placementAt(uint32_t i) const;
    bool setInputAt(uint32_t i, const Projection *input); // a row without the input role is ignored
    // The placement as given: its extent is what the conversion takes where the input's
    // projection takes one (a placedConstructor), and is kept otherwise, unused, for a later
    // projection that does (extentAt); CheckConversionPlacement is the caller's.
    bool setPlacementAt(uint32_t i, const ConversionPlacement &placement);
    // The extent given to input i, whether its projection takes it or not; false: none.
    bool extentAt(uint32_t i, MapExtent *outExtent) const;
    static bool TakesExtent(const Projection *input) { return input != nullptr && input->placedConstructor != nullptr; }
    static bool TakesPole(const Projection *row)
    {
        return row != nullptr && (row->poleConstructor != nullptr || row->poleRenderRows != nullptr);
    }
    // Appends an input; false when there are kConversionMaxInputs already, or for a row without
    // the input role.
    bool addInput(const Projection *input, const ConversionPlacement &placement);
    // False for the only input and for an index beyond the last.
    bool removeInput(uint32_t i);
    // Moves input `from` to the place `to`, the others keeping their order.
    bool moveInput(uint32_t from, uint32_t to);

    // The output's pole, for a map centred on one (ConversionSettings' outputPlacement).
    MapPole outputPole() const { return ConversionPlacementPole(_settings.outputPlacement); }
    bool setOutputPole(MapPole pole); // one that MapPoleFits refuses is ignored
    // The lanczos kernel's lobes as the command line's --lobes (kRenderMinLobes to kRenderMaxLobes;
    // others are ignored); the table's default until one is set.
    uint32_t lobes() const { return _settings.lobes != 0 ? _settings.lobes : kRenderDefaultLobes; }
    bool setLobes(uint32_t lobes);
    bool lobesApply() const { return _settings.filter < kConversionFilterCount && kConversionFilters[_settings.filter].takesLobes; }
    const Projection *output() const { return _settings.output; }
    bool setOutput(const Projection *output); // a row without the output role is ignored
    uint64_t size() const { return _settings.size; }
    bool setSize(uint64_t size); // 0 is ignored
    bool fast() const { return _settings.fast; }
    bool setFast(bool fast);
    bool jitter() const { return _settings.jitter; }
    bool setJitter(bool jitter);
    // Every mip level of a texture output (ktx2, dds), each rendered at its own size; kept for
    // the other outputs, where it changes nothing.
    bool mips() const { return _settings.mips; }
    bool setMips(bool mips);
    bool writesTexture() const { return _settings.output != nullptr && _settings.output->texture != nullptr; }
    // A ConversionFilter; others are ignored.
    uint filter() const { return _settings.filter; }
    bool setFilter(uint filter);
    const Generator *generator() const { return _settings.generator; }
    bool setGenerator(const Generator *generator);

    // The format rendered images are saved in (an FPMFileFormat) and their samples: one of the
    // format's SampleChoices. A new format keeps the bit depth when it takes it, and takes its
    // first choice otherwise; a bit depth the format does not take is ignored.
    struct SampleChoice {
        uint bitDepth;     // as ConversionSettings has it: 8 for the format's default samples
        const char *label; // English, translated in the context "KartovelDocument"
        bool floats;       // keeps values above 1 (of a float input, for the textures' first choice)
    };
    static std::vector<SampleChoice> SampleChoices(qulonglong fileFormat);
    qulonglong fileFormat() const { return _fileFormat; }
    bool setFileFormat(qulonglong format);
    uint bitDepth() const { return _settings.bitDepth; }
    bool setBitDepth(uint bitDepth);
    // Whether the format and samples chosen keep values above 1; whether those of a format do.
    bool savesFloats() const { return SamplesKeepFloats(_fileFormat, _settings.bitDepth); }
    static bool SamplesKeepFloats(qulonglong fileFormat, uint bitDepth);
    // Of a JPEG or WebP file, 1 to 100 as the command line's --quality (kFPMDefaultQuality at first);
    // kept for the other formats, which it does not reach.
    uint quality() const { return _quality; }
    bool setQuality(uint quality); // outside 1..100 ignored
    bool qualityApplies() const;

    // A number as the user reads it, in the user's locale, rounded to `decimals` places and
    // without trailing zeros ("1.5", "16").
    static QString NumberText(double value, int decimals);

    // Angles are kept from -180 (inclusive) to 180 (exclusive); 180 becomes -180, and values
    // below -180 stay below it. A NaN always counts as a change.
    static float NormalisedAngle(double degrees);
    enum Axis { kX, kY, kZ };
    float angle(Axis axis) const { return _angles[axis]; }
    bool setAngle(Axis axis, float degrees);
    bool flip() const { return _flip; }
    bool setFlip(bool flip);

    // The image the input reads, width x height pixels (0 x 0: none, the grid), opened as the six
    // face files or not.
    void setImage(uint32_t width, uint32_t height, bool faceFiles);
    // The body a TIFF output is drawn on (ConversionSettings' body, PROJ's name): the first
    // georeferenced input's, empty for none (the Earth). Kept here, not in conversion(), whose
    // copies outlive a change: each user sets it in its own copy.
    const QByteArray &body() const { return _body; }
    void setBody(const QByteArray &body) { _body = body; }
    uint32_t imageWidth() const { return _imageWidth; }
    uint32_t imageHeight() const { return _imageHeight; }

    // Detail: pixels to a quarter turn of a great circle. The input's is that of the first input's
    // image as its projection reads it (of the whole map when it covers part of the sphere; 0
    // without an image); the output's that of its size.
    double inputDetail() const;
    // The output's detail over the input's (2: twice as many pixels to a degree); 0 without an image.
    double detailFactor() const;
    // The size of `output` at `factor` times the input's detail, in whole pixels and at least 1 (a
    // cube texture's the nearest power of two, which its levels need); 0 without an image.
    uint64_t sizeForDetail(const Projection *output, double factor) const;
    // The image does not have the input's shape and is stretched to it (a square read as a lat-long
    // map of the whole sphere): what the window says of it; empty otherwise.
    QString stretchNotice() const;

    // Derived values.
    // The output's size in pixels, and a cube layout's face side, for the status bar; empty
    // without a size.
    QString outputSizeStatus() const;
    QString outputSizeContext() const; // what the size counts: "pixels high"
    // The sizes of the two preview passes, never above the output size.
    qlonglong smallPreviewSize() const;
    qlonglong largePreviewSize() const;
    // Whether the output map would take more than `bytes` (or its size does not fit a map).
    bool mapExceeds(qint64 bytes) const;
    // The file name a render of the image `displayName` is offered under: Earth-mercator.png.
    QString renderName(const QString &displayName) const;

    // The projections an image of width x height starts with, told as kartovel's -i auto tells it
    // (faceFiles: the face files input it was put together from, or null); an image of another
    // shape is taken as the first input of the menu, stretched. A cube layout becomes the first
    // output that is not one, anything else the first cross (a layout of faces in more than one
    // row and column, which folds into the cube and shows as one).
    struct Start {
        const Projection *input;
        const Projection *output;
    };
    static Start StartForImage(uint32_t width, uint32_t height, const Projection *faceFiles);

private:
    void updateTransform();

    void updateQuality();

    // The extent given to each input, kept while its projection takes none.
    struct GivenExtent {
        bool given;
        MapExtent extent;
    };
    ConversionPlacement &placementRef(uint32_t i) { return i == 0 ? _settings.placement : _settings.moreInputs[i - 1].placement; }
    const Projection *&inputRef(uint32_t i) { return i == 0 ? _settings.input : _settings.moreInputs[i - 1].projection; }
    void applyExtent(uint32_t i);

    ConversionSettings _settings;
    std::vector<GivenExtent> _extents = std::vector<GivenExtent>(1);
    qulonglong _fileFormat;
    uint _quality;
    uint32_t _imageWidth = 0, _imageHeight = 0;
    bool _faceFiles = false;
    QByteArray _body;
    bool _flip = false;
    float _angles[3] = {0, 0, 0};
};
