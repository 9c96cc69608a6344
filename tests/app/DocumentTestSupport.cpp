#include "DocumentTestSupport.h"

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

#include "AppTestSupport.h"
#include "BackgroundJob.h"

SaveDialogSeam::SaveDialogSeam(KartovelDocument *document, bool connectToDocument) : _document(document)
{
    if (connectToDocument) {
        QObject::connect(document, &KartovelDocument::saveDialogRequested, document,
                         [this](const QString &proposedName, const QString &directory) { show(proposedName, directory); });
    }
}

void SaveDialogSeam::show(const QString &proposedName, const QString &directory)
{
    EXPECT_FALSE(_shown) << "the save dialog was shown twice";
    _shown = true;
    _proposedName = proposedName;
    _directory = directory;
    _timesShown++;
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
    ASSERT_TRUE(_shown) << "the save dialog is not shown";
    _shown = false;
    if (_document) {
        _document->renderSaveSheetDidEnd(choice);
    }
}

void KartovelDocumentTest::SetUp()
{
    ASSERT_TRUE(_directory.isValid());
}

void KartovelDocumentTest::TearDown()
{
    for (const QPointer<QObject> &object : _kept) {
        delete object; // null for those already gone
    }
    _kept.clear();
    RunEventsFor(10);
    // Nothing a test started outlives it.
    EXPECT_TRUE(BackgroundJob::waitForLiveJobs(std::chrono::seconds(60)));
    EXPECT_EQ(BackgroundJob::liveCount(), 0u);
}

KartovelDocument *KartovelDocumentTest::openDocument(const QString &path, bool wait)
{
    auto *document = keep(new KartovelDocument);
    EXPECT_TRUE(document->readFromURL(QUrl::fromLocalFile(path)));
    if (wait) {
        EXPECT_TRUE(RunEventsUntil([&] { return !document->isLoading(); }));
    }
    return document;
}

KartovelDocument *KartovelDocumentTest::newGridDocument()
{
    auto *document = keep(new KartovelDocument);
    document->initAsGridGenerator();
    return document;
}

bool KartovelDocumentTest::waitForPreview(KartovelDocument *document)
{
    // The last pass renders 121 samples a pixel, which takes a while under the sanitizers.
    return RunEventsUntil([&] { return !document->isRenderingPreview(); }, 240);
}

BlockedLoad::BlockedLoad(const QString &path) : _path(QFile::encodeName(path))
{
    _made = mkfifo(_path.constData(), 0600) == 0;
}

void BlockedLoad::release()
{
    if (_made && !_released) {
        _released = true;
        const int fd = ::open(_path.constData(), O_WRONLY);
        if (fd >= 0) {
            ::close(fd);
        }
    }
}
