#include "KartovelDocumentViews.h"

#include <algorithm>
#include <cmath>

#include "PixMapImage.h"

KartovelDocumentViews::KartovelDocumentViews(const KartovelDocumentSettings &settings, QObject *parent)
    : QObject(parent), _settings(settings)
{
}

KartovelDocumentViews::~KartovelDocumentViews()
{
    // First of all: a renderer's progress report reaches the views until its renderer has gone.
    setPreviewRenderer(nullptr);
    setGlobeRenderer(nullptr);
}

void KartovelDocumentViews::setSources(bool gridGenerator, const std::vector<FPMPixMapRef> &maps,
                                       const QStringList &names)
{
    _gridGenerator = gridGenerator;
    _sourcePixMaps.clear();
    for (FPMPixMapRef map : maps) {
        _sourcePixMaps.push_back(PixMapReference::retaining(map));
    }
    _sourceNames = names;
}

void KartovelDocumentViews::setPreviewRenderer(std::unique_ptr<KartovelRenderer> renderer)
{
    _currentPreviewRenderer = renderer.get();
    std::swap(_previewRenderer, renderer); // the old one, destroyed here, reports nothing more
}

void KartovelDocumentViews::setGlobeRenderer(std::unique_ptr<KartovelRenderer> renderer)
{
    _currentGlobeRenderer = renderer.get();
    std::swap(_globeRenderer, renderer);
}

void KartovelDocumentViews::restart()
{
    restartPreview();
    restartGlobe();
}

// A renderer of the document's source and rotation, at full quality.
std::unique_ptr<KartovelRenderer> KartovelDocumentViews::makeRenderer(const Projection *output, uint64_t size) const
{
    auto renderer = std::make_unique<KartovelRenderer>();
    renderer->setInput(_settings.input());
    renderer->setPlacement(_settings.placement());
    std::vector<KartovelRenderer::MoreInput> more;
    for (uint32_t i = 1; i < _settings.inputCount(); i++) {
        more.push_back({_settings.inputAt(i), _settings.placementAt(i)});
    }
    renderer->setMoreInputs(more);
    renderer->setInputNames(_sourceNames);
    renderer->setOutput(output);
    renderer->setOutputPlacement(_settings.conversion().outputPlacement);
    renderer->setOutputSize(size);
    renderer->setFlip(_settings.flip());
    renderer->setRotateX(_settings.angle(KartovelDocumentSettings::kX));
    renderer->setRotateY(_settings.angle(KartovelDocumentSettings::kY));
    renderer->setRotateZ(_settings.angle(KartovelDocumentSettings::kZ));
    return renderer;
}

bool KartovelDocumentViews::startRenderer(KartovelRenderer *renderer) const
{
    if (_gridGenerator) {
        return renderer->asyncRenderFromGridGenerator();
    }
    std::vector<FPMPixMapRef> maps;
    for (const PixMapReference &map : _sourcePixMaps) {
        maps.push_back(map.get());
    }
    return renderer->asyncRenderFromImages(maps);
}

// The first pass is fast and without jitter.
void KartovelDocumentViews::restartPreview()
{
    setRenderingPreview(true);
    if (_previewRenderer) {
        _previewRenderer->cancelRendering();
    }
    // Nothing to preview before an image has loaded (or when none could be).
    if (_settings.size() == 0 || !hasSource()) {
        setPreviewRenderer(nullptr);
        setRenderingPreview(false);
        return;
    }
    auto renderer = makeRenderer(_settings.output(), uint64_t(_settings.smallPreviewSize()));
    renderer->setFast(true);
    renderer->setDelegate(this);
    setPreviewRenderer(std::move(renderer));
    if (!startRenderer(_previewRenderer.get())) {
        setPreviewRenderer(nullptr);
        setRenderingPreview(false);
    }
}

// The globe does not depend on the output's projection or size.
void KartovelDocumentViews::restartGlobe()
{
    if (_globeRenderer) {
        _globeRenderer->cancelRendering(); // the render it replaces stops at its next row
    }
    if (!hasSource()) {
        setGlobeRenderer(nullptr);
        return;
    }
    auto renderer = makeRenderer(FirstProjection(kProjectionOutput | kProjectionGlobe, false), uint64_t(_globeSize));
    renderer->setFast(true);
    renderer->setDelegate(this);
    setGlobeRenderer(std::move(renderer));
    if (!startRenderer(_globeRenderer.get())) {
        setGlobeRenderer(nullptr);
    }
}

uint64_t KartovelDocumentViews::sharpPreviewSize() const
{
    const uint64_t large = uint64_t(_settings.largePreviewSize());
    uint64_t size = std::min(std::max(large, _previewDetailSize), _settings.size());
    uint64_t width = 0, height = 0;
    // A size at which the map holds at most kMostPreviewPixels: the pixels go with its square.
    if (_settings.output() && size > large && _settings.output()->dimensions(size, &width, &height) &&
        double(width) * double(height) > double(kMostPreviewPixels)) {
        size = std::max(large, uint64_t(double(size) * std::sqrt(double(kMostPreviewPixels) / (double(width) * double(height)))));
    }
    return size;
}

void KartovelDocumentViews::previewShownAt(double scale)
{
    if (scale <= 0) {
        _previewDetailSize = 0; // the view shows the whole preview again
        return;
    }
    if (_previewRenderer || !_previewMap || _finalRenderBusy || !(scale > kSharperScale) || !hasSource()) {
        return;
    }
    _previewDetailSize = uint64_t(std::ceil(double(_shownPreviewSize) * std::min(scale, 64.0)));
    const uint64_t size = sharpPreviewSize();
    if (size <= _shownPreviewSize) {
        return; // as fine as it may be
    }
    auto renderer = makeRenderer(_settings.output(), size);
    renderer->setDelegate(this);
    setPreviewRenderer(std::move(renderer));
    setRenderingPreview(true);
    if (!startRenderer(_previewRenderer.get())) {
        setPreviewRenderer(nullptr);
        setRenderingPreview(false);
    }
}

// The sharp passes only refine what is shown.
void KartovelDocumentViews::giveWayToFinalRender()
{
    if (_previewRenderer && !_previewRenderer->fast()) {
        setPreviewRenderer(nullptr);
        setRenderingPreview(false);
    }
    if (_globeRenderer && !_globeRenderer->fast()) {
        setGlobeRenderer(nullptr);
    }
}

void KartovelDocumentViews::setGlobeSize(int side)
{
    side = std::max(side, 16);
    if (side != _globeSize) {
        _globeSize = side;
        restartGlobe();
    }
}

void KartovelDocumentViews::setExposure(double stops)
{
    if (stops == _exposure || !std::isfinite(stops)) {
        return;
    }
    _exposure = stops;
    emit exposureChanged();
    if (_previewMap) {
        setPreviewImage(viewImage(_previewMap.get()));
    }
    if (_globeMap) {
        _globeImage = viewImage(_globeMap.get());
        emit globeImageChanged();
    }
}

QImage KartovelDocumentViews::viewImage(FPMPixMapRef map) const
{
    return fpm_imageWithPixMapSourceGamma(map, kFPMGammaLinear, float(std::exp2(_exposure)));
}

void KartovelDocumentViews::setPreviewImage(const QImage &image)
{
    _previewImage = image;
    emit previewImageChanged();
}

void KartovelDocumentViews::setRenderingPreview(bool rendering)
{
    if (rendering != _renderingPreview) {
        _renderingPreview = rendering;
        emit renderingPreviewChanged();
    }
}

void KartovelDocumentViews::kartovelRendererDidCompleteImage(KartovelRenderer *renderer, FPMPixMapRef map)
{
    if (!renderer) {
        return;
    }
    if (renderer == _previewRenderer.get()) {
        _previewMap = PixMapReference::retaining(map);
        _shownPreviewSize = renderer->outputSize();
        setPreviewImage(viewImage(map));
        if (qlonglong(renderer->outputSize()) < _settings.largePreviewSize()) {
            renderer->setOutputSize(uint64_t(_settings.largePreviewSize())); // the second, larger pass
            if (startRenderer(renderer)) {
                return;
            }
        } else if (renderer->fast() && !_finalRenderBusy) {
            // The last pass, at full quality: sharp, and no moire. A final render goes first.
            renderer->setFast(false);
            renderer->setOutputSize(sharpPreviewSize());
            if (startRenderer(renderer)) {
                return;
            }
        }
        setPreviewRenderer(nullptr);
        setRenderingPreview(false);
    } else if (renderer == _globeRenderer.get()) {
        _globeMap = PixMapReference::retaining(map);
        _globeImage = viewImage(map);
        emit globeImageChanged();
        if (renderer->fast() && !_finalRenderBusy) {
            renderer->setFast(false); // nothing has changed since the fast pass: once more, sharp
            if (startRenderer(renderer)) {
                return;
            }
        }
        setGlobeRenderer(nullptr);
    }
}

void KartovelDocumentViews::kartovelRendererFailedWithMessage(KartovelRenderer *renderer, const QString &)
{
    if (renderer && renderer == _previewRenderer.get()) {
        setRenderingPreview(false); // the previous preview stays
    }
}

// Render threads. A renderer holds the views as its delegate until the renderer goes, which the
// destructor makes the first thing it does: the views exist while this runs.
bool KartovelDocumentViews::kartovelRendererProgressUpdate(KartovelRenderer *renderer, float)
{
    return renderer == _currentPreviewRenderer.load() || renderer == _currentGlobeRenderer.load();
}
