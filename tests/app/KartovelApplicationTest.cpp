#include <QApplication>
#include <QDropEvent>
#include <QFileDialog>
#include <QImage>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "KartovelApplicationDelegate.h"
#include "KartovelDocumentWindow.h"
#include "KartovelSettings.h"

namespace {

// Runs the application's event loop until the delegate ends it; a minute at the most.
int RunApplication()
{
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    watchdog.start(60000);
    return QApplication::exec();
}

class KartovelApplicationTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(directory.isValid());
        pngPath = directory.filePath("Moon.png");
        QImage image(8, 4, QImage::Format_RGB32);
        image.fill(Qt::darkGray);
        ASSERT_TRUE(image.save(pngPath, "PNG"));
    }

    QTemporaryDir directory;
    QString pngPath;
};

TEST_F(KartovelApplicationTest, OpensFilesAndGridDocumentsAndQuits)
{
    KartovelApplicationDelegate delegate;
    delegate.applicationDidFinishLaunching({pngPath});
    EXPECT_EQ(delegate.openDialog(), nullptr); // files given: no Open dialog
    delegate.newGridDocument();
    delegate.newGridDocument(); // two independent grid documents
    const QList<QMainWindow *> windows = delegate.documentWindows();
    ASSERT_EQ(windows.size(), 3);
    for (QMainWindow *window : windows) {
        EXPECT_TRUE(window->isVisible());
    }
    EXPECT_NE(windows[1], windows[2]);

    QTimer::singleShot(0, &delegate, &KartovelApplicationDelegate::quit);
    EXPECT_EQ(RunApplication(), 0);
    EXPECT_TRUE(delegate.documentWindows().isEmpty());
}

TEST_F(KartovelApplicationTest, StartsWithTheOpenDialogWhenGivenNoFiles)
{
    KartovelApplicationDelegate delegate;
    delegate.applicationDidFinishLaunching({});
    QFileDialog *dialog = delegate.openDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
    // Every readable format is listed, and anything else OpenImageIO reads is one filter away.
    const QStringList filters = dialog->nameFilters();
    ASSERT_FALSE(filters.isEmpty());
    for (const char *pattern : {"*.png", "*.jpg", "*.jpeg", "*.tif", "*.tiff", "*.exr", "*.hdr", "*.webp"}) {
        EXPECT_TRUE(filters.first().contains(QLatin1String(pattern))) << pattern;
    }
    EXPECT_EQ(filters.last(), "All files (*)");

    // Choosing a file opens it; closing its window then ends the application.
    QTimer::singleShot(0, dialog, [&, dialog] {
        dialog->selectFile(pngPath);
        static_cast<QDialog *>(dialog)->accept(); // QFileDialog makes accept() protected
        QTimer::singleShot(0, &delegate, [&] {
            ASSERT_EQ(delegate.documentWindows().size(), 1);
            auto *window = qobject_cast<KartovelDocumentWindow *>(delegate.documentWindows()[0]);
            ASSERT_NE(window, nullptr);
            // Loaded first: closing a document that still loads asks whether to stop.
            ASSERT_TRUE(RunEventsUntil([window] { return !window->document()->isLoading(); }));
            window->close();
        });
    });
    EXPECT_EQ(RunApplication(), 0);
    EXPECT_EQ(delegate.openDialog(), nullptr);
    EXPECT_TRUE(delegate.documentWindows().isEmpty());
}

TEST_F(KartovelApplicationTest, CancellingTheFirstOpenDialogEndsTheApplication)
{
    KartovelApplicationDelegate delegate;
    EXPECT_TRUE(delegate.applicationOpenUntitledFile());
    ASSERT_NE(delegate.openDialog(), nullptr);
    QTimer::singleShot(0, delegate.openDialog(), &QDialog::reject);
    EXPECT_EQ(RunApplication(), 0);
    EXPECT_TRUE(delegate.documentWindows().isEmpty());
}

TEST_F(KartovelApplicationTest, DocumentWindowsCarryTheApplicationMenus)
{
    KartovelApplicationDelegate delegate;
    QMainWindow *window = delegate.newWithGridGenerator();
    ASSERT_NE(window, nullptr);
    const QList<QAction *> menus = window->menuBar()->actions();
    ASSERT_GE(menus.size(), 2);
    EXPECT_EQ(menus.first()->text(), "&File");
    EXPECT_EQ(menus.last()->text(), "&Help");

    // The application's commands around the document's own Save and Save As.
    struct Item {
        QString text;
        QList<QKeySequence> keys;
    };
    const Item expected[] = {{"&Open...", QKeySequence::keyBindings(QKeySequence::Open)},
                             {"Open &Recent", {}},
                             {"&New Grid Document", QKeySequence::keyBindings(QKeySequence::New)},
                             {"&Close", QKeySequence::keyBindings(QKeySequence::Close)},
                             {"Add &Input...", {QKeySequence("Ctrl+Shift+O")}},
                             {"&Save", QKeySequence::keyBindings(QKeySequence::Save)},
                             {"Save &As...", {QKeySequence("Ctrl+Shift+S")}},
                             {"&Quit", QKeySequence::keyBindings(QKeySequence::Quit)}};
    QList<QAction *> items;
    for (QAction *action : menus.first()->menu()->actions()) {
        if (!action->isSeparator()) {
            items.append(action);
        }
    }
    ASSERT_EQ(items.size(), int(std::size(expected)));
    for (int i = 0; i < items.size(); i++) {
        EXPECT_EQ(items[i]->text(), expected[i].text);
        EXPECT_EQ(items[i]->shortcuts(), expected[i].keys) << i;
    }
    ASSERT_EQ(menus.last()->menu()->actions().size(), 1);
    EXPECT_EQ(menus.last()->menu()->actions()[0]->text(), "&About Kartovel");

    // New Grid Document from the window's menu makes a second document.
    items[2]->trigger();
    EXPECT_EQ(delegate.documentWindows().size(), 2);
}

// A file dropped onto a window, as a file manager drops it, opens as a document of its own, and
// File > Open Recent then lists it.
TEST_F(KartovelApplicationTest, AFileDroppedOntoTheApplicationOpensAsADocument)
{
    KartovelApplicationDelegate delegate;
    QMainWindow *grid = delegate.newWithGridGenerator();
    ASSERT_NE(grid, nullptr);
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(pngPath)});
    const QPointF centre(grid->width() / 2.0, grid->height() / 2.0);
    QDragEnterEvent enter(centre.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(grid, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(centre, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(grid, &drop);
    EXPECT_TRUE(drop.isAccepted());
    ASSERT_TRUE(RunEventsUntil([&] { return delegate.documentWindows().size() == 2; }));
    auto *opened = qobject_cast<KartovelDocumentWindow *>(delegate.documentWindows().last());
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->document()->filePath(), pngPath);
    EXPECT_TRUE(RunEventsUntil([&] { return opened->document()->sourcePixMap() != nullptr; }));
    EXPECT_EQ(KartovelSettings::RecentDocuments(QSettings()), QStringList({pngPath}));
    auto *recent = grid->findChild<QMenu *>("openRecentMenu");
    ASSERT_NE(recent, nullptr);
    delegate.fillRecentMenu(recent);
    ASSERT_FALSE(recent->actions().isEmpty());
    EXPECT_EQ(recent->actions().first()->text(), "Moon.png");

    // Something that is no file is refused.
    QMimeData text;
    text.setText("not a file");
    QDragEnterEvent refused(centre.toPoint(), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    refused.ignore();
    QCoreApplication::sendEvent(grid, &refused);
    EXPECT_FALSE(refused.isAccepted());
}

} // namespace
