// Shared by the document tests: documents opened on small PNG files made by the test, and the
// save dialog replaced by a seam that the test answers when it chooses.
#pragma once

#include <vector>

#include <QPointer>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "KartovelDocument.h"

// Stands in for the save dialog: remembers what was proposed and lets the test answer later,
// from the event loop, as the real window-modal dialog would. It answers the document's
// saveDialogRequested, unless a window seam calls show() instead.
class SaveDialogSeam {
public:
    explicit SaveDialogSeam(KartovelDocument *document, bool connectToDocument = true);

    void show(const QString &proposedName, const QString &directory);
    bool isShown() const { return _shown; }
    QString proposedName() const { return _proposedName; }
    QString directory() const { return _directory; }
    int timesShown() const { return _timesShown; }
    void confirm(const QString &path, bool extensionHidden = false);
    void cancel();

private:
    void answer(const KartovelDocument::SaveChoice &choice);

    QPointer<KartovelDocument> _document;
    bool _shown = false;
    QString _proposedName;
    QString _directory;
    int _timesShown = 0;
};

class KartovelDocumentTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    QString path(const QString &name) const { return _directory.filePath(name); }
    // A document loading the file at `path`, driven by its methods alone; waits for the end of
    // loading when `wait` is set.
    KartovelDocument *openDocument(const QString &path, bool wait = true);
    KartovelDocument *newGridDocument();
    // The test deletes the object (a document, a window) when it ends, unless it is gone by then.
    template <typename Object>
    Object *keep(Object *object)
    {
        _kept.emplace_back(object);
        return object;
    }
    // Waits until no preview pass is running (the sharp pass included).
    static bool waitForPreview(KartovelDocument *document);

private:
    QTemporaryDir _directory;
    std::vector<QPointer<QObject>> _kept;
};

// A FIFO holds a loading job in its open() until the test lets it go, so that the document is
// certainly still loading.
class BlockedLoad {
public:
    explicit BlockedLoad(const QString &path);
    ~BlockedLoad() { release(); }
    bool isMade() const { return _made; }
    void release(); // the reader then sees an empty file

private:
    QByteArray _path;
    bool _made = false;
    bool _released = false;
};
