// Shared by the document tests: small PNG files made by the test, documents opened on them, and
// the save dialog replaced by a seam that the test answers when it chooses.
#pragma once

#include <functional>
#include <vector>

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "KartovelDocument.h"
#include "pixmap/FloatPixMap.h"

class QMessageBox;

// Writes a width x height PNG whose pixels tell left from right and top from bottom.
bool WriteTestPNG(const QString &path, uint32_t width, uint32_t height);
// The pixels of a PNG file, linear; null when it cannot be read.
FloatPixMapRef ReadPNG(const QString &path);
// Bits per sample of a PNG file, from its header; 0 when it is no PNG.
int PNGBitDepth(const QString &path);
// The alerts a document window shows now, oldest first.
std::vector<QMessageBox *> Alerts(KartovelDocument *document);

// Stands in for the save dialog: remembers the proposed name and lets the test answer later,
// from the event loop, as the real window-modal dialog would.
class SaveDialogSeam {
public:
    explicit SaveDialogSeam(KartovelDocument *document);

    bool isShown() const { return static_cast<bool>(_done); }
    QString proposedName() const { return _proposedName; }
    int timesShown() const { return _timesShown; }
    void confirm(const QString &path, bool extensionHidden = false);
    void cancel();

private:
    void answer(const KartovelDocument::SaveChoice &choice);

    KartovelDocument::SaveDialogDone _done;
    QString _proposedName;
    int _timesShown = 0;
};

class KartovelDocumentTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    QString path(const QString &name) const { return _directory.filePath(name); }
    // A document with its window (shown), loading the file at `path`; waits for the end of loading
    // when `wait` is set.
    KartovelDocument *openDocument(const QString &path, bool wait = true);
    // The same without a window, driven by its methods alone.
    KartovelDocument *openWindowlessDocument(const QString &path);
    KartovelDocument *newGridDocument(bool withWindow = true);
    // Waits until no preview pass is running.
    static bool waitForPreview(KartovelDocument *document);

private:
    KartovelDocument *keep(KartovelDocument *document);

    QTemporaryDir _directory;
    std::vector<QPointer<KartovelDocument>> _documents;
};
