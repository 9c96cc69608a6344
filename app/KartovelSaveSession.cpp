#include "KartovelSaveSession.h"

#include <QFile>

#include "imageio/FPMImageFile.h"

namespace {

// Writes the final image as WriteConversionOutput does (every format, and the six files of
// faces), through the row-streamed writer, whose progress answers stop: once stop is set the
// write is given up at once, or at the latest before the file takes its name, and then neither
// the file nor its temporary is left, and what was at the path stays as it was.
bool WriteFinalImage(const ConversionSettings &settings, FPMPixMapRef map, const std::atomic<bool> &stop,
                     const FPMDiagnostics &diagnostics)
{
    if (map == nullptr) {
        return false;
    }
    FPMRowSource rows = FPMRowSourceOfMap(map);
    rows.progress = [](uint64_t, uint64_t, void *stopContext) {
        return !static_cast<const std::atomic<bool> *>(stopContext)->load();
    };
    rows.progressContext = const_cast<std::atomic<bool> *>(&stop);
    return WriteConversionRows(settings, rows, diagnostics.MessagesOnly());
}

} // namespace

KartovelSaveSession::KartovelSaveSession(const KartovelDocumentSettings &settings, MakeRenderer makeRenderer,
                                         StartRenderer startRenderer, QObject *parent)
    : QObject(parent), _settings(settings), _makeRenderer(std::move(makeRenderer)),
      _startRenderer(std::move(startRenderer)), _progressThrottle(std::make_shared<ProgressThrottle>())
{
}

KartovelSaveSession::~KartovelSaveSession()
{
    // First of all: the renderer's progress report reaches the session until its renderer has gone.
    setFinalRenderer(nullptr);
}

void KartovelSaveSession::setStage(Stage stage)
{
    if (stage != _stage) {
        _stage = stage;
        emit stageChanged();
    }
}

void KartovelSaveSession::setFinalRenderer(std::unique_ptr<KartovelRenderer> renderer)
{
    _currentFinalRenderer = renderer.get();
    std::swap(_finalRenderer, renderer);
}

bool KartovelSaveSession::start()
{
    // A render too large to hold waits for the name of the file it goes to.
    _streamingSave = savesStreamed();
    if (_streamingSave) {
        setFinalRenderer(nullptr); // the last render's, done
    } else if (!startFinalRenderer()) {
        return false;
    }
    _outputPath.clear();
    _outputImage.reset();
    _readyImage = false;
    _finalRenderFailed = false;
    setStage(Stage::kChoosingName);
    return true;
}

void KartovelSaveSession::begin(const QString &proposedName, const QString &directory)
{
    if (start()) {
        emit saveDialogRequested(proposedName, directory); // the render runs while the user chooses the name
    }
}

void KartovelSaveSession::beginWithPath(const QString &path, const QString &displayName)
{
    if (start()) {
        dialogEnded(path, displayName);
    }
}

bool KartovelSaveSession::startFinalRenderer(const QString &outputPath)
{
    _progressThrottle->reset();
    std::unique_ptr<KartovelRenderer> renderer = _makeRenderer();
    renderer->setFast(_settings.fast());
    renderer->setJitter(_settings.jitter());
    renderer->setMips(_settings.mips());
    renderer->setFilter(_settings.filter());
    renderer->setLobes(_settings.conversion().lobes);
    renderer->setBody(_settings.body());
    renderer->setOutputFile(QFile::encodeName(outputPath), _settings.bitDepth(), _settings.conversion().quality);
    renderer->setDelegate(this);
    setFinalRenderer(std::move(renderer));
    if (_startRenderer(_finalRenderer.get())) {
        return true;
    }
    kartovelRendererFailedWithMessage(_finalRenderer.get(), tr("Failed to create work threads."));
    return false;
}

void KartovelSaveSession::dialogEnded(const QString &path, const QString &displayName)
{
    if (_stage != Stage::kChoosingName) {
        return;
    }
    if (!path.isEmpty()) {
        // The name chooses the format the file is written in; the samples follow it.
        if (const FPMFileFormatInfo *chosen = FPMFileFormatForOutput(QFile::encodeName(path).constData(), nullptr)) {
            emit fileFormatChosen(chosen->format);
        }
        _outputPath = path;
        _outputDisplayName = displayName;
        if (_streamingSave) {
            // The render starts now and writes the file as it goes: its sheet can stop both.
            emit progressSheetRequested(tr("Rendering \"%1\"...").arg(_outputDisplayName), true);
            setStage(Stage::kRendering);
            if (!startFinalRenderer(_outputPath)) {
                _outputPath.clear();
                setStage(Stage::kNone);
            }
        } else if (_readyImage) {
            emit progressSheetRequested(tr("Writing \"%1\"...").arg(_outputDisplayName), false);
            reportProgress(1.0);
            setStage(Stage::kWriting);
            startWriting();
        } else if (_finalRenderFailed) {
            // The render has failed and its alert said so: there is nothing to show progress for.
            _outputPath.clear();
            setFinalRenderer(nullptr);
            setStage(Stage::kNone);
        } else {
            emit progressSheetRequested(tr("Rendering \"%1\"...").arg(_outputDisplayName), true);
            setStage(Stage::kRendering);
        }
        return;
    }
    if (_finalRenderer) {
        _finalRenderer->cancelRendering();
    }
    setFinalRenderer(nullptr);
    _outputImage.reset();
    _readyImage = false;
    setStage(Stage::kNone);
}

void KartovelSaveSession::cancelRender()
{
    if (_stage == Stage::kRendering && _finalRenderer) {
        _finalRenderer->cancelRendering(); // tells kartovelRendererCancelled at once
    }
}

void KartovelSaveSession::stopWriting()
{
    if (_stage == Stage::kWriting) {
        _stopWriting->store(true); // the writer gives the file up before it takes its name
        _writeJob.reset();
    }
}

void KartovelSaveSession::cancelFinalRender()
{
    if (_finalRenderer) {
        _finalRenderer->cancelRendering();
    }
}

void KartovelSaveSession::startWriting()
{
    // The job holds its own reference to the image: it writes the whole file even when the
    // document has gone. Its thread only builds the report, which reaches the session on the
    // main thread.
    _stopWriting = std::make_shared<std::atomic<bool>>(false);
    _writeJob = BackgroundJob::start(
        [this, image = _outputImage, path = QFile::encodeName(_outputPath), settings = _settings.conversion(),
         body = _settings.body(),
         stop = _stopWriting](BackgroundJob::Context &) mutable -> BackgroundJob::Report {
            settings.outputPath = path.constData();
            settings.body = body.isEmpty() ? nullptr : body.constData();
            FirstFileError error;
            WriteFinalImage(settings, image.get(), *stop, {FirstFileError::Handler, nullptr, &error});
            return [this, error] { writingEnded(error.failed, error.message); };
        },
        BackgroundJob::Ending::kFinishBeforeQuitting);
    if (!_writeJob) {
        writingEnded(true, tr("Failed to create work threads."));
    }
}

void KartovelSaveSession::writingEnded(bool failed, const QString &message)
{
    _writeJob.reset();
    if (failed) {
        emit progressSheetHidden();
        emit alertRequested(tr("The document \"%1\" could not be saved.").arg(_outputDisplayName), message);
    }
    emit progressSheetHidden();
    if (!failed) {
        emit saved(_outputPath, _outputDisplayName);
    }
    _outputImage.reset();
    _outputPath.clear();
    _readyImage = false;
    setStage(Stage::kNone);
}

void KartovelSaveSession::reportProgress(double fraction)
{
    emit progressChanged(fraction);
}

void KartovelSaveSession::kartovelRendererDidCompleteImage(KartovelRenderer *renderer, FPMPixMapRef map)
{
    if (!renderer || renderer != _finalRenderer.get()) {
        return;
    }
    _outputImage = PixMapReference::retaining(map);
    if (_stage == Stage::kRendering) {
        emit progressSheetRequested(tr("Writing \"%1\"...").arg(_outputDisplayName), false);
        reportProgress(1.0); // writing cannot be stopped and reports no fractions
        setStage(Stage::kWriting);
        startWriting();
    } else {
        _readyImage = true; // it waits for the file name
    }
}

void KartovelSaveSession::kartovelRendererDidWriteFile(KartovelRenderer *renderer)
{
    if (renderer && renderer == _finalRenderer.get()) {
        setFinalRenderer(nullptr);
        writingEnded(false, QString());
    }
}

void KartovelSaveSession::kartovelRendererFailedWithMessage(KartovelRenderer *renderer, const QString &message)
{
    if (!renderer || renderer != _finalRenderer.get()) {
        return;
    }
    if (_streamingSave) {
        // Rendering and writing were one: the file was not saved, whichever failed.
        setFinalRenderer(nullptr);
        writingEnded(true, message);
        return;
    }
    emit progressSheetHidden();
    emit alertRequested(tr("Rendering failed."), message);
    if (_stage == Stage::kChoosingName) {
        _finalRenderFailed = true; // the save dialog ends it
    } else {
        setFinalRenderer(nullptr);
        setStage(Stage::kNone);
    }
}

void KartovelSaveSession::kartovelRendererCancelled(KartovelRenderer *renderer)
{
    if (renderer && renderer == _finalRenderer.get()) {
        emit progressSheetHidden();
        setFinalRenderer(nullptr); // a completion already on its way writes nothing
        if (_stage == Stage::kRendering) {
            setStage(Stage::kNone);
        }
    }
}

// Render thread. The renderer holds the session as its delegate until the renderer goes, which
// the destructor makes the first thing it does: the session exists while this runs.
bool KartovelSaveSession::kartovelRendererProgressUpdate(KartovelRenderer *renderer, float fraction)
{
    if (renderer != _currentFinalRenderer.load()) {
        return false;
    }
    if (_progressThrottle->admits(fraction)) {
        QMetaObject::invokeMethod(this, "reportProgress", Qt::QueuedConnection, Q_ARG(double, fraction));
    }
    return true;
}
