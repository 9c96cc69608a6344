// The document window: its controls and the document's settings, the input choices, the
// loading sheet and the load alerts.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QTableWidget>
#include <QDockWidget>
#include <QFileInfo>
#include <QLocale>
#include <QSettings>
#include <QSpinBox>
#include <QStatusBar>
#include <QToolButton>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QSlider>
#include <QStandardItemModel>
#include <QWindow>

#include "AppTestSupport.h"
#include "KartovelDocumentWidgets.h"
#include "KartovelSettings.h"
#include "WindowTestSupport.h"
#include "imageio/FPMImageFile.h"

namespace {

using Document = KartovelDocument;
using Window = KartovelDocumentWindow;

// Each case writes an image of the exact size, opens it and asks twice: the document through
// canUseSource and the menu through its item's enabled flag. Both must give the same answer, so a
// rule changed in one place alone fails here. The document is asked with InputRow and the menu
// with InputMenu; the two kinds of index are not mixed.
TEST_F(KartovelDocumentWindowTest, CubeChoicesFollowTheImageDimensions)
{
    // The four flags stand for the layouts named cube, cubex, hstrip and vcross, in that order. No
    // case sets more than one of them, because the layouts need different ratios of width to
    // height.
    struct Case {
        uint32_t width, height;
        bool cube, cross, row, column;
    };
    // For example, 16 x 12 is four by three cells of 4 pixels, so it is a cross, and 12 x 16 is
    // three by four such cells. 10 x 60 is six faces of 10 pixels stacked up. 10 x 66 has height
    // to spare, and 9 x 16 would need cells of 3 x 4, which are not square, so neither fits a
    // layout.
    const Case cases[] = {
        // The readers take square faces only: the exact shape of each layout's cells.
        {16, 8, false, false, false, false},  {10, 60, true, false, false, false}, {16, 12, false, true, false, false},
        {60, 10, false, false, true, false},  {12, 16, false, false, false, true}, {24, 18, false, true, false, false},
        {10, 66, false, false, false, false}, {9, 16, false, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        const QString file = path(QString("choices-%1x%2.png").arg(c.width).arg(c.height));
        ASSERT_TRUE(WriteTestPNG(file, c.width, c.height));
        Window *window = openWindow(file);
        EXPECT_EQ(window->document()->canUseSource(InputRow("cube")), c.cube);
        EXPECT_EQ(window->document()->canUseSource(InputRow("cubex")), c.cross);
        EXPECT_EQ(window->document()->canUseSource(InputRow("hstrip")), c.row);
        EXPECT_EQ(window->document()->canUseSource(InputRow("vcross")), c.column);
        auto *popUp = window->findChild<QComboBox *>("inputFormatPopUp");
        auto *model = qobject_cast<QStandardItemModel *>(popUp->model());
        // A combo box has no enabled flag per row of its own; the flag sits on the items of a
        // QStandardItemModel. The cast gives null for another kind of model, so this must hold
        // before item() is called.
        ASSERT_NE(model, nullptr);
        ASSERT_EQ(model->rowCount(), InputFormatCount());
        EXPECT_TRUE(model->item(InputMenu("latlong"))->isEnabled());
        EXPECT_EQ(model->item(InputMenu("cube"))->isEnabled(), c.cube);
        EXPECT_EQ(model->item(InputMenu("cubex"))->isEnabled(), c.cross);
        EXPECT_EQ(model->item(InputMenu("hstrip"))->isEnabled(), c.row);
        EXPECT_EQ(model->item(InputMenu("vcross"))->isEnabled(), c.column);
        // One file is never the six face files.
        EXPECT_FALSE(model->item(InputMenu("faces"))->isEnabled());
        EXPECT_FALSE(model->item(InputMenu("faces"))->toolTip().isEmpty());
        delete window;
    }
}

// Every projection of the table that the menus offer, in their order.
TEST_F(KartovelDocumentWindowTest, TheMenusOfferEveryLayout)
{
    // The image just gives the window something to open. Layouts that do not suit it are disabled,
    // not removed, so the counts below do not depend on its size.
    const QString file = path("menus.png");
    ASSERT_TRUE(WriteTestPNG(file, 16, 8));
    Window *window = openWindow(file);
    auto *input = window->findChild<QComboBox *>("inputFormatPopUp");
    auto *output = window->findChild<QComboBox *>("outputFormatPopUp");
    ASSERT_EQ(input->count(), InputFormatCount());
    ASSERT_EQ(output->count(), OutputFormatCount());
    for (int32_t format = 0; format < InputFormatCount(); format++) {
        EXPECT_NE(InputFormatProjection(format), nullptr) << format;
    }
    for (int32_t format = 0; format < OutputFormatCount(); format++) {
        EXPECT_NE(OutputFormatProjection(format), nullptr) << format;
    }
    // Equal counts would still pass if two entries had changed places. Checking label and
    // projection name at the same index ties the order of the menu to the order of the table.
    EXPECT_EQ(input->itemText(InputMenu("faces")), "Cube Map (Six Face Files)");
    EXPECT_STREQ(InputFormatProjection(InputMenu("faces"))->name, "faces");
    EXPECT_EQ(output->itemText(OutputMenu("vcross")), "Cube Map (Vertical Cross)");
    EXPECT_STREQ(OutputFormatProjection(OutputMenu("vcross"))->name, "vcross");
    EXPECT_EQ(output->itemText(OutputMenu("mercator")), "Mercator");
    EXPECT_STREQ(OutputFormatProjection(OutputMenu("mercator"))->name, "mercator");
    delete window;
}

TEST_F(KartovelDocumentWindowTest, FaceFilesOfTwoSizesAreReportedWithTheReason)
{
    const char *const suffixes[6] = {"_px", "_nx", "_py", "_ny", "_pz", "_nz"};
    // Five faces are 16 x 16 and the _ny face is 16 x 8, so exactly one file breaks the rule and
    // the message can be checked word for word.
    for (const char *suffix : suffixes) {
        ASSERT_TRUE(WriteTestPNG(path(QString("sky%1.png").arg(suffix)), 16, QString(suffix) == "_ny" ? 8 : 16));
    }
    for (const char *opened : {"sky_px.png", "sky_pz.png"}) { // any of the six opens the set
        SCOPED_TRACE(opened);
        Window *window = openWindow(path(opened));
        EXPECT_EQ(window->document()->sourcePixMap(), nullptr);
        const std::vector<QMessageBox *> alerts = Alerts(window);
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0]->text(), "The image could not be loaded.");
        // The message compares the _px face with the _ny face even when _pz was the file opened,
        // so the text does not depend on which face the user picked.
        EXPECT_EQ(alerts[0]->informativeText(), "Could not load " + path("sky_ny.png") +
                                                    ": the faces must be square and of one size (" +
                                                    path("sky_px.png") + " is 16 x 16, " + path("sky_ny.png") +
                                                    " is 16 x 8).");
        delete window;
    }
}

TEST_F(KartovelDocumentWindowTest, AFileThatIsNoPNGIsReportedAndClosesTheWindow)
{
    // The name claims a PNG while the content is plain text, so the failure has to come from
    // reading the file and not from its extension.
    const QString file = path("notes.png");
    QFile text(file);
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("These are no pixels, just words.\n");
    // Closing writes the buffered text to disk before the window reads the file.
    text.close();

    // The window is destroyed during the test. A QPointer becomes null when that happens, where a
    // plain pointer would dangle in the checks below.
    QPointer<Window> window = openWindow(file);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->document()->sourcePixMap(), nullptr);
    EXPECT_FALSE(window->progressSheet()->isVisible());
    const std::vector<QMessageBox *> alerts = Alerts(window);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->text(), "The image could not be loaded.");
    EXPECT_EQ(alerts[0]->informativeText(), "Could not load " + file + ": Not a PNG file"); // every reader was offered it
    EXPECT_EQ(alerts[0]->windowModality(), Qt::WindowModal);
    // Events run for a while with the alert still open, so that a window closing too early would
    // have the chance to do so before the next check.
    RunEventsFor(20);
    EXPECT_TRUE(window); // the alert is read first

    // The click ends the alert, but the window goes away through the event loop. The test
    // therefore waits for the pointer to become null instead of checking it at once.
    alerts[0]->button(QMessageBox::Ok)->click();
    EXPECT_TRUE(RunEventsUntil([&] { return window.isNull(); })); // closed after the alert
}

TEST_F(KartovelDocumentWindowTest, AMissingFileIsReported)
{
    // Nothing has written this file, so opening it fails and the alert ends with the system's own
    // text for a missing file.
    Window *window = openWindow(path("nowhere.png"));
    const std::vector<QMessageBox *> alerts = Alerts(window);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->text(), "The image could not be loaded.");
    EXPECT_EQ(alerts[0]->informativeText(), "Could not load " + path("nowhere.png") + ": No such file or directory");
}

TEST_F(KartovelDocumentWindowTest, OnlyLocalFilesOpen)
{
    // With false as the second argument an empty name gives no window. The same empty name with
    // true does give one, as the filter test further down relies on.
    EXPECT_EQ(Window::makeDocumentWindow(QString(), false), nullptr);
}

TEST_F(KartovelDocumentWindowTest, LoadingSheetCancelClosesTheWindowAndDropsTheLoad)
{
    const QString file = path("Slow.png");
    // The load is blocked before the window is opened, so it cannot finish before the sheet has
    // been looked at.
    BlockedLoad load(file);
    ASSERT_TRUE(load.isMade());
    // The load cannot end until release() is called, so the window is opened with false and the
    // test waits for the sheet itself on the next line.
    QPointer<Window> window = openWindow(file, false);
    ASSERT_TRUE(RunEventsUntil([&] { return window->document()->isProgressSheetShown(); }));
    QProgressDialog *sheet = window->progressSheet();
    EXPECT_EQ(sheet->labelText(), "Loading \"Slow.png\"...");
    EXPECT_TRUE(sheet->isVisible());
    // The sheet stays above its window, whose controls wait for the work to end.
    EXPECT_EQ(sheet->windowHandle()->transientParent(), window->windowHandle());
    EXPECT_FALSE(window->centralWidget()->isEnabled());
    // Disabling the window's controls must not reach the cancel button, or the user could not stop
    // the load from the sheet.
    EXPECT_TRUE(window->progressCancelButton()->isEnabled());
    EXPECT_FALSE(window->document()->canPerformFinalRender());

    // The sheet must be hidden as soon as the click returns, with no events run in between. The
    // window itself is destroyed later, from the event loop.
    window->progressCancelButton()->click();
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_TRUE(RunEventsUntil([&] { return window.isNull(); }));

    load.release(); // the load ends now, for a document that is gone: nothing is shown or kept
    // Waiting here, for at most 60 seconds, keeps the background job from running on into the next
    // test. The events run afterwards deliver whatever the job posted, which would show up any use
    // of the destroyed document.
    EXPECT_TRUE(BackgroundJob::waitForLiveJobs(std::chrono::seconds(60)));
    RunEventsFor(20);
}

TEST_F(KartovelDocumentWindowTest, ClosingWhileLoadingAsksWhetherToStop)
{
    const QString file = path("Slow.png");
    BlockedLoad load(file);
    ASSERT_TRUE(load.isMade());
    QPointer<Window> window = openWindow(file, false);
    QStringList questions;
    bool answer = false;
    // The function replaces the question to the user. It captures by reference, so changing answer
    // later changes the reply to the next attempt to close, and both variables must live as long
    // as the window may still ask.
    window->setCloseQuestionFunction([&](const QString &message, const QString &) {
        questions << message;
        return answer;
    });
    ASSERT_TRUE(RunEventsUntil([&] { return window->document()->isProgressSheetShown(); }));
    // The reply is still false, so the close is refused and the load and its sheet must be as they
    // were.
    EXPECT_FALSE(ClickCloseBox(window)); // kept: it goes on loading
    EXPECT_TRUE(window->document()->isLoading());
    EXPECT_TRUE(window->progressSheet()->isVisible());
    answer = true;
    EXPECT_TRUE(ClickCloseBox(window));
    EXPECT_TRUE(RunEventsUntil([&] { return window.isNull(); }));
    // QStringList(2, text) is a list of two equal strings: one question for each click on the
    // close box, and none added while the window goes away.
    EXPECT_EQ(questions, QStringList(2, "Do you want to stop loading \"Slow.png\" and close it?"));
    load.release();
}

TEST_F(KartovelDocumentWindowTest, PreviewFailureIsSilentAndKeepsThePreviousImage)
{
    const QString file = path("Earth.png");
    ASSERT_TRUE(WriteTestPNG(file, 16, 8));
    Window *window = openWindow(file);
    Document *document = window->document();
    // A good preview has to exist first, otherwise there would be no previous image to keep.
    ASSERT_TRUE(waitForPreview(document));
    const QImage preview = document->previewImage();
    ASSERT_FALSE(preview.isNull());
    // The menu disables this row for a 16 x 8 image, so the test calls the document's setter
    // directly to make the preview fail.
    document->setInputFormat(InputMenu("cube")); // 8 is no multiple of 6: the reader refuses
    ASSERT_TRUE(waitForPreview(document));
    // QImage compares size and pixels, so this holds for an equal picture even if the object was
    // replaced.
    EXPECT_EQ(document->previewImage(), preview);
    EXPECT_TRUE(Alerts(window).empty());
}

// The test works in both directions. First it operates the controls and reads the document, then
// it calls the document's setters and reads the controls. Most checks run straight after the
// change without running events, so the two sides must be updated within the call. The steps build
// on each other: many expected values depend on the format or filter set earlier.
TEST_F(KartovelDocumentWindowTest, WindowControlsGoThroughTheSettersAndShowEveryChange)
{
    const QString file = path("Earth.png");
    ASSERT_TRUE(WriteTestPNG(file, 96, 48)); // lat-long, and also a possible cube strip and cross
    Window *window = openWindow(file);
    Document *document = window->document();
    auto *inputPopUp = window->findChild<QComboBox *>("inputFormatPopUp");
    auto *outputPopUp = window->findChild<QComboBox *>("outputFormatPopUp");
    auto *sizeField = window->findChild<OutputSizeField *>("outputSizeField");
    auto *contextLabel = window->findChild<QLabel *>("outputSizeContextLabel");
    auto *mirror = window->findChild<QCheckBox *>("mirrorCheckBox");
    auto *fast = window->findChild<QCheckBox *>("fastCheckBox");
    auto *jitter = window->findChild<QCheckBox *>("jitterCheckBox");
    auto *fileFormat = window->findChild<QComboBox *>("fileFormatPopUp");
    auto *samples = window->findChild<QComboBox *>("samplesPopUp");
    auto *filter = window->findChild<QComboBox *>("filterPopUp");
    auto *xSlider = window->findChild<QSlider *>("rotateXSlider");
    auto *ySlider = window->findChild<QSlider *>("rotateYSlider");
    auto *yField = window->findChild<QDoubleSpinBox *>("rotateYField");
    auto *zField = window->findChild<QDoubleSpinBox *>("rotateZField");
    auto *reset = window->findChild<QPushButton *>("resetRotationButton");
    auto *preview = window->findChild<PreviewImageView *>("previewView");
    auto *busy = window->findChild<QProgressBar *>("previewBusyIndicator");
    auto *info = window->findChild<QLabel *>("sourceInfoLabel");
    // findChild gives null if the object name or the type is wrong, so one loop guards all the
    // uses below. The list type is spelled out because the pointers have different types and no
    // common one could be deduced.
    for (QObject *control : std::initializer_list<QObject *>{inputPopUp, outputPopUp, sizeField, contextLabel, mirror,
                                                             fast, jitter, filter, fileFormat, samples, xSlider,
                                                             ySlider, yField, zField, reset, preview, busy, info}) {
        ASSERT_NE(control, nullptr);
    }
    EXPECT_EQ(window->windowTitle(), "Earth.png");
    EXPECT_EQ(info->text(), "96 \u00d7 48 pixels");

    // What loading chose is shown.
    EXPECT_EQ(outputPopUp->currentIndex(), OutputMenu("cubex"));
    // The cross is four faces wide, so an edge of 24 makes an output 4 x 24 = 96 pixels wide, the
    // width of the source.
    EXPECT_EQ(sizeField->value(), 24);
    EXPECT_EQ(contextLabel->text(), "pixels per edge");
    ASSERT_TRUE(waitForPreview(document));
    // isVisibleTo asks whether the indicator would show if the window did, so the answer does not
    // depend on the window being on screen.
    EXPECT_FALSE(busy->isVisibleTo(window));
    EXPECT_FALSE(preview->image().isNull());
    EXPECT_EQ(preview->image(), document->previewImage());

    // Controls to settings.
    jitter->click(); // while the output is a cube map, which has jittered sampling
    outputPopUp->setCurrentIndex(OutputMenu("mercator"));
    EXPECT_EQ(document->outputFormat(), qulonglong(OutputMenu("mercator")));
    EXPECT_EQ(contextLabel->text(), "pixels wide");
    // The new output format makes the preview out of date, and the indicator must appear at once,
    // before any event has run.
    EXPECT_TRUE(busy->isVisibleTo(window));
    inputPopUp->setCurrentIndex(InputMenu("cubex"));
    EXPECT_EQ(document->inputFormat(), qulonglong(InputMenu("cubex")));
    sizeField->setValue(300);
    EXPECT_EQ(document->outputSize(), 300);
    // Steps go to the neighbouring power of two, not by a fixed amount: from 300 up to 512, then
    // down to 256 and 128.
    sizeField->stepUp();
    EXPECT_EQ(document->outputSize(), 512);
    EXPECT_EQ(sizeField->value(), 512);
    sizeField->stepDown();
    sizeField->stepDown();
    EXPECT_EQ(document->outputSize(), 128);
    mirror->click();
    fast->click();
    samples->setCurrentIndex(1);
    EXPECT_TRUE(document->flip() && document->fast() && document->jitter() && document->sixteenBitPerChannel());
    // The samples offered are those the format chosen can hold.
    fileFormat->setCurrentIndex(kFPMFileFormatOpenEXR);
    EXPECT_EQ(document->fileFormat(), qulonglong(kFPMFileFormatOpenEXR));
    ASSERT_EQ(samples->count(), 2);
    EXPECT_EQ(samples->itemText(0), "16-bit half float, linear");
    EXPECT_EQ(samples->currentIndex(), 0); // 16 bits is no choice of OpenEXR's: its first is taken
    samples->setCurrentIndex(1);
    // The same index means different depths by file format: index 1 was 16 bits before the change
    // to OpenEXR and is 32 bits now.
    EXPECT_EQ(document->bitDepth(), 32u);
    auto *quality = window->findChild<QSpinBox *>("qualityField");
    ASSERT_NE(quality, nullptr);
    EXPECT_FALSE(quality->isEnabled()); // OpenEXR has no quality
    // JPEG has a single kind of samples, so the pop-up is left with one entry and disabled, and
    // the depth drops from 32 to 8 without the user choosing it.
    fileFormat->setCurrentIndex(kFPMFileFormatJPEG);
    EXPECT_EQ(samples->count(), 1);
    EXPECT_FALSE(samples->isEnabled());
    EXPECT_EQ(document->bitDepth(), 8u);
    EXPECT_TRUE(quality->isEnabled());
    EXPECT_EQ(quality->value(), 95);
    quality->setValue(70);
    EXPECT_EQ(document->quality(), 70u);
    EXPECT_EQ(filter->currentIndex(), 0);
    // The index in this pop-up equals the filter constant, which other tests here use directly by
    // casting the constant to int.
    filter->setCurrentIndex(1);
    EXPECT_EQ(document->filter(), kConversionFilterArea);
    xSlider->setValue(45);
    EXPECT_EQ(document->rotateX(), 45.0f);
    // The document folds 180 to the equal angle 180 - 360 = -180. The slider follows the document,
    // while the field keeps the number that was entered.
    yField->setValue(180);
    EXPECT_EQ(document->rotateY(), -180.0f);
    EXPECT_EQ(yField->value(), 180.0); // an equivalent angle is left as the user typed it
    EXPECT_EQ(ySlider->value(), -180);
    // 30.5 has an exact binary form, so the float in the document can be compared for equality
    // with the double that was entered.
    zField->setValue(-30.5);
    EXPECT_EQ(document->rotateZ(), -30.5f);

    // Settings to controls.
    document->setOutputFormat(OutputMenu("gall-peters"));
    EXPECT_EQ(outputPopUp->currentIndex(), OutputMenu("gall-peters"));
    document->setInputFormat(InputMenu("latlong"));
    EXPECT_EQ(inputPopUp->currentIndex(), InputMenu("latlong"));
    document->setOutputSize(2000);
    EXPECT_EQ(sizeField->value(), 2000);
    document->setFlip(false);
    EXPECT_FALSE(mirror->isChecked());
    document->setFileFormat(kFPMFileFormatTIFF);
    EXPECT_EQ(fileFormat->currentIndex(), kFPMFileFormatTIFF);
    ASSERT_EQ(samples->count(), 3);
    document->setBitDepth(32);
    EXPECT_EQ(samples->currentText(), "32-bit float, linear");
    document->setFilter(kConversionFilterGaussian);
    EXPECT_EQ(filter->currentIndex(), 0);
    // 20 is a different angle from the 180 still shown in the field, so this time the field's text
    // must be replaced.
    document->setRotateY(20);
    EXPECT_EQ(ySlider->value(), 20);
    EXPECT_EQ(yField->value(), 20.0);
    // All three angles are other than zero here (45, 20 and -30.5), so the button is seen to clear
    // each of them.
    reset->click();
    EXPECT_EQ(document->rotateX(), 0.0f);
    EXPECT_EQ(document->rotateY(), 0.0f);
    EXPECT_EQ(document->rotateZ(), 0.0f);
    EXPECT_EQ(xSlider->value(), 0);
    EXPECT_EQ(zField->value(), 0.0);
}

// Images of every readable format open as documents, told apart by their content.
TEST_F(KartovelDocumentWindowTest, OpensImagesOfEveryFormat)
{
    FPMPixMapRef map = FPMCreate(FPMMakeSize(24, 12));
    // i % 24 is the column and i / 24 the row. The third component rises from 0 to 287 / 288, so
    // it stays below 1 and the pixels differ from one another.
    for (uint32_t i = 0; i < 24 * 12; i++) FPMSetPixel(map, FPMMakePoint(i % 24, i / 24), {0.5f, 0.25f, i / 288.0f, 1});
    for (const char *name : {"Earth.jpg", "Earth.tif", "Earth.exr", "Earth.hdr", "Earth.webp", "Earth-jpeg.png"}) {
        SCOPED_TRACE(name);
        const QString file = path(name);
        // The writer's format comes from the extension, except for the last name: there the next
        // line puts JPEG data in a file ending in .png, which opens only if the content decides.
        const FPMFileFormatInfo *format = FPMFileFormatForOutput(name, nullptr);
        if (QString(name).endsWith("-jpeg.png")) format = FPMGetFileFormatInfo(kFPMFileFormatJPEG);
        ASSERT_TRUE(FPMWriteImageFile(map, QFile::encodeName(file).constData(), {.format = format, .diagnostics = {}}));
        Window *window = openWindow(file);
        Document *document = window->document();
        ASSERT_TRUE(waitForPreview(document));
        EXPECT_TRUE(Alerts(window).empty());
        EXPECT_EQ(window->findChild<QLabel *>("sourceInfoLabel")->text(), "24 \u00d7 12 pixels");
        EXPECT_FALSE(document->previewImage().isNull());
        delete window;
    }
    // Every pass writes the same map, so it is released once the loop is done.
    FPMRelease(&map);
}

// The Jitter box is enabled only where the render has jittered sampling: the cube outputs with the
// Gaussian, every output with the area filter. Switching keeps what it says for when jitter
// applies again.
TEST_F(KartovelDocumentWindowTest, TheJitterBoxIsEnabledWhereTheRenderJitters)
{
    Window *window = newGridWindow();
    Document *document = window->document();
    auto *jitter = window->findChild<QCheckBox *>("jitterCheckBox");
    ASSERT_NE(jitter, nullptr);
    EXPECT_EQ(document->outputFormat(), qulonglong(OutputMenu("latlong")));
    EXPECT_FALSE(jitter->isEnabled());
    // The grid window starts with a lat-long output and the box disabled. A cube output enables
    // it, so that the click can tick it before the cases begin.
    document->setOutputFormat(OutputMenu("cube"));
    ASSERT_TRUE(jitter->isEnabled());
    jitter->click();
    // The cases run in order on one document, each starting from the state the last one left.
    // Neighbouring rows such as the two for gall-peters change the filter alone, which shows that
    // the format does not decide by itself.
    const struct {
        qulonglong format;
        uint filter;
        bool enabled;
    } cases[] = {{OutputMenu("mercator"), kConversionFilterGaussian, false},
                 {OutputMenu("cubex"), kConversionFilterGaussian, true},
                 {OutputMenu("gall-peters"), kConversionFilterGaussian, false},
                 {OutputMenu("gall-peters"), kConversionFilterArea, true},
                 {OutputMenu("latlong"), kConversionFilterArea, true},
                 {OutputMenu("latlong"), kConversionFilterGaussian, false},
                 {OutputMenu("cube"), kConversionFilterArea, true},
                 {OutputMenu("cube"), kConversionFilterGaussian, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << ", filter " << c.filter);
        document->setOutputFormat(c.format);
        document->setFilter(c.filter);
        EXPECT_EQ(jitter->isEnabled(), c.enabled);
        // The tick and the document's setting must hold in the disabled cases too: the box says
        // what the user wants, not what the present render does.
        EXPECT_TRUE(jitter->isChecked());
        EXPECT_TRUE(document->jitter());
    }
    delete window;
}

// The filter chosen in a window that closes is the one the next window starts with, shown in its
// pop-up.
TEST_F(KartovelDocumentWindowTest, TheNextWindowStartsWithTheFilterOfTheOneClosedLast)
{
    // The empty name with true makes a window without a file. It is held in a QPointer because
    // closing destroys it.
    QPointer<Window> first = KartovelDocumentWindow::makeDocumentWindow(QString(), true);
    ASSERT_TRUE(first);
    first->show();
    auto *filter = first->findChild<QComboBox *>("filterPopUp");
    ASSERT_NE(filter, nullptr);
    // The test needs to start from the Gaussian filter; with the area filter already stored, the
    // change below would prove nothing.
    EXPECT_EQ(filter->currentIndex(), int(kConversionFilterGaussian));
    filter->setCurrentIndex(int(kConversionFilterArea));
    ASSERT_TRUE(waitForPreview(first->document()));
    EXPECT_TRUE(first->close());
    // The next window is made after the first is really gone, so what it starts with must have
    // been kept outside that window.
    EXPECT_TRUE(RunEventsUntil([&] { return first.isNull(); }));

    Window *next = keep(KartovelDocumentWindow::makeDocumentWindow(QString(), true));
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->document()->filter(), kConversionFilterArea);
    EXPECT_EQ(next->findChild<QComboBox *>("filterPopUp")->currentIndex(), int(kConversionFilterArea));
}

TEST_F(KartovelDocumentWindowTest, GridWindowShowsTheGridGeneratorAsItsInput)
{
    Window *window = newGridWindow();
    Document *document = window->document();
    auto *popUp = window->findChild<QComboBox *>("inputFormatPopUp");
    EXPECT_FALSE(popUp->isEnabled());
    // The grid does not come from a file, so the usual list of projections is replaced by one
    // entry that cannot be changed.
    ASSERT_EQ(popUp->count(), 1);
    EXPECT_EQ(popUp->itemText(0), "Grid Generator");
    EXPECT_EQ(window->windowTitle(), "Grid");
    EXPECT_EQ(window->findChild<QLabel *>("sourceInfoLabel")->text(), "Built-in latitude and longitude grid");
    EXPECT_EQ(document->outputSize(), 1024);
    // Rendering is allowed before the preview is ready, since the grid needs no load.
    EXPECT_TRUE(document->canPerformFinalRender());
    ASSERT_TRUE(waitForPreview(document));
    // The output is a lat-long map, twice as wide as high, so a size of 1024 gives 1024 x 512.
    EXPECT_EQ(document->previewImage().size(), QSize(1024, 512));
    RunEventsFor(20);
    EXPECT_FALSE(window->progressSheet()->isVisible()); // nothing to load
}

// A square image read as a lat-long map says so in the window, not in an alert, until the user
// closes the notice.
TEST_F(KartovelDocumentWindowTest, AStretchedImageIsNoticedInTheWindow)
{
    const QString file = path("Square.png");
    // A lat-long map is twice as wide as high, so a 40 x 40 image would be stretched. The 40 x 20
    // image at the end has the right shape and must bring up no notice.
    ASSERT_TRUE(WriteTestPNG(file, 40, 40));
    Window *window = openWindow(file);
    // An alert might come up from the event loop, so events run before the test checks that there
    // is none.
    RunEventsFor(20);
    EXPECT_TRUE(Alerts(window).empty());
    QWidget *bar = window->stretchNoticeBar();
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->isVisible());
    auto *label = window->findChild<QLabel *>("stretchNoticeLabel");
    EXPECT_EQ(label->text(), window->document()->stretchNotice());
    EXPECT_TRUE(label->text().contains("Mercator"));
    window->findChild<QToolButton *>("stretchNoticeCloseButton")->click();
    EXPECT_FALSE(bar->isVisible());

    const QString earth = path("Earth.png");
    ASSERT_TRUE(WriteTestPNG(earth, 40, 20));
    EXPECT_FALSE(openWindow(earth)->stretchNoticeBar()->isVisible());
}

// The exposure slider says its value in EV and reaches down to where the brightest value of the
// image is shown below white.
TEST_F(KartovelDocumentWindowTest, TheExposureSliderShowsItsEVAndReachesTheBrightestValue)
{
    const QString file = path("Sky.exr");
    ASSERT_TRUE(WriteTestEXR(file, 32, 16, 5000));
    Window *window = openWindow(file);
    auto *slider = window->findChild<QSlider *>("exposureSlider");
    auto *value = window->findChild<QLabel *>("exposureValueLabel");
    ASSERT_TRUE(slider && value);
    EXPECT_TRUE(slider->isVisible());
    EXPECT_EQ(value->text(), "0 EV");
    slider->setValue(slider->minimum());
    // The range ends at the first whole EV that brings the brightest value under 1: 5000 / 4096 is
    // about 1.22, still too bright, while 5000 / 8192 is about 0.61.
    EXPECT_EQ(window->document()->exposure(), -13.0); // 5000 / 2^13 is below 1
    EXPECT_EQ(value->text(), "-13 EV");
    // The slider counts in tenths of an EV, so 15 is 1.5 EV. The label adds a plus sign and uses
    // the decimal separator of the user's locale, so the expected text is built with QLocale.
    slider->setValue(15);
    EXPECT_EQ(value->text(), "+" + QLocale().toString(1.5) + " EV");
    // Saved as 8-bit samples, the window says what is clipped.
    auto *warning = window->findChild<QLabel *>("clipWarningLabel");
    EXPECT_FALSE(warning->isVisible());
    // The file format is the one thing changed between the two checks of the warning, so the 8-bit
    // samples must be what brings it up.
    window->document()->setFileFormat(kFPMFileFormatPNG);
    EXPECT_TRUE(warning->isVisible());
    EXPECT_EQ(warning->text(), window->document()->clipWarning());
}

// When a save ends the status bar names the file and its size; File > Open Recent holds the files
// that opened, not those that failed.
TEST_F(KartovelDocumentWindowTest, ASaveEndsInTheStatusBarAndRecentFilesAreThoseThatOpened)
{
    const QString earth = path("Earth.png"), cut = path("Cut.png");
    ASSERT_TRUE(WriteTestPNG(earth, 32, 16));
    QFile file(cut);
    // These eight bytes are the PNG signature and nothing follows them, so the file is recognised
    // as a PNG but holds no image. The length is checked to be sure that all of them were written.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("\x89PNG\r\n\x1a\n", 8) == 8);
    file.close();
    Window *window = openWindow(earth);
    // This file is opened after the good one, so it would be in the list if a failed load were
    // recorded.
    openWindow(cut);
    RunEventsFor(50);
    EXPECT_EQ(KartovelSettings::RecentDocuments(QSettings()), QStringList({earth}));

    WindowSaveDialogSeam dialog(window);
    window->findChild<QAction *>("saveAction")->trigger();
    ASSERT_TRUE(dialog.isShown());
    const QString saved = path("Earth-cubex.png");
    dialog.confirm(saved);
    // The document can render again once the save has ended, so this is the sign to wait for
    // before the message is read.
    ASSERT_TRUE(RunEventsUntil([&] { return window->document()->canPerformFinalRender(); }));
    // A source 32 pixels wide gives faces of 32 / 4 = 8 pixels, and a cross of four by three faces
    // is 32 x 24. The size in bytes is read from the saved file, as it depends on the compression.
    EXPECT_EQ(window->statusBar()->currentMessage(),
              QString::fromUtf8("Saved \"Earth-cubex.png\": 32 \u00d7 24 pixels, %1.")
                  .arg(QLocale().formattedDataSize(QFileInfo(saved).size())));
}

} // namespace

namespace {

// The cell control of a row of the inputs list.
template <typename Control>
Control *InputCell(Window *window, int row, int column)
{
    // The result is null if the cell holds no control or one of another type, so a caller has to
    // name the type that belongs to the column.
    return qobject_cast<Control *>(window->inputsTable()->cellWidget(row, column));
}

} // namespace

// File > Add Input... opens an image into the document; the list shows each input and its
// controls change the document, which refuses in the status bar what the command line refuses.
TEST_F(KartovelDocumentWindowTest, TheInputsListShowsAddsEditsAndReordersTheInputs)
{
    ASSERT_TRUE(WriteTestPNG(path("Moon.png"), 64, 32));
    ASSERT_TRUE(WriteTestPNG(path("cap.png"), 16, 16));
    Window *window = openWindow(path("Moon.png"));
    Document *document = window->document();
    QTableWidget *table = window->inputsTable();
    ASSERT_NE(table, nullptr);
    EXPECT_TRUE(window->inputsDock()->isVisibleTo(window));
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->item(0, Window::kInputFileColumn)->text(), "Moon.png (64 \u00d7 32)");

    auto *addInput = window->findChild<QAction *>("addInputAction");
    ASSERT_TRUE(addInput->isEnabled());
    // The trigger returns while the dialog is open, so the test can find the dialog by name and
    // operate it.
    addInput->trigger();
    auto *dialog = window->findChild<QFileDialog *>("addInputDialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    dialog->selectFile(path("cap.png"));
    // accept() is protected in QFileDialog but public in QDialog, hence the cast. The call is
    // virtual, so the file dialog's own version still runs.
    static_cast<QDialog *>(dialog)->accept();
    // Both conditions are needed: the second input must be in the list and its load must be over
    // before the row is read.
    ASSERT_TRUE(RunEventsUntil([&] { return document->inputCount() == 2 && !document->isLoading(); }));
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->item(1, Window::kInputFileColumn)->text(), "cap.png (16 \u00d7 16)");
    EXPECT_EQ(InputCell<QComboBox>(window, 1, Window::kInputProjectionColumn)->currentIndex(),
              int(InputMenu("latlong")));

    // The extent, where the projection takes one; a refusal in the status bar, the field as it was.
    auto *extent = InputCell<QLineEdit>(window, 1, Window::kInputExtentColumn);
    EXPECT_TRUE(extent->isEnabled());
    // The order is west, south, east, north, so this asks for south 60 and north 0 and is refused.
    // The text accepted below, 0 0 90 60, has south 0 and north 60.
    extent->setText("0 60 90 0");
    // setText does not emit editingFinished, so the test emits it as leaving the field would. The
    // document does not see the new text before that.
    emit extent->editingFinished();
    EXPECT_EQ(window->statusBar()->currentMessage(), "--extent: south (60) must be less than north (0).");
    EXPECT_EQ(extent->text(), "");
    extent->setText("0 0 90 60");
    emit extent->editingFinished();
    EXPECT_EQ(document->inputExtentText(1), "0 0 90 60");

    // A polar cap: the extent gives way to the pole and the limit.
    auto *pole = InputCell<QComboBox>(window, 1, Window::kInputPoleColumn);
    auto *limit = InputCell<QDoubleSpinBox>(window, 1, Window::kInputLimitColumn);
    EXPECT_FALSE(pole->isEnabled());
    EXPECT_FALSE(limit->isEnabled());
    // activated is the signal for a choice made by the user, and setting the index from code does
    // not emit it. Emitting it by hand leaves the index alone, so the cell changes only if the
    // document's change comes back to it.
    emit InputCell<QComboBox>(window, 1, Window::kInputProjectionColumn)->activated(int(InputMenu("polar")));
    EXPECT_EQ(document->inputFormatAt(1), InputMenu("polar"));
    EXPECT_FALSE(extent->isEnabled());
    ASSERT_TRUE(pole->isEnabled());
    ASSERT_TRUE(limit->isEnabled());
    EXPECT_EQ(limit->value(), 60);
    // Index 0 is the north pole and index 1 the south pole.
    emit pole->activated(1);
    limit->setValue(55);
    EXPECT_FALSE(document->inputPoleIsNorth(1));
    EXPECT_NEAR(document->inputPolarLimit(1), 55, 1e-5);
    // A projection the image cannot be read as is offered disabled.
    auto *model = qobject_cast<QStandardItemModel *>(InputCell<QComboBox>(window, 1, Window::kInputProjectionColumn)->model());
    EXPECT_FALSE(model->item(int(InputMenu("cube")))->isEnabled());
    // The last choice, auto, takes what the file tells (its shape: a lat-long map, and no extent).
    auto *projection = InputCell<QComboBox>(window, 1, Window::kInputProjectionColumn);
    // The extra entry is auto. It comes after the projections, so its index is InputFormatCount().
    ASSERT_EQ(projection->count(), InputFormatCount() + 1);
    emit projection->activated(InputFormatCount());
    EXPECT_EQ(document->inputFormatAt(1), InputMenu("latlong"));
    // Auto does not stay selected: the cell shows the projection it led to. It also clears the
    // extent 0 0 90 60 entered earlier, as the next check shows.
    EXPECT_EQ(projection->currentIndex(), int(InputMenu("latlong")));
    EXPECT_EQ(document->inputExtentText(1), "");
    // The input is made polar again so that it differs from Moon.png, which is lat-long. Otherwise
    // the checks after the move could not tell the two rows apart by projection.
    emit projection->activated(int(InputMenu("polar")));
    emit pole->activated(1);

    // Reordered and removed through the buttons, the selected row moving with its input.
    table->selectRow(1);
    window->findChild<QToolButton *>("moveInputUpButton")->click();
    EXPECT_EQ(document->inputName(0), "cap.png");
    EXPECT_EQ(table->item(0, Window::kInputFileColumn)->text(), "cap.png (16 \u00d7 16)");
    // The cell is looked up again because the earlier pointers were taken for row 1, before the
    // move.
    EXPECT_EQ(InputCell<QComboBox>(window, 0, Window::kInputProjectionColumn)->currentIndex(), int(InputMenu("polar")));
    // The window's main input pop-up stands for the first input, so it must follow when another
    // input takes that place.
    EXPECT_EQ(window->findChild<QComboBox *>("inputFormatPopUp")->currentIndex(), int(InputMenu("polar")));
    EXPECT_EQ(table->currentRow(), 0);
    EXPECT_FALSE(window->findChild<QToolButton *>("moveInputUpButton")->isEnabled());
    // The selection moved to row 0 with cap.png, so that is the input removed and Moon.png
    // remains.
    window->findChild<QToolButton *>("removeInputButton")->click();
    ASSERT_EQ(document->inputCount(), 1);
    EXPECT_EQ(table->rowCount(), 1);
    EXPECT_EQ(document->inputName(0), "Moon.png");
    // A row is selected on purpose: the button must be disabled because one input is left, not
    // because nothing is selected.
    table->selectRow(0);
    EXPECT_FALSE(window->findChild<QToolButton *>("removeInputButton")->isEnabled()); // the last stays
}

// The output's pole and limit apply to a polar output, the lobes to the lanczos filter.
TEST_F(KartovelDocumentWindowTest, PoleLimitAndLobesAreEnabledWhereTheyApply)
{
    ASSERT_TRUE(WriteTestPNG(path("Moon.png"), 64, 32));
    Window *window = openWindow(path("Moon.png"));
    Document *document = window->document();
    auto *output = window->findChild<QComboBox *>("outputFormatPopUp");
    auto *pole = window->findChild<QComboBox *>("outputPolePopUp");
    auto *limit = window->findChild<QDoubleSpinBox *>("outputPolarLimitField");
    auto *filter = window->findChild<QComboBox *>("filterPopUp");
    auto *lobes = window->findChild<QSpinBox *>("lobesField");
    ASSERT_TRUE(pole && limit && lobes);
    EXPECT_FALSE(pole->isEnabled());
    EXPECT_FALSE(limit->isEnabled());
    // The output starts as something other than polar, with both fields disabled. They must become
    // enabled within this call and show the defaults, north and 60.
    output->setCurrentIndex(int(OutputMenu("polar")));
    ASSERT_TRUE(pole->isEnabled());
    ASSERT_TRUE(limit->isEnabled());
    EXPECT_EQ(pole->currentIndex(), 0);
    EXPECT_EQ(limit->value(), 60);
    pole->setCurrentIndex(1);
    limit->setValue(45);
    EXPECT_FALSE(document->outputPoleIsNorth());
    EXPECT_NEAR(document->outputPolarLimit(), 45, 1e-5);

    EXPECT_FALSE(lobes->isEnabled());
    // The field shows the default number of lobes even while it is disabled, so the user finds a
    // usable value on choosing the lanczos filter.
    EXPECT_EQ(lobes->value(), int(kRenderDefaultLobes));
    filter->setCurrentIndex(int(kConversionFilterLanczos));
    ASSERT_TRUE(lobes->isEnabled());
    lobes->setValue(4);
    EXPECT_EQ(document->lobes(), 4u);
    // Going back to the Gaussian shows that the field follows the filter both ways and does not
    // stay enabled once it has been used.
    filter->setCurrentIndex(int(kConversionFilterGaussian));
    EXPECT_FALSE(lobes->isEnabled());
}
