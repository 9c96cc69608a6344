// The document of the desktop application: one image opened from a file (or the six files of a
// cube's faces, opened through any one of them), or the built-in grid, with the conversion
// settings its window edits, a live two-pass preview, and the final full-size render that is
// saved as an image file (or six).
//
// This is the model alone: it holds the settings (KartovelDocumentSettings), the loading, the views
// (KartovelDocumentViews: the preview, the globe, the exposure) and the save session
// (KartovelSaveSession: the final render and the writing), and asks its window for what the user
// sees (alerts, the progress sheet, the save dialog, the close question, closing) through
// signals. It has no widgets, so that it runs without a display; KartovelDocumentWindow shows it.
//
// Everything here runs on the main thread except what is said to run elsewhere. Loading and
// writing run as background jobs and the renders in renderers, all owned by the document: their
// reports reach it only while it exists, and what they hold is released by them.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <vector>

#include <QFileInfo>
#include <QImage>
#include <QSize>
#include <QObject>
#include <QString>
#include <QUrl>

#include "BackgroundJob.h"
#include "KartovelDocumentSettings.h"
#include "KartovelDocumentViews.h"
#include "KartovelRenderer.h"
#include "KartovelSaveSession.h"
#include "PixMapReference.h"
#include "imageio/FPMImageFile.h"

class KartovelDocument final : public QObject {
    Q_OBJECT
    Q_PROPERTY(qulonglong inputFormat READ inputFormat WRITE setInputFormat NOTIFY inputFormatChanged)
    Q_PROPERTY(qulonglong outputFormat READ outputFormat WRITE setOutputFormat NOTIFY outputFormatChanged)
    Q_PROPERTY(qlonglong outputSize READ outputSize WRITE setOutputSize NOTIFY outputSizeChanged)
    Q_PROPERTY(QString outputSizeContext READ outputSizeContext NOTIFY outputSizeContextChanged)
    Q_PROPERTY(bool flip READ flip WRITE setFlip NOTIFY flipChanged)
    Q_PROPERTY(bool fast READ fast WRITE setFast NOTIFY fastChanged)
    Q_PROPERTY(bool jitter READ jitter WRITE setJitter NOTIFY jitterChanged)
    Q_PROPERTY(bool jitterApplies READ jitterApplies NOTIFY jitterAppliesChanged)
    Q_PROPERTY(bool mips READ mips WRITE setMips NOTIFY mipsChanged)
    Q_PROPERTY(bool mipsApply READ mipsApply NOTIFY outputFormatChanged)
    Q_PROPERTY(uint filter READ filter WRITE setFilter NOTIFY filterChanged)
    Q_PROPERTY(bool sixteenBitPerChannel READ sixteenBitPerChannel WRITE setSixteenBitPerChannel NOTIFY
                   sixteenBitPerChannelChanged)
    Q_PROPERTY(qulonglong fileFormat READ fileFormat WRITE setFileFormat NOTIFY fileFormatChanged)
    Q_PROPERTY(uint bitDepth READ bitDepth WRITE setBitDepth NOTIFY bitDepthChanged)
    Q_PROPERTY(float rotateX READ rotateX WRITE setRotateX NOTIFY rotateXChanged)
    Q_PROPERTY(float rotateY READ rotateY WRITE setRotateY NOTIFY rotateYChanged)
    Q_PROPERTY(float rotateZ READ rotateZ WRITE setRotateZ NOTIFY rotateZChanged)
    Q_PROPERTY(QImage previewImage READ previewImage WRITE setPreviewImage NOTIFY previewImageChanged)
    Q_PROPERTY(bool renderingPreview READ isRenderingPreview WRITE setRenderingPreview NOTIFY
                   renderingPreviewChanged)
    Q_PROPERTY(bool gridGenerator READ isGridGenerator WRITE setGridGenerator NOTIFY gridGeneratorChanged)
    Q_PROPERTY(bool canPerformFinalRender READ canPerformFinalRender NOTIFY canPerformFinalRenderChanged)
    Q_PROPERTY(QImage globeImage READ globeImage NOTIFY globeImageChanged)
    Q_PROPERTY(double exposure READ exposure WRITE setExposure NOTIFY exposureChanged)
    Q_PROPERTY(bool highDynamicRange READ isHighDynamicRange NOTIFY sourcePixMapChanged)
    Q_PROPERTY(QString sizeStatus READ sizeStatus NOTIFY sizeStatusChanged)
    Q_PROPERTY(double detailFactor READ detailFactor NOTIFY outputSizeChanged)
    Q_PROPERTY(uint quality READ quality WRITE setQuality NOTIFY qualityChanged)
    Q_PROPERTY(bool qualityApplies READ qualityApplies NOTIFY fileFormatChanged)
    Q_PROPERTY(QString clipWarning READ clipWarning NOTIFY clipWarningChanged)
    Q_PROPERTY(QString stretchNotice READ stretchNotice NOTIFY stretchNoticeChanged)

public:
    // What the save dialog answered.
    struct SaveChoice {
        bool confirmed = false;
        QString path;                 // the full path of the chosen file
        bool extensionHidden = false; // the user asked not to be shown the extension
    };

    explicit KartovelDocument(QObject *parent = nullptr);
    ~KartovelDocument() override;

    // A new grid-generator document: no image, an output size of 1024 whatever the output type.
    void initAsGridGenerator();
    // Starts loading the image file at `url` in the background and returns at once; false, with
    // nothing started, when `url` is not a local file.
    bool readFromURL(const QUrl &url);
    QString filePath() const { return _filePath; }
    void setFilePath(const QString &path) { _filePath = path; }

    // The window has been built and connected to the document: a grid document starts its
    // preview, and on the next turn of the event loop the loading sheet is asked for when the
    // image is still loading.
    void awakeFromNib();

    // Settings. Every control of the window goes through these setters (KartovelDocumentSettings
    // says what each takes).
    qulonglong inputFormat() const { return qulonglong(uint32_t(InputFormatOf(_settings.input()))); }
    void setInputFormat(qulonglong format);
    qulonglong outputFormat() const { return qulonglong(uint32_t(OutputFormatOf(_settings.output()))); }
    void setOutputFormat(qulonglong format);
    qlonglong outputSize() const { return qlonglong(_settings.size()); }
    void setOutputSize(qlonglong size);
    bool flip() const { return _settings.flip(); }
    void setFlip(bool flip);
    bool fast() const { return _settings.fast(); }
    void setFast(bool fast);
    bool jitter() const { return _settings.jitter(); }
    void setJitter(bool jitter);
    // A ConversionFilter, a row of kConversionFilters; others are ignored.
    uint filter() const { return _settings.filter(); }
    void setFilter(uint filter);
    // The lanczos kernel's lobes, as the command line's --lobes: kRenderMinLobes to
    // kRenderMaxLobes, the table's default at first; they apply to the filters that take lobes.
    uint lobes() const { return _settings.lobes(); }
    void setLobes(uint lobes);
    bool lobesApply() const { return _settings.lobesApply(); }

    // The inputs: the image opened and those added (File > Add Input...), each drawn over the
    // ones before it as the command line's several -i (the last that has data at a point, blended
    // over the earlier ones by its alpha), at most kConversionMaxInputs; none for the grid and
    // before the image has loaded.
    int inputCount() const { return int(_inputs.size()); }
    QString inputPath(int i) const;
    QString inputName(int i) const { return QFileInfo(inputPath(i)).fileName(); }
    // The size of input i's image in pixels.
    QSize inputImageSize(int i) const;
    // Input i's projection as a code of the input menu (inputFormat for the first). A projection
    // the extent given does not fit (a Mercator map that would reach a pole) is refused with the
    // command line's words (statusMessageRequested), and so is an image the projection cannot read.
    qulonglong inputFormatAt(int i) const;
    bool setInputFormatAt(int i, qulonglong format);
    // Input i's projection and placement as the file tells them, as -i auto takes them (its CRS
    // and geotransform, or its shape), in place of those chosen.
    void setInputAsTold(int i);
    // The part of the sphere input i covers, as --extent gives it: "WEST SOUTH EAST NORTH" in
    // degrees (a georeferenced image's as its geotransform tells it), empty for the whole sphere.
    // It is kept for a projection that takes none, and applies again with one that does.
    bool inputTakesExtent(int i) const { return KartovelDocumentSettings::TakesExtent(_settings.inputAt(uint32_t(i))); }
    QString inputExtentText(int i) const;
    // Four numbers, or nothing for the whole sphere; false, with the command line's refusal said
    // (statusMessageRequested), for what --extent refuses.
    bool setInputExtentText(int i, const QString &text);
    // The pole and limit (degrees) of an input map centred on a pole, as --pole and --polar-limit.
    bool inputTakesPole(int i) const { return KartovelDocumentSettings::TakesPole(_settings.inputAt(uint32_t(i))); }
    bool inputPoleIsNorth(int i) const;
    double inputPolarLimit(int i) const;
    void setInputPole(int i, bool north);
    bool setInputPolarLimit(int i, double degrees); // false, with the refusal said, outside 0..90
    // Starts loading another image file into the document, drawn over the others; false, with
    // nothing started, when it is no local file, the document is the grid or still loading, or
    // (said) it has kConversionMaxInputs inputs already. An image that cannot be loaded is said
    // in an alert and leaves the document as it was.
    bool addInputFromURL(const QUrl &url);
    bool canAddInput() const;
    bool isAddingInput() const { return _adding; }
    // The document keeps at least one input.
    bool removeInput(int i);
    bool moveInput(int from, int to);

    // The output's pole and limit (degrees), for an output map centred on a pole.
    bool outputTakesPole() const { return KartovelDocumentSettings::TakesPole(_settings.output()); }
    bool outputPoleIsNorth() const { return _settings.outputPole().pole > 0; }
    double outputPolarLimit() const;
    void setOutputPole(bool north);
    bool setOutputPolarLimit(double degrees); // false, with the refusal said, outside 0..90
    // Whether the render has jittered sampling (the area filter everywhere, the Gaussian on the
    // cube layouts); otherwise the jitter setting is kept but changes nothing.
    bool jitterApplies() const { return ConversionJitterApplies(_settings.conversion()); }
    // Every mip level of a texture output; it applies to the texture outputs alone, which the
    // file format follows (KTX2 for ktx2, DDS for dds).
    bool mips() const { return _settings.mips(); }
    void setMips(bool mips);
    bool mipsApply() const { return _settings.writesTexture(); }
    bool sixteenBitPerChannel() const { return bitDepth() == 16; }
    void setSixteenBitPerChannel(bool sixteenBit);
    // The format rendered images are saved in (an FPMFileFormat, PNG at first) and their samples.
    qulonglong fileFormat() const { return _settings.fileFormat(); }
    void setFileFormat(qulonglong format);
    uint bitDepth() const { return _settings.bitDepth(); }
    void setBitDepth(uint bitDepth);
    // Of a JPEG or WebP file: 1 to 100, as the command line's --quality (95 at first).
    uint quality() const { return _settings.quality(); }
    void setQuality(uint quality);
    bool qualityApplies() const { return _settings.qualityApplies(); }
    // Whether the image holds float samples (an OpenEXR, HDR or float TIFF file): it is saved in
    // a float format at first.
    bool isFloatSource() const { return _floatSource; }
    // What saving in the format and samples chosen loses: values above 1 clipped; empty when
    // nothing is lost.
    QString clipWarning() const;
    // A save format: an FPMFileFormat and its samples.
    struct SaveFormat {
        qulonglong fileFormat;
        uint bitDepth;
    };
    // The format and samples a loaded image is saved in at first, in place of PNG at 8 bits and
    // OpenEXR half floats: `compact` for an image of integer samples (and the grid, at once),
    // `floats` for an image of float samples, where it must keep them (savesFloats).
    void setPreferredSaveFormats(SaveFormat compact, SaveFormat floats);
    bool savesFloats() const { return _settings.savesFloats(); }
    using SampleChoice = KartovelDocumentSettings::SampleChoice;
    static std::vector<SampleChoice> SampleChoices(qulonglong fileFormat)
    {
        return KartovelDocumentSettings::SampleChoices(fileFormat);
    }
    float rotateX() const { return _settings.angle(KartovelDocumentSettings::kX); }
    void setRotateX(float degrees);
    float rotateY() const { return _settings.angle(KartovelDocumentSettings::kY); }
    void setRotateY(float degrees);
    float rotateZ() const { return _settings.angle(KartovelDocumentSettings::kZ); }
    void setRotateZ(float degrees);
    QImage previewImage() const { return _views->previewImage(); }
    // The window's preview is zoomed in to `scale` of its pixels: the sharp pass follows, finer
    // (KartovelDocumentViews::previewShownAt).
    void previewShownAt(double scale) { _views->previewShownAt(scale); }
    void setPreviewImage(const QImage &image) { _views->setPreviewImage(image); }
    bool isRenderingPreview() const { return _views->isRenderingPreview(); }
    void setRenderingPreview(bool rendering) { _views->setRenderingPreview(rendering); }
    bool isGridGenerator() const { return _settings.generator() != nullptr; }
    void setGridGenerator(bool gridGenerator);
    // The output type (a menu code; -1: none) to take, at once for a grid document, after loading
    // for an image, in place of the one chosen from the image's shape; and the detail an image's
    // output starts with, a factor of its own (1: the same; 0: none, the same).
    void setPreferredOutput(int32_t format, double detail);
    // The output's detail over the input image's: 2 for twice as many pixels to a degree; 0 for
    // the grid and before an image has loaded.
    double detailFactor() const { return _settings.detailFactor(); }
    // An output of more than this many times the input's detail asks before it renders.
    static constexpr double kDetailQuestionFactor = 4;
    // The image does not have the input's shape and is stretched to it: what the window says.
    QString stretchNotice() const { return _settings.stretchNotice(); }
    // The conversion of the final render as the command line describes one (without paths).
    const ConversionSettings &conversionSettings() const { return _settings.conversion(); }

    static float normalisedAngle(double degrees) { return KartovelDocumentSettings::NormalisedAngle(degrees); }
    static QString numberText(double value, int decimals) { return KartovelDocumentSettings::NumberText(value, decimals); }

    // The globe: the view of the near side of the planet as the rotation turns it, rendered like
    // the preview (fast, then at full quality) at the side the window's globe panel asks for.
    QImage globeImage() const { return _views->globeImage(); }
    int globeSize() const { return _views->globeSize(); }
    void setGlobeSize(int side) { _views->setGlobeSize(side); } // at least 16
    KartovelRenderer *globeRenderer() const { return _views->globeRenderer(); }
    // A drag on the globe panel by (dx, dy) pixels, y downwards: the point under the cursor
    // follows it. A horizontal drag turns the planet about its axis (rotateY), a vertical one
    // tilts it about x (rotateX, kept from -90 to 90 so that north stays up). The preview and the
    // globe restart, the globe in fast mode until the drag rests.
    void turnGlobe(double dx, double dy);

    // The preview and the globe multiplied by 2^exposure before they are shown, for sources whose
    // values go above 1 (high dynamic range), which would otherwise be clipped to white.
    double exposure() const { return _views->exposure(); }
    void setExposure(double stops) { _views->setExposure(stops); }
    bool isHighDynamicRange() const { return _highDynamicRange; }
    // The largest channel value of the image (0 before one has loaded), and the lowest exposure
    // the slider offers, which shows it below 1: at most -1.
    float brightestValue() const { return _brightest; }
    double lowestExposure() const;
    static constexpr double kHighestExposure = 8;

    // Derived values.
    // The input's size and the output's size in pixels (and a cube layout's face side), for the
    // status bar.
    QString sizeStatus() const;
    QString outputSizeContext() const { return _settings.outputSizeContext(); }
    // Whether the loaded image can be read as that input (ProjectionReadsImage): a cube layout
    // needs exactly its square faces, the faces layout the image opened as its six files. False
    // before an image has loaded.
    bool canUseSource(const Projection *input) const { return canUseSourceAt(0, input); }
    bool canUseSourceAt(int i, const Projection *input) const;
    qlonglong smallPreviewSize() const { return _settings.smallPreviewSize(); }
    qlonglong largePreviewSize() const { return _settings.largePreviewSize(); }
    QString displayName() const;
    QString suggestedRenderName() const { return _settings.renderName(displayName()); }
    QString saveDirectory() const; // where the save dialog opens
    FPMPixMapRef sourcePixMap() const { return _inputs.empty() ? nullptr : _inputs[0].map.get(); }
    // Nothing is loading, rendering for saving or writing, and there is something to render.
    bool canPerformFinalRender() const;
    // Final renders whose map would take more than this many bytes are not held: they start once
    // the file's name is chosen and are written to it as they render (KartovelRenderer's output
    // file). Smaller ones render while the name is chosen and are written from their map.
    static constexpr qint64 kStreamedSaveBytes = KartovelSaveSession::kStreamedSaveBytes;
    void setStreamedSaveBytes(qint64 bytes) { _save->setStreamedSaveBytes(bytes); }
    bool savesStreamed() const { return _save->savesStreamed(); }

    // The size stepper: its value is log2 of the output size, from 0 to 16.
    static constexpr double kOutputSizeStepperMinimum = 0;
    static constexpr double kOutputSizeStepperMaximum = 16;
    double outputSizeStepperValue() const { return _outputSizeStepperValue; }
    // The stepper has been moved to `value`: the output size becomes the power of two it points at.
    void outputSizeStepperAction(double value);
    // The stepper moved by `steps` from where it is, within its range.
    void stepOutputSize(int steps);

    // State of the loading and the final render, for the window and the tests.
    bool isLoading() const { return _loadState == LoadState::kLoading; }
    bool isWriting() const { return _save->stage() == KartovelSaveSession::Stage::kWriting; }
    bool isProgressSheetShown() const { return _progressSheetShown; }
    bool canCancelProgress() const { return _progressCancelAction != nullptr; }
    KartovelRenderer *previewRenderer() const { return _views->previewRenderer(); }
    KartovelRenderer *finalRenderer() const { return _save->finalRenderer(); }
    bool hasReadyImage() const { return _save->hasReadyImage(); }
    KartovelDocumentViews *views() const { return _views.get(); }
    KartovelSaveSession *saveSession() const { return _save.get(); }

    // Asked before the window closes; true when it may close now. While the image loads, the
    // final render runs or waits to be saved, or the file is being written, the user is asked
    // (closeQuestionRequested) whether to stop and close: stopping a write leaves no file and no
    // temporary file behind, and the files that were at the path (the six of faces) as they were,
    // whatever the format.
    bool shouldClose();
    // Closes the document without asking (closeRequested).
    void close();

    // The file the document was last saved to ("" before), and whether File > Save writes it
    // again: while the output type and file format are those it was saved with.
    QString savedPath() const { return _savedPath; }
    bool savesToSavedPath() const;

public slots:
    void resetRotation();
    void performFinalRender(); // renders at full size while the user chooses where to save
    void saveAs() { performFinalRender(); }
    // Renders and writes the file saved last, as it was saved, or asks as saveAs does.
    void save();
    void renderSaveSheetDidEnd(const KartovelDocument::SaveChoice &choice); // the save dialog's answer
    void cancelProgress(); // the Cancel button of the progress sheet: whatever the sheet offers
    void cancelRender();   // what Cancel does on the "Rendering" sheet
    void cancelLoading();  // what Cancel does on the loading sheet

signals:
    void inputFormatChanged();
    void outputFormatChanged();
    void outputSizeChanged();
    void outputSizeContextChanged();
    void flipChanged();
    void fastChanged();
    void jitterChanged();
    void filterChanged();
    void jitterAppliesChanged(); // with the output format or the filter
    void mipsChanged();
    void sixteenBitPerChannelChanged();
    void fileFormatChanged();
    void bitDepthChanged();
    void rotateXChanged();
    void rotateYChanged();
    void rotateZChanged();
    void previewImageChanged();
    void renderingPreviewChanged();
    void gridGeneratorChanged();
    void sourcePixMapChanged();
    void canPerformFinalRenderChanged();
    void globeImageChanged();
    void exposureChanged();
    void sizeStatusChanged();
    void qualityChanged();
    void clipWarningChanged();
    void stretchNoticeChanged();
    void lobesChanged();
    void outputPoleChanged();
    // The inputs, their order, projections, extents or poles have changed.
    void inputsChanged();
    // What the window's status bar says for a while: a refusal in the command line's words.
    void statusMessageRequested(const QString &message);

    // What the window shows for the document.
    void alertRequested(const QString &message, const QString &informativeText);
    // Shows the progress sheet, or changes what the one already up says; `cancellable` enables
    // its Cancel button (cancelProgress).
    void progressSheetShown(const QString &message, bool cancellable);
    void progressSheetHidden();
    // The progress bar of the sheet; 1.0 and above: indeterminate (what is left reports no fractions).
    void progressChanged(double fraction);
    // Asks for the save dialog; its answer comes back through renderSaveSheetDidEnd.
    void saveDialogRequested(const QString &proposedName, const QString &directory);
    // Asks, and waits for, the answer to whether to close and lose the rendered image; the
    // handler sets `*close` (left false: the document stays open).
    void closeQuestionRequested(const QString &message, const QString &informativeText, bool *close);
    // The document is done: its window closes (after the alerts it shows have been dismissed).
    void closeRequested();
    // Asks, and waits for, the answer to whether to render an output far above the input's
    // detail; the handler sets `*render` (left false: nothing is rendered).
    void renderQuestionRequested(const QString &message, const QString &informativeText, bool *render);
    // Loading has ended: the image opened (File > Open Recent lists it) or did not.
    void openingEnded(bool opened);
    // A save has ended with the file written: what the status bar says of it (its name and size).
    void saveEnded(const QString &message);

private:
    using Action = void (KartovelDocument::*)();

    enum class LoadState { kNone, kLoading, kDone };

    void deferredAwakeFromNib();
    void updateWindowState();
    bool askBeforeRendering();
    void beginSave(const QString &path);
    void savingEnded(const QString &path, const QString &displayName);

    void setRotate(KartovelDocumentSettings::Axis axis, float degrees, void (KartovelDocument::*changed)());
    bool stopWorkQuestion(const QString &message, const QString &informativeText);

    void showProgressSheetWithMessage(const QString &message, Action cancelAction);
    void removeProgressSheet();
    Q_INVOKABLE void updateProgressAsync(double fraction);

    // An image the document reads: its file, its map and what the file told of it.
    struct LoadedInput {
        QString path;
        PixMapReference map;
        bool faceFiles = false;
        ConversionGeoreferencedInput georeference = {};
        float brightest = 0;
        bool floats = false;
    };

    static BackgroundJob::Report LoadImage(BackgroundJob::Context &context, const QByteArray &path,
                                           ProgressThrottle &throttle, KartovelDocument *document);
    bool startLoading(const QString &path);
    static const Projection *TellInput(const LoadedInput &input);
    void inputAdded(const LoadedInput &input);
    void inputsEdited(int first); // from input `first` on; the views follow
    void updateSources();
    QString refusal(const std::function<bool(const FPMDiagnostics &)> &check) const;
    bool polarLimitOf(double degrees, const Projection *map, const char *flag, float *outLimit);
    // faceFiles: the input row of the face files the image was put together from, or null.
    // brightest: the largest channel value of the map. told: what a georeferenced image says of
    // itself (its projection null for a plain image).
    void loadingEnded(const PixMapReference &map, const Projection *faceFiles, bool failed, const QString &message,
                      float brightest, const ConversionGeoreferencedInput &told);
    void loadingComplete(const LoadedInput &input);
    void loadingFailedWithMessage(const QString &message);

    KartovelDocumentSettings _settings;
    std::vector<LoadedInput> _inputs;
    bool _adding = false; // the image loading is another input
    bool _highDynamicRange = false;
    bool _floatSource = false;
    float _brightest = 0;
    int32_t _preferredOutputFormat = -1;
    double _preferredDetail = 1;
    SaveFormat _preferredCompactFormat = {kFPMFileFormatPNG, 8};
    SaveFormat _preferredFloatFormat = {kFPMFileFormatOpenEXR, 8};
    QString _savedPath;
    const Projection *_savedOutput = nullptr;
    qulonglong _savedFileFormat = 0;
    double _outputSizeStepperValue = kOutputSizeStepperMinimum;
    std::shared_ptr<ProgressThrottle> _progressThrottle; // shared with the loading job
    std::unique_ptr<KartovelDocumentViews> _views;
    std::unique_ptr<KartovelSaveSession> _save;

    QString _filePath;
    QString _loadingPath; // of the image loading
    LoadState _loadState = LoadState::kNone;
    std::unique_ptr<BackgroundJob> _loadJob;
    bool _closing = false;
    Action _progressCancelAction = nullptr;
    bool _progressSheetShown = false;
};
