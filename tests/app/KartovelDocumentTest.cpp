// The document model alone, without a window or a display: its settings and the values derived
// from them, the preview, and the load / final render / save state machine as its signals show it.
#include <chrono>
#include <cmath>
#include <limits>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLocale>
#include <QStringList>

#include "AppTestSupport.h"
#include "DocumentTestSupport.h"
#include "Options.h"

namespace {

using Document = KartovelDocument;

// True when `change` replaced the preview renderer with a new one, which starts a new small pass.
// (The old renderer is destroyed only after its successor exists, so the two addresses differ.)
bool RestartsPreview(Document *document, const std::function<void()> &change)
{
    // The size is compared after the change, because the change may itself alter
    // smallPreviewSize(): with Mercator output, going from 100 to 200 makes the new small pass
    // 200. No events are run here, so a new renderer is seen before its large pass can take over.
    // A change that leaves no renderer counts as no restart.
    KartovelRenderer *before = document->previewRenderer();
    change();
    KartovelRenderer *after = document->previewRenderer();
    return after && after != before && after->outputSize() == uint64_t(document->smallPreviewSize());
}

// What the document asks of its window, in order, as one line each.
class Requests {
public:
    // The lambdas hold this and write into lines, so a recorder has to stay where it is for as
    // long as its document can still emit. Connect it before running events; a signal sent earlier
    // is not recorded.
    explicit Requests(Document *document)
    {
        QObject::connect(document, &Document::alertRequested, document,
                         [this](const QString &message, const QString &informative) {
                             lines << "alert: " + message + " / " + informative;
                         });
        QObject::connect(document, &Document::progressSheetShown, document,
                         [this](const QString &message, bool cancellable) {
                             lines << "sheet: " + message + (cancellable ? " (Cancel)" : "");
                         });
        QObject::connect(document, &Document::progressSheetHidden, document, [this] { lines << "sheet hidden"; });
        QObject::connect(document, &Document::closeRequested, document, [this] { lines << "close"; });
        // The answer goes back through the pointer during the emit, so the slot must run before
        // shouldClose() goes on to use it. closeAnswer is read when the question comes, which lets
        // a test refuse first and agree later on the same document.
        QObject::connect(document, &Document::closeQuestionRequested, document,
                         [this](const QString &, const QString &informative, bool *close) {
                             lines << "question: " + informative;
                             *close = closeAnswer;
                         });
    }

    // Tests compare this list as a whole or by its size, so an unexpected extra request fails them
    // as surely as a missing one.
    QStringList lines;
    // False stands for a user who keeps the document open; a test that wants the close to go ahead
    // sets it to true before calling shouldClose().
    bool closeAnswer = false;
};

// A 64 x 32 image cut off in the middle of its pixels.
bool WriteTruncatedPNG(const QString &path)
{
    // The pixels vary in all three channels, so the compressed data is not tiny beside the PNG
    // headers and half of the file ends among the pixels. The factors keep the channels in range:
    // x * 4 reaches 252 and y * 8 reaches 248.
    QImage image(64, 32, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); y++) {
        for (int x = 0; x < image.width(); x++) {
            image.setPixel(x, y, qRgb(x * 4, y * 8, (x * y) % 256));
        }
    }
    // The image is encoded in memory first because the cut needs the finished length.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) {
        return false;
    }
    QFile file(path);
    // An odd length is rounded down alike in the cut and in the check, so 1001 bytes give 500
    // written and 500 expected. The result is true just when the whole half was accepted; the file
    // is closed when it goes out of scope.
    return file.open(QIODevice::WriteOnly) && file.write(bytes.left(bytes.size() / 2)) == bytes.size() / 2;
}

// Adds the image at `path` to the document and waits until it has loaded; false when it did not.
bool AddInput(Document *document, const QString &path)
{
    const int before = document->inputCount();
    return document->addInputFromURL(QUrl::fromLocalFile(path)) &&
           RunEventsUntil([&] { return !document->isLoading(); }) && document->inputCount() == before + 1;
}

// A file that cannot be opened reads as empty, the same as an empty file. Whoever compares two
// results must therefore also check that one has content, or two absent files would count as
// equal.
QByteArray Contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST_F(KartovelDocumentTest, FormatsAndSizeAreChosenFromTheImageDimensions)
{
    struct Case {
        uint32_t width, height;
        qulonglong input, output;
        qlonglong size;
    };
    const Case cases[] = {
        // As kartovel's -i auto tells them: by the exact aspect ratio. The output keeps the image's
        // detail, as many pixels to a quarter turn: a cube becomes a lat-long map twice the height
        // of its face, a lat-long map a cross of faces half its height.
        {2048, 1024, InputMenu("latlong"), OutputMenu("cubex"), 512}, // 2 : 1
        {512, 3072, InputMenu("cube"), OutputMenu("latlong"), 1024},  // 1 : 6
        {1024, 768, InputMenu("cubex"), OutputMenu("latlong"), 512},  // 4 : 3
        {3072, 512, InputMenu("hstrip"), OutputMenu("latlong"), 1024}, // 6 : 1
        {768, 1024, InputMenu("vcross"), OutputMenu("latlong"), 512},  // 3 : 4
        {100, 1200, InputMenu("latlong"), OutputMenu("cubex"), 600},  // 1 : 12, stretched
        {1000, 1000, InputMenu("latlong"), OutputMenu("cubex"), 500}, // square, stretched
        {12, 6, InputMenu("latlong"), OutputMenu("cubex"), 3},
        {8, 1, InputMenu("latlong"), OutputMenu("cubex"), 1}, // half a pixel to a quarter turn: size 1
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        const QString file = path(QString("image-%1x%2.png").arg(c.width).arg(c.height));
        ASSERT_TRUE(WriteTestPNG(file, c.width, c.height));
        Document *document = openDocument(file);
        ASSERT_NE(document->sourcePixMap(), nullptr);
        EXPECT_EQ(document->inputFormat(), c.input);
        EXPECT_EQ(document->outputFormat(), c.output);
        EXPECT_EQ(document->outputSize(), c.size);
        delete document;
    }
}

// Any of the six face files, in either naming, or the name they are named after, opens the six as
// their strip, read as faces.
TEST_F(KartovelDocumentTest, FaceFilesOpenAsOneCube)
{
    const char *const suffixes[6] = {"_px", "_nx", "_py", "_ny", "_pz", "_nz"};
    const char *const longSuffixes[6] = {"_posx", "_negx", "_posy", "_negy", "_posz", "_negz"};
    for (int k = 0; k < 6; k++) {
        ASSERT_TRUE(WriteTestPNG(path(QString("sky%1.png").arg(suffixes[k])), 16, 16));
        ASSERT_TRUE(WriteTestPNG(path(QString("moon%1.png").arg(longSuffixes[k])), 16, 16));
    }
    for (const char *opened : {"sky_px.png", "sky.png", "sky_nz.png", "sky_py.png", "moon_negy.png", "moon.png"}) {
        SCOPED_TRACE(opened);
        Document *document = openDocument(path(opened));
        ASSERT_NE(document->sourcePixMap(), nullptr);
        EXPECT_EQ(FPMGetWidth(document->sourcePixMap()), 16u);
        EXPECT_EQ(FPMGetHeight(document->sourcePixMap()), 96u);
        EXPECT_TRUE(document->canUseSource(InputRow("faces")));
        EXPECT_EQ(document->inputFormat(), qulonglong(InputMenu("faces")));
        EXPECT_EQ(document->outputFormat(), qulonglong(OutputMenu("latlong")));
        EXPECT_EQ(document->outputSize(), 32);
        delete document;
    }

    // A strip of the same size opened as one file is a cube, not the face files.
    ASSERT_TRUE(WriteTestPNG(path("strip.png"), 16, 96));
    Document *strip = openDocument(path("strip.png"));
    ASSERT_NE(strip->sourcePixMap(), nullptr);
    EXPECT_FALSE(strip->canUseSource(InputRow("faces")));
    EXPECT_EQ(strip->inputFormat(), qulonglong(InputMenu("cube")));
    delete strip;
}

TEST_F(KartovelDocumentTest, AnglesAreNormalisedFromMinus180Upwards)
{
    // The upper end is excluded: 180 becomes -180, and so does 540 after two full turns are taken
    // off. 725.25 less 720 leaves 5.25. Just values of 180 and more are brought down; -190 is
    // stored as given.
    struct Case {
        float set;
        float stored;
    };
    const Case cases[] = {
        {0, 0},         {179.5f, 179.5f}, {180, -180},  {-180, -180}, {190, -170},
        {540, -180},    {360, 0},         {-90, -90},   {-190, -190}, // below -180 stays below -180
        {725.25f, 5.25f},
    };
    Document *document = newGridDocument();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.set);
        document->setRotateX(c.set);
        document->setRotateY(c.set);
        document->setRotateZ(c.set);
        // Exact comparison works here because the inputs and results, 179.5 and 5.25 among them,
        // can be represented exactly as floats and whole turns are subtracted without rounding.
        EXPECT_EQ(document->rotateX(), c.stored);
        EXPECT_EQ(document->rotateY(), c.stored);
        EXPECT_EQ(document->rotateZ(), c.stored);
    }
}

TEST_F(KartovelDocumentTest, SettersRestartThePreviewOnlyWhenTheyChangeWhatItShows)
{
    Document *document = newGridDocument(); // lat-long output of 1024
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char *name;
        std::function<void()> change;
        bool restarts;
    };
    const Case cases[] = {
        {"fast", [&] { document->setFast(true); }, false},
        {"jitter", [&] { document->setJitter(true); }, false},
        {"area filter", [&] { document->setFilter(kConversionFilterArea); }, false},
        {"filter 7", [&] { document->setFilter(7); }, false},
        {"16 bits", [&] { document->setSixteenBitPerChannel(true); }, false},
        {"angle 180", [&] { document->setRotateY(180); }, true},
        {"angle -180 after 180", [&] { document->setRotateY(-180); }, false},
        {"NaN angle", [&] { document->setRotateZ(nan); }, true},
        {"NaN angle again", [&] { document->setRotateZ(nan); }, true},
        {"angle back to 0", [&] { document->setRotateZ(0); }, true},
        {"mirror", [&] { document->setFlip(true); }, true},
        {"same mirror", [&] { document->setFlip(true); }, false},
        {"output format past the menu", [&] { document->setOutputFormat(OutputFormatCount()); }, false},
        {"same output format", [&] { document->setOutputFormat(OutputMenu("latlong")); }, false},
        {"output format Mercator", [&] { document->setOutputFormat(OutputMenu("mercator")); }, true},
        {"input format past the menu", [&] { document->setInputFormat(InputFormatCount()); }, false},
        {"input format cube", [&] { document->setInputFormat(InputMenu("cube")); }, true},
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
    EXPECT_EQ(document->outputFormat(), qulonglong(OutputMenu("mercator")));
    EXPECT_EQ(document->inputFormat(), qulonglong(InputMenu("cube")));
    EXPECT_EQ(document->outputSize(), 200);
    EXPECT_TRUE(document->fast() && document->jitter() && document->sixteenBitPerChannel() && document->flip());
    EXPECT_EQ(document->filter(), kConversionFilterArea);
}

TEST_F(KartovelDocumentTest, StepperMovesThroughPowersOfTwo)
{
    // A step goes to the neighbouring power of two instead of doubling or halving: from 1000 up is
    // 1024, not 2000, and down is 512, not 500. The ends hold: 1 does not go lower and 65536 does
    // not go higher.
    struct Case {
        qlonglong size;
        int steps;
        qlonglong expected;
    };
    const Case cases[] = {
        {1000, 1, 1024}, {1000, -1, 512}, {1024, 1, 2048}, {1024, -1, 512},
        {3, 1, 4},       {3, -1, 2},      {1, -1, 1},      {65536, 1, 65536},
    };
    Document *document = newGridDocument();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " by " << c.steps);
        document->setOutputSize(c.size);
        // The stepper works on the base-2 logarithm, so 1000 shows as about 9.97. Up from there is
        // the next whole exponent, 10, and down is 9; from exactly 1024 the exponent 10 moves to
        // 11 or 9.
        EXPECT_DOUBLE_EQ(document->outputSizeStepperValue(), std::log2(double(c.size)));
        document->stepOutputSize(c.steps);
        EXPECT_EQ(document->outputSize(), c.expected);
    }
    // The stepper's own value: from 1000 (log2 about 9.97) moved to 10.5 is taken down to 10.
    document->setOutputSize(1000);
    // Using the fraction as it stands would give 2 to the power 10.5, about 1448, which is not a
    // power of two.
    document->outputSizeStepperAction(10.5);
    EXPECT_EQ(document->outputSize(), 1024);
}

TEST_F(KartovelDocumentTest, DerivedValuesFollowTheOutputFormat)
{
    struct Case {
        qulonglong format;
        const char *context;
        qlonglong small, large;       // for a size of 1024
        qlonglong small100, large100; // for a size of 100
        bool jitterApplies;
    };
    const Case cases[] = {
        {OutputMenu("latlong"), "pixels high", 128, 512, 100, 100, false},
        {OutputMenu("cube"), "pixels per edge", 64, 128, 64, 100, true},
        {OutputMenu("cubex"), "pixels per edge", 64, 256, 64, 100, true},
        {OutputMenu("hstrip"), "pixels per edge", 64, 128, 64, 100, true},
        {OutputMenu("vcross"), "pixels per edge", 64, 256, 64, 100, true},
        {OutputMenu("faces"), "pixels per edge", 64, 128, 64, 100, true},
        {OutputMenu("mercator"), "pixels wide", 256, 512, 100, 100, false},
        {OutputMenu("gall-peters"), "pixels wide", 256, 512, 100, 100, false},
    };
    Document *document = newGridDocument();
    int contextChanges = 0;
    QObject::connect(document, &Document::outputSizeContextChanged, [&] { contextChanges++; });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.context);
        document->setOutputFormat(c.format);
        EXPECT_EQ(document->outputSizeContext(), QString(c.context));
        EXPECT_EQ(document->jitterApplies(), c.jitterApplies);
        document->setOutputSize(1024);
        EXPECT_EQ(document->smallPreviewSize(), c.small);
        EXPECT_EQ(document->largePreviewSize(), c.large);
        document->setOutputSize(100);
        EXPECT_EQ(document->smallPreviewSize(), c.small100);
        EXPECT_EQ(document->largePreviewSize(), c.large100);
    }
    EXPECT_EQ(contextChanges, 7); // the first case kept the initial format
}

TEST_F(KartovelDocumentTest, SuggestedRenderNames)
{
    struct Case {
        const char *file; // null: the grid
        qulonglong format;
        const char *expected;
    };
    const Case cases[] = {
        {"Earth.PNG", OutputMenu("mercator"), "Earth-mercator.png"},
        {"Moon.png", OutputMenu("cubex"), "Moon-cubex.png"},
        {"Moon.tiff.png", OutputMenu("latlong"), "Moon.tiff-latlong.png"},
        {"Moon", OutputMenu("cube"), "Moon-cube.png"},
        {"Mars.jpg", OutputMenu("gall-peters"), "Mars-gall-peters.png"},
        {"Mars.JPEG.bak", OutputMenu("gall-peters"), "Mars.JPEG.bak-gall-peters.png"},
        {nullptr, OutputMenu("latlong"), "Grid-latlong.png"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        Document document;
        if (c.file) {
            document.setFilePath(path(c.file));
        } else {
            document.initAsGridGenerator();
        }
        document.setOutputFormat(OutputMenu("cube")); // so that every case below is a change
        document.setOutputFormat(c.format);
        EXPECT_EQ(document.suggestedRenderName(), QString(c.expected));
    }
}

TEST_F(KartovelDocumentTest, OnlyLocalFilesOpen)
{
    Document document;
    // The refusal comes at once as the return value, and no load is started that would have to be
    // cancelled or reported later.
    EXPECT_FALSE(document.readFromURL(QUrl("https://example.org/earth.png")));
    EXPECT_FALSE(document.isLoading());
}

TEST_F(KartovelDocumentTest, ALoadFailureAlwaysEndsInAnAlertAndThenClosing)
{
    ASSERT_TRUE(WriteTruncatedPNG(path("truncated.png")));
    QFile text(path("notes.png"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("These are no pixels, just words.\n");
    text.close();
    struct Case {
        const char *file;
        const char *informative; // the reader's reason
    };
    const Case cases[] = {
        {"notes.png", "Not a PNG file"},
        {"nowhere.png", "No such file or directory"},
        {"truncated.png", "read failed."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        QPointer<Document> document = openDocument(path(c.file), false);
        Requests requests(document);
        ASSERT_TRUE(RunEventsUntil([&] { return requests.lines.contains("close"); }));
        ASSERT_EQ(requests.lines.size(), 2) << requests.lines.join('\n').toStdString();
        EXPECT_EQ(requests.lines[0], "alert: The image could not be loaded. / Could not load " + path(c.file) + ": " +
                                         c.informative);
        EXPECT_FALSE(document->isLoading());
        EXPECT_EQ(document->sourcePixMap(), nullptr);
        EXPECT_FALSE(document->canPerformFinalRender());
        EXPECT_EQ(document->previewRenderer(), nullptr);
        EXPECT_TRUE(document->shouldClose()); // closing does not ask
        delete document;
    }
}

TEST_F(KartovelDocumentTest, TheLoadingSheetGoesBeforeTheAlertOrWithTheCancel)
{
    const QString sheet = "sheet: Loading \"Slow.png\"... (Cancel)";
    struct Case {
        const char *name;
        bool cancel;
        QStringList requests;
    };
    const Case cases[] = {
        {"the load fails", false,
         {sheet, "sheet hidden", "alert: The image could not be loaded. / Could not load " + path("Slow.png") + ": could not read file.", "close"}},
        {"the user cancels", true, {sheet, "sheet hidden", "close"}}, // and hears nothing of the load
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = path("Slow.png");
        QFile::remove(file);
        BlockedLoad load(file);
        ASSERT_TRUE(load.isMade());
        Document *document = openDocument(file, false);
        Requests requests(document);
        document->awakeFromNib(); // what the window does once it is built
        ASSERT_TRUE(RunEventsUntil([&] { return document->isProgressSheetShown(); }));
        EXPECT_TRUE(document->isLoading());
        EXPECT_TRUE(document->canCancelProgress());
        if (c.cancel) {
            document->cancelProgress();
        }
        load.release(); // an empty file
        ASSERT_TRUE(BackgroundJob::waitForLiveJobs(std::chrono::seconds(60)));
        RunEventsFor(20);
        EXPECT_EQ(requests.lines, c.requests);
        delete document;
    }
}

TEST_F(KartovelDocumentTest, PreviewRunsASmallALargeAndASharpPassOfTheSameRenderer)
{
    Document *document = newGridDocument();
    std::vector<QSize> previews;
    // The size is noted as each image arrives, since the document keeps just the latest one and
    // the small pass would otherwise leave no sign.
    QObject::connect(document, &Document::previewImageChanged,
                     [&] { previews.push_back(document->previewImage().size()); });
    // This bare pointer may be used just while the passes run. Once waitForPreview() returns the
    // document has no renderer any more, and the remaining checks use the document and the
    // recorded sizes.
    KartovelRenderer *renderer = document->previewRenderer();
    ASSERT_NE(renderer, nullptr);
    EXPECT_TRUE(renderer->fast());
    EXPECT_FALSE(renderer->jitter());
    EXPECT_EQ(renderer->outputSize(), 128u);
    ASSERT_TRUE(RunEventsUntil([&] { return renderer->outputSize() == 512u; }));
    EXPECT_EQ(document->previewRenderer(), renderer);
    // Then, with nothing changed, once more at full quality.
    ASSERT_TRUE(RunEventsUntil([&] { return !renderer->fast(); }, 240));
    EXPECT_EQ(document->previewRenderer(), renderer);
    EXPECT_EQ(renderer->outputSize(), 512u);
    EXPECT_TRUE(document->isRenderingPreview());
    ASSERT_TRUE(waitForPreview(document));
    EXPECT_EQ(document->previewRenderer(), nullptr);
    // Three images mean that each pass delivered exactly one result, with none skipped and none
    // shown twice.
    ASSERT_EQ(previews.size(), 3u);
    EXPECT_EQ(previews[0], QSize(256, 128)); // lat-long: twice as wide as high
    EXPECT_EQ(previews[1], QSize(1024, 512));
    EXPECT_EQ(previews[2], QSize(1024, 512));
}

// The sharp pass only refines what is shown: the final render, which the user waits for, stops it.
TEST_F(KartovelDocumentTest, TheFinalRenderStopsTheSharpPass)
{
    Document *document = newGridDocument();
    document->setOutputSize(256);
    // Taken after the size was set, because that change, from 1024 to 256, shrinks the large pass
    // and so replaces the renderer. The guarded pointer turns null when its object is destroyed,
    // which proves more than a renderer that merely stopped.
    QPointer<KartovelRenderer> sharp = document->previewRenderer();
    ASSERT_TRUE(RunEventsUntil([&] { return sharp && !sharp->fast(); }, 240));
    SaveDialogSeam dialog(document);
    document->performFinalRender();
    EXPECT_TRUE(sharp.isNull());
    EXPECT_FALSE(document->isRenderingPreview());
    ASSERT_NE(document->finalRenderer(), nullptr);
    dialog.cancel();
}

TEST_F(KartovelDocumentTest, AChangeCancelsTheSharpPass)
{
    Document *document = newGridDocument();
    document->setOutputSize(128);
    // Read after setOutputSize(), which brings the large pass down to 128 and starts a new
    // renderer; a pointer taken earlier would be null for the wrong reason.
    QPointer<KartovelRenderer> sharp = document->previewRenderer();
    ASSERT_TRUE(RunEventsUntil([&] { return sharp && !sharp->fast(); }, 240));
    document->setRotateX(10);
    EXPECT_TRUE(sharp.isNull()); // replaced, and with it its render stopped
    KartovelRenderer *restarted = document->previewRenderer();
    ASSERT_NE(restarted, nullptr);
    // The sharp setting belongs to the pass and not to the document, so a restart goes back to the
    // quick small pass instead of carrying it over.
    EXPECT_TRUE(restarted->fast());
    EXPECT_EQ(restarted->outputSize(), uint64_t(document->smallPreviewSize()));
    ASSERT_TRUE(waitForPreview(document));
}

TEST_F(KartovelDocumentTest, PreviewIsFastUnjitteredAndGaussianWhateverTheDocumentSays)
{
    Document *document = newGridDocument();
    document->setFast(false);
    document->setJitter(true);
    document->setFilter(kConversionFilterArea);
    document->setOutputFormat(OutputMenu("cube"));
    KartovelRenderer *renderer = document->previewRenderer();
    ASSERT_NE(renderer, nullptr);
    EXPECT_TRUE(renderer->fast());
    EXPECT_FALSE(renderer->jitter());
    EXPECT_EQ(renderer->filter(), kConversionFilterGaussian);
    EXPECT_EQ(renderer->output(), OutputRow("cube"));
    EXPECT_EQ(renderer->outputSize(), 64u);
}

TEST_F(KartovelDocumentTest, AChangeDuringTheLargePassStartsANewSmallPass)
{
    Document *document = newGridDocument();
    KartovelRenderer *renderer = document->previewRenderer();
    // The renderer is the same object through the passes, so its own output size tells which one
    // is running.
    ASSERT_TRUE(RunEventsUntil([&] { return renderer->outputSize() == 512u; })); // the large pass runs
    document->setRotateY(90);
    KartovelRenderer *restarted = document->previewRenderer();
    ASSERT_NE(restarted, renderer);
    // The restart begins at 128 again and does not carry on at 512, so the new angle is visible
    // soon.
    EXPECT_EQ(restarted->outputSize(), 128u);
    EXPECT_EQ(restarted->rotateY(), 90.0f);
    EXPECT_TRUE(document->isRenderingPreview());
    ASSERT_TRUE(waitForPreview(document));
    EXPECT_EQ(document->previewImage().size(), QSize(1024, 512));
}

TEST_F(KartovelDocumentTest, ReportsOfRenderersThatAreNotTheDocumentsAreIgnored)
{
    Document *document = newGridDocument();
    Requests requests(document);
    ASSERT_TRUE(waitForPreview(document));
    const QImage preview = document->previewImage();
    ASSERT_FALSE(preview.isNull());

    KartovelRenderer stale;
    FPMPixMapRef map = FPMCreate(FPMMakeSize(4, 2));
    for (KartovelRendererDelegate *delegate :
         {static_cast<KartovelRendererDelegate *>(document->views()), static_cast<KartovelRendererDelegate *>(document->saveSession())}) {
        delegate->kartovelRendererDidCompleteImage(&stale, map);
        delegate->kartovelRendererFailedWithMessage(&stale, "stale failure");
        delegate->kartovelRendererCancelled(&stale);
        EXPECT_FALSE(delegate->kartovelRendererProgressUpdate(&stale, 0.5f));
    }
    FPMRelease(&map);
    EXPECT_EQ(document->previewImage().size(), preview.size());
    EXPECT_EQ(document->previewRenderer(), nullptr);
    EXPECT_FALSE(document->isRenderingPreview());
    EXPECT_TRUE(requests.lines.isEmpty());

    // While a pass runs, its renderer is answered "go on", a stray one "stop".
    document->setFlip(true);
    ASSERT_NE(document->previewRenderer(), nullptr);
    EXPECT_TRUE(document->views()->kartovelRendererProgressUpdate(document->previewRenderer(), 0.5f));
    EXPECT_FALSE(document->views()->kartovelRendererProgressUpdate(&stale, 0.5f));
    EXPECT_FALSE(document->saveSession()->kartovelRendererProgressUpdate(document->previewRenderer(), 0.5f));
}

// The files a save to `name` writes: that one, or for faces the six named after it.
QStringList SavedFiles(const QString &name, qulonglong outputFormat)
{
    if (outputFormat != OutputMenu("faces")) {
        return {name};
    }
    const qsizetype dot = name.lastIndexOf(u'.');
    QStringList files;
    for (const char *suffix : {"_px", "_nx", "_py", "_ny", "_pz", "_nz"}) {
        files << name.left(dot) + QLatin1String(suffix) + name.mid(dot);
    }
    return files;
}

TEST_F(KartovelDocumentTest, SettingsAndSavedBytesAreTheCommandLines)
{
    ASSERT_TRUE(WriteTestPNG(path("Earth.png"), 32, 16));
    ASSERT_TRUE(WriteTestPNG(path("Cross.png"), 24, 18));
    ASSERT_TRUE(WriteTestPNG(path("Tile.png"), 12, 8));
    ASSERT_TRUE(WriteTestPNG(path("Cap.png"), 16, 16));
    // A quarter of a cap as published: georeferenced, its place on the polar plane (off the pole's
    // centre) told by its geotransform.
    const QByteArray earth = QFile::encodeName(path("Earth.png")), whole = QFile::encodeName(path("Whole.tif")),
                     told = QFile::encodeName(path("Cap.tif"));
    ASSERT_EQ(RunProgram({KARTOVEL_BINARY, "--quiet", "-i", "latlong", earth.constData(), "-o", "polar",
                          whole.constData(), "--pole", "south", "--polar-limit", "50", "--size", "16"}),
              0);
    ASSERT_EQ(RunProgram({"/usr/bin/gdal_translate", "-q", "-srcwin", "0", "0", "8", "8", whole.constData(),
                          told.constData()}),
              0);
    // The Moon's map, georeferenced: a TIFF output is drawn on its body.
    ASSERT_EQ(RunProgram({"/usr/bin/gdal_translate", "-q", "-a_srs", "IAU_2015:30100", "-a_ullr", "-180", "90", "180",
                          "-90", earth.constData(), QFile::encodeName(path("Moon.tif")).constData()}),
              0);
    struct Case {
        const char *name;
        const char *input; // null: the grid
        std::function<void(Document *)> set;
        std::vector<const char *> options; // the same settings on the command line
        const char *extension;             // of the file chosen, which chooses its format
    };
    const Case cases[] = {
        {"grid to Mercator, mirrored and turned", nullptr,
         [](Document *d) {
             d->setOutputFormat(OutputMenu("mercator"));
             d->setOutputSize(64);
             d->setRotateX(30);
             d->setRotateY(20);
             d->setRotateZ(10);
             d->setFlip(true);
         },
         {"--generate", "grid1", "--output", "mercator", "OUT", "--size", "64", "--flip", "--rotate", "30", "20", "10"},
         "png"},
        {"lat-long to a 16-bit cube, fast", "Earth.png",
         [](Document *d) {
             d->setOutputFormat(OutputMenu("cube"));
             d->setOutputSize(8);
             d->setFast(true);
             d->setSixteenBitPerChannel(true);
             d->setRotateY(90);
         },
         {"--input", "latlong", "IN", "--output", "cube", "OUT", "--size", "8", "--fast", "--sixteen-bit", "--rotate",
          "0", "90", "0"},
         "png"},
        {"lat-long to Mercator, area filter", "Earth.png",
         [](Document *d) {
             d->setOutputFormat(OutputMenu("mercator"));
             d->setOutputSize(32);
             d->setFilter(kConversionFilterArea);
         },
         {"--input", "latlong", "IN", "--output", "mercator", "OUT", "--size", "32", "--filter", "area"},
         "png"},
        {"cross to Gall-Peters", "Cross.png",
         [](Document *d) {
             d->setOutputFormat(OutputMenu("gall-peters"));
             d->setOutputSize(40);
         },
         {"--input", "cubex", "IN", "--output", "gall-peters", "OUT", "--size", "40"}, "png"},
        {"grid to a float OpenEXR map", nullptr,
         [](Document *d) {
             d->setOutputSize(16);
             d->setFileFormat(kFPMFileFormatOpenEXR);
             d->setBitDepth(32);
         },
         {"--generate", "grid1", "--output", "latlong", "OUT", "--size", "16", "--float"}, "exr"},
        {"lat-long to a JPEG at quality 60", "Earth.png",
         [](Document *d) {
             d->setOutputFormat(OutputMenu("latlong"));
             d->setOutputSize(16);
             d->setFileFormat(kFPMFileFormatJPEG);
             d->setQuality(60);
         },
         {"--input", "latlong", "IN", "--output", "latlong", "OUT", "--size", "16", "--quality", "60"}, "jpg"},
        {"lat-long to six TIFF faces", "Earth.png",
         [](Document *d) {
             d->setOutputFormat(OutputMenu("faces"));
             d->setOutputSize(8);
         },
         {"--input", "latlong", "IN", "--output", "faces", "OUT", "--size", "8"}, "tif"},
        // Several inputs: each later one over the earlier ones, as the command line's several -i.
        {"a tile across the antimeridian over a map", "Earth.png",
         [this](Document *d) {
             ASSERT_TRUE(AddInput(d, path("Tile.png")));
             ASSERT_TRUE(d->setInputExtentText(1, "150 -30 240 30"));
             d->setOutputFormat(OutputMenu("latlong"));
             d->setOutputSize(32);
         },
         {"--input", "latlong", "IN", "--input", "latlong", "TILE", "--extent", "150", "-30", "240", "30", "--output",
          "latlong", "OUT", "--size", "32"},
         "png"},
        {"a map moved over a tile in 0-360 longitudes", "Earth.png",
         [this](Document *d) {
             ASSERT_TRUE(AddInput(d, path("Tile.png")));
             ASSERT_TRUE(d->setInputExtentText(1, "270 0 360 60"));
             ASSERT_TRUE(d->moveInput(1, 0));
             d->setOutputFormat(OutputMenu("mercator"));
             d->setOutputSize(24);
         },
         {"--input", "latlong", "TILE", "--extent", "270", "0", "360", "60", "--input", "latlong", "IN", "--output",
          "mercator", "OUT", "--size", "24"},
         "png"},
        {"a south polar cap to 55 degrees over a map, to a south polar map to 40", "Earth.png",
         [this](Document *d) {
             ASSERT_TRUE(AddInput(d, path("Cap.png")));
             ASSERT_TRUE(d->setInputFormatAt(1, InputMenu("polar")));
             d->setInputPole(1, false);
             ASSERT_TRUE(d->setInputPolarLimit(1, 55));
             d->setOutputFormat(OutputMenu("polar"));
             d->setOutputSize(24);
             d->setOutputPole(false);
             ASSERT_TRUE(d->setOutputPolarLimit(40));
             d->setStreamedSaveBytes(0); // rendered as it is written
         },
         {"--input", "latlong", "IN", "--input", "polar", "CAP", "--pole", "south", "--polar-limit", "55", "--output",
          "polar", "OUT", "--pole", "south", "--polar-limit", "40", "--size", "24"},
         "png"},
        {"a georeferenced south polar cap over a map", "Earth.png",
         [this](Document *d) {
             ASSERT_TRUE(AddInput(d, path("Cap.tif")));
             EXPECT_EQ(d->inputFormatAt(1), InputMenu("polar"));
             d->setOutputFormat(OutputMenu("orthographic"));
             d->setOutputSize(24);
             d->setRotateX(-80);
         },
         {"--input", "latlong", "IN", "--input", "auto", "TOLD", "--output", "orthographic", "OUT", "--size", "24",
          "--rotate", "-80", "0", "0"},
         "png"},
        {"the georeferenced Moon to a south polar GeoTIFF of its body", "Moon.tif",
         [](Document *d) {
             d->setOutputFormat(OutputMenu("polar"));
             d->setOutputSize(16);
             d->setOutputPole(false);
             ASSERT_TRUE(d->setOutputPolarLimit(50));
         },
         {"--input", "auto", "IN", "--output", "polar", "OUT", "--pole", "south", "--polar-limit", "50", "--size", "16"},
         "tif"},
        {"lat-long to a cube through the lanczos filter of 3 lobes", "Earth.png",
         [](Document *d) {
             d->setOutputFormat(OutputMenu("cube"));
             d->setOutputSize(8);
             d->setFilter(kConversionFilterLanczos);
             d->setLobes(3);
         },
         {"--input", "latlong", "IN", "--output", "cube", "OUT", "--size", "8", "--filter", "lanczos", "--lobes", "3"},
         "png"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Document *document = c.input ? openDocument(path(c.input)) : newGridDocument();
        c.set(document);
        SaveDialogSeam dialog(document);
        document->performFinalRender();
        ASSERT_TRUE(dialog.isShown());
        const QString fromDocument = path(QString("document-%1.%2").arg(n).arg(c.extension));
        dialog.confirm(fromDocument);
        Requests requests(document);
        ASSERT_TRUE(RunEventsUntil([&] { return document->canPerformFinalRender(); }));
        EXPECT_TRUE(requests.lines.filter("alert").isEmpty());

        const QByteArray input = QFile::encodeName(c.input ? path(c.input) : QString());
        const QByteArray tile = QFile::encodeName(path("Tile.png")), cap = QFile::encodeName(path("Cap.png"));
        const QByteArray output = QFile::encodeName(path(QString("command-line-%1.%2").arg(n).arg(c.extension)));
        std::vector<const char *> arguments = {KARTOVEL_BINARY, "--quiet"};
        for (const char *option : c.options) {
            const QByteArray word(option);
            arguments.push_back(word == "IN"     ? input.constData()
                                : word == "TILE" ? tile.constData()
                                : word == "CAP"  ? cap.constData()
                                : word == "TOLD" ? told.constData()
                                : word == "OUT"  ? output.constData()
                                                 : option);
        }
        // The document describes its conversion as the command line does...
        Settings parsed = DefaultSettings();
        ASSERT_TRUE(ParseArguments(int(arguments.size()), arguments.data(), &parsed));
        const ConversionSettings &ours = document->conversionSettings();
        EXPECT_EQ(ours.generator, parsed.conversion.generator);
        if (!ours.generator && parsed.conversion.input->storage != kProjectionGuessed) {
            EXPECT_EQ(ours.input, parsed.conversion.input);
        }
        EXPECT_EQ(ours.output, parsed.conversion.output);
        EXPECT_EQ(ours.size, parsed.conversion.size);
        EXPECT_EQ(ours.fast, parsed.conversion.fast);
        EXPECT_EQ(ours.jitter, parsed.conversion.jitter);
        EXPECT_EQ(ours.filter, parsed.conversion.filter);
        EXPECT_EQ(ours.bitDepth, parsed.conversion.bitDepth);
        EXPECT_EQ(ours.quality, parsed.conversion.quality);
        EXPECT_EQ(ConversionRenderFlags(ours), ConversionRenderFlags(parsed.conversion)); // the lobes among them
        EXPECT_TRUE(VelMatrixEqual(ours.transform, parsed.conversion.transform));
        ASSERT_EQ(ConversionInputCount(ours), ConversionInputCount(parsed.conversion));
        for (uint32_t i = 0; i < ConversionInputCount(ours); i++) {
            const ConversionInput a = ConversionInputAt(ours, i), b = ConversionInputAt(parsed.conversion, i);
            if (b.projection->storage == kProjectionGuessed) {
                continue; // told by the file, as the saved bytes show
            }
            EXPECT_EQ(a.projection, b.projection) << i;
            EXPECT_EQ(a.placement.limited, b.placement.limited) << i;
            EXPECT_EQ(QString::number(a.placement.extent.west) + ' ' + QString::number(a.placement.extent.north),
                      QString::number(b.placement.extent.west) + ' ' + QString::number(b.placement.extent.north));
            EXPECT_EQ(ConversionPlacementPole(a.placement).pole, ConversionPlacementPole(b.placement).pole) << i;
            EXPECT_EQ(ConversionPlacementPole(a.placement).limit, ConversionPlacementPole(b.placement).limit) << i;
        }
        EXPECT_EQ(ConversionPlacementPole(ours.outputPlacement).pole, ConversionPlacementPole(parsed.conversion.outputPlacement).pole);
        EXPECT_EQ(ConversionPlacementPole(ours.outputPlacement).limit,
                  ConversionPlacementPole(parsed.conversion.outputPlacement).limit);
        // ...and writes what the command line writes.
        ASSERT_EQ(RunProgram(arguments), 0);
        const QStringList documentFiles = SavedFiles(fromDocument, document->outputFormat()),
                          commandLineFiles = SavedFiles(QFile::decodeName(output), document->outputFormat());
        for (qsizetype i = 0; i < documentFiles.size(); i++) {
            SCOPED_TRACE(documentFiles[i].toStdString());
            const QByteArray written = Contents(documentFiles[i]);
            EXPECT_FALSE(written.isEmpty());
            EXPECT_TRUE(written == Contents(commandLineFiles[i]));
        }
        delete document;
        n++;
    }
}

TEST_F(KartovelDocumentTest, ClosingDuringTheFinalRenderAsksThenLeavesNoJob)
{
    Document *document = newGridDocument();
    document->setOutputSize(2048); // takes a while
    Requests requests(document);
    SaveDialogSeam dialog(document);
    document->performFinalRender();
    ASSERT_NE(document->finalRenderer(), nullptr);
    EXPECT_FALSE(document->shouldClose()); // the user keeps it
    ASSERT_EQ(requests.lines, QStringList({"question: The full-size image is still being rendered."}));
    // Asking must not disturb the work: after a refusal the same render is still running.
    EXPECT_TRUE(document->finalRenderer()->isRendering()); // nothing is lost
    requests.closeAnswer = true;
    EXPECT_TRUE(document->shouldClose());
    // The second call asks again instead of remembering the first answer, and it asks once.
    EXPECT_EQ(requests.lines.size(), 2);
    delete document; // what the window does once it has closed
    EXPECT_TRUE(BackgroundJob::waitForLiveJobs(std::chrono::seconds(60)));
    EXPECT_EQ(BackgroundJob::liveCount(), 0u);
    // The save panel was never confirmed, so there is no chosen name, and the folder must hold no
    // PNG at all.
    EXPECT_EQ(QDir(path(".")).entryList({"*.png"}), QStringList());
}

// Closing while the file is written asks: kept, the whole file is written; stopped, nothing is
// left, not even the temporary; deleted (the end of the application), the whole file still is.
TEST_F(KartovelDocumentTest, ClosingDuringTheSaveAsksWhetherToStopIt)
{
    struct Case {
        const char *name;
        bool answer;
        bool deleteAtOnce;
        bool written;
    };
    for (const Case c : {Case{"kept", false, false, true}, Case{"stopped", true, false, false},
                         Case{"deleted while writing", false, true, true}}) {
        SCOPED_TRACE(c.name);
        QPointer<Document> document = newGridDocument();
        document->setFast(true);
        document->setOutputSize(2048); // a file that takes a while to write
        Requests requests(document);
        requests.closeAnswer = c.answer;
        SaveDialogSeam dialog(document);
        document->performFinalRender();
        ASSERT_TRUE(RunEventsUntil([&] { return document->hasReadyImage(); }, 120));
        const QString output = path(QString("Closing-%1.png").arg(c.name));
        dialog.confirm(output);
        ASSERT_TRUE(document->isWriting());
        if (c.deleteAtOnce) {
            delete document;
        } else {
            EXPECT_EQ(document->shouldClose(), c.answer);
            EXPECT_TRUE(requests.lines.contains("question: The file will not be written; a file already at its "
                                                "place stays as it was."));
        }
        ASSERT_TRUE(BackgroundJob::waitForLiveJobs(std::chrono::seconds(60)));
        RunEventsFor(20);
        delete document;
        FPMPixMapRef written = ReadPNG(output);
        EXPECT_EQ(written != nullptr, c.written);
        if (written) {
            EXPECT_EQ(FPMGetWidth(written), 4096u);
            FPMRelease(&written);
        }
        // No temporary of the safe replacement is left beside it.
        EXPECT_EQ(QDir(path(".")).entryList(QDir::Files | QDir::Hidden).filter(".Closing"), QStringList());
    }
}

// Stopping a save in any format, and of the six face files, leaves the files that were there as
// they were and no temporary beside them.
TEST_F(KartovelDocumentTest, StoppingASaveKeepsTheOldFilesInEveryFormat)
{
    struct Case {
        const char *name; // chosen in the save panel
        qulonglong outputFormat;
        uint bitDepth;
    };
    int n = 0;
    for (const Case c : {Case{"Stopped.tif", OutputMenu("latlong"), 8}, Case{"Stopped.exr", OutputMenu("latlong"), 32},
                         Case{"Stopped.jpg", OutputMenu("latlong"), 8}, Case{"Stopped.png", OutputMenu("faces"), 16},
                         Case{"Stopped.exr", OutputMenu("faces"), 16}}) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(c.outputFormat);
        const QDir folder(path(QString("case-%1").arg(n++))); // only the files of this case
        ASSERT_TRUE(QDir().mkpath(folder.path()));
        const QString output = folder.filePath(c.name);
        const QStringList old = SavedFiles(output, c.outputFormat);
        for (const QString &name : old) {
            QFile file(name);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("the old " + QFile::encodeName(QFileInfo(name).fileName()));
        }
        QPointer<Document> document = newGridDocument();
        document->setFast(true);
        document->setOutputFormat(c.outputFormat);
        document->setOutputSize(1024); // files that take a while to write
        document->setBitDepth(c.bitDepth);
        Requests requests(document);
        requests.closeAnswer = true;
        SaveDialogSeam dialog(document);
        document->performFinalRender();
        ASSERT_TRUE(RunEventsUntil([&] { return document->hasReadyImage(); }, 120));
        dialog.confirm(output);
        ASSERT_TRUE(document->isWriting());
        EXPECT_TRUE(document->shouldClose());
        EXPECT_TRUE(requests.lines.contains("question: The file will not be written; a file already at its "
                                            "place stays as it was."));
        ASSERT_TRUE(BackgroundJob::waitForLiveJobs(std::chrono::seconds(60)));
        RunEventsFor(20);
        delete document;
        for (const QString &name : old) {
            EXPECT_EQ(Contents(name), "the old " + QFile::encodeName(QFileInfo(name).fileName())) << name.toStdString();
        }
        QStringList names;
        for (const QString &name : old) {
            names << QFileInfo(name).fileName();
        }
        QStringList found = folder.entryList(QDir::Files | QDir::Hidden);
        names.sort();
        found.sort();
        EXPECT_EQ(found, names);
    }
}

TEST_F(KartovelDocumentTest, ClosingWhileLoadingAsksWhetherToStop)
{
    const QString file = path("Slow.png");
    BlockedLoad load(file);
    ASSERT_TRUE(load.isMade());
    Document *document = openDocument(file, false);
    Requests requests(document);
    // The recorder answers no at first, so the load must simply go on; the same question is then
    // answered with yes.
    EXPECT_FALSE(document->shouldClose());
    EXPECT_TRUE(document->isLoading());
    requests.closeAnswer = true;
    EXPECT_TRUE(document->shouldClose());
    EXPECT_EQ(requests.lines, QStringList(2, "question: The image is still being loaded."));
    // The read is still held back here, even after the close was agreed, and has to be let go so
    // that its background job can end.
    load.release();
}

// A drag turns the planet as the task says: horizontally about its axis (the other way when
// mirrored), vertically about x, kept within +-90 degrees; both views restart, the globe fast at
// the panel's side, and the renderers they replace are gone, and with them their renders.
TEST_F(KartovelDocumentTest, GlobeDragTurnsThePlanetAndRestartsBothViews)
{
    Document *document = newGridDocument();
    document->setGlobeSize(200); // radius 100: a drag of 100 pixels is one radian
    const double radian = 57.29577951308232;
    struct Step {
        const char *name;
        double dx, dy;
        bool flip;
        float rotateX, rotateY;
    } steps[] = {
        {"right", 50, 0, false, 0, float(-0.5 * radian)},
        {"up", 0, -50, false, float(0.5 * radian), float(-0.5 * radian)},
        {"far up, stops at 90", 0, -500, false, 90, float(-0.5 * radian)},
        {"down", 0, 100, false, float(90 - radian), float(-0.5 * radian)},
        {"right, mirrored", 50, 0, true, float(90 - radian), 0},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        document->setFlip(step.flip);
        QPointer<KartovelRenderer> globe = document->globeRenderer(), preview = document->previewRenderer();
        ASSERT_FALSE(globe.isNull());
        int changes = 0;
        auto counter = [&] { changes++; };
        QMetaObject::Connection x = QObject::connect(document, &Document::rotateXChanged, counter);
        QMetaObject::Connection y = QObject::connect(document, &Document::rotateYChanged, counter);
        document->turnGlobe(step.dx, step.dy);
        QObject::disconnect(x);
        QObject::disconnect(y);
        EXPECT_EQ(changes, 1);
        EXPECT_NEAR(document->rotateX(), step.rotateX, 1e-3);
        EXPECT_NEAR(document->rotateY(), step.rotateY, 1e-3);
        EXPECT_TRUE(globe.isNull());
        EXPECT_TRUE(preview.isNull());
        KartovelRenderer *turned = document->globeRenderer();
        ASSERT_NE(turned, nullptr);
        EXPECT_TRUE(turned->fast());
        EXPECT_EQ(turned->output(), OutputRow("orthographic"));
        EXPECT_EQ(turned->outputSize(), 200u);
        EXPECT_EQ(turned->rotateY(), document->rotateY());
        EXPECT_EQ(turned->flip(), step.flip);
        ASSERT_NE(document->previewRenderer(), nullptr);
        EXPECT_TRUE(document->previewRenderer()->fast());
    }
    // At rest the globe is rendered once more, sharp, at the panel's side.
    KartovelRenderer *globe = document->globeRenderer();
    ASSERT_TRUE(RunEventsUntil([&] { return !document->globeRenderer(); }));
    EXPECT_EQ(document->globeImage().size(), QSize(200, 200));
    EXPECT_EQ(qAlpha(document->globeImage().pixel(0, 0)), 0); // the corner is off the planet
    (void)globe;
    document->resetRotation();
    EXPECT_EQ(document->rotateX(), 0.0f);
    EXPECT_EQ(document->rotateY(), 0.0f);
}

TEST_F(KartovelDocumentTest, SizeStatusFollowsTheOutputTypeAndSize)
{
    Document *document = newGridDocument();
    int changes = 0;
    QObject::connect(document, &Document::sizeStatusChanged, [&] { changes++; });
    const struct {
        qulonglong format;
        qlonglong size;
        const char *status;
    } cases[] = {
        {OutputMenu("latlong"), 1024, "Input: built-in grid   Output: 2048 \u00d7 1024 pixels"},
        {OutputMenu("cube"), 1024, "Input: built-in grid   Output: 1024 \u00d7 6144 pixels, faces 1024 \u00d7 1024"},
        {OutputMenu("cubex"), 256, "Input: built-in grid   Output: 1024 \u00d7 768 pixels, faces 256 \u00d7 256"},
        {OutputMenu("hstrip"), 256, "Input: built-in grid   Output: 1536 \u00d7 256 pixels, faces 256 \u00d7 256"},
        {OutputMenu("vcross"), 256, "Input: built-in grid   Output: 768 \u00d7 1024 pixels, faces 256 \u00d7 256"},
        {OutputMenu("faces"), 256, "Input: built-in grid   Output: 256 \u00d7 1536 pixels, faces 256 \u00d7 256"},
        {OutputMenu("gall-peters"), 256, "Input: built-in grid   Output: 256 \u00d7 162 pixels"},
        {OutputMenu("orthographic"), 300, "Input: built-in grid   Output: 300 \u00d7 300 pixels"},
    };
    for (const auto &c : cases) {
        document->setOutputFormat(c.format);
        document->setOutputSize(c.size);
        EXPECT_EQ(document->sizeStatus(), QString::fromUtf8(c.status));
    }
    EXPECT_EQ(changes, 9); // seven changes of type, two of size
    const QString file = path("Earth.png");
    ASSERT_TRUE(WriteTestPNG(file, 64, 32));
    Document *image = openDocument(file);
    EXPECT_EQ(image->sizeStatus(), QString::fromUtf8("Input: 64 \u00d7 32 pixels   Output: 64 \u00d7 48 pixels, faces 16 \u00d7 16"));
}

// A georeferenced image opens as -i auto takes it: its CRS tells the projection, its geotransform
// the part of the sphere, and the status bar names its body and that part.
// The list of inputs as the window shows it, and what it refuses in the command line's words.
TEST_F(KartovelDocumentTest, InputsAreListedAddedMovedAndRefusedAsTheCommandLineRefusesThem)
{
    ASSERT_TRUE(WriteTestPNG(path("Moon.png"), 32, 16));
    ASSERT_TRUE(WriteTestPNG(path("tile.png"), 16, 16));
    const QByteArray tile = QFile::encodeName(path("tile.png")), georeferenced = QFile::encodeName(path("east.tif"));
    ASSERT_EQ(RunProgram({"/usr/bin/gdal_translate", "-q", "-a_srs", "IAU_2015:30100", "-a_ullr", "90", "60", "180", "0",
                          tile.constData(), georeferenced.constData()}),
              0);
    Document *document = openDocument(path("Moon.png"));
    QStringList said;
    QObject::connect(document, &Document::statusMessageRequested, document, [&](const QString &line) { said << line; });
    int listChanges = 0;
    QObject::connect(document, &Document::inputsChanged, document, [&] { listChanges++; });
    ASSERT_TRUE(AddInput(document, path("tile.png")));
    ASSERT_TRUE(AddInput(document, path("east.tif")));
    EXPECT_GE(listChanges, 2);
    // Each by its name, read as -i auto reads it: a square plain image stretched as lat-long, the
    // georeferenced tile with the extent of its geotransform.
    ASSERT_EQ(document->inputCount(), 3);
    EXPECT_EQ(QStringList({document->inputName(0), document->inputName(1), document->inputName(2)}),
              QStringList({"Moon.png", "tile.png", "east.tif"}));
    EXPECT_EQ(document->inputImageSize(1), QSize(16, 16));
    EXPECT_EQ(document->inputFormatAt(1), InputMenu("latlong"));
    EXPECT_EQ(document->inputExtentText(1), "");
    EXPECT_EQ(document->inputFormatAt(2), InputMenu("latlong"));
    EXPECT_EQ(document->inputExtentText(2), "90 0 180 60");
    EXPECT_TRUE(document->sizeStatus().contains("and 2 more inputs")) << document->sizeStatus().toStdString();
    Requests requests(document); // connected while the document lives
    {
        // A map of another body is refused as the command line refuses it.
        const QByteArray mars = QFile::encodeName(path("mars.tif"));
        ASSERT_EQ(RunProgram({"/usr/bin/gdal_translate", "-q", "-a_srs", "IAU_2015:49900", "-a_ullr", "0", "60", "90",
                              "0", tile.constData(), mars.constData()}),
                  0);
        ASSERT_TRUE(document->addInputFromURL(QUrl::fromLocalFile(path("mars.tif"))));
        ASSERT_TRUE(RunEventsUntil([&] { return !document->isLoading(); }));
        EXPECT_EQ(document->inputCount(), 3);
        QString errors;
        EXPECT_NE(RunProgram({KARTOVEL_BINARY, "--quiet", "-i", "auto", georeferenced.constData(), "-i", "auto", mars.constData(),
                              "-o", "latlong", "/dev/null"},
                             &errors),
                  0);
        EXPECT_EQ(requests.lines.filter("alert").join('\n').toStdString(),
                  ("alert: The image could not be added. / " + errors.trimmed()).toStdString());
    }

    // Refusals, each the command line's own line for the same option on the same input.
    struct Refusal {
        const char *name;
        std::function<bool()> change;
        std::vector<const char *> options; // after "--input TYPE tile.png"
    };
    const Refusal refusals[] = {
        {"south above north", [&] { return document->setInputExtentText(1, "0 60 90 0"); }, {"latlong", "--extent", "0", "60", "90", "0"}},
        {"a latitude beyond the pole", [&] { return document->setInputExtentText(1, "0 -100 90 0"); },
         {"latlong", "--extent", "0", "-100", "90", "0"}},
        {"a longitude beyond 360", [&] { return document->setInputExtentText(1, "0 0 400 60"); }, {"latlong", "--extent", "0", "0", "400", "60"}},
        {"no width", [&] { return document->setInputExtentText(1, "10 0 10 60"); }, {"latlong", "--extent", "10", "0", "10", "60"}},
        {"a word", [&] { return document->setInputExtentText(1, "0 0 east 60"); }, {"latlong", "--extent", "0", "0", "east", "60"}},
        {"a Mercator tile to the pole",
         [&] { return document->setInputExtentText(1, "0 0 90 90") && document->setInputFormatAt(1, InputMenu("mercator")); },
         {"mercator", "--extent", "0", "0", "90", "90"}},
        {"an extent on an orthographic map",
         [&] { return document->setInputExtentText(1, "") && document->setInputFormatAt(1, InputMenu("orthographic")) &&
                      document->setInputExtentText(1, "0 0 90 60"); },
         {"orthographic", "--extent", "0", "0", "90", "60"}},
        {"a polar limit at the pole",
         [&] { return document->setInputFormatAt(1, InputMenu("polar")) && document->setInputPolarLimit(1, 90); },
         {"polar", "--polar-limit", "90"}},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.name);
        said.clear();
        EXPECT_FALSE(r.change());
        std::vector<const char *> arguments = {KARTOVEL_BINARY, "--input", r.options[0], tile.constData()};
        arguments.insert(arguments.end(), r.options.begin() + 1, r.options.end());
        arguments.insert(arguments.end(), {"--output", "latlong", "/dev/null"});
        QString errors;
        EXPECT_NE(RunProgram(arguments, &errors), 0);
        ASSERT_EQ(said.size(), 1);
        EXPECT_EQ(said[0] + '\n', errors);
    }
    // A refused change leaves the input as it was; an extent kept for a projection that takes
    // none applies again with one that does.
    EXPECT_EQ(document->inputFormatAt(1), InputMenu("polar"));
    ASSERT_TRUE(document->setInputFormatAt(1, InputMenu("latlong")));
    ASSERT_TRUE(document->setInputExtentText(1, "0 0 90 60"));
    ASSERT_TRUE(document->setInputFormatAt(1, InputMenu("orthographic")));
    EXPECT_FALSE(ConversionInputAt(document->conversionSettings(), 1).placement.limited);
    EXPECT_FALSE(document->inputTakesExtent(1));
    ASSERT_TRUE(document->setInputFormatAt(1, InputMenu("gall-peters")));
    EXPECT_TRUE(ConversionInputAt(document->conversionSettings(), 1).placement.limited);
    EXPECT_EQ(document->inputExtentText(1), "0 0 90 60");

    // Reordered and removed, the conversion follows; the last input stays.
    ASSERT_TRUE(document->moveInput(2, 0));
    EXPECT_EQ(document->inputName(0), "east.tif");
    EXPECT_EQ(document->conversionSettings().input, InputRow("latlong"));
    EXPECT_TRUE(document->conversionSettings().placement.limited);
    EXPECT_EQ(document->conversionSettings().moreInputs[1].projection, InputRow("gall-peters"));
    ASSERT_TRUE(document->removeInput(0));
    ASSERT_TRUE(document->removeInput(1));
    EXPECT_EQ(document->inputCount(), 1);
    EXPECT_EQ(document->inputName(0), "Moon.png");
    EXPECT_EQ(document->conversionSettings().moreInputCount, 0u);
    EXPECT_FALSE(document->conversionSettings().placement.limited);
    EXPECT_FALSE(document->removeInput(0));
    // An image that cannot be read is said and leaves the document as it was.
    requests.lines.clear();
    ASSERT_TRUE(document->addInputFromURL(QUrl::fromLocalFile(path("missing.png"))));
    ASSERT_TRUE(RunEventsUntil([&] { return !document->isLoading(); }));
    EXPECT_EQ(document->inputCount(), 1);
    EXPECT_TRUE(requests.lines.filter("alert: The image could not be added.").size() == 1) << requests.lines.join('\n').toStdString();
    EXPECT_TRUE(requests.lines.filter("close").isEmpty());
}

// The core's number of inputs at most, and the 65th refused in the command line's words.
TEST_F(KartovelDocumentTest, ADocumentHoldsAtMostTheConversionsInputs)
{
    ASSERT_TRUE(WriteTestPNG(path("map.png"), 8, 4));
    Document *document = openDocument(path("map.png"));
    while (document->inputCount() < int(kConversionMaxInputs)) {
        ASSERT_TRUE(AddInput(document, path("map.png")));
    }
    QStringList said;
    QObject::connect(document, &Document::statusMessageRequested, document, [&](const QString &line) { said << line; });
    EXPECT_FALSE(document->addInputFromURL(QUrl::fromLocalFile(path("map.png"))));
    EXPECT_FALSE(document->isLoading());
    const QByteArray map = QFile::encodeName(path("map.png"));
    std::vector<const char *> arguments = {KARTOVEL_BINARY};
    for (uint32_t i = 0; i <= kConversionMaxInputs; i++) {
        arguments.insert(arguments.end(), {"-i", "latlong", map.constData()});
    }
    arguments.insert(arguments.end(), {"-o", "latlong", "/dev/null"});
    QString errors;
    EXPECT_NE(RunProgram(arguments, &errors), 0);
    ASSERT_EQ(said.size(), 1);
    EXPECT_EQ(said[0] + '\n', errors);
    EXPECT_EQ(document->conversionSettings().moreInputCount, kConversionMaxInputs - 1);
}

TEST_F(KartovelDocumentTest, GeoreferencedImagesOpenAsTheirCRSTellsThem)
{
    const QString plain = path("moon.png");
    ASSERT_TRUE(WriteTestPNG(plain, 64, 64));
    const QByteArray source = QFile::encodeName(plain);
    const struct {
        const char *name;
        std::vector<const char *> georeference;
        qulonglong input;
        const char *status;
    } cases[] = {
        // A square map that its shape would have stretched as lat-long, from 0 to 360 degrees.
        {"east.tif", {"-a_srs", "IAU_2015:30100", "-a_ullr", "0", "90", "360", "-90"}, InputMenu("latlong"),
         "Input: 64 \u00d7 64 pixels, Moon, longitudes 0\u00b0 to 360\u00b0, latitudes -90\u00b0 to 90\u00b0"},
        // Mercator's square map on the Moon's sphere.
        {"mercator.tif",
         {"-a_srs", "+proj=merc +R=1737400 +units=m +no_defs", "-a_ullr", "-5458203.0763", "5458203.0763",
          "5458203.0763", "-5458203.0763"},
         InputMenu("mercator"), "Input: 64 \u00d7 64 pixels, Moon, the whole sphere"},
        // A cap of the south pole in the Moon's polar stereographic CRS, the pole off its centre.
        {"south.tif", {"-a_srs", "IAU_2015:30135", "-a_ullr", "-400000", "900000", "800000", "-300000"},
         InputMenu("polar"), "Input: 64 \u00d7 64 pixels, Moon, a cap of the south pole"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray file = QFile::encodeName(path(c.name));
        std::vector<const char *> arguments = {"/usr/bin/gdal_translate", "-q"};
        arguments.insert(arguments.end(), c.georeference.begin(), c.georeference.end());
        arguments.insert(arguments.end(), {source.constData(), file.constData()});
        ASSERT_EQ(RunProgram(arguments), 0);
        Document *document = openDocument(QFile::decodeName(file));
        ASSERT_NE(document->sourcePixMap(), nullptr);
        EXPECT_EQ(document->inputFormat(), c.input);
        EXPECT_TRUE(document->sizeStatus().startsWith(QString::fromUtf8(c.status))) << document->sizeStatus().toStdString();
        delete document;
    }
}

// The exposure is applied to what was rendered, without rendering again.
TEST_F(KartovelDocumentTest, ExposureScalesTheShownPreviewWithoutRenderingAgain)
{
    Document *document = newGridDocument();
    ASSERT_TRUE(waitForPreview(document));
    EXPECT_FALSE(document->isHighDynamicRange()); // the grid is white at most
    // This copy keeps its pixels when the document shows a new image, so it can serve for the
    // comparison at the end.
    const QImage before = document->previewImage();
    const QPoint white(before.width() / 2 + 3, before.height() / 2 + 7); // between grid lines
    // Guards the choice of the point: on a grid line the value expected further down would be
    // wrong for reasons that have nothing to do with exposure.
    ASSERT_EQ(qRed(before.pixel(white)), 255);
    int shown = 0;
    QObject::connect(document, &Document::previewImageChanged, [&] { shown++; });
    document->setExposure(-1);
    // The new image arrives within the setter, without running events, and exactly once.
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(document->previewRenderer(), nullptr);
    // One stop down halves the linear value. The sRGB curve puts 0.5 between 187 and 188, and a
    // plain power of 2.2 puts it at 186; the tolerance of 2 takes in both.
    EXPECT_NEAR(qRed(document->previewImage().pixel(white)), 186, 2); // linear 0.5 in sRGB
    document->setExposure(0);
    // Going back to 0 gives the identical image, which holds because the exposure is worked out
    // from the kept render and not from the darkened 8-bit picture, where rounding would have lost
    // detail.
    EXPECT_EQ(document->previewImage(), before);
}

// The output's size keeps the image's detail (as many pixels to a quarter turn) at the preferred
// factor, for whatever type is chosen: a cube texture at the nearest power of two. The grid has no
// detail of its own and keeps its size.
TEST_F(KartovelDocumentTest, OutputSizeKeepsTheImagesDetailAtItsFactorForEveryType)
{
    const QString file = path("Mars.png");
    ASSERT_TRUE(WriteTestPNG(file, 64, 32)); // 16 pixels to a quarter turn
    auto *document = keep(new Document);
    document->setPreferredOutput(-1, 2);
    ASSERT_TRUE(document->readFromURL(QUrl::fromLocalFile(file)));
    ASSERT_TRUE(RunEventsUntil([&] { return !document->isLoading(); }));
    EXPECT_EQ(document->outputFormat(), OutputMenu("cubex"));
    EXPECT_EQ(document->outputSize(), 32);
    EXPECT_DOUBLE_EQ(document->detailFactor(), 2);
    const struct {
        const char *output;
        qlonglong size;
    } cases[] = {{"latlong", 64}, {"mercator", 128}, {"orthographic", 64}, {"ktx2", 32}, {"cube", 32}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.output);
        document->setOutputFormat(OutputMenu(c.output));
        EXPECT_EQ(document->outputSize(), c.size);
    }
    document->setOutputSize(24); // typed: a factor of its own
    EXPECT_DOUBLE_EQ(document->detailFactor(), 1.5);
    document->setOutputFormat(OutputMenu("ktx2"));
    EXPECT_EQ(document->outputSize(), 32); // 24 to the nearest power of two
    document->setOutputFormat(OutputMenu("latlong"));
    EXPECT_EQ(document->outputSize(), 64);

    Document *grid = newGridDocument();
    grid->setPreferredOutput(int32_t(OutputMenu("mercator")), 4);
    EXPECT_EQ(grid->outputFormat(), OutputMenu("mercator"));
    EXPECT_EQ(grid->outputSize(), 1024);
    EXPECT_EQ(grid->detailFactor(), 0);

    // A tile of a quarter of the longitudes and of the latitudes has the detail of its whole map,
    // and no notice of a shape of its own.
    const QByteArray tile = QFile::encodeName(path("tile.png")), placed = QFile::encodeName(path("tile.tif"));
    ASSERT_TRUE(WriteTestPNG(path("tile.png"), 16, 8));
    ASSERT_EQ(RunProgram({"/usr/bin/gdal_translate", "-q", "-a_srs", "IAU_2015:30100", "-a_ullr", "0", "45", "90", "0",
                          tile.constData(), placed.constData()}),
              0);
    Document *part = openDocument(path("tile.tif"));
    part->setOutputFormat(OutputMenu("latlong"));
    EXPECT_EQ(part->outputSize(), 32);
    EXPECT_DOUBLE_EQ(part->detailFactor(), 1);
    EXPECT_EQ(part->stretchNotice(), "");
}

// Beyond four times the image's detail the document asks before it renders, from Save As and Save
// alike; the answer no renders nothing.
TEST_F(KartovelDocumentTest, AnOutputFarAboveTheImagesDetailAsksBeforeRendering)
{
    const QString file = path("Mars.png");
    ASSERT_TRUE(WriteTestPNG(file, 64, 32));
    Document *document = openDocument(file);
    document->setOutputFormat(OutputMenu("latlong"));
    QStringList questions;
    bool answer = false;
    QObject::connect(document, &Document::renderQuestionRequested, document,
                     [&](const QString &message, const QString &informative, bool *render) {
                         questions << message + " / " + informative;
                         *render = answer;
                     });
    SaveDialogSeam dialog(document);
    document->setOutputSize(128); // four times: no question
    document->performFinalRender();
    EXPECT_TRUE(questions.isEmpty());
    ASSERT_TRUE(dialog.isShown());
    dialog.cancel();
    ASSERT_TRUE(RunEventsUntil([&] { return document->canPerformFinalRender(); }));

    document->setOutputSize(512);
    for (auto start : {&Document::performFinalRender, &Document::save}) {
        (document->*start)();
        EXPECT_FALSE(dialog.isShown());
        EXPECT_EQ(document->finalRenderer(), nullptr);
        EXPECT_TRUE(document->canPerformFinalRender());
    }
    ASSERT_EQ(questions.size(), 2);
    EXPECT_EQ(questions[0], QString::fromUtf8("Render \"Mars.png\" at 16 times the detail of the image? / The output, "
                                              "1024 \u00d7 512 pixels, has 16 times as many pixels to a degree as "
                                              "the 64 \u00d7 32 image: it shows no more of the planet, and takes "
                                              "far longer to render and more room to save."));
    answer = true;
    document->performFinalRender();
    EXPECT_TRUE(dialog.isShown());
    dialog.cancel();
}

// An image of float samples is saved as floats at first (OpenEXR half floats); saving values above
// 1 in integer samples says that they are clipped. The exposure slider reaches down to where the
// brightest value is shown below white.
TEST_F(KartovelDocumentTest, AFloatImageSavesAsFloatsAndIntegerSamplesSayWhatIsClipped)
{
    const QString sky = path("Sky.exr"), dim = path("Dim.exr"), earth = path("Earth.png");
    ASSERT_TRUE(WriteTestEXR(sky, 32, 16, 5000));
    ASSERT_TRUE(WriteTestEXR(dim, 32, 16, 1));
    ASSERT_TRUE(WriteTestPNG(earth, 32, 16));
    Document *document = openDocument(sky);
    EXPECT_TRUE(document->isFloatSource());
    EXPECT_EQ(document->fileFormat(), qulonglong(kFPMFileFormatOpenEXR));
    EXPECT_EQ(document->bitDepth(), 8u); // half floats
    EXPECT_EQ(document->brightestValue(), 5000);
    EXPECT_EQ(document->lowestExposure(), -13); // 5000 / 2^13 is below 1
    int warnings = 0;
    QObject::connect(document, &Document::clipWarningChanged, [&] { warnings++; });
    const struct {
        FPMFileFormat format;
        uint bitDepth;
        bool clipped;
    } cases[] = {
        {kFPMFileFormatOpenEXR, 32, false}, {kFPMFileFormatPNG, 8, true},   {kFPMFileFormatPNG, 16, true},
        {kFPMFileFormatTIFF, 32, false},    {kFPMFileFormatTIFF, 16, true}, {kFPMFileFormatJPEG, 8, true},
        {kFPMFileFormatHDR, 8, false},      {kFPMFileFormatKTX2, 8, false}, {kFPMFileFormatWebP, 8, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " " << c.bitDepth);
        document->setFileFormat(c.format);
        document->setBitDepth(c.bitDepth);
        EXPECT_EQ(document->bitDepth(), c.bitDepth);
        EXPECT_EQ(!document->clipWarning().isEmpty(), c.clipped);
        if (c.clipped) {
            EXPECT_TRUE(document->clipWarning().contains(QLocale().toString(5000.0)))
                << document->clipWarning().toStdString();
        }
    }
    EXPECT_GE(warnings, int(std::size(cases)) - 1);

    // Floats that stay within 1 lose nothing in integer samples, and an image of integer samples
    // is saved as PNG.
    Document *dimDocument = openDocument(dim);
    EXPECT_EQ(dimDocument->fileFormat(), qulonglong(kFPMFileFormatOpenEXR));
    dimDocument->setFileFormat(kFPMFileFormatPNG);
    EXPECT_TRUE(dimDocument->clipWarning().isEmpty());
    EXPECT_EQ(dimDocument->lowestExposure(), -1);
    Document *earthDocument = openDocument(earth);
    EXPECT_FALSE(earthDocument->isFloatSource());
    EXPECT_EQ(earthDocument->fileFormat(), qulonglong(kFPMFileFormatPNG));
    EXPECT_TRUE(earthDocument->clipWarning().isEmpty());
}

// The quality is the command line's --quality: 1 to 100, 95 at first, and it reaches the
// conversion for JPEG and WebP alone (the other writers refuse one).
TEST_F(KartovelDocumentTest, QualityReachesTheFormatsThatHaveOne)
{
    Document *document = newGridDocument();
    EXPECT_EQ(document->quality(), 95u);
    for (uint refused : {0u, 101u}) {
        document->setQuality(refused);
        EXPECT_EQ(document->quality(), 95u);
    }
    document->setQuality(40);
    const struct {
        FPMFileFormat format;
        uint32_t quality;
    } cases[] = {{kFPMFileFormatPNG, 0}, {kFPMFileFormatJPEG, 40}, {kFPMFileFormatOpenEXR, 0}, {kFPMFileFormatWebP, 40}};
    for (const auto &c : cases) {
        document->setFileFormat(c.format);
        EXPECT_EQ(document->qualityApplies(), c.quality != 0);
        EXPECT_EQ(document->conversionSettings().quality, c.quality) << c.format;
    }
}

// An image of no input's shape is read stretched, and the document says so and names the types
// of its shape; an image of the input's shape, a cube layout and the grid have no notice, and
// neither has the image once the input chosen is of its shape.
TEST_F(KartovelDocumentTest, AStretchedImageHasANoticeNamingTheTypesOfItsShape)
{
    const struct {
        uint32_t width, height;
        const char *notice; // a part of it; null: none
    } cases[] = {
        {100, 100, "Its shape is that of: Mercator, Orthographic (Globe), Polar Stereographic. If it is one of them, "
                   "choose it as the input's projection."},
        {100, 30, "No projection has the image's shape (3.33\u00a0:\u00a01)."},
        {64, 32, nullptr},
        {60, 45, nullptr}, // a cross
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        const QString file = path(QString("image-%1x%2.png").arg(c.width).arg(c.height));
        ASSERT_TRUE(WriteTestPNG(file, c.width, c.height));
        Document *document = openDocument(file);
        if (c.notice) {
            EXPECT_TRUE(document->stretchNotice().startsWith(
                QString::fromUtf8("This %1 \u00d7 %2 image is not of the shape of a Latitude-Longitude map (2\u00a0:\u00a01): "
                                  "it is read stretched to that shape.")
                    .arg(c.width)
                    .arg(c.height)))
                << document->stretchNotice().toStdString();
            EXPECT_TRUE(document->stretchNotice().endsWith(QString::fromUtf8(c.notice)))
                << document->stretchNotice().toStdString();
        } else {
            EXPECT_EQ(document->stretchNotice(), QString());
        }
        if (c.width == c.height) {
            document->setInputFormat(InputMenu("orthographic"));
            EXPECT_EQ(document->stretchNotice(), QString());
        }
    }
    EXPECT_EQ(newGridDocument()->stretchNotice(), QString());
}

// Save As asks for the file; Save then writes it again without asking, while the output type and
// format are those it was saved with, and asks once they are not. Each save ends with its name
// and size (of the six faces together).
TEST_F(KartovelDocumentTest, SaveWritesTheSavedFileAgainAndSaysWhatItWrote)
{
    Document *document = newGridDocument();
    document->setOutputFormat(OutputMenu("latlong"));
    document->setOutputSize(16);
    QStringList ended;
    QObject::connect(document, &Document::saveEnded, [&](const QString &message) { ended << message; });
    SaveDialogSeam dialog(document);
    document->save(); // nothing saved yet: as Save As
    ASSERT_TRUE(dialog.isShown());
    const QString saved = path("Grid.png");
    dialog.confirm(saved);
    ASSERT_TRUE(RunEventsUntil([&] { return document->canPerformFinalRender(); }));
    ASSERT_EQ(ended.size(), 1);
    EXPECT_EQ(ended[0], QString::fromUtf8("Saved \"Grid.png\": 32 \u00d7 16 pixels, %1.")
                            .arg(QLocale().formattedDataSize(QFileInfo(saved).size())));
    EXPECT_EQ(document->savedPath(), saved);

    document->setRotateY(90);
    const QByteArray before = Contents(saved);
    document->save();
    EXPECT_FALSE(dialog.isShown());
    ASSERT_TRUE(RunEventsUntil([&] { return document->canPerformFinalRender(); }));
    EXPECT_EQ(ended.size(), 2);
    EXPECT_NE(Contents(saved), before); // turned

    for (auto change : std::vector<std::function<void()>>{[&] { document->setFileFormat(kFPMFileFormatTIFF); },
                                                          [&] { document->setOutputFormat(OutputMenu("faces")); }}) {
        change();
        document->save();
        ASSERT_TRUE(dialog.isShown());
        dialog.confirm(path("Faces.tif"));
        ASSERT_TRUE(RunEventsUntil([&] { return document->canPerformFinalRender(); }));
    }
    qint64 bytes = 0;
    for (const char *face : {"px", "nx", "py", "ny", "pz", "nz"}) {
        bytes += QFileInfo(path(QString("Faces_%1.tif").arg(face))).size();
    }
    ASSERT_EQ(ended.size(), 4);
    EXPECT_EQ(ended[3], QString::fromUtf8("Saved \"Faces_px.tif\" ... \"Faces_nz.tif\": 16 \u00d7 96 pixels, %1.")
                            .arg(QLocale().formattedDataSize(bytes)));
}

// Loading says at its end whether the image opened, which is what File > Open Recent records.
TEST_F(KartovelDocumentTest, LoadingSaysWhetherTheImageOpened)
{
    const QString good = path("Earth.png"), bad = path("Cut.png");
    ASSERT_TRUE(WriteTestPNG(good, 8, 4));
    ASSERT_TRUE(WriteTruncatedPNG(bad));
    for (const auto &[file, opened] : {std::pair{good, true}, {bad, false}}) {
        auto *document = keep(new Document);
        QList<bool> ends;
        QObject::connect(document, &Document::openingEnded, [&ends](bool ok) { ends << ok; });
        ASSERT_TRUE(document->readFromURL(QUrl::fromLocalFile(file)));
        ASSERT_TRUE(RunEventsUntil([&] { return !document || !document->isLoading(); }));
        RunEventsFor(20);
        EXPECT_EQ(ends, QList<bool>({opened})) << file.toStdString();
    }
}

// A view zoomed in on the preview has its sharp pass rendered finer, within the output's own size
// and the most pixels a preview may have, and the later passes keep that detail.
TEST_F(KartovelDocumentTest, AZoomedInPreviewIsRenderedFiner)
{
    Document *document = newGridDocument();
    document->setOutputFormat(OutputMenu("latlong"));
    document->setOutputSize(8192); // the large pass: 512
    ASSERT_TRUE(waitForPreview(document));
    EXPECT_EQ(document->previewImage().size(), QSize(1024, 512));
    document->previewShownAt(1.1); // about as fine as shown
    EXPECT_EQ(document->previewRenderer(), nullptr);
    document->previewShownAt(2);
    ASSERT_NE(document->previewRenderer(), nullptr);
    EXPECT_FALSE(document->previewRenderer()->fast());
    ASSERT_TRUE(waitForPreview(document));
    EXPECT_EQ(document->previewImage().size(), QSize(2048, 1024));
    document->setRotateY(10); // fast passes, then the sharp one as fine
    ASSERT_TRUE(waitForPreview(document));
    EXPECT_EQ(document->previewImage().size(), QSize(2048, 1024));
    document->previewShownAt(64); // at most 4096 x 4096 pixels' worth: 5792 x 2896
    ASSERT_NE(document->previewRenderer(), nullptr);
    EXPECT_EQ(document->previewRenderer()->outputSize(), 2896u);

    document->setOutputSize(700); // never finer than the output
    ASSERT_TRUE(waitForPreview(document));
    EXPECT_EQ(document->previewImage().size(), QSize(1400, 700));
    document->previewShownAt(0); // the whole preview in the view again
    document->setRotateY(20);
    ASSERT_TRUE(waitForPreview(document));
    EXPECT_EQ(document->previewImage().size(), QSize(1024, 512));
}

} // namespace
