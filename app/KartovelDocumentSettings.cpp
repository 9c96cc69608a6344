/*
 * Keeps the choices for one map conversion: input projections with their placements, output, size,
 * samples, quality and rotation. The setters check a value and write it to _settings, and return a
 * bool that tells whether the call changed something; a refused value leaves the state as it was.
 * Extents, angles, the flip and the quality are also held beside _settings as the user gave them,
 * and applyExtent, updateTransform and updateQuality derive the conversion's values from them. The
 * remaining methods read this state to work out detail, sizes, notices and file names.
 */
#include "KartovelDocumentSettings.h"

#include <algorithm>
#include <cmath>

#include <QCoreApplication>
#include <QFile>
#include <QLocale>
#include <QStringList>

#include "KartovelRenderer.h"
#include "imageio/FPMImageFile.h"

namespace {

// The upper bound in sizeForDetail. A power of two is exact in a double, and 2^62 still fits the
// signed 64-bit result of llround and the shift of a 64-bit one.
constexpr double kLargestSize = double(uint64_t(1) << 62);

// The first output that is a cross: its faces in more than one row and column.
const Projection *FirstCross()
{
    for (size_t i = 0; i < kProjectionCount; i++) {
        const Projection &row = kProjections[i];
        // Both counts must exceed one, so a 4 by 3 layout passes and a 6 by 1 strip does not. The
        // order of kProjections decides between several matches.
        if ((row.roles & kProjectionOutput) && row.storage == kProjectionOneFile && row.facesAcross > 1 &&
            row.facesDown > 1) {
            return &row;
        }
    }
    return FirstProjection(kProjectionOutput, true);
}

// The name without its extension, as a file's name is shown when the extension is hidden.
QString WithoutExtension(const QString &name)
{
    // Only the last dot counts: "map.tar.gz" gives "map.tar". A name without a dot (index -1) or
    // with its only dot in front, as ".profile", comes back whole.
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot > 0 ? name.left(dot) : name;
}

QString Translated(const char *text)
{
    // The context is the one the QT_TRANSLATE_NOOP texts in SampleChoices are marked with, so all
    // these texts are looked up in one place.
    return QCoreApplication::translate("KartovelDocument", text);
}

} // namespace

KartovelDocumentSettings::KartovelDocumentSettings()
    : _settings(DefaultConversionSettings()), _fileFormat(kFPMFileFormatPNG), _quality(kFPMDefaultQuality)
{
    _settings.input = InputFormatProjection(0);
    _settings.output = OutputFormatProjection(0);
}

const Projection *KartovelDocumentSettings::inputAt(uint32_t i) const
{
    // An index past the last input gives null here and a default placement in placementAt, so
    // callers may probe without checking the count first.
    return i < inputCount() ? ConversionInputAt(_settings, i).projection : nullptr;
}

ConversionPlacement KartovelDocumentSettings::placementAt(uint32_t i) const
{
    return i < inputCount() ? ConversionInputAt(_settings, i).placement : ConversionPlacement{};
}

bool KartovelDocumentSettings::setInputAt(uint32_t i, const Projection *input)
{
    if (i >= inputCount() || !input || !(input->roles & kProjectionInput) || input == inputAt(i)) {
        return false;
    }
    inputRef(i) = input;
    // Must follow the assignment: applyExtent asks the new projection whether it takes an extent.
    // An extent that the former projection could not use comes into force here.
    applyExtent(i);
    return true;
}

// The extent given reaches the conversion where the projection takes one.
void KartovelDocumentSettings::applyExtent(uint32_t i)
{
    ConversionPlacement &placement = placementRef(i);
    // The placement is derived from _extents and never the reverse, so changing to a projection
    // without extents and back again loses nothing.
    placement.limited = _extents[i].given && TakesExtent(inputAt(i));
    placement.extent = placement.limited ? _extents[i].extent : MapExtent{};
}

bool KartovelDocumentSettings::setPlacementAt(uint32_t i, const ConversionPlacement &placement)
{
    if (i >= inputCount()) {
        return false;
    }
    const ConversionPlacement before = placementRef(i);
    // Copied before the overwrite, because the result depends on the given extent as well as on
    // the placement in force.
    const GivenExtent given = _extents[i];
    _extents[i] = {placement.limited, placement.limited ? placement.extent : MapExtent{}};
    placementRef(i) = placement;
    // Undoes the limit just copied if the projection takes no extent. The extent stays in
    // _extents, so the call still returns true when only that remembered extent changed.
    applyExtent(i);
    const ConversionPlacement &after = placementRef(i);
    auto sameExtent = [](const MapExtent &a, const MapExtent &b) {
        return a.west == b.west && a.south == b.south && a.east == b.east && a.north == b.north;
    };
    auto samePole = [](const MapPole &a, const MapPole &b) {
        return a.pole == b.pole && a.limit == b.limit && a.placed == b.placed && a.left == b.left &&
               a.bottom == b.bottom && a.right == b.right && a.top == b.top;
    };
    return given.given != _extents[i].given || !sameExtent(given.extent, _extents[i].extent) ||
           before.limited != after.limited || before.poleGiven != after.poleGiven || !samePole(before.pole, after.pole) ||
           before.centreLongitude != after.centreLongitude || before.centreLatitude != after.centreLatitude;
}

bool KartovelDocumentSettings::extentAt(uint32_t i, MapExtent *outExtent) const
{
    // Reports the extent as given, even while the input's projection makes no use of it. On false,
    // outExtent is left untouched.
    if (i >= inputCount() || !_extents[i].given) {
        return false;
    }
    *outExtent = _extents[i].extent;
    return true;
}

bool KartovelDocumentSettings::addInput(const Projection *input, const ConversionPlacement &placement)
{
    if (inputCount() >= kConversionMaxInputs || !input || !(input->roles & kProjectionInput)) {
        return false;
    }
    _settings.moreInputs[_settings.moreInputCount++] = {input, nullptr, {}};
    // The entry has to exist before setPlacementAt, which indexes _extents with the new input's
    // number. Adding, removing and moving inputs all keep _extents in step with the inputs.
    _extents.push_back({});
    setPlacementAt(inputCount() - 1, placement);
    return true;
}

bool KartovelDocumentSettings::removeInput(uint32_t i)
{
    // The last remaining input can't be removed; a conversion keeps at least one.
    if (inputCount() <= 1 || i >= inputCount()) {
        return false;
    }
    // The input goes to the end, where dropping it is just a smaller count. If it is already last,
    // moveInput returns false and changes nothing, which is right here too, so the result is
    // ignored.
    moveInput(i, inputCount() - 1);
    _settings.moreInputCount--;
    _extents.pop_back();
    return true;
}

bool KartovelDocumentSettings::moveInput(uint32_t from, uint32_t to)
{
    if (from >= inputCount() || to >= inputCount() || from == to) {
        return false;
    }
    // Works on a plain copy of the list, since the inputs are reached through inputRef and
    // placementRef and are not one vector that could be reordered in place.
    std::vector<ConversionInput> inputs;
    for (uint32_t i = 0; i < inputCount(); i++) {
        inputs.push_back(ConversionInputAt(_settings, i));
    }
    const ConversionInput moved = inputs[from];
    inputs.erase(inputs.begin() + from);
    // The index counts in the list after the removal, so it is the input's final position: with A,
    // B, C, moving 0 to 2 gives B, C, A, and moving 2 to 0 gives C, A, B.
    inputs.insert(inputs.begin() + to, moved);
    const GivenExtent extent = _extents[from];
    _extents.erase(_extents.begin() + from);
    _extents.insert(_extents.begin() + to, extent);
    for (uint32_t i = 0; i < inputCount(); i++) {
        inputRef(i) = inputs[i].projection;
        placementRef(i) = inputs[i].placement;
    }
    return true;
}

bool KartovelDocumentSettings::setOutputPole(MapPole pole)
{
    const MapPole before = outputPole();
    // A pole equal to the current one is turned away only if it had been given before. Otherwise
    // it is stored below as an explicit choice, though the result is false because pole and limit
    // stay the same.
    if (!MapPoleFits(pole) || (_settings.outputPlacement.poleGiven && pole.pole == before.pole && pole.limit == before.limit)) {
        return false;
    }
    _settings.outputPlacement.poleGiven = true;
    _settings.outputPlacement.pole = pole;
    return before.pole != pole.pole || before.limit != pole.limit;
}

bool KartovelDocumentSettings::setLobes(uint32_t lobes)
{
    if (lobes < kRenderMinLobes || lobes > kRenderMaxLobes || lobes == _settings.lobes) {
        return false;
    }
    // Compares what lobes() reports before the change, not the stored field. Storing a number that
    // was already in effect therefore returns false, yet the number is now set explicitly.
    const uint32_t before = this->lobes();
    _settings.lobes = lobes;
    return before != lobes;
}

bool KartovelDocumentSettings::setOutput(const Projection *output)
{
    if (!output || !(output->roles & kProjectionOutput) || output == _settings.output) {
        return false;
    }
    _settings.output = output;
    return true;
}

bool KartovelDocumentSettings::setSize(uint64_t size)
{
    // Zero is never stored by this setter; outputSizeStatus treats it as no size at all.
    if (size == 0 || size == _settings.size) {
        return false;
    }
    _settings.size = size;
    return true;
}

bool KartovelDocumentSettings::setFast(bool fast)
{
    const bool changed = fast != _settings.fast;
    _settings.fast = fast;
    return changed;
}

bool KartovelDocumentSettings::setMips(bool mips)
{
    const bool changed = mips != _settings.mips;
    _settings.mips = mips;
    return changed;
}

bool KartovelDocumentSettings::setJitter(bool jitter)
{
    const bool changed = jitter != _settings.jitter;
    _settings.jitter = jitter;
    return changed;
}

bool KartovelDocumentSettings::setFilter(uint filter)
{
    if (filter >= kConversionFilterCount || filter == _settings.filter) {
        return false;
    }
    _settings.filter = filter;
    return true;
}

bool KartovelDocumentSettings::setGenerator(const Generator *generator)
{
    // Compares and keeps the pointer only, so the generator has to stay valid as long as these
    // settings are used.
    const bool changed = generator != _settings.generator;
    _settings.generator = generator;
    return changed;
}

std::vector<KartovelDocumentSettings::SampleChoice> KartovelDocumentSettings::SampleChoices(qulonglong fileFormat)
{
    // Each choice is a bit depth, a label and whether floats survive. The depth works as a key
    // within its format and isn't always the literal depth: 8 means half float for OpenEXR and
    // RGBE for HDR. No list is empty, and setFileFormat falls back on the first entry, so the
    // order matters.
    switch (fileFormat) {
    case kFPMFileFormatPNG:
        return {{8, QT_TRANSLATE_NOOP("KartovelDocument", "8 bits per channel"), false},
                {16, QT_TRANSLATE_NOOP("KartovelDocument", "16 bits per channel"), false}};
    case kFPMFileFormatTIFF:
        return {{8, QT_TRANSLATE_NOOP("KartovelDocument", "8 bits per channel"), false},
                {16, QT_TRANSLATE_NOOP("KartovelDocument", "16 bits per channel"), false},
                {32, QT_TRANSLATE_NOOP("KartovelDocument", "32-bit float, linear"), true}};
    case kFPMFileFormatOpenEXR:
        return {{8, QT_TRANSLATE_NOOP("KartovelDocument", "16-bit half float, linear"), true},
                {32, QT_TRANSLATE_NOOP("KartovelDocument", "32-bit float, linear"), true}};
    case kFPMFileFormatHDR:
        return {{8, QT_TRANSLATE_NOOP("KartovelDocument", "RGBE, linear"), true}};
    case kFPMFileFormatKTX2:
    case kFPMFileFormatDDS:
        return {{8, QT_TRANSLATE_NOOP("KartovelDocument", "8-bit sRGB, or half float from a float input"), true},
                {32, QT_TRANSLATE_NOOP("KartovelDocument", "32-bit float, linear"), true},
                {kConversionSharedExponentDepth, QT_TRANSLATE_NOOP("KartovelDocument", "RGB9E5, linear, no alpha"),
                 true}};
    default:
        return {{8, QT_TRANSLATE_NOOP("KartovelDocument", "8 bits per channel"), false}};
    }
}

bool KartovelDocumentSettings::setFileFormat(qulonglong format)
{
    // Formats without an entry are refused, which is what lets renderName use the format's info
    // without a null check.
    if (format == _fileFormat || FPMGetFileFormatInfo(FPMFileFormat(format)) == nullptr) {
        return false;
    }
    _fileFormat = format;
    const std::vector<SampleChoice> choices = SampleChoices(format);
    // A depth that the new format also offers is kept: 16 survives a change from PNG to TIFF. From
    // PNG to OpenEXR it has no match among 8 and 32, so the first choice, 8, replaces it.
    if (std::none_of(choices.begin(), choices.end(),
                     [this](const SampleChoice &choice) { return choice.bitDepth == _settings.bitDepth; })) {
        _settings.bitDepth = choices.front().bitDepth;
    }
    updateQuality();
    return true;
}

bool KartovelDocumentSettings::setBitDepth(uint bitDepth)
{
    const std::vector<SampleChoice> choices = SampleChoices(_fileFormat);
    const bool fits = std::any_of(choices.begin(), choices.end(),
                                  [bitDepth](const SampleChoice &choice) { return choice.bitDepth == bitDepth; });
    if (!fits || bitDepth == _settings.bitDepth) {
        return false;
    }
    _settings.bitDepth = bitDepth;
    return true;
}

bool KartovelDocumentSettings::SamplesKeepFloats(qulonglong fileFormat, uint bitDepth)
{
    const std::vector<SampleChoice> choices = SampleChoices(fileFormat);
    // SampleChoices answers for any number through its default case, so the format itself is
    // checked as well.
    return FPMGetFileFormatInfo(FPMFileFormat(fileFormat)) != nullptr &&
           std::any_of(choices.begin(), choices.end(),
                       [bitDepth](const SampleChoice &choice) { return choice.bitDepth == bitDepth && choice.floats; });
}

bool KartovelDocumentSettings::qualityApplies() const
{
    const FPMFileFormatInfo *format = FPMGetFileFormatInfo(FPMFileFormat(_fileFormat));
    return format != nullptr && format->quality;
}

bool KartovelDocumentSettings::setQuality(uint quality)
{
    if (quality < 1 || quality > 100 || quality == _quality) {
        return false;
    }
    // Remembered even if the present format has no quality; it then takes effect once a format
    // with one is chosen.
    _quality = quality;
    updateQuality();
    return true;
}

// The writers refuse a quality for a format without one.
void KartovelDocumentSettings::updateQuality()
{
    _settings.quality = qualityApplies() ? _quality : 0;
}

void KartovelDocumentSettings::setImage(uint32_t width, uint32_t height, bool faceFiles)
{
    // Only inputDetail and stretchNotice use these values. A width or height of zero means there
    // is no image, and both then return their empty result.
    _imageWidth = width;
    _imageHeight = height;
    _faceFiles = faceFiles;
}

// Pixels per quarter turn of the first input, which makes projections of different layouts
// comparable. Zero stands for unknown, and detailFactor and sizeForDetail pass that on.
double KartovelDocumentSettings::inputDetail() const
{
    if (_imageWidth == 0 || _imageHeight == 0 || !_settings.input || _settings.input->quarterTurns == 0) {
        return 0;
    }
    // A map of part of the sphere has the detail of the whole map it is part of.
    double width = _imageWidth, height = _imageHeight;
    if (_settings.placement.limited && TakesExtent(_settings.input)) {
        const MapExtent &e = _settings.placement.extent;
        // An extent may cross the 180th meridian: west 170 and east -170 give -340 + 360 = 20
        // degrees. An image 1000 pixels wide then counts as 1000 * 360 / 20 = 18000. Equal west
        // and east mean the full circle.
        const double span = e.east > e.west ? e.east - e.west : e.east - e.west + 360;
        width = width * 360 / span;
        height = height * 180 / (e.north - e.south);
    }
    // Scaling up a small extent can pass the 32-bit range, and converting such a double to
    // uint32_t would be undefined, hence the cap.
    return double(ProjectionSizeOfImage(*_settings.input, uint32_t(std::min(width, 4294967295.0)),
                                        uint32_t(std::min(height, 4294967295.0)))) /
           _settings.input->quarterTurns;
}

double KartovelDocumentSettings::detailFactor() const
{
    const double input = inputDetail();
    if (input <= 0 || !_settings.output || _settings.output->quarterTurns == 0) {
        return 0;
    }
    // The output's pixels per quarter turn over the input's. With size 4096 over 4 quarter turns
    // and an input detail of 1024, the factor is 1; above 1 the output is finer than the input.
    return double(_settings.size) / _settings.output->quarterTurns / input;
}

uint64_t KartovelDocumentSettings::sizeForDetail(const Projection *output, double factor) const
{
    const double input = inputDetail();
    // Written as a negated comparison so that a NaN factor is refused along with zero and negative
    // ones.
    if (input <= 0 || !output || output->quarterTurns == 0 || !(factor > 0)) {
        return 0;
    }
    // The inverse of detailFactor: 1024 * 4 * 1 gives 4096 again. The lower bound of 1 keeps the
    // logarithm below from going negative.
    const double size = std::clamp(input * output->quarterTurns * factor, 1.0, kLargestSize);
    if (output->texture != nullptr) {
        // Textures get a power of two, rounded on the logarithm and not on the size: 2800 (log2
        // about 11.45) becomes 2048, while 3000 (about 11.55) becomes 4096.
        return uint64_t(1) << int(std::lround(std::log2(size)));
    }
    return uint64_t(std::llround(size));
}

QString KartovelDocumentSettings::stretchNotice() const
{
    const Projection *input = _settings.input;
    // A map of part of the sphere has the shape of its part.
    if (_imageWidth == 0 || _imageHeight == 0 || !input || _faceFiles || ProjectionIsCubeLayout(*input) ||
        !(input->aspectRatio > 0) || _settings.placement.limited) {
        return QString();
    }
    // Within a pixel of the input's shape: a Gall-Peters map's height is rounded.
    const double ratio = double(_imageWidth) / double(_imageHeight);
    // Compares heights in pixels and not ratios, so the tolerance is the same for any image size.
    // At an aspect ratio of 2, 2000 by 1001 passes and 2000 by 1500 is 500 off.
    if (std::fabs(_imageWidth / input->aspectRatio - _imageHeight) <= 1) {
        return QString();
    }
    QStringList fits;
    bool readable = false; // one of them is an input
    for (size_t i = 0; i < kProjectionCount; i++) {
        const Projection &row = kProjections[i];
        // The same one-pixel test over the whole table. Outputs are listed too, as they still name
        // the image's shape, but advice to change the input is added only if a match can be read.
        if (row.label != nullptr && row.storage == kProjectionOneFile && row.aspectRatio > 0 &&
            std::fabs(_imageWidth / row.aspectRatio - _imageHeight) <= 1) {
            fits << QCoreApplication::translate("Projections", row.label);
            readable = readable || (row.roles & kProjectionInput);
        }
    }
    QString notice = Translated("This %1 \u00d7 %2 image is not of the shape of a %3 map (%4\u00a0:\u00a01): it is read "
                                "stretched to that shape.")
                         .arg(_imageWidth)
                         .arg(_imageHeight)
                         .arg(QCoreApplication::translate("Projections", input->label))
                         .arg(NumberText(input->aspectRatio, 2));
    notice += u' ';
    notice += fits.isEmpty() ? Translated("No projection has the image's shape (%1\u00a0:\u00a01).")
                                   .arg(NumberText(ratio, 2))
                             : Translated("Its shape is that of: %1.").arg(fits.join(QStringLiteral(", ")));
    if (readable) {
        notice += u' ' + Translated("If it is one of them, choose it as the input's projection.");
    }
    return notice;
}

QString KartovelDocumentSettings::NumberText(double value, int decimals)
{
    const double scale = std::pow(10.0, decimals);
    const double rounded = std::round(value * scale) / scale;
    // Rounding -0.001 to two decimals gives -0, which compares equal to 0 and is replaced by the
    // positive one.
    return QLocale().toString(rounded == 0 ? 0.0 : rounded); // never "-0"
}

float KartovelDocumentSettings::NormalisedAngle(double degrees)
{
    return float(std::fmod(degrees + 180.0, 360.0) - 180.0);
}

bool KartovelDocumentSettings::setAngle(Axis axis, float degrees)
{
    const float normalised = NormalisedAngle(double(degrees));
    if (normalised == _angles[axis]) {
        return false;
    }
    _angles[axis] = normalised;
    updateTransform();
    return true;
}

bool KartovelDocumentSettings::setFlip(bool flip)
{
    if (flip == _flip) {
        return false;
    }
    _flip = flip;
    updateTransform();
    return true;
}

// The application's fixed order: the mirror, then x, z and y.
void KartovelDocumentSettings::updateTransform()
{
    // Built afresh from the flip and the three angles, never added to the previous matrix. The
    // order in which a user sets them has no effect, and no rounding error piles up.
    _settings.transform = ConversionRotation(_flip ? ConversionMirrored(kIdentityMatrix) : kIdentityMatrix,
                                             _angles[kX], _angles[kY], _angles[kZ]);
}

QString KartovelDocumentSettings::outputSizeStatus() const
{
    uint64_t width = 0, height = 0;
    // dimensions can fail for a size, in which case there is no text to show.
    if (_settings.size == 0 || !_settings.output || !_settings.output->dimensions(_settings.size, &width, &height)) {
        return QString();
    }
    QString output = Translated("Output: %1 \u00d7 %2 pixels").arg(width).arg(height);
    if (ProjectionIsCubeLayout(*_settings.output)) {
        // A single arg call fills both places of %1, as the faces are square.
        output += Translated(", faces %1 \u00d7 %1").arg(_settings.size);
    }
    return output;
}

QString KartovelDocumentSettings::outputSizeContext() const
{
    return _settings.output && _settings.output->sizeMeaning
               ? QCoreApplication::translate("Projections", _settings.output->sizeMeaning)
               : QStringLiteral("?");
}

qlonglong KartovelDocumentSettings::smallPreviewSize() const
{
    // The preview is never larger than the output itself.
    return _settings.output ? qlonglong(std::min(_settings.output->smallPreviewSize, _settings.size)) : 0;
}

qlonglong KartovelDocumentSettings::largePreviewSize() const
{
    return _settings.output ? qlonglong(std::min(_settings.output->largePreviewSize, _settings.size)) : 0;
}

bool KartovelDocumentSettings::mapExceeds(qint64 bytes) const
{
    uint64_t width = 0, height = 0;
    if (!_settings.output || !_settings.output->dimensions(_settings.size, &width, &height)) {
        return true; // beyond any map
    }
    // Width times height times the pixel size can pass 64 bits; a wrapped product could look small
    // enough, so the multiplication is done in 128 bits.
    return (unsigned __int128)width * height * sizeof(FPMColor) > (unsigned __int128)bytes;
}

QString KartovelDocumentSettings::renderName(const QString &displayName) const
{
    QString name = displayName;
    const qsizetype dot = name.lastIndexOf(u'.');
    // The ending goes only if it is recognised as a file format, so other dots in a title stay. A
    // name that begins with its only dot or ends in a dot is kept as well.
    if (FPMFileFormatForOutput(QFile::encodeName(name).constData(), nullptr) != nullptr && dot > 0 &&
        dot + 1 < name.size()) {
        name = WithoutExtension(name); // the image's own extension: Earth.jpg
    }
    if (_settings.output) {
        name += u'-' + QLatin1String(_settings.output->name); // Earth-mercator.png
    }
    return name + u'.' + QLatin1String(FPMGetFileFormatInfo(FPMFileFormat(_fileFormat))->extensions[0]);
}

KartovelDocumentSettings::Start KartovelDocumentSettings::StartForImage(uint32_t width, uint32_t height,
                                                                        const Projection *faceFiles)
{
    // The projection of separate face files takes precedence over a guess from the image's
    // dimensions. Without either, the first input format is used, so input is set before its
    // layout picks the output.
    const Projection *told = faceFiles ? faceFiles : GuessInputProjection(nullptr, width, height);
    const Projection *input = told ? told : InputFormatProjection(0);
    const Projection *output = ProjectionIsCubeLayout(*input) ? FirstProjection(kProjectionOutput, false) : FirstCross();
    return {input, output};
}
