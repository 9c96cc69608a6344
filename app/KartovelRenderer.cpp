#include "KartovelRenderer.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <mutex>

#include <QCoreApplication>
#include <QPointer>
#include <QStringDecoder>

#include "PixMapReference.h"
#include "render/RenderMap.h"

namespace {

struct Menus {
    std::vector<const Projection *> inputs, outputs;

    Menus()
    {
        for (size_t i = 0; i < kProjectionCount; i++) {
            const Projection &row = kProjections[i];
            if (row.label == nullptr) {
                continue;
            }
            if (row.roles & kProjectionInput) {
                inputs.push_back(&row);
            }
            if (row.roles & kProjectionOutput) {
                outputs.push_back(&row);
            }
        }
    }
};

const Menus &TheMenus()
{
    static const Menus menus;
    return menus;
}

// The output's rows (with the output's pole for a map centred on one) made into a whole map.
FPMPixMapRef RenderConversionMap(const ConversionSettings &settings, uint64_t size, RenderFlags flags,
                                 SphericalPixelSource source, const FPMDiagnostics &diagnostics)
{
    RenderedRows rows;
    return ConversionRenderRows(settings, size, flags, source, diagnostics, &rows) ? RenderMapOfRows(rows, diagnostics)
                                                                                   : nullptr;
}

const Projection *At(const std::vector<const Projection *> &menu, int32_t format)
{
    return format >= 0 && size_t(format) < menu.size() ? menu[size_t(format)] : nullptr;
}

int32_t IndexOf(const std::vector<const Projection *> &menu, const Projection *projection)
{
    const auto found = std::find(menu.begin(), menu.end(), projection);
    return projection != nullptr && found != menu.end() ? int32_t(found - menu.begin()) : -1;
}

} // namespace

int32_t InputFormatCount()
{
    return int32_t(TheMenus().inputs.size());
}

int32_t OutputFormatCount()
{
    return int32_t(TheMenus().outputs.size());
}

const Projection *InputFormatProjection(int32_t format)
{
    return At(TheMenus().inputs, format);
}

const Projection *OutputFormatProjection(int32_t format)
{
    return At(TheMenus().outputs, format);
}

int32_t InputFormatOf(const Projection *projection)
{
    return IndexOf(TheMenus().inputs, projection);
}

int32_t OutputFormatOf(const Projection *projection)
{
    return IndexOf(TheMenus().outputs, projection);
}

QString ProjectionLabel(const Projection *projection)
{
    return projection && projection->label ? QCoreApplication::translate("Projections", projection->label)
                                            : QString();
}

const Generator *GridGenerator()
{
    return kGeneratorCount > 0 ? &kGenerators[0] : nullptr;
}

QString DecodeLowerLayerMessage(const char *message)
{
    if (!message) {
        return QString();
    }
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder(QByteArrayView(message));
    return decoder.hasError() ? QString::fromLatin1(message) : text;
}

void FirstFileError::Handler(const char *message, FPMMessageKind kind, void *context)
{
    auto *error = static_cast<FirstFileError *>(context);
    if (kind == kFPMMessageError && !error->failed) {
        error->failed = true;
        error->message = DecodeLowerLayerMessage(message);
    }
}

// A failure text of a run. Fixed texts travel untranslated and are looked up on the main thread.
struct KartovelRenderer::Failure {
    const char *fixedText = nullptr;
    QString message;

    QString text() const
    {
        return fixedText ? QCoreApplication::translate("KartovelRenderer", fixedText) : message;
    }
};

// Shared by a renderer and all its render threads, for the progress reports that go to the
// delegate on the render thread.
struct KartovelRenderer::Link {
    explicit Link(KartovelRenderer *owner) : renderer(owner) {}

    KartovelRenderer *const renderer; // handed to the delegate, never used here

    // Held during a progress report to the delegate and while the delegate changes, so that a
    // delegate that has been detached is never called again, from any thread.
    std::mutex delegateLock;
    KartovelRendererDelegate *delegate = nullptr;
};

// One start of a renderer: its settings, taken at the start, and the render thread's state.
struct KartovelRenderer::Run {
    std::shared_ptr<Link> link;
    uint64_t number = 0;
    const Projection *input = nullptr;
    const Projection *output = nullptr;
    ConversionSettings settings = DefaultConversionSettings(); // rows set by the render thread
    MapRenderFunction renderFunction = nullptr;                // in place of RenderMap
    bool gridGenerator = false;
    std::vector<PixMapReference> sourcePixMaps; // of every input, in order
    QStringList inputNames;
    QByteArray outputPath; // empty: the render makes a map
    QByteArray body;       // of a TIFF output; empty: the Earth

    // Render thread only.
    BackgroundJob::Context *context = nullptr;
    bool hadProgress = false;
    bool hadError = false;
    bool stopped = false; // the delegate answered false to a progress report
    std::vector<Failure> failures;

    BackgroundJob::Report perform(BackgroundJob::Context &jobContext);
    bool buildSource(ConversionSource *source);
    PixMapReference performRender();
    bool performRenderToFile();
    bool updateProgress(float fraction);
    void fail(const char *fixedText)
    {
        Failure failure;
        failure.fixedText = fixedText;
        failures.push_back(std::move(failure));
        hadError = true;
    }
    void failWithMessage(QString message)
    {
        Failure failure;
        failure.message = std::move(message);
        failures.push_back(std::move(failure));
        hadError = true;
    }

    static bool ProgressCB(uint64_t numerator, uint64_t denominator, void *context)
    {
        return static_cast<Run *>(context)->updateProgress(float(numerator) / float(denominator));
    }
    // The lower layers' errors are the failures shown; their warnings are not.
    static void MessageCB(const char *message, FPMMessageKind kind, void *context)
    {
        if (kind == kFPMMessageError) {
            static_cast<Run *>(context)->failWithMessage(DecodeLowerLayerMessage(message));
        }
    }
};

KartovelRendererDelegate::~KartovelRendererDelegate()
{
    while (!_renderers.empty()) {
        _renderers.back()->setDelegate(nullptr);
    }
}

void KartovelRendererDelegate::kartovelRendererDidWriteFile(KartovelRenderer *) {}

void KartovelRendererDelegate::kartovelRendererCancelled(KartovelRenderer *) {}

bool KartovelRendererDelegate::kartovelRendererProgressUpdate(KartovelRenderer *, float)
{
    return true;
}

KartovelRenderer::KartovelRenderer(QObject *parent) : QObject(parent), _link(std::make_shared<Link>(this)) {}

KartovelRenderer::~KartovelRenderer()
{
    setDelegate(nullptr);
    // The job goes with this renderer: cancelled, its reports dropped.
}

void KartovelRenderer::setInput(const Projection *input)
{
    if (input && (input->roles & kProjectionInput)) {
        _input = input;
    }
}

void KartovelRenderer::setMoreInputs(const std::vector<MoreInput> &inputs)
{
    _moreInputs.assign(inputs.begin(), inputs.begin() + std::min<ptrdiff_t>(ptrdiff_t(inputs.size()),
                                                                             ptrdiff_t(kConversionMaxInputs - 1)));
}

void KartovelRenderer::setOutput(const Projection *output)
{
    if (output && (output->roles & kProjectionOutput)) {
        _output = output;
    }
}

void KartovelRenderer::setDelegate(KartovelRendererDelegate *delegate)
{
    if (delegate == _delegate) {
        return;
    }
    if (_delegate) {
        auto &renderers = _delegate->_renderers;
        renderers.erase(std::remove(renderers.begin(), renderers.end(), this), renderers.end());
    }
    if (delegate) {
        delegate->_renderers.push_back(this);
    }
    _delegate = delegate;
    std::lock_guard guard(_link->delegateLock);
    _link->delegate = delegate;
}

VelMatrix KartovelRenderer::transform() const
{
    return ConversionRotation(_flip ? ConversionMirrored(kIdentityMatrix) : kIdentityMatrix, _rotateX, _rotateY,
                              _rotateZ);
}

bool KartovelRenderer::isRendering() const
{
    return _job && _job->isRunning();
}

bool KartovelRenderer::asyncRenderFromImage(FPMPixMapRef map)
{
    return startRun({map}, false);
}

bool KartovelRenderer::asyncRenderFromImages(const std::vector<FPMPixMapRef> &maps)
{
    return startRun(maps, false);
}

bool KartovelRenderer::asyncRenderFromGridGenerator()
{
    return startRun({}, true);
}

void KartovelRenderer::cancelRendering()
{
    if (_job) {
        _job->cancel();
    }
    if (_delegate) {
        _delegate->kartovelRendererCancelled(this); // may destroy this renderer
    }
}

bool KartovelRenderer::startRun(const std::vector<FPMPixMapRef> &maps, bool gridGenerator)
{
    if (isRendering() || !_delegate || (!gridGenerator && maps.size() != _moreInputs.size() + 1)) {
        return false;
    }
    Run run;
    run.link = _link;
    run.number = _runNumber + 1;
    run.input = _input;
    run.output = _output;
    run.settings = _settings;
    run.settings.transform = transform();
    run.renderFunction = _renderFunction;
    run.gridGenerator = gridGenerator;
    if (!gridGenerator) {
        for (FPMPixMapRef map : maps) {
            run.sourcePixMaps.push_back(PixMapReference::retaining(map));
        }
        run.settings.moreInputCount = uint32_t(_moreInputs.size());
        for (size_t i = 0; i < _moreInputs.size(); i++) {
            run.settings.moreInputs[i] = {_moreInputs[i].projection, nullptr, _moreInputs[i].placement};
        }
        run.inputNames = _inputNames;
    }
    run.outputPath = _outputPath;
    run.body = _body;

    std::unique_ptr<BackgroundJob> job = BackgroundJob::start(
        [run = std::move(run)](BackgroundJob::Context &context) mutable { return run.perform(context); });
    if (!job) {
        return false; // the run's map went with it
    }
    _runNumber++;
    _job = std::move(job); // an older run, ended, says nothing more
    return true;
}

// Main thread: the outcome of a run, once the job has stopped running.
void KartovelRenderer::deliverOutcome(uint64_t run, const std::vector<Failure> &failures, FPMPixMapRef result,
                                      bool written)
{
    const QPointer<KartovelRenderer> self(this);
    for (const Failure &failure : failures) {
        // A newer start from an earlier report makes the rest of this run stale.
        if (!self || run != _runNumber || !_delegate) {
            return;
        }
        _delegate->kartovelRendererFailedWithMessage(this, failure.text()); // may destroy this
    }
    if (result && self && run == _runNumber && _delegate) {
        _delegate->kartovelRendererDidCompleteImage(this, result); // may destroy this
    }
    if (written && self && run == _runNumber && _delegate) {
        _delegate->kartovelRendererDidWriteFile(this); // may destroy this
    }
}

// Render thread from here on.

BackgroundJob::Report KartovelRenderer::Run::perform(BackgroundJob::Context &jobContext)
{
    context = &jobContext;
    PixMapReference result;
    bool written = false;
    if (gridGenerator) {
        settings.generator = GridGenerator();
    } else {
        settings.input = input;
    }
    settings.output = output;
    settings.body = body.isEmpty() ? nullptr : body.constData();
    {
        if (outputPath.isEmpty()) {
            result = performRender();
        } else {
            written = performRenderToFile();
        }
    }
    sourcePixMaps.clear();
    if (!result && !written && !hadProgress && !hadError) {
        fail(QT_TRANSLATE_NOOP("KartovelRenderer", "Rendering failed."));
    }
    // Nothing to show after progress and without an error is a cancellation: nothing more is said.
    if (!result && !written && failures.empty()) {
        return nullptr;
    }
    // The renderer exists while its job's reports are delivered.
    return [renderer = link->renderer, run = number, failures = std::move(failures), result, written] {
        renderer->deliverOutcome(run, failures, result.get(), written);
    };
}

bool KartovelRenderer::Run::buildSource(ConversionSource *source)
{
    // The reader's or generator's own reason, when it gives one, is what the user is told.
    const size_t failuresBefore = failures.size();
    std::vector<FPMPixMapRef> maps;
    for (const PixMapReference &map : sourcePixMaps) {
        maps.push_back(map.get());
    }
    uint32_t failed = 0;
    switch (BuildConversionMosaicSource(settings, maps.data(), nullptr, source, &failed, {MessageCB, nullptr, this})) {
    case kConversionStepNone:
        return true;
    case kConversionStepTransform:
        fail(QT_TRANSLATE_NOOP("KartovelRenderer", "Internal error: failed to set up transformation matrix."));
        return false;
    case kConversionStepGenerator:
        if (failures.size() == failuresBefore) {
            failWithMessage(QCoreApplication::translate("KartovelRenderer", "Could not set up generator %1.")
                                .arg(QLatin1String(settings.generator->name)));
        }
        return false;
    default:
        if (failures.size() == failuresBefore) {
            const ConversionInput input = ConversionInputAt(settings, failed);
            const QString name = inputNames.value(qsizetype(failed));
            failWithMessage(name.isEmpty()
                                ? QCoreApplication::translate("KartovelRenderer", "Could not use the image as %1 input.")
                                      .arg(ProjectionLabel(input.projection))
                                : QCoreApplication::translate("KartovelRenderer", "Could not use \"%1\" as %2 input.")
                                      .arg(name, ProjectionLabel(input.projection)));
        }
        return false;
    }
}

PixMapReference KartovelRenderer::Run::performRender()
{
    ConversionSource source;
    if (!buildSource(&source)) {
        return PixMapReference();
    }
    MapRenderFunction render = renderFunction ? renderFunction : RenderConversionMap;
    // The size as set, 0 included: the renderer's own complaint says what is wrong with it.
    PixMapReference result = PixMapReference::adopting(
        render(settings, settings.size, ConversionRenderFlags(settings), source.source, {MessageCB, ProgressCB, this}));
    DestroyConversionSource(&source);
    return result;
}

// The render written to the output file as its rows are rendered; false when it was cancelled
// or failed (said through failures).
bool KartovelRenderer::Run::performRenderToFile()
{
    ConversionSource source;
    if (!buildSource(&source)) {
        return false;
    }
    RenderedRows rows;
    bool written = false;
    if (settings.output->texture != nullptr) {
        settings.outputPath = outputPath.constData();
        const bool floatInput = std::any_of(sourcePixMaps.begin(), sourcePixMaps.end(), [](const PixMapReference &map) {
            return ConversionInputHoldsFloats(map.get());
        });
        written = WriteConversionTexture(settings, floatInput, source.source, {MessageCB, ProgressCB, this});
        settings.outputPath = nullptr;
        if (!written && failures.empty() && !stopped && !context->isCancelled()) {
            fail(QT_TRANSLATE_NOOP("KartovelRenderer", "The file could not be written."));
        }
    } else if (ConversionRenderRows(settings, settings.size, ConversionRenderFlags(settings), source.source,
                                    {MessageCB, nullptr, this}, &rows)) {
        rows.rows.progress = ProgressCB;
        rows.rows.progressContext = this;
        settings.outputPath = outputPath.constData();
        written = WriteConversionRows(settings, rows.rows, {MessageCB, nullptr, this});
        settings.outputPath = nullptr;
        rows.destructor(rows.rows.context);
        if (!written && failures.empty() && !stopped && !context->isCancelled()) {
            fail(QT_TRANSLATE_NOOP("KartovelRenderer", "The file could not be written."));
        }
    }
    DestroyConversionSource(&source);
    return written;
}

bool KartovelRenderer::Run::updateProgress(float fraction)
{
    hadProgress = true;
    {
        std::lock_guard guard(link->delegateLock);
        if (link->delegate && !link->delegate->kartovelRendererProgressUpdate(link->renderer, fraction)) {
            stopped = true;
        }
    }
    return !stopped && !context->isCancelled();
}
