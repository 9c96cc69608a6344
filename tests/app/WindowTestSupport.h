// Shared by the window tests: document windows on small PNG files, shown on the offscreen
// platform, and the save dialog and the close question replaced by seams.
#pragma once

#include <vector>

#include "DocumentTestSupport.h"
#include "KartovelDocumentWindow.h"

class QMessageBox;

// The alerts a document window shows now, oldest first.
std::vector<QMessageBox *> Alerts(KartovelDocumentWindow *window);

// What a click on the window's close box does: a close event from the window system, which Qt
// drops while a modal window blocks the window. True when the window took it and closed.
bool ClickCloseBox(QWidget *window);

// The save dialog seam in place of the window's file dialog.
class WindowSaveDialogSeam : public SaveDialogSeam {
public:
    explicit WindowSaveDialogSeam(KartovelDocumentWindow *window);
};

class KartovelDocumentWindowTest : public KartovelDocumentTest {
protected:
    // The window (shown) of a document loading the file at `path`; waits for the end of loading
    // when `wait` is set.
    KartovelDocumentWindow *openWindow(const QString &path, bool wait = true);
    KartovelDocumentWindow *newGridWindow();
};
