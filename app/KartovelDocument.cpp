#include "KartovelDocument.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QTimer>

#include "FloatPixMapImage.h"
#include "imageio/FPMPNGRead.h"
#include "imageio/FPMPNGWrite.h"
#include "pixmap/FPMGamma.h"
#include "ui_KartovelDocument.h"

namespace {

constexpr double kProgressInterval = 0.05; // seconds between two progress reports to the main thread
constexpr int kProgressSteps = 1000;       // resolution of the progress bar

// The loading and writing threads of all documents that have not ended yet. Never destroyed:
// a detached thread may still reach it while the process exits.
struct BackgroundThreadCount {
    std::mutex lock;
    std::condition_variable changed;
    uint64_t loading = 0;
    uint64_t writing = 0;

    void add(uint64_t BackgroundThreadCount::*count, int64_t delta)
    {
        std::lock_guard guard(lock);
        this->*count += delta;
        changed.notify_all();
    }
};

BackgroundThreadCount &BackgroundThreads()
{
    static BackgroundThreadCount *count = new BackgroundThreadCount;
    return *count;
}

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

float NormalisedAngle(double degrees)
{
    return float(std::fmod(degrees + 180.0, 360.0) - 180.0);
}

// The smallest power of two that is not below n; 1 for 0 and 1.
uint64_t PowerOfTwoNotBelow(uint32_t n)
{
    uint64_t size = 1;
    while (size < n) {
        size <<= 1;
    }
    return size;
}

struct PreviewSizes {
    qlonglong small;
    qlonglong large;
};

constexpr PreviewSizes sPreviewSizes[] = {
    {128, 512}, // kOutputFormatLatLong
    {64, 128},  // kOutputFormatCube
    {64, 256},  // kOutputFormatCubeCross
    {256, 512}, // kOutputFormatMercator
    {256, 512}, // kOutputFormatGallPeters
};
constexpr PreviewSizes kOtherPreviewSizes = {128, 256};

constexpr const char *sRenderNameSuffixes[] = {
    "-latlong",     // kOutputFormatLatLong
    "-cube",        // kOutputFormatCube
    "-cubex",       // kOutputFormatCubeCross
    "-mercator",    // kOutputFormatMercator
    "-gall-peters", // kOutputFormatGallPeters
};

// The path without its extension, as the file's name is shown when the extension is hidden.
QString WithoutExtension(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot > 0 ? name.left(dot) : name;
}

QString ExtensionOf(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot > 0 ? name.mid(dot + 1) : QString();
}

void SetAngleControls(QSlider *slider, QDoubleSpinBox *field, float degrees)
{
    // A control that shows an equivalent angle (180 for -180) is left alone.
    if (NormalisedAngle(field->value()) != degrees) {
        const QSignalBlocker blocker(field);
        field->setValue(degrees);
    }
    if (NormalisedAngle(slider->value()) != NormalisedAngle(std::round(degrees))) {
        const QSignalBlocker blocker(slider);
        slider->setValue(int(std::lround(std::clamp(degrees, -180.0f, 180.0f))));
    }
}

} // namespace

// The link between a document and its loading and writing threads, shared by all of them.
// Messages travel through it under its own lock; the document drains them on the main thread
// while it exists. Once the document has gone, posting drops the message, and with it the
// pixel map it may carry.
struct KartovelDocument::Shared {
    enum class Kind { kProgress, kLoadFailed, kLoadComplete, kWriteFailed, kWriteEnded };
    struct Message {
        Kind kind = Kind::kProgress;
        double fraction = 0;
        QString text;
        PixMapPtr map;
        bool success = false;
    };

    explicit Shared(KartovelDocument *owner) : document(owner) {}

    std::mutex lock;
    KartovelDocument *document; // guarded by lock; null once the document is gone
    std::deque<Message> messages; // guarded by lock
    std::atomic<double> lastProgressUpdate{0};

    void post(Message message)
    {
        std::lock_guard guard(lock);
        if (!document) {
            return;
        }
        const bool first = messages.empty();
        messages.push_back(std::move(message));
        if (first) {
            QMetaObject::invokeMethod(document, "deliverMessages", Qt::QueuedConnection);
        }
    }

    void postText(Kind kind, const char *message)
    {
        Message m;
        m.kind = kind;
        m.text = DecodeLowerLayerMessage(message);
        post(std::move(m));
    }

    void updateProgress(float fraction)
    {
        const double now = Now();
        if (now - lastProgressUpdate.load() >= kProgressInterval || fraction == 1.0f) {
            lastProgressUpdate.store(now);
            Message m;
            m.kind = Kind::kProgress;
            m.fraction = fraction;
            post(std::move(m));
        }
    }

    // Loading thread.
    static void LoadErrorHandler(const char *message, bool isError, void *context)
    {
        if (isError) {
            static_cast<Shared *>(context)->postText(Kind::kLoadFailed, message);
        }
    }
    static void LoadProgressHandler(float progress, void *context)
    {
        static_cast<Shared *>(context)->updateProgress(progress);
    }
    void asyncLoadImage(const QByteArray &path)
    {
        Message m;
        m.kind = Kind::kLoadComplete;
        m.map.reset(FPMCreateWithPNG(path.constData(), LoadErrorHandler, LoadProgressHandler, this,
                                     kFPMGammaLinear));
        post(std::move(m));
    }

    // Writing thread.
    static void WriteErrorHandler(const char *message, bool isError, void *context)
    {
        if (isError) {
            static_cast<Shared *>(context)->postText(Kind::kWriteFailed, message);
        }
    }
    void writeOutputFile(FloatPixMapRef image, const QByteArray &path, uint32_t options)
    {
        Message m;
        m.kind = Kind::kWriteEnded;
        m.success = FPMWritePNG(image, path.constData(), options, WriteErrorHandler, nullptr, this,
                                kFPMGammaLinear, kFPMGammaSRGB);
        post(std::move(m));
    }
};

// The document window. It takes its document with it when it goes, and asks the document
// before it closes.
class KartovelDocument::Window final : public QMainWindow {
public:
    explicit Window(KartovelDocument *document) : _document(document) { setAttribute(Qt::WA_DeleteOnClose); }
    ~Window() override
    {
        if (KartovelDocument *document = _document) {
            _document = nullptr;
            document->_window = nullptr;
            delete document;
        }
    }

    KartovelDocument *_document;

protected:
    void closeEvent(QCloseEvent *event) override
    {
        if (!_document || _document->windowShouldClose()) {
            event->accept();
        } else {
            event->ignore();
        }
    }
};

namespace {

// The progress sheet. Escape and the window's close button do what its Cancel button does, and
// nothing while that button is disabled (writing cannot be stopped).
class ProgressSheet final : public QProgressDialog {
public:
    ProgressSheet(QWidget *parent, QProgressBar *bar, QPushButton *cancelButton)
        : QProgressDialog(parent), _cancelButton(cancelButton)
    {
        setBar(bar);
        setCancelButton(cancelButton);
        // The document decides when the sheet goes: not QProgressDialog's own cancel handling,
        // its automatic showing after a delay, or its reset at the end of the range.
        QObject::disconnect(this, SIGNAL(canceled()), this, SLOT(cancel()));
        setAutoClose(false);
        setAutoReset(false);
        reset();
        setWindowModality(Qt::WindowModal);
        setMinimumWidth(420);
    }

    void reject() override
    {
        if (_cancelButton->isEnabled()) {
            emit canceled();
        }
    }

protected:
    void closeEvent(QCloseEvent *event) override
    {
        event->ignore();
        reject();
    }

private:
    QPushButton *_cancelButton;
};

} // namespace

KartovelDocument::KartovelDocument(QObject *parent) : QObject(parent), _shared(std::make_shared<Shared>(this))
{
    static const bool initialised = FPMInit();
    (void)initialised;
}

KartovelDocument::~KartovelDocument()
{
    {
        std::lock_guard guard(_shared->lock);
        _shared->document = nullptr;
        _shared->messages.clear();
    }
    // Destroying a renderer cuts its thread off from this document.
    setPreviewRenderer(nullptr);
    setFinalRenderer(nullptr);
    if (Window *window = _window) {
        window->_document = nullptr;
        delete window;
    }
}

QMainWindow *KartovelDocument::makeDocumentWindow(const QString &path, bool gridGenerator)
{
    auto *document = new KartovelDocument;
    if (gridGenerator) {
        document->initAsGridGenerator();
    } else if (!document->readFromURL(QUrl::fromUserInput(path, QDir::currentPath(), QUrl::AssumeLocalFile))) {
        delete document;
        return nullptr;
    }
    document->makeWindowControllers();
    return document->window();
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
    const QByteArray path = QFile::encodeName(_filePath);
    BackgroundThreads().add(&BackgroundThreadCount::loading, 1);
    try {
        std::thread([shared = _shared, path]() mutable {
            shared->asyncLoadImage(path);
            shared.reset();
            BackgroundThreads().add(&BackgroundThreadCount::loading, -1); // last: nothing of ours is touched after this
        }).detach();
    } catch (const std::exception &) {
        BackgroundThreads().add(&BackgroundThreadCount::loading, -1);
        return false;
    }
    _loadState = LoadState::kLoading;
    return true;
}

void KartovelDocument::waitForWritingThreads()
{
    BackgroundThreadCount &threads = BackgroundThreads();
    std::unique_lock lock(threads.lock);
    threads.changed.wait(lock, [&] { return threads.writing == 0; });
}

bool KartovelDocument::waitForBackgroundThreads(std::chrono::milliseconds timeout)
{
    BackgroundThreadCount &threads = BackgroundThreads();
    std::unique_lock lock(threads.lock);
    return threads.changed.wait_for(lock, timeout, [&] { return threads.loading == 0 && threads.writing == 0; });
}

// Window.

QMainWindow *KartovelDocument::window() const
{
    return _window;
}

void KartovelDocument::makeWindowControllers()
{
    if (_window) {
        return;
    }
    _window = new Window(this);
    _ui = std::make_unique<Ui::KartovelDocument>();
    _ui->setupUi(_window);

    _progressBar = new QProgressBar;
    _progressBar->setTextVisible(false);
    _progressCancelButton = new QPushButton(tr("Cancel"));
    _progressSheet = new ProgressSheet(_window, _progressBar, _progressCancelButton);
    connect(_progressSheet, &QProgressDialog::canceled, this, &KartovelDocument::progressCancelClicked);

    connectWindow();
    awakeFromNib();
}

void KartovelDocument::awakeFromNib()
{
    QTimer::singleShot(0, this, &KartovelDocument::deferredAwakeFromNib);
    if (_gridGenerator) {
        QComboBox *popUp = _ui->inputFormatPopUp;
        popUp->setEnabled(false);
        const QSignalBlocker blocker(popUp);
        popUp->clear();
        popUp->addItem(tr("Grid Generator"));
        startPreviewRender();
    }
}

void KartovelDocument::deferredAwakeFromNib()
{
    if (!_gridGenerator && _loadState == LoadState::kLoading) {
        showProgressSheetWithMessage(tr("Loading \"%1\"...").arg(displayName()), &KartovelDocument::cancelLoading);
    }
    _outputSizeStepperValue = _outputSize > 0 ? std::clamp(std::log2(double(_outputSize)), kOutputSizeStepperMinimum,
                                                           kOutputSizeStepperMaximum)
                                              : kOutputSizeStepperMinimum;
}

void KartovelDocument::connectWindow()
{
    Ui::KartovelDocument &ui = *_ui;
    _window->setWindowTitle(displayName());
    if (!_filePath.isEmpty()) {
        _window->setWindowFilePath(_filePath);
    }

    // Controls to settings.
    connect(ui.inputFormatPopUp, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (!_gridGenerator && index >= 0) {
            setInputFormat(qulonglong(index));
        }
    });
    connect(ui.outputFormatPopUp, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index >= 0) {
            setOutputFormat(qulonglong(index));
        }
    });
    connect(ui.outputSizeField, &QSpinBox::valueChanged, this, [this](int size) { setOutputSize(size); });
    connect(ui.outputSizeField, &OutputSizeField::stepRequested, this, &KartovelDocument::stepOutputSize);
    connect(ui.mirrorCheckBox, &QCheckBox::toggled, this, &KartovelDocument::setFlip);
    connect(ui.fastCheckBox, &QCheckBox::toggled, this, &KartovelDocument::setFast);
    connect(ui.jitterCheckBox, &QCheckBox::toggled, this, &KartovelDocument::setJitter);
    connect(ui.sixteenBitCheckBox, &QCheckBox::toggled, this, &KartovelDocument::setSixteenBitPerChannel);
    connect(ui.rotateXSlider, &QSlider::valueChanged, this, [this](int degrees) { setRotateX(float(degrees)); });
    connect(ui.rotateYSlider, &QSlider::valueChanged, this, [this](int degrees) { setRotateY(float(degrees)); });
    connect(ui.rotateZSlider, &QSlider::valueChanged, this, [this](int degrees) { setRotateZ(float(degrees)); });
    connect(ui.rotateXField, &QDoubleSpinBox::valueChanged, this, [this](double degrees) { setRotateX(float(degrees)); });
    connect(ui.rotateYField, &QDoubleSpinBox::valueChanged, this, [this](double degrees) { setRotateY(float(degrees)); });
    connect(ui.rotateZField, &QDoubleSpinBox::valueChanged, this, [this](double degrees) { setRotateZ(float(degrees)); });
    connect(ui.resetRotationButton, &QPushButton::clicked, this, &KartovelDocument::resetRotation);
    connect(ui.resetRotationAction, &QAction::triggered, this, &KartovelDocument::resetRotation);
    connect(ui.renderButton, &QPushButton::clicked, this, &KartovelDocument::performFinalRender);
    connect(ui.renderAndSaveAction, &QAction::triggered, this, &KartovelDocument::performFinalRender);

    // Settings to controls.
    auto showInputFormat = [this] {
        if (!_gridGenerator) {
            const QSignalBlocker blocker(_ui->inputFormatPopUp);
            _ui->inputFormatPopUp->setCurrentIndex(_inputFormat);
        }
    };
    auto showOutputFormat = [this] {
        const QSignalBlocker blocker(_ui->outputFormatPopUp);
        _ui->outputFormatPopUp->setCurrentIndex(_outputFormat);
    };
    auto showOutputSize = [this] {
        const QSignalBlocker blocker(_ui->outputSizeField);
        _ui->outputSizeField->setValue(int(std::min<qlonglong>(_outputSize, _ui->outputSizeField->maximum())));
    };
    auto showOutputSizeContext = [this] { _ui->outputSizeContextLabel->setText(outputSizeContext()); };
    auto showCheckBox = [](QCheckBox *box, bool checked) {
        const QSignalBlocker blocker(box);
        box->setChecked(checked);
    };
    auto showPreviewImage = [this] { _ui->previewView->setImage(_previewImage); };
    auto showRenderingPreview = [this] {
        _ui->previewBusyIndicator->setVisible(_renderingPreview);
        _ui->previewBusyLabel->setVisible(_renderingPreview);
    };
    connect(this, &KartovelDocument::inputFormatChanged, _window, showInputFormat);
    connect(this, &KartovelDocument::outputFormatChanged, _window, showOutputFormat);
    connect(this, &KartovelDocument::outputSizeChanged, _window, showOutputSize);
    connect(this, &KartovelDocument::outputSizeContextChanged, _window, showOutputSizeContext);
    connect(this, &KartovelDocument::flipChanged, _window, [=, this] { showCheckBox(_ui->mirrorCheckBox, _flip); });
    connect(this, &KartovelDocument::fastChanged, _window, [=, this] { showCheckBox(_ui->fastCheckBox, _fast); });
    connect(this, &KartovelDocument::jitterChanged, _window, [=, this] { showCheckBox(_ui->jitterCheckBox, _jitter); });
    connect(this, &KartovelDocument::sixteenBitPerChannelChanged, _window,
            [=, this] { showCheckBox(_ui->sixteenBitCheckBox, _sixteenBitPerChannel); });
    connect(this, &KartovelDocument::rotateXChanged, _window,
            [this] { SetAngleControls(_ui->rotateXSlider, _ui->rotateXField, _rotateX); });
    connect(this, &KartovelDocument::rotateYChanged, _window,
            [this] { SetAngleControls(_ui->rotateYSlider, _ui->rotateYField, _rotateY); });
    connect(this, &KartovelDocument::rotateZChanged, _window,
            [this] { SetAngleControls(_ui->rotateZSlider, _ui->rotateZField, _rotateZ); });
    connect(this, &KartovelDocument::previewImageChanged, _window, showPreviewImage);
    connect(this, &KartovelDocument::renderingPreviewChanged, _window, showRenderingPreview);
    connect(this, &KartovelDocument::sourcePixMapChanged, _window, [this] {
        updateInputFormatChoices();
        updateWindowState();
    });
    connect(this, &KartovelDocument::canPerformFinalRenderChanged, _window, [this] {
        _ui->renderButton->setEnabled(canPerformFinalRender());
        _ui->renderAndSaveAction->setEnabled(canPerformFinalRender());
    });

    showInputFormat();
    showOutputFormat();
    showOutputSize();
    showOutputSizeContext();
    showCheckBox(_ui->mirrorCheckBox, _flip);
    showCheckBox(_ui->fastCheckBox, _fast);
    showCheckBox(_ui->jitterCheckBox, _jitter);
    showCheckBox(_ui->sixteenBitCheckBox, _sixteenBitPerChannel);
    SetAngleControls(_ui->rotateXSlider, _ui->rotateXField, _rotateX);
    SetAngleControls(_ui->rotateYSlider, _ui->rotateYField, _rotateY);
    SetAngleControls(_ui->rotateZSlider, _ui->rotateZField, _rotateZ);
    showPreviewImage();
    showRenderingPreview();
    updateInputFormatChoices();
    updateWindowState();
}

// The cube readers need a height that is a multiple of 6, the cross reader a width that is a
// multiple of 4 and a height that is a multiple of 3: the choices an image cannot satisfy are
// offered disabled.
void KartovelDocument::updateInputFormatChoices()
{
    if (!_ui || _gridGenerator) {
        return;
    }
    auto *model = qobject_cast<QStandardItemModel *>(_ui->inputFormatPopUp->model());
    if (!model || model->rowCount() < 3) {
        return;
    }
    const bool loaded = _sourcePixMap != nullptr;
    QStandardItem *cube = model->item(kInputFormatCube);
    cube->setEnabled(!loaded || canUseCubeSource());
    cube->setToolTip(cube->isEnabled() ? QString() : tr("The image's height is not a multiple of 6."));
    QStandardItem *cross = model->item(kInputFormatCubeCross);
    cross->setEnabled(!loaded || canUseCubeXSource());
    cross->setToolTip(cross->isEnabled() ? QString()
                                         : tr("The image's width is not a multiple of 4, or its height not a multiple of 3."));
}

// What depends on the document's state rather than on one setting: the final render command,
// whether there is anything to set up, and the line under the preview.
void KartovelDocument::updateWindowState()
{
    const bool canRender = canPerformFinalRender();
    if (_ui) {
        const bool hasSource = _gridGenerator || _sourcePixMap;
        _ui->settingsPanel->setEnabled(hasSource);
        _ui->renderButton->setEnabled(canRender);
        _ui->renderAndSaveAction->setEnabled(canRender);
        _ui->resetRotationAction->setEnabled(hasSource);
        QString info;
        QString placeholder;
        if (_gridGenerator) {
            info = tr("Built-in latitude and longitude grid");
        } else if (_sourcePixMap) {
            info = tr("%1 \u00d7 %2 pixels")
                       .arg(FPMGetWidth(_sourcePixMap.get()))
                       .arg(FPMGetHeight(_sourcePixMap.get()));
        } else if (_loadState == LoadState::kLoading) {
            info = tr("Loading...");
            placeholder = info;
        } else {
            info = tr("No image");
            placeholder = info;
        }
        _ui->sourceInfoLabel->setText(info);
        _ui->previewView->setPlaceholderText(placeholder);
    }
    emit canPerformFinalRenderChanged();
}

bool KartovelDocument::windowShouldClose()
{
    if (_closing) {
        return true;
    }
    switch (_finalStage) {
    case FinalStage::kWriting:
        // Writing cannot be stopped: the document closes as soon as the file has been written.
        _closeAfterWriting = true;
        return false;
    case FinalStage::kChoosingName:
    case FinalStage::kRendering:
        if (!_finalRenderFailed) {
            const bool close = _closeQuestionFunction ? _closeQuestionFunction(this) : [this] {
                QMessageBox box(QMessageBox::Warning, QString(),
                                tr("Do you want to close \"%1\" without saving the rendered image?").arg(displayName()),
                                QMessageBox::NoButton, _window);
                box.setInformativeText(_readyImage ? tr("The full-size image has been rendered but not saved.")
                                                   : tr("The full-size image is still being rendered."));
                QPushButton *closeButton = box.addButton(tr("Close Without Saving"), QMessageBox::DestructiveRole);
                box.setDefaultButton(box.addButton(QMessageBox::Cancel));
                box.setWindowModality(Qt::WindowModal);
                box.exec();
                return box.clickedButton() == closeButton;
            }();
            if (!close) {
                return false;
            }
            if (_finalStage == FinalStage::kWriting) { // the render ended while the user was asked
                _closeAfterWriting = true;
                return false;
            }
            if (_finalRenderer) {
                _finalRenderer->cancelRendering();
            }
        }
        break;
    case FinalStage::kNone:
        break;
    }
    _closing = true;
    return true;
}

void KartovelDocument::close()
{
    _closing = true;
    if (_window) {
        _window->close();
    } else {
        deleteLater();
    }
}

// Settings.

void KartovelDocument::setInputFormat(qulonglong format)
{
    if (format > kInputFormatCubeCross || int32_t(format) == _inputFormat) {
        return;
    }
    _inputFormat = int32_t(format);
    emit inputFormatChanged();
    startPreviewRender();
}

void KartovelDocument::setOutputFormat(qulonglong format)
{
    if (format > kOutputFormatGallPeters || int32_t(format) == _outputFormat) {
        return;
    }
    _outputFormat = int32_t(format);
    emit outputFormatChanged();
    emit outputSizeContextChanged();
    startPreviewRender();
}

void KartovelDocument::setOutputSize(qlonglong size)
{
    if (size <= 0) {
        return;
    }
    const qlonglong largeBefore = largePreviewSize();
    const bool changed = size != _outputSize;
    _outputSize = size;
    if (changed) {
        emit outputSizeChanged();
    }
    if (largePreviewSize() != largeBefore) {
        startPreviewRender();
    }
    _outputSizeStepperValue =
        std::clamp(std::log2(double(size)), kOutputSizeStepperMinimum, kOutputSizeStepperMaximum);
    if (changed) {
        updateWindowState();
    }
}

void KartovelDocument::setFlip(bool flip)
{
    if (flip == _flip) {
        return;
    }
    _flip = flip;
    emit flipChanged();
    startPreviewRender();
}

void KartovelDocument::setFast(bool fast)
{
    if (fast != _fast) {
        _fast = fast;
        emit fastChanged();
    }
}

void KartovelDocument::setJitter(bool jitter)
{
    if (jitter != _jitter) {
        _jitter = jitter;
        emit jitterChanged();
    }
}

void KartovelDocument::setSixteenBitPerChannel(bool sixteenBit)
{
    if (sixteenBit != _sixteenBitPerChannel) {
        _sixteenBitPerChannel = sixteenBit;
        emit sixteenBitPerChannelChanged();
    }
}

// Angles are kept from -180 (inclusive) to 180 (exclusive); 180 becomes -180. A NaN never
// equals the stored angle, so it always counts as a change.
bool KartovelDocument::setAngle(float &angle, float degrees)
{
    const float normalised = NormalisedAngle(double(degrees));
    if (normalised == angle) {
        return false;
    }
    angle = normalised;
    return true;
}

void KartovelDocument::setRotate(float &angle, float degrees, void (KartovelDocument::*changed)())
{
    if (setAngle(angle, degrees)) {
        emit(this->*changed)();
        startPreviewRender();
    }
}

void KartovelDocument::setRotateX(float degrees)
{
    setRotate(_rotateX, degrees, &KartovelDocument::rotateXChanged);
}

void KartovelDocument::setRotateY(float degrees)
{
    setRotate(_rotateY, degrees, &KartovelDocument::rotateYChanged);
}

void KartovelDocument::setRotateZ(float degrees)
{
    setRotate(_rotateZ, degrees, &KartovelDocument::rotateZChanged);
}

void KartovelDocument::resetRotation()
{
    setRotateX(0);
    setRotateY(0);
    setRotateZ(0);
}

void KartovelDocument::setPreviewImage(const QImage &image)
{
    _previewImage = image;
    emit previewImageChanged();
}

void KartovelDocument::setRenderingPreview(bool rendering)
{
    if (rendering != _renderingPreview) {
        _renderingPreview = rendering;
        emit renderingPreviewChanged();
    }
}

void KartovelDocument::setGridGenerator(bool gridGenerator)
{
    if (gridGenerator != _gridGenerator) {
        _gridGenerator = gridGenerator;
        emit gridGeneratorChanged();
        updateWindowState();
    }
}

void KartovelDocument::outputSizeStepperAction(double value)
{
    _outputSizeStepperValue = value;
    const double current = std::log2(double(_outputSize));
    const double exponent = value >= current ? std::floor(value) : std::ceil(value);
    setOutputSize(qlonglong(std::pow(2.0, exponent)));
}

void KartovelDocument::stepOutputSize(int steps)
{
    outputSizeStepperAction(
        std::clamp(_outputSizeStepperValue + steps, kOutputSizeStepperMinimum, kOutputSizeStepperMaximum));
}

// Derived values.

QString KartovelDocument::outputSizeContext() const
{
    switch (_outputFormat) {
    case kOutputFormatLatLong:
        return tr("pixels high");
    case kOutputFormatCube:
    case kOutputFormatCubeCross:
        return tr("pixels per edge");
    case kOutputFormatMercator:
    case kOutputFormatGallPeters:
        return tr("pixels wide");
    default:
        return QStringLiteral("?");
    }
}

bool KartovelDocument::canUseCubeSource() const
{
    return _sourcePixMap && FPMGetHeight(_sourcePixMap.get()) % 6 == 0;
}

bool KartovelDocument::canUseCubeXSource() const
{
    return _sourcePixMap && FPMGetWidth(_sourcePixMap.get()) % 4 == 0 && FPMGetHeight(_sourcePixMap.get()) % 3 == 0;
}

qlonglong KartovelDocument::smallPreviewSize() const
{
    const PreviewSizes sizes = uint32_t(_outputFormat) < std::size(sPreviewSizes) ? sPreviewSizes[_outputFormat]
                                                                                  : kOtherPreviewSizes;
    return std::min(sizes.small, _outputSize);
}

qlonglong KartovelDocument::largePreviewSize() const
{
    const PreviewSizes sizes = uint32_t(_outputFormat) < std::size(sPreviewSizes) ? sPreviewSizes[_outputFormat]
                                                                                  : kOtherPreviewSizes;
    return std::min(sizes.large, _outputSize);
}

QString KartovelDocument::displayName() const
{
    if (_gridGenerator) {
        return tr("Grid");
    }
    return _filePath.isEmpty() ? tr("Untitled") : QFileInfo(_filePath).fileName();
}

QString KartovelDocument::suggestedRenderName() const
{
    QString name = displayName();
    if (ExtensionOf(name).toLower() == QLatin1String("png")) {
        name = WithoutExtension(name);
    }
    if (uint32_t(_outputFormat) < std::size(sRenderNameSuffixes)) {
        name += QLatin1String(sRenderNameSuffixes[_outputFormat]);
    }
    return name + QStringLiteral(".png");
}

bool KartovelDocument::canPerformFinalRender() const
{
    return _loadState != LoadState::kLoading && (_gridGenerator || _sourcePixMap) && _outputSize > 0 &&
           _finalStage == FinalStage::kNone;
}

// Progress sheet.

void KartovelDocument::showProgressSheetWithMessage(const QString &message, Action cancelAction)
{
    if (!_progressSheet) {
        return;
    }
    _progressSheet->setWindowTitle(displayName());
    _progressSheet->setLabelText(message);
    _progressBar->setRange(0, kProgressSteps);
    _progressBar->setValue(0);
    _progressCancelAction = cancelAction;
    _progressCancelButton->setEnabled(cancelAction != nullptr);
    _progressSheetShown = true;
    _progressSheet->open();
}

void KartovelDocument::removeProgressSheetWithSuccess(bool success)
{
    if (!_progressSheetShown) {
        return;
    }
    _progressSheetShown = false;
    _progressCancelAction = nullptr;
    _progressSheet->done(success ? QDialog::Accepted : QDialog::Rejected);
}

void KartovelDocument::updateProgress(float fraction)
{
    _shared->updateProgress(fraction);
}

void KartovelDocument::updateProgressAsync(double fraction)
{
    if (!_progressBar) {
        return;
    }
    if (float(fraction) >= 1.0f) {
        _progressBar->setRange(0, 0); // indeterminate: what is left reports no fractions
    } else {
        _progressBar->setRange(0, kProgressSteps);
        _progressBar->setValue(int(fraction * kProgressSteps));
    }
}

void KartovelDocument::progressCancelClicked()
{
    if (Action action = _progressCancelAction) {
        (this->*action)();
    }
}

// Loading.

void KartovelDocument::deliverMessages()
{
    const QPointer<KartovelDocument> self(this);
    while (self) {
        Shared::Message message;
        {
            std::lock_guard guard(_shared->lock);
            if (_shared->messages.empty()) {
                return;
            }
            message = std::move(_shared->messages.front());
            _shared->messages.pop_front();
        }
        switch (message.kind) {
        case Shared::Kind::kProgress:
            updateProgressAsync(message.fraction);
            break;
        case Shared::Kind::kLoadFailed:
            loadingFailedWithMessage(message.text);
            break;
        case Shared::Kind::kLoadComplete:
            loadingComplete(std::move(message.map));
            break;
        case Shared::Kind::kWriteFailed:
            writingFailedWithMessage(message.text);
            break;
        case Shared::Kind::kWriteEnded:
            writingEnded(message.success);
            break;
        }
    }
}

void KartovelDocument::loadingComplete(PixMapPtr map)
{
    _loadState = LoadState::kDone;
    removeProgressSheetWithSuccess(true);
    if (!map) {
        // When the reader said why, its alert is up and closes the document.
        updateWindowState();
        return;
    }
    _sourcePixMap = std::move(map);
    emit sourcePixMapChanged();

    const uint32_t width = FPMGetWidth(_sourcePixMap.get());
    const uint32_t height = FPMGetHeight(_sourcePixMap.get());
    const uint32_t quotient = height ? width / height : 0;
    int32_t input;
    int32_t output;
    uint32_t n;
    if (quotient == 0 && canUseCubeSource()) {
        input = kInputFormatCube;
        output = kOutputFormatLatLong;
        n = 2 * width;
    } else if (quotient <= 1 && canUseCubeXSource()) {
        input = kInputFormatCubeCross;
        output = kOutputFormatLatLong;
        n = width / 2;
    } else {
        input = kInputFormatLatLong;
        output = kOutputFormatCube;
        n = height / 2;
    }
    setInputFormat(qulonglong(input));
    setOutputFormat(qulonglong(output));
    setOutputSize(qlonglong(PowerOfTwoNotBelow(n)));
    startPreviewRender();
    updateWindowState();
}

void KartovelDocument::loadingFailedWithMessage(const QString &message)
{
    _loadState = LoadState::kDone;
    removeProgressSheetWithSuccess(false);
    if (QMessageBox *alert = runAlertWithMessage(tr("The image could not be loaded."), message)) {
        connect(alert, &QMessageBox::finished, this, &KartovelDocument::close);
    } else {
        close();
    }
}

void KartovelDocument::cancelLoading()
{
    removeProgressSheetWithSuccess(false);
    close(); // the loading thread runs on; what it reports is dropped
}

// Preview.

void KartovelDocument::setPreviewRenderer(std::unique_ptr<KartovelRenderer> renderer)
{
    _currentPreviewRenderer = renderer.get();
    std::swap(_previewRenderer, renderer); // the old one, destroyed here, reports nothing more
}

void KartovelDocument::setFinalRenderer(std::unique_ptr<KartovelRenderer> renderer)
{
    _currentFinalRenderer = renderer.get();
    std::swap(_finalRenderer, renderer);
}

void KartovelDocument::startPreviewRender()
{
    setRenderingPreview(true);
    if (_previewRenderer) {
        _previewRenderer->cancelRendering();
    }
    // Nothing to preview before an image has loaded (or when none could be).
    if (_outputSize == 0 || !(_gridGenerator || _sourcePixMap)) {
        setPreviewRenderer(nullptr);
        setRenderingPreview(false);
        return;
    }
    auto renderer = std::make_unique<KartovelRenderer>();
    renderer->setFast(true);
    renderer->setDelegate(this);
    renderer->setInputFormat(_inputFormat);
    renderer->setOutputFormat(_outputFormat);
    renderer->setOutputSize(uint64_t(smallPreviewSize()));
    renderer->setFlip(_flip);
    renderer->setRotateX(_rotateX);
    renderer->setRotateY(_rotateY);
    renderer->setRotateZ(_rotateZ);
    setPreviewRenderer(std::move(renderer));
    if (!startRenderer(_previewRenderer.get())) {
        setPreviewRenderer(nullptr);
        setRenderingPreview(false);
    }
}

bool KartovelDocument::startRenderer(KartovelRenderer *renderer)
{
    return _gridGenerator ? renderer->asyncRenderFromGridGenerator()
                          : renderer->asyncRenderFromImage(_sourcePixMap.get());
}

void KartovelDocument::kartovelRendererDidCompleteImage(KartovelRenderer *renderer, FloatPixMapRef map)
{
    if (!renderer) {
        return;
    }
    if (renderer == _previewRenderer.get()) {
        setPreviewImage(fpm_imageWithFloatPixMapSourceGamma(map, kFPMGammaLinear));
        if (qlonglong(renderer->outputSize()) < largePreviewSize()) {
            renderer->setOutputSize(uint64_t(largePreviewSize())); // the second, larger pass
            if (startRenderer(renderer)) {
                return;
            }
        }
        setPreviewRenderer(nullptr);
        setRenderingPreview(false);
    } else if (renderer == _finalRenderer.get()) {
        _outputImage.reset(FPMRetain(map));
        if (_finalStage == FinalStage::kRendering) {
            _progressSheet->setLabelText(tr("Writing \"%1\"...").arg(_outputDisplayName));
            _progressCancelAction = nullptr;
            _progressCancelButton->setEnabled(false); // writing cannot be stopped
            updateProgressAsync(1.0);
            setFinalStage(FinalStage::kWriting);
            startWriting();
        } else {
            _readyImage = true; // it waits for the file name
        }
    }
}

void KartovelDocument::kartovelRendererFailedWithMessage(KartovelRenderer *renderer, const QString &message)
{
    if (!renderer) {
        return;
    }
    if (renderer == _previewRenderer.get()) {
        setRenderingPreview(false); // the previous preview stays
    } else if (renderer == _finalRenderer.get()) {
        removeProgressSheetWithSuccess(false);
        runAlertWithMessage(tr("Rendering failed."), message);
        if (_finalStage == FinalStage::kChoosingName) {
            _finalRenderFailed = true; // the save dialog ends it
        } else {
            setFinalRenderer(nullptr);
            setFinalStage(FinalStage::kNone);
        }
    }
}

void KartovelDocument::kartovelRendererCancelled(KartovelRenderer *renderer)
{
    if (renderer && renderer == _finalRenderer.get()) {
        removeProgressSheetWithSuccess(false);
        setFinalRenderer(nullptr); // a completion already on its way writes nothing
        if (_finalStage == FinalStage::kRendering) {
            setFinalStage(FinalStage::kNone);
        }
    }
}

// Render threads.
bool KartovelDocument::kartovelRendererProgressUpdate(KartovelRenderer *renderer, float fraction)
{
    if (renderer == _currentPreviewRenderer.load()) {
        return true;
    }
    if (renderer == _currentFinalRenderer.load()) {
        updateProgress(fraction);
        return true;
    }
    return false;
}

// Final render and save.

void KartovelDocument::setFinalStage(FinalStage stage)
{
    if (stage != _finalStage) {
        _finalStage = stage;
        updateWindowState();
    }
}

void KartovelDocument::performFinalRender()
{
    if (!canPerformFinalRender() || !startFinalRenderer()) {
        return;
    }
    _outputPath.clear();
    _outputImage.reset();
    _readyImage = false;
    _finalRenderFailed = false;
    setFinalStage(FinalStage::kChoosingName);
    beginSaveDialog(); // the render runs while the user chooses the name
}

bool KartovelDocument::startFinalRenderer()
{
    _shared->lastProgressUpdate = 0;
    auto renderer = std::make_unique<KartovelRenderer>();
    renderer->setInputFormat(_inputFormat);
    renderer->setOutputFormat(_outputFormat);
    renderer->setOutputSize(uint64_t(_outputSize));
    renderer->setFlip(_flip);
    renderer->setFast(_fast);
    renderer->setJitter(_jitter);
    renderer->setRotateX(_rotateX);
    renderer->setRotateY(_rotateY);
    renderer->setRotateZ(_rotateZ);
    renderer->setDelegate(this);
    setFinalRenderer(std::move(renderer));
    if (startRenderer(_finalRenderer.get())) {
        return true;
    }
    kartovelRendererFailedWithMessage(_finalRenderer.get(), tr("Unknown error."));
    return false;
}

void KartovelDocument::beginSaveDialog()
{
    const QPointer<KartovelDocument> self(this);
    SaveDialogDone done = [self](const SaveChoice &choice) {
        if (self) {
            self->renderSaveSheetDidEnd(choice);
        }
    };
    if (_saveDialogFunction) {
        _saveDialogFunction(this, suggestedRenderName(), std::move(done));
        return;
    }
    auto *dialog = new QFileDialog(_window, tr("Save Rendered Image"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(tr("PNG images (*.png)"));
    dialog->setDefaultSuffix(QStringLiteral("png"));
    // Next to the opened image; the grid has no place of its own.
    const QString directory = _filePath.isEmpty() ? QDir::homePath() : QFileInfo(_filePath).absolutePath();
    dialog->setDirectory(directory);
    dialog->selectFile(suggestedRenderName());
    dialog->setWindowModality(Qt::WindowModal);
    connect(dialog, &QFileDialog::finished, this, [dialog, done](int result) {
        SaveChoice choice;
        const QStringList files = dialog->selectedFiles();
        choice.confirmed = result == QDialog::Accepted && !files.isEmpty();
        if (choice.confirmed) {
            choice.path = files.first();
        }
        done(choice);
    });
    dialog->open();
}

void KartovelDocument::renderSaveSheetDidEnd(const SaveChoice &choice)
{
    if (_finalStage != FinalStage::kChoosingName) {
        return;
    }
    if (choice.confirmed && !choice.path.isEmpty()) {
        _outputPath = choice.path;
        const QString fileName = QFileInfo(choice.path).fileName();
        _outputDisplayName = choice.extensionHidden ? WithoutExtension(fileName) : fileName;
        if (_readyImage) {
            showProgressSheetWithMessage(tr("Writing \"%1\"...").arg(_outputDisplayName), nullptr);
            updateProgressAsync(1.0);
            setFinalStage(FinalStage::kWriting);
            startWriting();
        } else if (_finalRenderFailed) {
            // The render has failed and its alert said so: there is nothing to show progress for.
            _outputPath.clear();
            setFinalRenderer(nullptr);
            setFinalStage(FinalStage::kNone);
        } else {
            showProgressSheetWithMessage(tr("Rendering \"%1\"...").arg(_outputDisplayName),
                                         &KartovelDocument::cancelRender);
            setFinalStage(FinalStage::kRendering);
        }
        return;
    }
    if (_finalRenderer) {
        _finalRenderer->cancelRendering();
    }
    setFinalRenderer(nullptr);
    _outputImage.reset();
    _readyImage = false;
    setFinalStage(FinalStage::kNone);
}

void KartovelDocument::cancelRender()
{
    if (_finalStage == FinalStage::kRendering && _finalRenderer) {
        _finalRenderer->cancelRendering(); // tells kartovelRendererCancelled at once
    }
}

void KartovelDocument::startWriting()
{
    PixMapPtr image(FPMRetain(_outputImage.get())); // the thread's own: it may outlive the document
    const QByteArray path = QFile::encodeName(_outputPath);
    // Options 1: eight bits per channel; kFPMWritePNGSixteenBit adds the other eight.
    const uint32_t options = _sixteenBitPerChannel ? kFPMWritePNGSixteenBit | 1 : 1;
    BackgroundThreads().add(&BackgroundThreadCount::writing, 1);
    try {
        std::thread([shared = _shared, image = std::move(image), path, options]() mutable {
            shared->writeOutputFile(image.get(), path, options);
            image.reset();
            shared.reset();
            BackgroundThreads().add(&BackgroundThreadCount::writing, -1); // last: nothing of ours is touched after this
        }).detach();
    } catch (const std::exception &) {
        BackgroundThreads().add(&BackgroundThreadCount::writing, -1);
        writingFailedWithMessage(tr("Unknown error."));
        writingEnded(false);
    }
}

void KartovelDocument::writingFailedWithMessage(const QString &message)
{
    removeProgressSheetWithSuccess(false);
    runAlertWithMessage(tr("The document \"%1\" could not be saved.").arg(_outputDisplayName), message);
}

void KartovelDocument::writingEnded(bool success)
{
    removeProgressSheetWithSuccess(success);
    _outputImage.reset();
    _outputPath.clear();
    _readyImage = false;
    setFinalStage(FinalStage::kNone);
    if (_closeAfterWriting) {
        _closeAfterWriting = false;
        if (success) {
            close(); // asked for while the file was written
        }
    }
}

QMessageBox *KartovelDocument::runAlertWithMessage(const QString &message, const QString &informativeText)
{
    if (!_window) {
        return nullptr;
    }
    auto *alert = new QMessageBox(QMessageBox::Warning, QString(), message, QMessageBox::Ok, _window);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setTextFormat(Qt::PlainText);
    // The lower layers end their messages with a newline, which a dialog need not show.
    QString informative = informativeText;
    while (informative.endsWith(u'\n')) {
        informative.chop(1);
    }
    alert->setInformativeText(informative);
    if (auto *label = alert->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"))) {
        label->setTextFormat(Qt::PlainText); // taken literally, never as markup
    }
    alert->setWindowModality(Qt::WindowModal);
    alert->open();
    return alert;
}
