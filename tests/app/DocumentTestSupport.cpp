#include "DocumentTestSupport.h"

#include <chrono>

#include <QCoreApplication>
#include <QFile>
#include <QMainWindow>
#include <QMessageBox>

#include "AppTestSupport.h"
#include "pixmap/FPMGamma.h"
#include "imageio/FPMPNGRead.h"
#include "imageio/FPMPNGWrite.h"

bool WriteTestPNG(const QString &path, uint32_t width, uint32_t height)
{
    FloatPixMapRef map = FPMCreate(FPMMakeSize(width, height));
    if (!map) {
        return false;
    }
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++) {
            const float u = width > 1 ? float(x) / float(width - 1) : 0.0f;
            const float v = height > 1 ? float(y) / float(height - 1) : 0.0f;
            FPMSetPixel(map, FPMMakePoint(FPMDimension(x), FPMDimension(y)), FPMMakeColor(u, v, 1.0f - u * v, 1.0f));
        }
    }
    const bool written = FPMWritePNG(map, QFile::encodeName(path).constData(), 1, nullptr, nullptr, nullptr,
                                     kFPMGammaLinear, kFPMGammaSRGB);
    FPMRelease(&map);
    return written;
}

FloatPixMapRef ReadPNG(const QString &path)
{
    return FPMCreateWithPNG(QFile::encodeName(path).constData(), nullptr, nullptr, nullptr, kFPMGammaLinear);
}

int PNGBitDepth(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QByteArray header = file.read(25); // signature, IHDR length and type, width, height, depth
    if (header.size() < 25 || !header.startsWith("\x89PNG\r\n\x1a\n") || header.mid(12, 4) != "IHDR") {
        return 0;
    }
    return static_cast<unsigned char>(header[24]);
}

std::vector<QMessageBox *> Alerts(KartovelDocument *document)
{
    std::vector<QMessageBox *> alerts;
    if (document && document->window()) {
        for (QMessageBox *box : document->window()->findChildren<QMessageBox *>()) {
            if (box->isVisible()) {
                alerts.push_back(box);
            }
        }
    }
    return alerts;
}

SaveDialogSeam::SaveDialogSeam(KartovelDocument *document)
{
    document->setSaveDialogFunction(
        [this](KartovelDocument *, const QString &proposedName, KartovelDocument::SaveDialogDone done) {
            EXPECT_FALSE(_done) << "the save dialog was shown twice";
            _proposedName = proposedName;
            _done = std::move(done);
            _timesShown++;
        });
}

void SaveDialogSeam::confirm(const QString &path, bool extensionHidden)
{
    KartovelDocument::SaveChoice choice;
    choice.confirmed = true;
    choice.path = path;
    choice.extensionHidden = extensionHidden;
    answer(choice);
}

void SaveDialogSeam::cancel()
{
    answer(KartovelDocument::SaveChoice());
}

void SaveDialogSeam::answer(const KartovelDocument::SaveChoice &choice)
{
    ASSERT_TRUE(_done) << "the save dialog is not shown";
    KartovelDocument::SaveDialogDone done = std::move(_done);
    _done = nullptr;
    done(choice);
}

void KartovelDocumentTest::SetUp()
{
    ASSERT_TRUE(_directory.isValid());
}

void KartovelDocumentTest::TearDown()
{
    for (const QPointer<KartovelDocument> &document : _documents) {
        delete document; // null for those that closed themselves
    }
    _documents.clear();
    RunEventsFor(10);
    EXPECT_TRUE(KartovelDocument::waitForBackgroundThreads(std::chrono::seconds(60)));
}

KartovelDocument *KartovelDocumentTest::keep(KartovelDocument *document)
{
    _documents.emplace_back(document);
    return document;
}

KartovelDocument *KartovelDocumentTest::openDocument(const QString &path, bool wait)
{
    auto *document = keep(new KartovelDocument);
    EXPECT_TRUE(document->readFromURL(QUrl::fromLocalFile(path)));
    document->makeWindowControllers();
    document->window()->show();
    if (wait) {
        EXPECT_TRUE(RunEventsUntil([&] { return !document->isLoading(); }));
    }
    return document;
}

KartovelDocument *KartovelDocumentTest::openWindowlessDocument(const QString &path)
{
    auto *document = keep(new KartovelDocument);
    EXPECT_TRUE(document->readFromURL(QUrl::fromLocalFile(path)));
    EXPECT_TRUE(RunEventsUntil([&] { return !document->isLoading(); }));
    return document;
}

KartovelDocument *KartovelDocumentTest::newGridDocument(bool withWindow)
{
    auto *document = keep(new KartovelDocument);
    document->initAsGridGenerator();
    if (withWindow) {
        document->makeWindowControllers();
        document->window()->show();
    }
    return document;
}

bool KartovelDocumentTest::waitForPreview(KartovelDocument *document)
{
    return RunEventsUntil([&] { return !document->isRenderingPreview(); });
}
