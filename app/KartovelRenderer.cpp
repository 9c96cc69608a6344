#include "KartovelRenderer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include <QCoreApplication>
#include <QPointer>
#include <QStringDecoder>

namespace {

// The projection table's names of the format codes.
constexpr const char *sInputFormatNames[] = {
    "latlong", // kInputFormatLatLong
    "cube",    // kInputFormatCube
    "cubex",   // kInputFormatCubeCross
};
constexpr uint32_t kInputFormatCount = sizeof sInputFormatNames / sizeof sInputFormatNames[0];

constexpr const char *sOutputFormatNames[] = {
    "latlong",     // kOutputFormatLatLong
    "cube",        // kOutputFormatCube
    "cubex",       // kOutputFormatCubeCross
    "mercator",    // kOutputFormatMercator
    "gall-peters", // kOutputFormatGallPeters
};
constexpr uint32_t kOutputFormatCount = sizeof sOutputFormatNames / sizeof sOutputFormatNames[0];

// The grid the application offers in place of an image.
constexpr const char *kGridGeneratorName = "grid1";

// The app shows its own text for a source that cannot be set up; the reader's reason goes where
// a reader's complaints have always gone.
void PrintReason(const char *message, void *)
{
    fputs(message, stderr);
}

// The render threads of the process that have not ended yet. Never destroyed: a detached
// thread may still reach it while the process exits.
struct RenderThreadCount {
    std::mutex lock;
    std::condition_variable changed;
    uint64_t running = 0;

    void add(int64_t delta)
    {
        std::lock_guard guard(lock);
        running += delta;
        changed.notify_all();
    }
};

RenderThreadCount &RenderThreads()
{
    static RenderThreadCount *count = new RenderThreadCount;
    return *count;
}

} // namespace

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

// What a render thread hands to the main thread: a finished map, or a failure text. Fixed
// texts travel untranslated and are looked up on the main thread.
struct KartovelRenderer::Report {
    std::shared_ptr<Run> run;
    FloatPixMapRef map = nullptr;
    const char *fixedText = nullptr;
    bool hasValue = false;
    uint32_t value = 0;
    QString message;

    QString text() const
    {
        if (!fixedText) {
            return message;
        }
        QString translated = QCoreApplication::translate("KartovelRenderer", fixedText);
        return hasValue ? QString::asprintf(qUtf8Printable(translated), value) : translated;
    }
};

// Shared by a renderer and all its render threads; outlives whichever of them ends last.
struct KartovelRenderer::Link {
    explicit Link(KartovelRenderer *owner) : renderer(owner) {}

    KartovelRenderer *const renderer; // may be used only while `alive` is set

    // Held during a progress report to the delegate and while the delegate changes, so that a
    // delegate that has been detached is never called again, from any thread.
    std::mutex delegateLock;
    KartovelRendererDelegate *delegate = nullptr;

    std::mutex lock; // guards everything below
    bool alive = true;
    std::deque<Report> reports;
    std::condition_variable completionChanged;
};

// One start of a renderer: its settings, taken at the start, and the render thread's state.
struct KartovelRenderer::Run {
    enum class Completion { kNone, kPosted, kDelivering, kDone }; // guarded by link->lock

    explicit Run(std::shared_ptr<Link> runLink) : link(std::move(runLink)) {}
    ~Run() { FPMRelease(&sourcePixMap); }

    const std::shared_ptr<Link> link;
    int32_t inputFormat = 0;
    int32_t outputFormat = 0;
    ConversionSettings settings = DefaultConversionSettings(); // rows set by the render thread
    RenderFunction renderFunction = nullptr; // in place of the output format's
    bool gridGenerator = false;
    FloatPixMapRef sourcePixMap = nullptr; // the render thread's once it has started

    std::atomic<bool> rendering{true};
    std::atomic<bool> cancel{false};
    Completion completion = Completion::kNone;

    // Render thread only.
    bool hadProgress = false;
    bool hadError = false;
    std::deque<Report> failures;

    static void Perform(const std::shared_ptr<Run> &run);
    void performRender(const std::shared_ptr<Run> &self);
    void finish(const std::shared_ptr<Run> &self, FloatPixMapRef result);
    bool updateProgress(float fraction);
    void fail(const char *fixedText)
    {
        Report report;
        report.fixedText = fixedText;
        failures.push_back(std::move(report));
        hadError = true;
    }
    void failWithValue(const char *fixedText, uint32_t value)
    {
        fail(fixedText);
        failures.back().hasValue = true;
        failures.back().value = value;
    }
    void failWithMessage(QString message)
    {
        Report report;
        report.message = std::move(message);
        failures.push_back(std::move(report));
        hadError = true;
    }

    static bool ProgressCB(uint64_t numerator, uint64_t denominator, void *context)
    {
        return static_cast<Run *>(context)->updateProgress(float(numerator) / float(denominator));
    }
    static void ErrorCB(const char *message, void *context)
    {
        static_cast<Run *>(context)->failWithMessage(DecodeLowerLayerMessage(message));
    }
};

KartovelRendererDelegate::~KartovelRendererDelegate()
{
    while (!_renderers.empty()) {
        _renderers.back()->setDelegate(nullptr);
    }
}

void KartovelRendererDelegate::kartovelRendererCancelled(KartovelRenderer *) {}

bool KartovelRendererDelegate::kartovelRendererProgressUpdate(KartovelRenderer *, float)
{
    return true;
}

KartovelRenderer::KartovelRenderer(QObject *parent) : QObject(parent), _link(std::make_shared<Link>(this)) {}

KartovelRenderer::~KartovelRenderer()
{
    setDelegate(nullptr);
    if (_run) {
        _run->cancel = true;
    }
    std::deque<Report> dropped;
    {
        std::lock_guard guard(_link->lock);
        _link->alive = false;
        dropped.swap(_link->reports);
        _link->completionChanged.notify_all();
    }
}

void KartovelRenderer::setInputFormat(int32_t format)
{
    if (uint32_t(format) < kInputFormatCount) {
        _inputFormat = format;
    }
}

void KartovelRenderer::setOutputFormat(int32_t format)
{
    if (uint32_t(format) < kOutputFormatCount) {
        _outputFormat = format;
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
    return _run && _run->rendering;
}

bool KartovelRenderer::asyncRenderFromImage(FloatPixMapRef map)
{
    return startRun(map, false);
}

bool KartovelRenderer::asyncRenderFromGridGenerator()
{
    return startRun(nullptr, true);
}

void KartovelRenderer::cancelRendering()
{
    if (_run) {
        _run->cancel = true;
    }
    if (_delegate) {
        _delegate->kartovelRendererCancelled(this); // may destroy this renderer
    }
}

bool KartovelRenderer::waitForRenderThreads(std::chrono::milliseconds timeout)
{
    RenderThreadCount &threads = RenderThreads();
    std::unique_lock lock(threads.lock);
    return threads.changed.wait_for(lock, timeout, [&] { return threads.running == 0; });
}

bool KartovelRenderer::startRun(FloatPixMapRef map, bool gridGenerator)
{
    if (isRendering() || !_delegate) {
        return false;
    }
    std::shared_ptr<Run> run;
    try {
        run = std::make_shared<Run>(_link);
    } catch (const std::exception &) {
        return false;
    }
    run->inputFormat = _inputFormat;
    run->outputFormat = _outputFormat;
    run->settings = _settings;
    run->settings.transform = transform();
    run->renderFunction = _renderFunction;
    run->gridGenerator = gridGenerator;
    run->sourcePixMap = gridGenerator ? nullptr : FPMRetain(map);

    RenderThreads().add(1);
    try {
        std::thread([run]() mutable {
            Run::Perform(run);
            run.reset();
            RenderThreads().add(-1); // last: nothing of ours is touched after this
        }).detach();
    } catch (const std::exception &) {
        RenderThreads().add(-1);
        return false; // the run's destructor releases the map
    }
    _run = std::move(run);
    return true;
}

void KartovelRenderer::deliverReports()
{
    QPointer<KartovelRenderer> self(this);
    const std::shared_ptr<Link> link = _link;
    for (;;) {
        Report report;
        {
            std::lock_guard guard(link->lock);
            if (link->reports.empty()) {
                return;
            }
            report = std::move(link->reports.front());
            link->reports.pop_front();
            if (report.map) {
                report.run->completion = Run::Completion::kDelivering;
            }
        }
        // A report of a run that a newer start has replaced is stale: the delegate has moved on.
        if (report.run == _run && _delegate) {
            if (report.map) {
                _delegate->kartovelRendererDidCompleteImage(this, report.map); // may destroy this
            } else {
                _delegate->kartovelRendererFailedWithMessage(this, report.text()); // may destroy this
            }
        }
        if (report.map) {
            std::lock_guard guard(link->lock);
            report.run->completion = Run::Completion::kDone;
            link->completionChanged.notify_all();
        }
        if (!self) {
            return;
        }
    }
}

// Render thread from here on.

void KartovelRenderer::Run::Perform(const std::shared_ptr<Run> &run)
{
    if (run->gridGenerator) {
        run->settings.generator = FindGenerator(kGridGeneratorName);
    } else if (uint32_t(run->inputFormat) < kInputFormatCount) {
        run->settings.input = FindProjection(sInputFormatNames[run->inputFormat], kProjectionInput);
    } else {
        run->failWithValue(QT_TRANSLATE_NOOP("KartovelRenderer", "Internal error: unknown input format %u."),
                           uint32_t(run->inputFormat));
        run->finish(run, nullptr);
        return;
    }
    run->performRender(run);
}

void KartovelRenderer::Run::performRender(const std::shared_ptr<Run> &self)
{
    if (uint32_t(outputFormat) >= kOutputFormatCount) {
        failWithValue(QT_TRANSLATE_NOOP("KartovelRenderer", "Internal error: unknown output format %u."),
                      uint32_t(outputFormat));
        finish(self, nullptr);
        return;
    }
    settings.output = FindProjection(sOutputFormatNames[outputFormat], kProjectionOutput);
    RenderFunction render = renderFunction ? renderFunction : settings.output->render;

    ConversionSource source;
    switch (BuildConversionSource(settings, sourcePixMap, &source, PrintReason, nullptr)) {
    case kConversionStepNone:
        break;
    case kConversionStepTransform:
        fail(QT_TRANSLATE_NOOP("KartovelRenderer", "Internal error: failed to set up transformation matrix."));
        finish(self, nullptr);
        return;
    default:
        fail(QT_TRANSLATE_NOOP("KartovelRenderer", "Internal error: failed to set up render source."));
        finish(self, nullptr);
        return;
    }

    // The size as set, 0 included: the renderer's own complaint says what is wrong with it.
    FloatPixMapRef result =
        render(settings.size, ConversionRenderFlags(settings), source.source, ProgressCB, ErrorCB, this);
    DestroyConversionSource(&source);
    if (!result && !hadProgress && !hadError) {
        fail(QT_TRANSLATE_NOOP("KartovelRenderer", "Internal error: renderer failed."));
    }
    // A null result after progress and without an error is a cancellation: nothing more is said.
    finish(self, result);
}

// Ends the run: the renderer is idle before the delegate hears of the outcome, so that the
// delegate may start it again from its report.
void KartovelRenderer::Run::finish(const std::shared_ptr<Run> &self, FloatPixMapRef result)
{
    FPMRelease(&sourcePixMap);
    rendering = false;

    std::unique_lock lock(link->lock);
    if (!link->alive) {
        lock.unlock();
        FPMRelease(&result);
        return;
    }
    for (Report &failure : failures) {
        failure.run = self;
        link->reports.push_back(std::move(failure));
    }
    failures.clear();
    if (result) {
        Report report;
        report.run = self;
        report.map = result;
        link->reports.push_back(std::move(report));
        completion = Completion::kPosted;
    }
    if (!link->reports.empty()) {
        QMetaObject::invokeMethod(link->renderer, "deliverReports", Qt::QueuedConnection);
    }
    if (result) {
        // The map stays ours until the delegate has had it; a renderer destroyed before the
        // delivery began lets it go at once.
        link->completionChanged.wait(lock, [&] {
            return completion == Completion::kDone || (completion == Completion::kPosted && !link->alive);
        });
        lock.unlock();
        FPMRelease(&result);
    }
}

bool KartovelRenderer::Run::updateProgress(float fraction)
{
    hadProgress = true;
    {
        std::lock_guard guard(link->delegateLock);
        if (link->delegate && !link->delegate->kartovelRendererProgressUpdate(link->renderer, fraction)) {
            cancel = true;
        }
    }
    return !cancel;
}
