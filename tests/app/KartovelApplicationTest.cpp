#include <QApplication>
#include <QFileDialog>
#include <QImage>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "KartovelApplicationDelegate.h"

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
            delegate.documentWindows()[0]->close();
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

    struct Item {
        QString text;
        QKeySequence::StandardKey key;
    };
    const Item expected[] = {{"&Open...", QKeySequence::Open},
                             {"&New Grid Document", QKeySequence::New},
                             {"&Close", QKeySequence::Close},
                             {"&Quit", QKeySequence::Quit}};
    QList<QAction *> items;
    for (QAction *action : menus.first()->menu()->actions()) {
        if (!action->isSeparator()) {
            items.append(action);
        }
    }
    ASSERT_EQ(items.size(), 4);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(items[i]->text(), expected[i].text);
        EXPECT_EQ(items[i]->shortcuts(), QKeySequence::keyBindings(expected[i].key)) << i;
    }
    ASSERT_EQ(menus.last()->menu()->actions().size(), 1);
    EXPECT_EQ(menus.last()->menu()->actions()[0]->text(), "&About Kartovel");

    // New Grid Document from the window's menu makes a second document.
    items[1]->trigger();
    EXPECT_EQ(delegate.documentWindows().size(), 2);
}

} // namespace
