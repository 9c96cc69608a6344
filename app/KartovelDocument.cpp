#include "KartovelDocument.h"

#include <algorithm>
#include <cmath>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QStringList>
#include <QTimer>

#include "conversion/ConversionOptions.h"
#include "conversion/CubeFaceFiles.h"
#include "imageio/FPMImageFile.h"
#include "pixmap/FPMGamma.h"
#include "pixmap/FPMImageOperations.h"

namespace {

constexpr double kRadiansToDegrees = 57.29577951308232;

// The name without its extension, as the file's name is shown when the extension is hidden.
QString WithoutExtension(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot > 0 ? name.left(dot) : name;
}

} // namespace

KartovelDocument::KartovelDocument(QObject *parent)
    : QObject(parent), _progressThrottle(std::make_shared<ProgressThrottle>()),
      _views(std::make_unique<KartovelDocumentViews>(_settings)),
      _save(std::make_unique<KartovelSaveSession>(
          _settings,
          [this] { return _views->makeRenderer(_settings.output(), _settings.size()); },
          [this](KartovelRenderer *renderer) { return _views->startRenderer(renderer); }))
{
    KartovelDocumentViews *views = _views.get();
    connect(views, &KartovelDocumentViews::previewImageChanged, this, &KartovelDocument::previewImageChanged);
    connect(views, &KartovelDocumentViews::renderingPreviewChanged, this, &KartovelDocument::renderingPreviewChanged);
    connect(views, &KartovelDocumentViews::globeImageChanged, this, &KartovelDocument::globeImageChanged);
    connect(views, &KartovelDocumentViews::exposureChanged, this, &KartovelDocument::exposureChanged);
    KartovelSaveSession *save = _save.get();
    connect(save, &KartovelSaveSession::stageChanged, this, [this] {
        const KartovelSaveSession::Stage stage = _save->stage();
        _views->setFinalRenderBusy(stage != KartovelSaveSession::Stage::kNone);
        if (stage == KartovelSaveSession::Stage::kChoosingName) {
            _views->giveWayToFinalRender();
        }
        updateWindowState();
    });
    connect(save, &KartovelSaveSession::saveDialogRequested, this, &KartovelDocument::saveDialogRequested);
    connect(save, &KartovelSaveSession::fileFormatChosen, this, &KartovelDocument::setFileFormat);
    connect(save, &KartovelSaveSession::progressSheetRequested, this, [this](const QString &message, bool cancellable) {
        showProgressSheetWithMessage(message, cancellable ? &KartovelDocument::cancelRender : nullptr);
    });
    connect(save, &KartovelSaveSession::progressSheetHidden, this, &KartovelDocument::removeProgressSheet);
    connect(save, &KartovelSaveSession::progressChanged, this, &KartovelDocument::progressChanged);
    connect(save, &KartovelSaveSession::alertRequested, this, &KartovelDocument::alertRequested);
    connect(save, &KartovelSaveSession::saved, this, &KartovelDocument::savingEnded);
}

KartovelDocument::~KartovelDocument()
{
    // First of all: a renderer's progress report reaches the views and the save session until
    // its renderer has gone.
    _views.reset();
    _save.reset();
}

void KartovelDocument::initAsGridGenerator()
{
    setGridGenerator(true);
    setOutputSize(1024);
}

bool KartovelDocument::readFromURL(const QUrl &url)
{
    if (!url.isLocalFile()) {
        return false;
    }
    _filePath = url.toLocalFile();
    return startLoading(_filePath);
}

bool KartovelDocument::startLoading(const QString &path)
{
    _progressThrottle->reset();
    _loadJob = BackgroundJob::start(
        [document = this, encoded = QFile::encodeName(path), throttle = _progressThrottle](
            BackgroundJob::Context &context) { return LoadImage(context, encoded, *throttle, document); });
    if (!_loadJob) {
        return false;
    }
    _loadingPath = path;
    _loadState = LoadState::kLoading;
    return true;
}

bool KartovelDocument::canAddInput() const
{
    return !isGridGenerator() && !_inputs.empty() && _loadState != LoadState::kLoading &&
           _save->stage() == KartovelSaveSession::Stage::kNone;
}

bool KartovelDocument::addInputFromURL(const QUrl &url)
{
    if (!url.isLocalFile() || !canAddInput()) {
        return false;
    }
    const QString path = url.toLocalFile();
    if (_inputs.size() >= kConversionMaxInputs) {
        // As the command line refuses a 65th -i.
        emit statusMessageRequested(tr("At most %1 inputs can be given (-i); %2 is one more.")
                                        .arg(kConversionMaxInputs)
                                        .arg(QDir::toNativeSeparators(path)));
        return false;
    }
    if (!startLoading(path)) {
        return false;
    }
    _adding = true;
    showProgressSheetWithMessage(tr("Adding \"%1\"...").arg(QFileInfo(path).fileName()), &KartovelDocument::cancelLoading);
    updateWindowState();
    return true;
}

// The loading job's thread. It only builds the reports: they reach the document on the main thread.
BackgroundJob::Report KartovelDocument::LoadImage(BackgroundJob::Context &context, const QByteArray &path,
                                                  ProgressThrottle &throttle, KartovelDocument *document)
{
    struct Handlers {
        BackgroundJob::Context &context;
        ProgressThrottle &throttle;
        KartovelDocument *document;
        FirstFileError error;
    } handlers{context, throttle, document, {}};
    auto onProgress = [](uint64_t done, uint64_t total, void *info) {
        const float fraction = static_cast<float>(done) / static_cast<float>(total);
        auto *h = static_cast<Handlers *>(info);
        if (h->throttle.admits(fraction)) {
            h->context.post([document = h->document, fraction] { document->updateProgressAsync(fraction); });
        }
        return true;
    };
    auto onError = [](const char *message, FPMMessageKind kind, void *info) {
        FirstFileError::Handler(message, kind, &static_cast<Handlers *>(info)->error);
    };
    // The six files of the faces layout, chosen by any of them, open as their strip.
    const Projection *faceLayout = GuessInputProjection(path.constData(), 0, 0);
    CubeFaceFiles files = {};
    const bool faceFiles = faceLayout && faceLayout->storage == kProjectionFaceFiles &&
                           CubeFaceFilesForInput(path.constData(), &files);
    PixMapReference map;
    QString failedPath = QFile::decodeName(path);
    if (faceFiles) {
        uint32_t failedFace = 0;
        map = PixMapReference::adopting(
            ReadCubeFaceFiles(files, kFPMGammaLinear, {onError, nullptr, &handlers}, &failedFace));
        if (!map) {
            char *facePath = CubeFaceFilePath(files, failedFace); // which of the six failed
            if (facePath) {
                failedPath = QFile::decodeName(facePath);
            }
            free(facePath);
        }
        FreeCubeFaceFiles(&files);
    }
    // A georeferenced image tells its projection, extent and body, as -i auto takes them; a file
    // whose projection Kartovel does not read is refused with the command line's words.
    ConversionGeoreferencedInput told = {};
    bool refused = false;
    if (!faceFiles) {
        refused = !TellGeoreferencedInput(path.constData(), nullptr, &told, {onError, nullptr, &handlers});
    }
    if (!faceFiles && !refused) {
        map = PixMapReference::adopting(
            FPMCreateWithImageFile(path.constData(), {onError, onProgress, &handlers}, kFPMGammaLinear));
    }
    if (refused) {
        map = PixMapReference();
    } else if (!map) {
        // As the command line says it: the file, and why; a reader that refuses without a word
        // could not read it.
        handlers.error.message = tr("Could not load %1: %2")
                                     .arg(QDir::toNativeSeparators(failedPath),
                                          handlers.error.failed ? handlers.error.message : tr("could not be read."));
        handlers.error.failed = true;
    }
    // The brightest value, here rather than on the main thread: a pass over the whole map.
    FPMColor lowest, highest;
    FPMFindExtremes(map.get(), &lowest, &highest);
    const float brightest = std::max({highest.r, highest.g, highest.b, 0.0f});
    return [document, map, faces = faceFiles ? faceLayout : nullptr, error = handlers.error, brightest, told] {
        document->loadingEnded(map, faces, error.failed, error.message, brightest, told);
    };
}

void KartovelDocument::awakeFromNib()
{
    QTimer::singleShot(0, this, &KartovelDocument::deferredAwakeFromNib);
    if (isGridGenerator()) {
        _views->restart();
    }
}

void KartovelDocument::deferredAwakeFromNib()
{
    if (!isGridGenerator() && _loadState == LoadState::kLoading) {
        showProgressSheetWithMessage(tr("Loading \"%1\"...").arg(displayName()), &KartovelDocument::cancelLoading);
    }
    _outputSizeStepperValue = outputSize() > 0 ? std::clamp(std::log2(double(outputSize())),
                                                            kOutputSizeStepperMinimum, kOutputSizeStepperMaximum)
                                               : kOutputSizeStepperMinimum;
}

// What depends on the document's state rather than on one setting; the window shows it.
void KartovelDocument::updateWindowState()
{
    emit canPerformFinalRenderChanged();
}

bool KartovelDocument::stopWorkQuestion(const QString &message, const QString &informativeText)
{
    bool close = false;
    emit closeQuestionRequested(message, informativeText, &close);
    return close;
}

bool KartovelDocument::shouldClose()
{
    if (_closing) {
        return true;
    }
    if (_loadState == LoadState::kLoading) {
        if (!stopWorkQuestion(tr("Do you want to stop loading \"%1\" and close it?").arg(displayName()),
                              tr("The image is still being loaded."))) {
            return false;
        }
        _loadJob.reset(); // the reader runs on; what it reports is dropped
    }
    using Stage = KartovelSaveSession::Stage;
    switch (_save->stage()) {
    case Stage::kWriting:
        if (!stopWorkQuestion(tr("Do you want to stop saving \"%1\" and close?").arg(_save->outputDisplayName()),
                              tr("The file will not be written; a file already at its place stays as it was."))) {
            return false;
        }
        _save->stopWriting(); // unless the file was written while the user was asked
        break;
    case Stage::kChoosingName:
    case Stage::kRendering:
        if (!_save->renderFailed()) {
            if (!stopWorkQuestion(
                    tr("Do you want to close \"%1\" without saving the rendered image?").arg(displayName()),
                    _save->hasReadyImage() ? tr("The full-size image has been rendered but not saved.")
                                           : tr("The full-size image is still being rendered."))) {
                return false;
            }
            _save->stopWriting(); // the save began while the user was asked
            _save->cancelFinalRender();
        }
        break;
    case Stage::kNone:
        break;
    }
    _closing = true;
    return true;
}

void KartovelDocument::close()
{
    _closing = true;
    _loadJob.reset(); // what a load still under way reports is dropped
    emit closeRequested();
}

// Settings.

void KartovelDocument::setInputFormat(qulonglong format)
{
    if (format < qulonglong(InputFormatCount()) && _settings.setInput(InputFormatProjection(int32_t(format)))) {
        emit inputFormatChanged();
        emit stretchNoticeChanged();
        emit outputSizeChanged(); // its detail is measured against the input's
        emit inputsChanged();
        _views->restart();
    }
}

// The one-line refusal that `check` reports, empty when it passes.
QString KartovelDocument::refusal(const std::function<bool(const FPMDiagnostics &)> &check) const
{
    FirstFileError error;
    if (check({FirstFileError::Handler, nullptr, &error})) {
        return QString();
    }
    return error.failed ? error.message : tr("Refused.");
}

QString KartovelDocument::inputPath(int i) const
{
    return i >= 0 && i < inputCount() ? _inputs[size_t(i)].path : QString();
}

QSize KartovelDocument::inputImageSize(int i) const
{
    return i >= 0 && i < inputCount()
               ? QSize(int(FPMGetWidth(_inputs[size_t(i)].map.get())), int(FPMGetHeight(_inputs[size_t(i)].map.get())))
               : QSize();
}

qulonglong KartovelDocument::inputFormatAt(int i) const
{
    return qulonglong(uint32_t(InputFormatOf(_settings.inputAt(uint32_t(i)))));
}

bool KartovelDocument::setInputFormatAt(int i, qulonglong format)
{
    const Projection *row = InputFormatProjection(int32_t(format));
    if (i < 0 || i >= inputCount() || row == nullptr || row == _settings.inputAt(uint32_t(i))) {
        return false;
    }
    if (!canUseSourceAt(i, row)) {
        emit statusMessageRequested(tr("Could not use %1 as %2 input.").arg(inputName(i), QLatin1String(row->name)));
        return false;
    }
    // The extent given, should the projection take one, must fit it as --extent would.
    ConversionPlacement placement = _settings.placementAt(uint32_t(i));
    placement.limited = _settings.extentAt(uint32_t(i), &placement.extent) && KartovelDocumentSettings::TakesExtent(row);
    const QString refused =
        refusal([&](const FPMDiagnostics &diagnostics) { return CheckConversionPlacement(row, placement, diagnostics); });
    if (!refused.isEmpty()) {
        emit statusMessageRequested(refused);
        return false;
    }
    if (i == 0) {
        setInputFormat(format);
        return true;
    }
    _settings.setInputAt(uint32_t(i), row);
    inputsEdited(i);
    return true;
}

QString KartovelDocument::inputExtentText(int i) const
{
    MapExtent e;
    if (!_settings.extentAt(uint32_t(i), &e)) {
        return QString();
    }
    return QString::asprintf("%.10g %.10g %.10g %.10g", e.west, e.south, e.east, e.north);
}

bool KartovelDocument::setInputExtentText(int i, const QString &text)
{
    if (i < 0 || i >= inputCount()) {
        return false;
    }
    ConversionPlacement placement = _settings.placementAt(uint32_t(i));
    const QStringList words = text.split(QRegularExpression(QStringLiteral("[\\s,]+")), Qt::SkipEmptyParts);
    placement.limited = !words.isEmpty();
    placement.extent = {};
    if (placement.limited) {
        // The words of --extent on an -i of this projection, read and refused as the command line does.
        if (words.size() != 4) {
            emit statusMessageRequested(tr("--extent takes four numbers: west, south, east and north."));
            return false;
        }
        const QByteArray w = words[0].toLatin1(), s = words[1].toLatin1(), e = words[2].toLatin1(), n = words[3].toLatin1();
        const char *const degrees[4] = {w.constData(), s.constData(), e.constData(), n.constData()};
        const Projection *row = _settings.inputAt(uint32_t(i));
        const QString refused = refusal([&](const FPMDiagnostics &diagnostics) {
            return ParseConversionExtent(degrees, row, nullptr, &placement, diagnostics);
        });
        if (!refused.isEmpty()) {
            emit statusMessageRequested(refused);
            return false;
        }
    }
    if (_settings.setPlacementAt(uint32_t(i), placement)) {
        inputsEdited(i);
    }
    return true;
}

bool KartovelDocument::inputPoleIsNorth(int i) const
{
    return ConversionPlacementPole(_settings.placementAt(uint32_t(i))).pole > 0;
}

double KartovelDocument::inputPolarLimit(int i) const
{
    return double(ConversionPlacementPole(_settings.placementAt(uint32_t(i))).limit) * kRadiansToDegrees;
}

// The limit as --polar-limit takes it for the map of that projection (of -i or -o), refused in the command line's
// words (said) outside 0..90 degrees or at the pole.
bool KartovelDocument::polarLimitOf(double degrees, const Projection *map, const char *flag, float *outLimit)
{
    ConversionPlacement placement = {};
    const QString refused = refusal([&](const FPMDiagnostics &diagnostics) {
        return ParseConversionPolarLimit(QString::asprintf("%.10g", degrees).toLatin1().constData(),
                                         {map, flag, &placement}, diagnostics);
    });
    if (!refused.isEmpty()) {
        emit statusMessageRequested(refused);
        return false;
    }
    *outLimit = placement.pole.limit;
    return true;
}

void KartovelDocument::setInputPole(int i, bool north)
{
    if (i < 0 || i >= inputCount()) {
        return;
    }
    // A pole given wins over a georeferenced cap's own place on the polar plane, as --pole does.
    ConversionPlacement placement = _settings.placementAt(uint32_t(i));
    const MapPole pole = ConversionPlacementPole(placement);
    placement.poleGiven = true;
    placement.pole = {north ? 1.0f : -1.0f, pole.limit};
    if (_settings.setPlacementAt(uint32_t(i), placement)) {
        inputsEdited(i);
    }
}

bool KartovelDocument::setInputPolarLimit(int i, double degrees)
{
    float limit = 0;
    if (i < 0 || i >= inputCount() || !polarLimitOf(degrees, _settings.inputAt(uint32_t(i)), "-i", &limit)) {
        return false;
    }
    ConversionPlacement placement = _settings.placementAt(uint32_t(i));
    placement.pole = {ConversionPlacementPole(placement).pole, limit}; // as setInputPole
    placement.poleGiven = true;
    if (_settings.setPlacementAt(uint32_t(i), placement)) {
        inputsEdited(i);
    }
    return true;
}

bool KartovelDocument::removeInput(int i)
{
    if (i < 0 || i >= inputCount() || !_settings.removeInput(uint32_t(i))) {
        return false;
    }
    _inputs.erase(_inputs.begin() + i);
    inputsEdited(i == 0 ? 0 : i);
    return true;
}

bool KartovelDocument::moveInput(int from, int to)
{
    if (from < 0 || to < 0 || from >= inputCount() || to >= inputCount() ||
        !_settings.moveInput(uint32_t(from), uint32_t(to))) {
        return false;
    }
    const LoadedInput moved = _inputs[size_t(from)];
    _inputs.erase(_inputs.begin() + from);
    _inputs.insert(_inputs.begin() + to, moved);
    inputsEdited(std::min(from, to));
    return true;
}

double KartovelDocument::outputPolarLimit() const
{
    return double(_settings.outputPole().limit) * kRadiansToDegrees;
}

void KartovelDocument::setOutputPole(bool north)
{
    if (_settings.setOutputPole({north ? 1.0f : -1.0f, _settings.outputPole().limit})) {
        emit outputPoleChanged();
        _views->restartPreview();
    }
}

bool KartovelDocument::setOutputPolarLimit(double degrees)
{
    float limit = 0;
    if (!polarLimitOf(degrees, _settings.output(), "-o", &limit)) {
        return false;
    }
    if (_settings.setOutputPole({_settings.outputPole().pole, limit})) {
        emit outputPoleChanged();
        _views->restartPreview();
    }
    return true;
}

void KartovelDocument::setLobes(uint lobes)
{
    if (_settings.setLobes(lobes)) {
        emit lobesChanged();
    }
}

void KartovelDocument::setOutputFormat(qulonglong format)
{
    const double detail = detailFactor();
    if (format < qulonglong(OutputFormatCount()) && _settings.setOutput(OutputFormatProjection(int32_t(format)))) {
        _views->previewShownAt(0); // a preview of another shape is fitted
        // An image's output keeps its detail: the size is the new type's for it.
        if (detail > 0) {
            setOutputSize(qlonglong(_settings.sizeForDetail(_settings.output(), detail)));
        }
        emit outputFormatChanged();
        emit outputSizeContextChanged();
        emit sizeStatusChanged();
        emit jitterAppliesChanged();
        // A texture is saved in its own container.
        const Projection *output = _settings.output();
        for (size_t i = 0; output != nullptr && output->texture != nullptr && i < kFPMFileFormatCount; i++) {
            if (kFPMFileFormats[i].texture == output->texture) setFileFormat(kFPMFileFormats[i].format);
        }
        _views->restartPreview();
    }
}

void KartovelDocument::setMips(bool mips)
{
    if (_settings.setMips(mips)) {
        emit mipsChanged();
    }
}

void KartovelDocument::setOutputSize(qlonglong size)
{
    if (size <= 0) {
        return;
    }
    const qlonglong largeBefore = largePreviewSize();
    const uint64_t sharpBefore = _views->sharpPreviewSize();
    const bool changed = _settings.setSize(uint64_t(size));
    if (changed) {
        emit outputSizeChanged();
        emit sizeStatusChanged();
    }
    if (largePreviewSize() != largeBefore || _views->sharpPreviewSize() != sharpBefore) {
        _views->restartPreview();
    }
    _outputSizeStepperValue =
        std::clamp(std::log2(double(size)), kOutputSizeStepperMinimum, kOutputSizeStepperMaximum);
    if (changed) {
        updateWindowState();
    }
}

void KartovelDocument::setFlip(bool flip)
{
    if (_settings.setFlip(flip)) {
        emit flipChanged();
        _views->restart();
    }
}

void KartovelDocument::setFast(bool fast)
{
    if (_settings.setFast(fast)) {
        emit fastChanged();
    }
}

void KartovelDocument::setJitter(bool jitter)
{
    if (_settings.setJitter(jitter)) {
        emit jitterChanged();
    }
}

void KartovelDocument::setFilter(uint filter)
{
    if (_settings.setFilter(filter)) {
        emit filterChanged();
        emit jitterAppliesChanged();
        emit lobesChanged(); // whether they apply
    }
}

void KartovelDocument::setSixteenBitPerChannel(bool sixteenBit)
{
    setBitDepth(sixteenBit ? 16 : 8);
}

void KartovelDocument::setBitDepth(uint bitDepth)
{
    const bool wasSixteenBit = sixteenBitPerChannel();
    if (_settings.setBitDepth(bitDepth)) {
        emit bitDepthChanged();
        if (sixteenBitPerChannel() != wasSixteenBit) {
            emit sixteenBitPerChannelChanged();
        }
        emit clipWarningChanged();
    }
}

void KartovelDocument::setFileFormat(qulonglong format)
{
    const uint bitDepthBefore = bitDepth();
    const bool wasSixteenBit = sixteenBitPerChannel();
    if (!_settings.setFileFormat(format)) {
        return;
    }
    emit fileFormatChanged();
    if (bitDepth() != bitDepthBefore) {
        emit bitDepthChanged();
        if (sixteenBitPerChannel() != wasSixteenBit) {
            emit sixteenBitPerChannelChanged();
        }
    }
    emit clipWarningChanged();
}

void KartovelDocument::setQuality(uint quality)
{
    if (_settings.setQuality(quality)) {
        emit qualityChanged();
    }
}

void KartovelDocument::setPreferredSaveFormats(SaveFormat compact, SaveFormat floats)
{
    _preferredCompactFormat = compact;
    if (KartovelDocumentSettings::SamplesKeepFloats(floats.fileFormat, floats.bitDepth)) {
        _preferredFloatFormat = floats;
    }
    if (isGridGenerator()) {
        setFileFormat(compact.fileFormat);
        setBitDepth(compact.bitDepth);
    }
}

QString KartovelDocument::clipWarning() const
{
    if (!_highDynamicRange || _settings.savesFloats()) {
        return QString();
    }
    return tr("Values above 1 (up to %1 here) are clipped to white: a float format keeps them.")
        .arg(KartovelDocumentSettings::NumberText(double(_brightest), 2));
}

double KartovelDocument::lowestExposure() const
{
    // At -log2(brightest) the brightest value is shown at 1.
    return _brightest > 1 ? std::min(-1.0, -std::ceil(std::log2(double(_brightest)))) : -1.0;
}

void KartovelDocument::setRotate(KartovelDocumentSettings::Axis axis, float degrees, void (KartovelDocument::*changed)())
{
    if (_settings.setAngle(axis, degrees)) {
        emit(this->*changed)();
        _views->restart();
    }
}

void KartovelDocument::setRotateX(float degrees)
{
    setRotate(KartovelDocumentSettings::kX, degrees, &KartovelDocument::rotateXChanged);
}

void KartovelDocument::setRotateY(float degrees)
{
    setRotate(KartovelDocumentSettings::kY, degrees, &KartovelDocument::rotateYChanged);
}

void KartovelDocument::setRotateZ(float degrees)
{
    setRotate(KartovelDocumentSettings::kZ, degrees, &KartovelDocument::rotateZChanged);
}

void KartovelDocument::resetRotation()
{
    setRotateX(0);
    setRotateY(0);
    setRotateZ(0);
}

void KartovelDocument::setPreferredOutput(int32_t format, double detail)
{
    _preferredOutputFormat = format;
    _preferredDetail = detail > 0 ? detail : 1;
    if (isGridGenerator() && format >= 0) {
        setOutputFormat(qulonglong(format));
    }
}

void KartovelDocument::turnGlobe(double dx, double dy)
{
    // A point near the centre moves by radius * angle: the angle is the drag over the radius. In
    // a mirrored view east is on the left, so the turn about the axis goes the other way.
    const double radius = globeSize() / 2.0;
    const double turn = dx / radius * kRadiansToDegrees * (flip() ? 1 : -1);
    const double tilt = -dy / radius * kRadiansToDegrees;
    const bool turned = _settings.setAngle(KartovelDocumentSettings::kY, float(double(rotateY()) + turn));
    const bool tilted = _settings.setAngle(KartovelDocumentSettings::kX,
                                           std::clamp(float(double(rotateX()) + tilt), -90.0f, 90.0f));
    if (!turned && !tilted) {
        return;
    }
    if (turned) {
        emit rotateYChanged();
    }
    if (tilted) {
        emit rotateXChanged();
    }
    _views->restart();
}

void KartovelDocument::setGridGenerator(bool gridGenerator)
{
    if (_settings.setGenerator(gridGenerator ? GridGenerator() : nullptr)) {
        updateSources();
        emit gridGeneratorChanged();
        updateWindowState();
    }
}

void KartovelDocument::outputSizeStepperAction(double value)
{
    _outputSizeStepperValue = value;
    const double current = std::log2(double(outputSize()));
    const double exponent = value >= current ? std::floor(value) : std::ceil(value);
    setOutputSize(qlonglong(std::pow(2.0, exponent)));
}

void KartovelDocument::stepOutputSize(int steps)
{
    outputSizeStepperAction(
        std::clamp(_outputSizeStepperValue + steps, kOutputSizeStepperMinimum, kOutputSizeStepperMaximum));
}

// Derived values.

QString KartovelDocument::sizeStatus() const
{
    QString input;
    if (isGridGenerator()) {
        input = tr("Input: built-in grid");
    } else if (sourcePixMap()) {
        input = tr("Input: %1 \u00d7 %2 pixels").arg(FPMGetWidth(sourcePixMap())).arg(FPMGetHeight(sourcePixMap()));
        // A georeferenced image: its body and the part of the sphere it covers.
        const ConversionGeoreferencedInput &told = _inputs[0].georeference;
        if (told.projection != nullptr) {
            const MapExtent e = told.placement.extent;
            const MapPole &pole = told.placement.pole;
            const QString body = QString::fromUtf8(told.body);
            input += told.placement.limited
                         ? tr(", %1, longitudes %2\u00b0 to %3\u00b0, latitudes %4\u00b0 to %5\u00b0")
                               .arg(body)
                               .arg(e.west).arg(e.east).arg(e.south).arg(e.north)
                     : pole.placed ? (pole.pole > 0 ? tr(", %1, a cap of the north pole")
                                                    : tr(", %1, a cap of the south pole"))
                                           .arg(body)
                                   : tr(", %1, the whole sphere").arg(body);
        }
        if (_inputs.size() > 1) {
            input += _inputs.size() == 2 ? tr(", and 1 more input") : tr(", and %1 more inputs").arg(_inputs.size() - 1);
        }
    } else {
        return QString();
    }
    const QString output = _settings.outputSizeStatus();
    return output.isEmpty() ? input : input + QStringLiteral("   ") + output;
}

bool KartovelDocument::canUseSourceAt(int i, const Projection *input) const
{
    if (i < 0 || i >= inputCount() || input == nullptr) {
        return false;
    }
    const LoadedInput &loaded = _inputs[size_t(i)];
    return ProjectionReadsImage(*input, FPMGetWidth(loaded.map.get()), FPMGetHeight(loaded.map.get()), loaded.faceFiles);
}

QString KartovelDocument::displayName() const
{
    if (isGridGenerator()) {
        return tr("Grid");
    }
    return _filePath.isEmpty() ? tr("Untitled") : QFileInfo(_filePath).fileName();
}

QString KartovelDocument::saveDirectory() const
{
    // Next to the opened image; the grid has no place of its own.
    return _filePath.isEmpty() ? QDir::homePath() : QFileInfo(_filePath).absolutePath();
}

bool KartovelDocument::canPerformFinalRender() const
{
    return _loadState != LoadState::kLoading && (isGridGenerator() || sourcePixMap()) && outputSize() > 0 &&
           _save->stage() == KartovelSaveSession::Stage::kNone;
}

// Progress sheet.

void KartovelDocument::showProgressSheetWithMessage(const QString &message, Action cancelAction)
{
    _progressCancelAction = cancelAction;
    _progressSheetShown = true;
    emit progressSheetShown(message, cancelAction != nullptr);
}

void KartovelDocument::removeProgressSheet()
{
    if (!_progressSheetShown) {
        return;
    }
    _progressSheetShown = false;
    _progressCancelAction = nullptr;
    emit progressSheetHidden();
}

void KartovelDocument::updateProgressAsync(double fraction)
{
    emit progressChanged(fraction);
}

void KartovelDocument::cancelProgress()
{
    if (Action action = _progressCancelAction) {
        (this->*action)();
    }
}

// Loading.

// A load fails when the reader reports an error or gives no image (it refuses some files
// without a word); either way the user is told and the document closes.
void KartovelDocument::loadingEnded(const PixMapReference &map, const Projection *faceFiles, bool failed,
                                    const QString &message, float brightest, const ConversionGeoreferencedInput &told)
{
    _loadJob.reset();
    LoadedInput input;
    input.path = _loadingPath;
    input.map = map;
    input.faceFiles = faceFiles != nullptr;
    input.georeference = told;
    input.brightest = brightest;
    input.floats = map && ConversionInputHoldsFloats(map.get());
    if (_adding) {
        _adding = false;
        _loadState = LoadState::kDone;
        removeProgressSheet();
        if (failed || !map) {
            emit alertRequested(tr("The image could not be added."), failed ? message : tr("Unknown error."));
        } else {
            inputAdded(input);
        }
        updateWindowState();
    } else if (failed || !map) {
        loadingFailedWithMessage(failed ? message : tr("Unknown error."));
    } else {
        loadingComplete(input);
    }
}

// An image added is read as -i auto tells it, over the inputs before it; a georeferenced one must
// map the body of those before it.
void KartovelDocument::inputAdded(const LoadedInput &input)
{
    if (input.georeference.projection != nullptr) {
        const auto first = std::find_if(_inputs.begin(), _inputs.end(), [](const LoadedInput &loaded) {
            return loaded.georeference.projection != nullptr;
        });
        const QString refused = first == _inputs.end() ? QString() : refusal([&](const FPMDiagnostics &diagnostics) {
            return CheckConversionInputBody(QFile::encodeName(QDir::toNativeSeparators(input.path)).constData(),
                                            input.georeference,
                                            QFile::encodeName(QDir::toNativeSeparators(first->path)).constData(),
                                            first->georeference, diagnostics);
        });
        if (!refused.isEmpty()) {
            emit alertRequested(tr("The image could not be added."), refused);
            return;
        }
    }
    if (!_settings.addInput(TellInput(input), input.georeference.placement)) {
        return;
    }
    _inputs.push_back(input);
    inputsEdited(int(_inputs.size()) - 1);
}

// As -i auto tells it: a georeferenced image's CRS, or else the faces of six files or the image's
// shape (KartovelDocumentSettings::StartForImage, a lat-long map, stretched, for no shape).
const Projection *KartovelDocument::TellInput(const LoadedInput &input)
{
    if (input.georeference.projection != nullptr) {
        return input.georeference.projection;
    }
    const Projection *faces = input.faceFiles ? GuessInputProjection(QFile::encodeName(input.path).constData(), 0, 0) : nullptr;
    return KartovelDocumentSettings::StartForImage(FPMGetWidth(input.map.get()), FPMGetHeight(input.map.get()), faces).input;
}

void KartovelDocument::setInputAsTold(int i)
{
    if (i < 0 || i >= inputCount()) {
        return;
    }
    const LoadedInput &input = _inputs[size_t(i)];
    const bool placed = _settings.setPlacementAt(uint32_t(i), input.georeference.placement);
    const bool typed = _settings.setInputAt(uint32_t(i), TellInput(input));
    if (placed || typed) {
        inputsEdited(i);
    }
}

// What the inputs make together: the brightest value, float samples, the views' sources.
void KartovelDocument::updateSources()
{
    _brightest = 0;
    _floatSource = false;
    for (const LoadedInput &input : _inputs) {
        _brightest = std::max(_brightest, input.brightest);
        _floatSource = _floatSource || input.floats;
    }
    _highDynamicRange = _brightest > 1.0f;
    std::vector<FPMPixMapRef> maps;
    QStringList names;
    for (const LoadedInput &input : _inputs) {
        maps.push_back(input.map.get());
        names << QFileInfo(input.path).fileName();
    }
    _views->setSources(isGridGenerator(), maps, _inputs.size() > 1 ? names : QStringList());
    const auto georeferenced = std::find_if(_inputs.begin(), _inputs.end(), [](const LoadedInput &input) {
        return input.georeference.projection != nullptr;
    });
    _settings.setBody(georeferenced != _inputs.end() ? QByteArray(georeferenced->georeference.body) : QByteArray());
    if (!_inputs.empty()) {
        const LoadedInput &first = _inputs[0];
        _settings.setImage(FPMGetWidth(first.map.get()), FPMGetHeight(first.map.get()), first.faceFiles);
    }
}

// The inputs from `first` on have changed: their list, and the views; a change of the first
// input changes what the output's detail is measured against.
void KartovelDocument::inputsEdited(int first)
{
    updateSources();
    emit inputsChanged();
    emit sourcePixMapChanged();
    emit clipWarningChanged();
    if (first == 0) {
        emit inputFormatChanged();
        emit stretchNoticeChanged();
        emit outputSizeChanged();
    }
    emit sizeStatusChanged();
    _views->restart();
}

// The projections and the size follow the image (KartovelDocumentSettings::StartForImage), unless
// the preferred ones are set.
void KartovelDocument::loadingComplete(const LoadedInput &input)
{
    _loadState = LoadState::kDone;
    removeProgressSheet();
    _inputs = {input};
    updateSources();
    const PixMapReference &map = input.map;
    const uint32_t width = FPMGetWidth(map.get()), height = FPMGetHeight(map.get());
    emit sourcePixMapChanged();
    emit sizeStatusChanged();

    const ConversionGeoreferencedInput &told = input.georeference;
    const KartovelDocumentSettings::Start start = KartovelDocumentSettings::StartForImage(
        width, height, input.faceFiles ? GuessInputProjection(QFile::encodeName(input.path).constData(), 0, 0) : nullptr);
    _settings.setPlacement(told.placement);
    setInputFormat(qulonglong(InputFormatOf(TellInput(input))));
    setOutputFormat(qulonglong(_preferredOutputFormat >= 0 ? _preferredOutputFormat : OutputFormatOf(start.output)));
    setOutputSize(qlonglong(_settings.sizeForDetail(_settings.output(), _preferredDetail)));
    const SaveFormat format = _floatSource ? _preferredFloatFormat : _preferredCompactFormat;
    setFileFormat(format.fileFormat);
    setBitDepth(format.bitDepth);
    emit stretchNoticeChanged();
    emit clipWarningChanged();
    emit outputSizeChanged();
    emit inputsChanged();
    _views->restart();
    updateWindowState();
    emit openingEnded(true);
}

void KartovelDocument::loadingFailedWithMessage(const QString &message)
{
    _loadState = LoadState::kDone;
    removeProgressSheet();
    updateWindowState();
    emit openingEnded(false);
    emit alertRequested(tr("The image could not be loaded."), message);
    close();
}

void KartovelDocument::cancelLoading()
{
    removeProgressSheet();
    if (_adding) {
        // The document stays as it was; what the job reports is dropped.
        _loadJob.reset();
        _adding = false;
        _loadState = LoadState::kDone;
        updateWindowState();
        return;
    }
    close(); // the loading job runs on; what it reports is dropped
}

// Final render and save.

bool KartovelDocument::askBeforeRendering()
{
    const double factor = detailFactor();
    if (factor <= kDetailQuestionFactor) {
        return true;
    }
    uint64_t width = 0, height = 0;
    ConversionOutputDimensions(_settings.conversion(), &width, &height);
    bool render = false;
    emit renderQuestionRequested(
        tr("Render \"%1\" at %2 times the detail of the image?").arg(displayName(), KartovelDocumentSettings::NumberText(factor, 2)),
        tr("The output, %1 \u00d7 %2 pixels, has %3 times as many pixels to a degree as the %4 \u00d7 %5 image: "
           "it shows no more of the planet, and takes far longer to render and more room to save.")
            .arg(width)
            .arg(height)
            .arg(KartovelDocumentSettings::NumberText(factor, 2))
            .arg(_settings.imageWidth())
            .arg(_settings.imageHeight()),
        &render);
    return render;
}

void KartovelDocument::performFinalRender()
{
    if (canPerformFinalRender() && askBeforeRendering()) {
        _save->begin(suggestedRenderName(), saveDirectory());
    }
}

bool KartovelDocument::savesToSavedPath() const
{
    return !_savedPath.isEmpty() && _savedOutput == _settings.output() && _savedFileFormat == fileFormat();
}

void KartovelDocument::save()
{
    if (!savesToSavedPath()) {
        performFinalRender();
    } else if (canPerformFinalRender() && askBeforeRendering()) {
        _save->beginWithPath(_savedPath, QFileInfo(_savedPath).fileName());
    }
}

// The status bar's account: the name, the pixels and the bytes written (of the six faces
// together).
void KartovelDocument::savingEnded(const QString &path, const QString &displayName)
{
    _savedPath = path;
    _savedOutput = _settings.output();
    _savedFileFormat = fileFormat();
    const QByteArray encoded = QFile::encodeName(path);
    qint64 bytes = 0;
    QString shown = tr("\"%1\"").arg(displayName);
    CubeFaceFiles files = {};
    if (_settings.output()->storage == kProjectionFaceFiles && CubeFaceFilesForOutput(encoded.constData(), &files)) {
        QStringList names;
        for (uint32_t face = 0; face < kCubeFaceCount; face++) {
            char *facePath = CubeFaceFilePath(files, face);
            if (facePath != nullptr) {
                const QFileInfo info(QFile::decodeName(facePath));
                bytes += info.size();
                names << info.fileName();
            }
            free(facePath);
        }
        FreeCubeFaceFiles(&files);
        shown = tr("\"%1\" ... \"%2\"").arg(names.value(0), names.value(kCubeFaceCount - 1));
    } else {
        bytes = QFileInfo(path).size();
    }
    uint64_t width = 0, height = 0;
    ConversionOutputDimensions(_settings.conversion(), &width, &height);
    emit saveEnded(tr("Saved %1: %2 \u00d7 %3 pixels, %4.")
                       .arg(shown)
                       .arg(width)
                       .arg(height)
                       .arg(QLocale().formattedDataSize(bytes)));
}

void KartovelDocument::renderSaveSheetDidEnd(const SaveChoice &choice)
{
    if (!choice.confirmed || choice.path.isEmpty()) {
        _save->dialogEnded(QString(), QString());
        return;
    }
    const QString fileName = QFileInfo(choice.path).fileName();
    _save->dialogEnded(choice.path, choice.extensionHidden ? WithoutExtension(fileName) : fileName);
}

void KartovelDocument::cancelRender()
{
    _save->cancelRender();
}
