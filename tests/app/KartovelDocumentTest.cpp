// The document's settings, the values derived from them, loading, and the live preview.
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QSlider>
#include <QStandardItemModel>

#include "AppTestSupport.h"
#include "DocumentTestSupport.h"
#include "KartovelDocumentWidgets.h"

namespace {

using Document = KartovelDocument;

// True when `change` replaced the preview renderer with a new one, which starts a new small pass.
// (The old renderer is destroyed only after its successor exists, so the two addresses differ.)
bool RestartsPreview(Document *document, const std::function<void()> &change)
{
    KartovelRenderer *before = document->previewRenderer();
    change();
    KartovelRenderer *after = document->previewRenderer();
    return after && after != before && after->outputSize() == uint64_t(document->smallPreviewSize());
}

TEST_F(KartovelDocumentTest, FormatsAndSizeAreChosenFromTheImageDimensions)
{
    struct Case {
        uint32_t width, height;
        qulonglong input, output;
        qlonglong size;
    };
    const Case cases[] = {
        {2048, 1024, kInputFormatLatLong, kOutputFormatCube, 512},    // lat-long to a cube of h / 2
        {512, 3072, kInputFormatCube, kOutputFormatLatLong, 1024},    // cube strip to lat-long of 2 w
        {1024, 768, kInputFormatCubeCross, kOutputFormatLatLong, 512}, // cross to lat-long of w / 2
        {100, 1200, kInputFormatCube, kOutputFormatLatLong, 256},     // only divisibility counts
        {1000, 1000, kInputFormatLatLong, kOutputFormatCube, 512},    // 1000 is no multiple of 3
        {12, 6, kInputFormatLatLong, kOutputFormatCube, 4},           // w = 2h: never a cross
        {8, 1, kInputFormatLatLong, kOutputFormatCube, 1},            // one pixel high: size 1
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        const QString file = path(QString("image-%1x%2.png").arg(c.width).arg(c.height));
        ASSERT_TRUE(WriteTestPNG(file, c.width, c.height));
        Document *document = openWindowlessDocument(file);
        ASSERT_NE(document->sourcePixMap(), nullptr);
        EXPECT_EQ(document->inputFormat(), c.input);
        EXPECT_EQ(document->outputFormat(), c.output);
        EXPECT_EQ(document->outputSize(), c.size);
        delete document;
    }
}

TEST_F(KartovelDocumentTest, CubeChoicesFollowTheImageDimensions)
{
    struct Case {
        uint32_t width, height;
        bool cube, cross;
    };
    const Case cases[] = {
        {16, 8, false, false}, {10, 60, true, false}, {16, 9, false, true}, {24, 18, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        const QString file = path(QString("choices-%1x%2.png").arg(c.width).arg(c.height));
        ASSERT_TRUE(WriteTestPNG(file, c.width, c.height));
        Document *document = openDocument(file);
        EXPECT_EQ(document->canUseCubeSource(), c.cube);
        EXPECT_EQ(document->canUseCubeXSource(), c.cross);
        auto *popUp = document->window()->findChild<QComboBox *>("inputFormatPopUp");
        auto *model = qobject_cast<QStandardItemModel *>(popUp->model());
        ASSERT_NE(model, nullptr);
        EXPECT_TRUE(model->item(kInputFormatLatLong)->isEnabled());
        EXPECT_EQ(model->item(kInputFormatCube)->isEnabled(), c.cube);
        EXPECT_EQ(model->item(kInputFormatCubeCross)->isEnabled(), c.cross);
        delete document;
    }
}

TEST_F(KartovelDocumentTest, AnglesAreNormalisedFromMinus180Upwards)
{
    struct Case {
        float set;
        float stored;
    };
    const Case cases[] = {
        {0, 0},         {179.5f, 179.5f}, {180, -180},  {-180, -180}, {190, -170},
        {540, -180},    {360, 0},         {-90, -90},   {-190, -190}, // below -180 stays below -180
        {725.25f, 5.25f},
    };
    Document *document = newGridDocument(false);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.set);
        document->setRotateX(c.set);
        document->setRotateY(c.set);
        document->setRotateZ(c.set);
        EXPECT_EQ(document->rotateX(), c.stored);
        EXPECT_EQ(document->rotateY(), c.stored);
        EXPECT_EQ(document->rotateZ(), c.stored);
    }
}

TEST_F(KartovelDocumentTest, SettersRestartThePreviewOnlyWhenTheyChangeWhatItShows)
{
    Document *document = newGridDocument(false); // lat-long output of 1024
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char *name;
        std::function<void()> change;
        bool restarts;
    };
    const Case cases[] = {
        {"fast", [&] { document->setFast(true); }, false},
        {"jitter", [&] { document->setJitter(true); }, false},
        {"16 bits", [&] { document->setSixteenBitPerChannel(true); }, false},
        {"angle 180", [&] { document->setRotateY(180); }, true},
        {"angle -180 after 180", [&] { document->setRotateY(-180); }, false},
        {"NaN angle", [&] { document->setRotateZ(nan); }, true},
        {"NaN angle again", [&] { document->setRotateZ(nan); }, true},
        {"angle back to 0", [&] { document->setRotateZ(0); }, true},
        {"mirror", [&] { document->setFlip(true); }, true},
        {"same mirror", [&] { document->setFlip(true); }, false},
        {"output format 7", [&] { document->setOutputFormat(7); }, false},
        {"same output format", [&] { document->setOutputFormat(kOutputFormatLatLong); }, false},
        {"output format Mercator", [&] { document->setOutputFormat(kOutputFormatMercator); }, true},
        {"input format 3", [&] { document->setInputFormat(3); }, false},
        {"input format cube", [&] { document->setInputFormat(kInputFormatCube); }, true},
        {"size 2048, large pass stays 512", [&] { document->setOutputSize(2048); }, false},
        {"size 0", [&] { document->setOutputSize(0); }, false},
        {"size -5", [&] { document->setOutputSize(-5); }, false},
        {"size 100, large pass 512 to 100", [&] { document->setOutputSize(100); }, true},
        {"size 200, large pass 100 to 200", [&] { document->setOutputSize(200); }, true},
        {"reset", [&] { document->resetRotation(); }, true}, // rotateY was -180
        {"reset again", [&] { document->resetRotation(); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RestartsPreview(document, c.change), c.restarts);
    }
    EXPECT_EQ(document->outputFormat(), qulonglong(kOutputFormatMercator));
    EXPECT_EQ(document->inputFormat(), qulonglong(kInputFormatCube));
    EXPECT_EQ(document->outputSize(), 200);
    EXPECT_TRUE(document->fast() && document->jitter() && document->sixteenBitPerChannel() && document->flip());
}

TEST_F(KartovelDocumentTest, StepperMovesThroughPowersOfTwo)
{
    struct Case {
        qlonglong size;
        int steps;
        qlonglong expected;
    };
    const Case cases[] = {
        {1000, 1, 1024}, {1000, -1, 512}, {1024, 1, 2048}, {1024, -1, 512},
        {3, 1, 4},       {3, -1, 2},      {1, -1, 1},      {65536, 1, 65536},
    };
    Document *document = newGridDocument(false);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " by " << c.steps);
        document->setOutputSize(c.size);
        EXPECT_DOUBLE_EQ(document->outputSizeStepperValue(), std::log2(double(c.size)));
        document->stepOutputSize(c.steps);
        EXPECT_EQ(document->outputSize(), c.expected);
    }
    // The stepper's own value: from 1000 (log2 about 9.97) moved to 10.5 is taken down to 10.
    document->setOutputSize(1000);
    document->outputSizeStepperAction(10.5);
    EXPECT_EQ(document->outputSize(), 1024);
}

TEST_F(KartovelDocumentTest, DerivedValuesFollowTheOutputFormat)
{
    struct Case {
        qulonglong format;
        const char *context;
        qlonglong small, large;      // for a size of 1024
        qlonglong small100, large100; // for a size of 100
    };
    const Case cases[] = {
        {kOutputFormatLatLong, "pixels high", 128, 512, 100, 100},
        {kOutputFormatCube, "pixels per edge", 64, 128, 64, 100},
        {kOutputFormatCubeCross, "pixels per edge", 64, 256, 64, 100},
        {kOutputFormatMercator, "pixels wide", 256, 512, 100, 100},
        {kOutputFormatGallPeters, "pixels wide", 256, 512, 100, 100},
    };
    Document *document = newGridDocument(false);
    int contextChanges = 0;
    QObject::connect(document, &Document::outputSizeContextChanged, [&] { contextChanges++; });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.context);
        document->setOutputFormat(c.format);
        EXPECT_EQ(document->outputSizeContext(), QString(c.context));
        document->setOutputSize(1024);
        EXPECT_EQ(document->smallPreviewSize(), c.small);
        EXPECT_EQ(document->largePreviewSize(), c.large);
        document->setOutputSize(100);
        EXPECT_EQ(document->smallPreviewSize(), c.small100);
        EXPECT_EQ(document->largePreviewSize(), c.large100);
    }
    EXPECT_EQ(contextChanges, 4); // the first case kept the initial format
}

TEST_F(KartovelDocumentTest, SuggestedRenderNames)
{
    struct Case {
        const char *file; // null: the grid
        qulonglong format;
        const char *expected;
    };
    const Case cases[] = {
        {"Earth.PNG", kOutputFormatMercator, "Earth-mercator.png"},
        {"Moon.png", kOutputFormatCubeCross, "Moon-cubex.png"},
        {"Moon.tiff.png", kOutputFormatLatLong, "Moon.tiff-latlong.png"},
        {"Moon", kOutputFormatCube, "Moon-cube.png"},
        {"Mars.jpg", kOutputFormatGallPeters, "Mars.jpg-gall-peters.png"},
        {nullptr, kOutputFormatLatLong, "Grid-latlong.png"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        Document document;
        if (c.file) {
            document.setFilePath(path(c.file));
        } else {
            document.initAsGridGenerator();
        }
        document.setOutputFormat(kOutputFormatCube); // so that every case below is a change
        document.setOutputFormat(c.format);
        EXPECT_EQ(document.suggestedRenderName(), QString(c.expected));
    }
}

TEST_F(KartovelDocumentTest, AFileThatIsNoPNGIsReportedAndClosesTheDocument)
{
    const QString file = path("notes.png");
    QFile text(file);
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("These are no pixels, just words.\n");
    text.close();

    QPointer<Document> document = openDocument(file);
    ASSERT_TRUE(document);
    EXPECT_EQ(document->sourcePixMap(), nullptr);
    EXPECT_FALSE(document->isProgressSheetShown());
    const std::vector<QMessageBox *> alerts = Alerts(document);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->text(), "The image could not be loaded.");
    EXPECT_EQ(alerts[0]->informativeText(), "not a PNG.");
    EXPECT_EQ(alerts[0]->windowModality(), Qt::WindowModal);

    alerts[0]->button(QMessageBox::Ok)->click();
    EXPECT_TRUE(RunEventsUntil([&] { return document.isNull(); })); // closed after the alert
}

TEST_F(KartovelDocumentTest, AMissingFileIsReported)
{
    QPointer<Document> document = openDocument(path("nowhere.png"));
    const std::vector<QMessageBox *> alerts = Alerts(document);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->text(), "The image could not be loaded.");
    EXPECT_EQ(alerts[0]->informativeText(), "file not found.");
}

TEST_F(KartovelDocumentTest, OnlyLocalFilesOpen)
{
    Document document;
    EXPECT_FALSE(document.readFromURL(QUrl("https://example.org/earth.png")));
    EXPECT_FALSE(document.isLoading());
    EXPECT_EQ(Document::makeDocumentWindow(QString(), false), nullptr);
}

// A FIFO holds the loading thread in its open() until the test lets it go, so that the loading
// sheet is certainly up.
class BlockedLoad {
public:
    explicit BlockedLoad(const QString &path) : _path(QFile::encodeName(path)) { _made = mkfifo(_path, 0600) == 0; }
    ~BlockedLoad() { release(); }
    bool isMade() const { return _made; }
    void release() // the reader then sees an empty file
    {
        if (_made && !_released) {
            _released = true;
            const int fd = ::open(_path, O_WRONLY);
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

private:
    QByteArray _path;
    bool _made = false;
    bool _released = false;
};

TEST_F(KartovelDocumentTest, LoadingSheetCancelClosesTheDocumentAndDropsTheLoad)
{
    const QString file = path("Slow.png");
    BlockedLoad load(file);
    ASSERT_TRUE(load.isMade());
    QPointer<Document> document = openDocument(file, false);
    ASSERT_TRUE(RunEventsUntil([&] { return document->isProgressSheetShown(); }));
    QProgressDialog *sheet = document->progressSheet();
    EXPECT_EQ(sheet->labelText(), "Loading \"Slow.png\"...");
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(document->progressCancelButton()->isEnabled());
    EXPECT_FALSE(document->canPerformFinalRender());

    document->progressCancelButton()->click();
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_TRUE(RunEventsUntil([&] { return document.isNull(); }));

    load.release(); // the load ends now, for a document that is gone: nothing is shown or kept
    EXPECT_TRUE(Document::waitForBackgroundThreads(std::chrono::seconds(60)));
    RunEventsFor(20);
}

TEST_F(KartovelDocumentTest, ClosingWhileLoadingDoesNotAsk)
{
    const QString file = path("Slow.png");
    BlockedLoad load(file);
    ASSERT_TRUE(load.isMade());
    QPointer<Document> document = openDocument(file, false);
    document->setCloseQuestionFunction([](Document *) -> bool {
        ADD_FAILURE() << "asked while loading";
        return false;
    });
    ASSERT_TRUE(RunEventsUntil([&] { return document->isProgressSheetShown(); }));
    EXPECT_TRUE(document->window()->close());
    EXPECT_TRUE(RunEventsUntil([&] { return document.isNull(); }));
    load.release();
}

TEST_F(KartovelDocumentTest, PreviewRunsASmallThenALargePassOfTheSameRenderer)
{
    Document *document = newGridDocument(false);
    std::vector<QSize> previews;
    QObject::connect(document, &Document::previewImageChanged,
                     [&] { previews.push_back(document->previewImage().size()); });
    KartovelRenderer *renderer = document->previewRenderer();
    ASSERT_NE(renderer, nullptr);
    EXPECT_TRUE(renderer->fast());
    EXPECT_FALSE(renderer->jitter());
    EXPECT_EQ(renderer->outputSize(), 128u);
    ASSERT_TRUE(RunEventsUntil([&] { return renderer->outputSize() == 512u; }));
    EXPECT_EQ(document->previewRenderer(), renderer);
    ASSERT_TRUE(waitForPreview(document));
    EXPECT_EQ(document->previewRenderer(), nullptr);
    ASSERT_EQ(previews.size(), 2u);
    EXPECT_EQ(previews[0], QSize(256, 128)); // lat-long: twice as wide as high
    EXPECT_EQ(previews[1], QSize(1024, 512));
}

TEST_F(KartovelDocumentTest, PreviewIsFastAndUnjitteredWhateverTheDocumentSays)
{
    Document *document = newGridDocument(false);
    document->setFast(false);
    document->setJitter(true);
    document->setOutputFormat(kOutputFormatCube);
    KartovelRenderer *renderer = document->previewRenderer();
    ASSERT_NE(renderer, nullptr);
    EXPECT_TRUE(renderer->fast());
    EXPECT_FALSE(renderer->jitter());
    EXPECT_EQ(renderer->outputFormat(), kOutputFormatCube);
    EXPECT_EQ(renderer->outputSize(), 64u);
}

TEST_F(KartovelDocumentTest, AChangeDuringTheLargePassStartsANewSmallPass)
{
    Document *document = newGridDocument(false);
    KartovelRenderer *renderer = document->previewRenderer();
    ASSERT_TRUE(RunEventsUntil([&] { return renderer->outputSize() == 512u; })); // the large pass runs
    document->setRotateY(90);
    KartovelRenderer *restarted = document->previewRenderer();
    ASSERT_NE(restarted, renderer);
    EXPECT_EQ(restarted->outputSize(), 128u);
    EXPECT_EQ(restarted->rotateY(), 90.0f);
    EXPECT_TRUE(document->isRenderingPreview());
    ASSERT_TRUE(waitForPreview(document));
    EXPECT_EQ(document->previewImage().size(), QSize(1024, 512));
}

TEST_F(KartovelDocumentTest, ReportsOfRenderersThatAreNotTheDocumentsAreIgnored)
{
    Document *document = newGridDocument(false);
    ASSERT_TRUE(waitForPreview(document));
    const QImage preview = document->previewImage();
    ASSERT_FALSE(preview.isNull());

    KartovelRenderer stale;
    FloatPixMapRef map = FPMCreate(FPMMakeSize(4, 2));
    document->kartovelRendererDidCompleteImage(&stale, map);
    document->kartovelRendererFailedWithMessage(&stale, "stale failure");
    document->kartovelRendererCancelled(&stale);
    EXPECT_FALSE(document->kartovelRendererProgressUpdate(&stale, 0.5f));
    FPMRelease(&map);
    EXPECT_EQ(document->previewImage().size(), preview.size());
    EXPECT_EQ(document->previewRenderer(), nullptr);
    EXPECT_FALSE(document->isRenderingPreview());
    EXPECT_TRUE(Alerts(document).empty());

    // While a pass runs, its renderer is answered "go on", a stray one "stop".
    document->setFlip(true);
    ASSERT_NE(document->previewRenderer(), nullptr);
    EXPECT_TRUE(document->kartovelRendererProgressUpdate(document->previewRenderer(), 0.5f));
    EXPECT_FALSE(document->kartovelRendererProgressUpdate(&stale, 0.5f));
}

TEST_F(KartovelDocumentTest, PreviewFailureIsSilentAndKeepsThePreviousImage)
{
    const QString file = path("Earth.png");
    ASSERT_TRUE(WriteTestPNG(file, 16, 8));
    Document *document = openDocument(file);
    ASSERT_TRUE(waitForPreview(document));
    const QImage preview = document->previewImage();
    ASSERT_FALSE(preview.isNull());
    document->setInputFormat(kInputFormatCube); // 8 is no multiple of 6: the reader refuses
    ASSERT_TRUE(waitForPreview(document));
    EXPECT_EQ(document->previewImage(), preview);
    EXPECT_TRUE(Alerts(document).empty());
}

TEST_F(KartovelDocumentTest, WindowControlsGoThroughTheSettersAndShowEveryChange)
{
    const QString file = path("Earth.png");
    ASSERT_TRUE(WriteTestPNG(file, 96, 48)); // lat-long, and also a possible cube strip and cross
    Document *document = openDocument(file);
    QMainWindow *window = document->window();
    auto *inputPopUp = window->findChild<QComboBox *>("inputFormatPopUp");
    auto *outputPopUp = window->findChild<QComboBox *>("outputFormatPopUp");
    auto *sizeField = window->findChild<OutputSizeField *>("outputSizeField");
    auto *contextLabel = window->findChild<QLabel *>("outputSizeContextLabel");
    auto *mirror = window->findChild<QCheckBox *>("mirrorCheckBox");
    auto *fast = window->findChild<QCheckBox *>("fastCheckBox");
    auto *jitter = window->findChild<QCheckBox *>("jitterCheckBox");
    auto *sixteenBit = window->findChild<QCheckBox *>("sixteenBitCheckBox");
    auto *xSlider = window->findChild<QSlider *>("rotateXSlider");
    auto *ySlider = window->findChild<QSlider *>("rotateYSlider");
    auto *yField = window->findChild<QDoubleSpinBox *>("rotateYField");
    auto *zField = window->findChild<QDoubleSpinBox *>("rotateZField");
    auto *reset = window->findChild<QPushButton *>("resetRotationButton");
    auto *preview = window->findChild<PreviewImageView *>("previewView");
    auto *busy = window->findChild<QProgressBar *>("previewBusyIndicator");
    for (QObject *control : std::initializer_list<QObject *>{inputPopUp, outputPopUp, sizeField, contextLabel, mirror,
                                                             fast, jitter, sixteenBit, xSlider, ySlider, yField,
                                                             zField, reset, preview, busy}) {
        ASSERT_NE(control, nullptr);
    }
    EXPECT_EQ(window->windowTitle(), "Earth.png");

    // What loading chose is shown.
    EXPECT_EQ(outputPopUp->currentIndex(), kOutputFormatCube);
    EXPECT_EQ(sizeField->value(), 32);
    EXPECT_EQ(contextLabel->text(), "pixels per edge");
    ASSERT_TRUE(waitForPreview(document));
    EXPECT_FALSE(busy->isVisibleTo(window));
    EXPECT_FALSE(preview->image().isNull());
    EXPECT_EQ(preview->image(), document->previewImage());

    // Controls to settings.
    outputPopUp->setCurrentIndex(kOutputFormatMercator);
    EXPECT_EQ(document->outputFormat(), qulonglong(kOutputFormatMercator));
    EXPECT_EQ(contextLabel->text(), "pixels wide");
    EXPECT_TRUE(busy->isVisibleTo(window));
    inputPopUp->setCurrentIndex(kInputFormatCubeCross);
    EXPECT_EQ(document->inputFormat(), qulonglong(kInputFormatCubeCross));
    sizeField->setValue(300);
    EXPECT_EQ(document->outputSize(), 300);
    sizeField->stepUp();
    EXPECT_EQ(document->outputSize(), 512);
    EXPECT_EQ(sizeField->value(), 512);
    sizeField->stepDown();
    sizeField->stepDown();
    EXPECT_EQ(document->outputSize(), 128);
    mirror->click();
    fast->click();
    jitter->click();
    sixteenBit->click();
    EXPECT_TRUE(document->flip() && document->fast() && document->jitter() && document->sixteenBitPerChannel());
    xSlider->setValue(45);
    EXPECT_EQ(document->rotateX(), 45.0f);
    yField->setValue(180);
    EXPECT_EQ(document->rotateY(), -180.0f);
    EXPECT_EQ(yField->value(), 180.0); // an equivalent angle is left as the user typed it
    EXPECT_EQ(ySlider->value(), -180);
    zField->setValue(-30.5);
    EXPECT_EQ(document->rotateZ(), -30.5f);

    // Settings to controls.
    document->setOutputFormat(kOutputFormatGallPeters);
    EXPECT_EQ(outputPopUp->currentIndex(), kOutputFormatGallPeters);
    document->setInputFormat(kInputFormatLatLong);
    EXPECT_EQ(inputPopUp->currentIndex(), kInputFormatLatLong);
    document->setOutputSize(2000);
    EXPECT_EQ(sizeField->value(), 2000);
    document->setFlip(false);
    EXPECT_FALSE(mirror->isChecked());
    document->setRotateY(20);
    EXPECT_EQ(ySlider->value(), 20);
    EXPECT_EQ(yField->value(), 20.0);
    reset->click();
    EXPECT_EQ(document->rotateX(), 0.0f);
    EXPECT_EQ(document->rotateY(), 0.0f);
    EXPECT_EQ(document->rotateZ(), 0.0f);
    EXPECT_EQ(xSlider->value(), 0);
    EXPECT_EQ(zField->value(), 0.0);
}

TEST_F(KartovelDocumentTest, GridDocumentShowsTheGridGeneratorAsItsInput)
{
    Document *document = newGridDocument();
    auto *popUp = document->window()->findChild<QComboBox *>("inputFormatPopUp");
    EXPECT_FALSE(popUp->isEnabled());
    ASSERT_EQ(popUp->count(), 1);
    EXPECT_EQ(popUp->itemText(0), "Grid Generator");
    EXPECT_EQ(document->window()->windowTitle(), "Grid");
    EXPECT_EQ(document->outputSize(), 1024);
    EXPECT_TRUE(document->canPerformFinalRender());
    ASSERT_TRUE(waitForPreview(document));
    EXPECT_EQ(document->previewImage().size(), QSize(1024, 512));
    EXPECT_FALSE(document->isProgressSheetShown()); // nothing to load
}

} // namespace
