// The document of the desktop application: one PNG image opened from a file, or the built-in
// grid, with the conversion settings its window edits, a live two-pass preview, and the final
// full-size render that is saved as a PNG file.
//
// Everything here runs on the main thread except what is said to run elsewhere. The loading
// and writing threads and the renderers' threads reach the document only through a shared link
// (see Shared in the source file), which the document cuts when it goes away: their later
// reports are dropped, and what they hold is released by them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include "KartovelRenderer.h"
#include "pixmap/FloatPixMap.h"

class QMainWindow;
class QMessageBox;
class QProgressBar;
class QProgressDialog;
class QPushButton;

namespace Ui {
class KartovelDocument;
}

class KartovelDocument final : public QObject, public KartovelRendererDelegate {
    Q_OBJECT
    Q_PROPERTY(qulonglong inputFormat READ inputFormat WRITE setInputFormat NOTIFY inputFormatChanged)
    Q_PROPERTY(qulonglong outputFormat READ outputFormat WRITE setOutputFormat NOTIFY outputFormatChanged)
    Q_PROPERTY(qlonglong outputSize READ outputSize WRITE setOutputSize NOTIFY outputSizeChanged)
    Q_PROPERTY(QString outputSizeContext READ outputSizeContext NOTIFY outputSizeContextChanged)
    Q_PROPERTY(bool flip READ flip WRITE setFlip NOTIFY flipChanged)
    Q_PROPERTY(bool fast READ fast WRITE setFast NOTIFY fastChanged)
    Q_PROPERTY(bool jitter READ jitter WRITE setJitter NOTIFY jitterChanged)
    Q_PROPERTY(bool sixteenBitPerChannel READ sixteenBitPerChannel WRITE setSixteenBitPerChannel NOTIFY
                   sixteenBitPerChannelChanged)
    Q_PROPERTY(float rotateX READ rotateX WRITE setRotateX NOTIFY rotateXChanged)
    Q_PROPERTY(float rotateY READ rotateY WRITE setRotateY NOTIFY rotateYChanged)
    Q_PROPERTY(float rotateZ READ rotateZ WRITE setRotateZ NOTIFY rotateZChanged)
    Q_PROPERTY(QImage previewImage READ previewImage WRITE setPreviewImage NOTIFY previewImageChanged)
    Q_PROPERTY(bool renderingPreview READ isRenderingPreview WRITE setRenderingPreview NOTIFY
                   renderingPreviewChanged)
    Q_PROPERTY(bool gridGenerator READ isGridGenerator WRITE setGridGenerator NOTIFY gridGeneratorChanged)
    Q_PROPERTY(bool canUseCubeSource READ canUseCubeSource NOTIFY sourcePixMapChanged)
    Q_PROPERTY(bool canUseCubeXSource READ canUseCubeXSource NOTIFY sourcePixMapChanged)
    Q_PROPERTY(bool canPerformFinalRender READ canPerformFinalRender NOTIFY canPerformFinalRenderChanged)

public:
    // What the save dialog answered.
    struct SaveChoice {
        bool confirmed = false;
        QString path;                // the full path of the chosen file
        bool extensionHidden = false; // the user asked not to be shown the extension
    };
    using SaveDialogDone = std::function<void(const SaveChoice &choice)>;
    // Shows the save dialog for the document, proposing the file name, and calls `done` once,
    // later, from the event loop. The default is a window-modal QFileDialog; tests put their own.
    using SaveDialogFunction =
        std::function<void(KartovelDocument *document, const QString &proposedName, SaveDialogDone done)>;
    // Asked before a document closes whose final render has not been saved yet; true closes it.
    // The default asks the user.
    using CloseQuestionFunction = std::function<bool(KartovelDocument *document)>;

    explicit KartovelDocument(QObject *parent = nullptr);
    ~KartovelDocument() override;

    // The one place where the application makes documents: the window of a new document opened
    // from `path`, or of a new grid document, not yet shown; null when the document cannot be
    // opened. The window deletes itself, and its document, when it is closed.
    static QMainWindow *makeDocumentWindow(const QString &path, bool gridGenerator);

    // A new grid-generator document: no image, an output size of 1024.
    void initAsGridGenerator();
    // Starts loading the PNG file at `url` on a thread of its own and returns at once; false,
    // with nothing started, when `url` is not a local file.
    bool readFromURL(const QUrl &url);
    QString filePath() const { return _filePath; }
    void setFilePath(const QString &path) { _filePath = path; }

    // Builds the document window from its .ui file and connects it (then awakeFromNib).
    void makeWindowControllers();
    QMainWindow *window() const;
    // Closes the document without asking: the window goes, and the document with it.
    void close();

    // Settings. Every control of the window goes through these setters.
    qulonglong inputFormat() const { return qulonglong(uint32_t(_inputFormat)); }
    void setInputFormat(qulonglong format);
    qulonglong outputFormat() const { return qulonglong(uint32_t(_outputFormat)); }
    void setOutputFormat(qulonglong format);
    qlonglong outputSize() const { return _outputSize; }
    void setOutputSize(qlonglong size);
    bool flip() const { return _flip; }
    void setFlip(bool flip);
    bool fast() const { return _fast; }
    void setFast(bool fast);
    bool jitter() const { return _jitter; }
    void setJitter(bool jitter);
    bool sixteenBitPerChannel() const { return _sixteenBitPerChannel; }
    void setSixteenBitPerChannel(bool sixteenBit);
    float rotateX() const { return _rotateX; }
    void setRotateX(float degrees);
    float rotateY() const { return _rotateY; }
    void setRotateY(float degrees);
    float rotateZ() const { return _rotateZ; }
    void setRotateZ(float degrees);
    QImage previewImage() const { return _previewImage; }
    void setPreviewImage(const QImage &image);
    bool isRenderingPreview() const { return _renderingPreview; }
    void setRenderingPreview(bool rendering);
    bool isGridGenerator() const { return _gridGenerator; }
    void setGridGenerator(bool gridGenerator);

    // Derived values.
    QString outputSizeContext() const;
    bool canUseCubeSource() const;
    bool canUseCubeXSource() const;
    qlonglong smallPreviewSize() const;
    qlonglong largePreviewSize() const;
    QString displayName() const;
    QString suggestedRenderName() const;
    FloatPixMapRef sourcePixMap() const { return _sourcePixMap.get(); }
    // Nothing is loading, rendering for saving or writing, and there is something to render.
    bool canPerformFinalRender() const;

    // The size stepper: its value is log2 of the output size, from 0 to 16.
    static constexpr double kOutputSizeStepperMinimum = 0;
    static constexpr double kOutputSizeStepperMaximum = 16;
    double outputSizeStepperValue() const { return _outputSizeStepperValue; }
    // The stepper has been moved to `value`: the output size becomes the power of two it points at.
    void outputSizeStepperAction(double value);
    // The stepper moved by `steps` from where it is, within its range.
    void stepOutputSize(int steps);

    // Progress, from any thread: at most one report every 50 ms reaches the main thread, and 1.0
    // always does.
    void updateProgress(float fraction);

    // State of the loading and the final render, for the window and the tests.
    bool isLoading() const { return _loadState == LoadState::kLoading; }
    bool isWriting() const { return _finalStage == FinalStage::kWriting; }
    bool isProgressSheetShown() const { return _progressSheetShown; }
    QProgressDialog *progressSheet() const { return _progressSheet; }
    QPushButton *progressCancelButton() const { return _progressCancelButton; }
    QProgressBar *progressBar() const { return _progressBar; }
    KartovelRenderer *previewRenderer() const { return _previewRenderer.get(); }
    KartovelRenderer *finalRenderer() const { return _finalRenderer.get(); }
    bool hasReadyImage() const { return _readyImage; }

    void setSaveDialogFunction(SaveDialogFunction function) { _saveDialogFunction = std::move(function); }
    void setCloseQuestionFunction(CloseQuestionFunction function) { _closeQuestionFunction = std::move(function); }

    // For the end of the application, after its documents are gone: waits until every file
    // that was being written has been written, so that none is cut short.
    static void waitForWritingThreads();
    // Waits, at most `timeout`, until the loading and writing threads of every document have
    // ended; true when none is left.
    static bool waitForBackgroundThreads(std::chrono::milliseconds timeout);

    // KartovelRendererDelegate
    void kartovelRendererDidCompleteImage(KartovelRenderer *renderer, FloatPixMapRef map) override;
    void kartovelRendererFailedWithMessage(KartovelRenderer *renderer, const QString &message) override;
    void kartovelRendererCancelled(KartovelRenderer *renderer) override;
    bool kartovelRendererProgressUpdate(KartovelRenderer *renderer, float fraction) override;

public slots:
    void resetRotation();
    void performFinalRender(); // renders at full size while the user chooses where to save
    void cancelRender();        // the Cancel button of the "Rendering" sheet
    void cancelLoading();       // the Cancel button of the loading sheet

signals:
    void inputFormatChanged();
    void outputFormatChanged();
    void outputSizeChanged();
    void outputSizeContextChanged();
    void flipChanged();
    void fastChanged();
    void jitterChanged();
    void sixteenBitPerChannelChanged();
    void rotateXChanged();
    void rotateYChanged();
    void rotateZChanged();
    void previewImageChanged();
    void renderingPreviewChanged();
    void gridGeneratorChanged();
    void sourcePixMapChanged();
    void canPerformFinalRenderChanged();

private:
    struct Shared;
    class Window;
    friend class Window;

    struct PixMapReleaser {
        void operator()(FloatPixMapRef map) const { FPMRelease(&map); }
    };
    using PixMapPtr = std::unique_ptr<FloatPixMap, PixMapReleaser>;
    using Action = void (KartovelDocument::*)();

    enum class LoadState { kNone, kLoading, kDone };
    // The final render: the save dialog is up (the render runs, has finished or has failed), the
    // "Rendering" sheet is up, or the file is being written.
    enum class FinalStage { kNone, kChoosingName, kRendering, kWriting };

    void awakeFromNib();
    void deferredAwakeFromNib();
    void connectWindow();
    void updateInputFormatChoices();
    void updateWindowState();
    bool windowShouldClose();

    bool setAngle(float &angle, float degrees);
    void setRotate(float &angle, float degrees, void (KartovelDocument::*changed)());

    void showProgressSheetWithMessage(const QString &message, Action cancelAction);
    void removeProgressSheetWithSuccess(bool success);
    void updateProgressAsync(double fraction);
    void progressCancelClicked();

    Q_INVOKABLE void deliverMessages();
    void loadingComplete(PixMapPtr map);
    void loadingFailedWithMessage(const QString &message);

    void startPreviewRender();
    bool startRenderer(KartovelRenderer *renderer);
    void setPreviewRenderer(std::unique_ptr<KartovelRenderer> renderer);
    void setFinalRenderer(std::unique_ptr<KartovelRenderer> renderer);

    bool startFinalRenderer();
    void beginSaveDialog();
    void renderSaveSheetDidEnd(const SaveChoice &choice);
    void startWriting();
    void writingFailedWithMessage(const QString &message);
    void writingEnded(bool success);
    QMessageBox *runAlertWithMessage(const QString &message, const QString &informativeText);
    void setFinalStage(FinalStage stage);

    std::shared_ptr<Shared> _shared;
    PixMapPtr _sourcePixMap;
    int32_t _inputFormat = kInputFormatLatLong;
    int32_t _outputFormat = kOutputFormatLatLong;
    std::unique_ptr<KartovelRenderer> _previewRenderer;
    std::unique_ptr<KartovelRenderer> _finalRenderer;
    // Copies of the two renderer pointers for the progress reports, which arrive on render threads.
    std::atomic<KartovelRenderer *> _currentPreviewRenderer{nullptr};
    std::atomic<KartovelRenderer *> _currentFinalRenderer{nullptr};
    qlonglong _outputSize = 0;
    QString _outputPath; // empty: none
    QString _outputDisplayName;
    PixMapPtr _outputImage;
    bool _readyImage = false;
    bool _finalRenderFailed = false;
    FinalStage _finalStage = FinalStage::kNone;
    double _outputSizeStepperValue = kOutputSizeStepperMinimum;
    bool _flip = false;
    bool _fast = false;
    bool _jitter = false;
    bool _sixteenBitPerChannel = false;
    float _rotateX = 0;
    float _rotateY = 0;
    float _rotateZ = 0;
    QImage _previewImage;
    bool _renderingPreview = false;
    bool _gridGenerator = false;

    QString _filePath;
    LoadState _loadState = LoadState::kNone;
    bool _closeAfterWriting = false;
    bool _closing = false;
    SaveDialogFunction _saveDialogFunction;
    CloseQuestionFunction _closeQuestionFunction;

    QPointer<Window> _window;
    std::unique_ptr<Ui::KartovelDocument> _ui;
    QProgressDialog *_progressSheet = nullptr;
    QProgressBar *_progressBar = nullptr;
    QPushButton *_progressCancelButton = nullptr;
    Action _progressCancelAction = nullptr;
    bool _progressSheetShown = false;
};
