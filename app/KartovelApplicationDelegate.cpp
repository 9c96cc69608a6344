#include "KartovelApplicationDelegate.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QTimer>

#include "KartovelDocumentWindow.h"
#include "imageio/FPMImageFile.h"

namespace {

QAction *MakeAction(const QString &text, QKeySequence::StandardKey key, QObject *parent)
{
    auto *action = new QAction(text, parent);
    if (key != QKeySequence::UnknownKey) {
        action->setShortcuts(key);
    }
    return action;
}

} // namespace

KartovelApplicationDelegate::KartovelApplicationDelegate(QObject *parent)
    : QObject(parent),
      _openAction(MakeAction(tr("&Open..."), QKeySequence::Open, this)),
      _newGridAction(MakeAction(tr("&New Grid Document"), QKeySequence::New, this)),
      _closeAction(MakeAction(tr("&Close"), QKeySequence::Close, this)),
      _quitAction(MakeAction(tr("&Quit"), QKeySequence::Quit, this)),
      _aboutAction(MakeAction(tr("&About Kartovel"), QKeySequence::UnknownKey, this))
{
    _quitAction->setMenuRole(QAction::QuitRole);
    _aboutAction->setMenuRole(QAction::AboutRole);
    connect(_openAction, &QAction::triggered, this, &KartovelApplicationDelegate::openDocument);
    connect(_newGridAction, &QAction::triggered, this, &KartovelApplicationDelegate::newGridDocument);
    connect(_closeAction, &QAction::triggered, this, &KartovelApplicationDelegate::closeFrontWindow);
    connect(_quitAction, &QAction::triggered, this, &KartovelApplicationDelegate::quit);
    connect(_aboutAction, &QAction::triggered, this, &KartovelApplicationDelegate::showAbout);
}

KartovelApplicationDelegate::~KartovelApplicationDelegate()
{
    delete _openDialog;
    for (const QPointer<QMainWindow> &window : std::as_const(_windows)) {
        delete window; // null for those already gone
    }
}

void KartovelApplicationDelegate::applicationDidFinishLaunching(const QStringList &paths)
{
    if (paths.isEmpty()) {
        applicationOpenUntitledFile();
        return;
    }
    for (const QString &path : paths) {
        openDocumentWithContentsOfFile(path);
    }
    quitWhenNothingIsOpen(); // every document may have failed
}

bool KartovelApplicationDelegate::applicationOpenUntitledFile()
{
    openDocument();
    return true;
}

// The one place that makes documents.
QMainWindow *KartovelApplicationDelegate::makeDocument(const QString &path, bool gridGenerator)
{
    return KartovelDocumentWindow::makeDocumentWindow(path, gridGenerator);
}

QMainWindow *KartovelApplicationDelegate::openDocumentWithContentsOfFile(const QString &path)
{
    return addDocumentWindow(makeDocument(path, false));
}

QMainWindow *KartovelApplicationDelegate::newWithGridGenerator()
{
    return addDocumentWindow(makeDocument(QString(), true));
}

QMainWindow *KartovelApplicationDelegate::addDocumentWindow(QMainWindow *window)
{
    if (!window) {
        return nullptr;
    }
    installApplicationMenus(window);
    _windows.append(window);
    connect(window, &QObject::destroyed, this, &KartovelApplicationDelegate::quitWhenNothingIsOpen);
    window->show();
    return window;
}

QMenu *KartovelApplicationDelegate::installApplicationMenus(QMainWindow *window)
{
    QMenuBar *bar = window->menuBar();
    auto *file = new QMenu(tr("&File"), bar);
    file->addAction(_openAction);
    file->addAction(_newGridAction);
    file->addSeparator();
    file->addAction(_closeAction);
    file->addSeparator();
    file->addAction(_quitAction);
    const QList<QAction *> existing = bar->actions();
    bar->insertMenu(existing.isEmpty() ? nullptr : existing.first(), file);
    QMenu *help = bar->addMenu(tr("&Help"));
    help->addAction(_aboutAction);
    return file;
}

QList<QMainWindow *> KartovelApplicationDelegate::documentWindows() const
{
    QList<QMainWindow *> windows;
    for (const QPointer<QMainWindow> &window : _windows) {
        if (window) {
            windows.append(window);
        }
    }
    return windows;
}

QFileDialog *KartovelApplicationDelegate::openDialog() const
{
    return _openDialog;
}

void KartovelApplicationDelegate::openDocument()
{
    if (_openDialog) {
        _openDialog->raise();
        _openDialog->activateWindow();
        return;
    }
    auto *dialog = new QFileDialog(nullptr, tr("Open"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    // Files are read by their content: the filters only narrow the list, and "All files" lets
    // every other format OpenImageIO reads through.
    QStringList patterns, filters;
    for (size_t i = 0; i < kFPMFileFormatCount; i++) {
        QStringList own;
        for (const char *const *extension = kFPMFileFormats[i].extensions; *extension != nullptr; extension++) {
            own << QStringLiteral("*.") + QLatin1String(*extension);
        }
        patterns << own;
        filters << tr("%1 images (%2)").arg(QLatin1String(kFPMFileFormats[i].name), own.join(u' '));
    }
    filters.prepend(tr("Images (%1)").arg(patterns.join(u' ')));
    filters << tr("All files (*)");
    dialog->setNameFilters(filters);
    connect(dialog, &QFileDialog::filesSelected, this, [this](const QStringList &paths) {
        for (const QString &path : paths) {
            openDocumentWithContentsOfFile(path);
        }
    });
    connect(dialog, &QObject::destroyed, this, &KartovelApplicationDelegate::quitWhenNothingIsOpen);
    _openDialog = dialog;
    dialog->open();
}

void KartovelApplicationDelegate::newGridDocument()
{
    newWithGridGenerator();
}

void KartovelApplicationDelegate::closeFrontWindow()
{
    if (QWidget *window = QApplication::activeWindow()) {
        window->close();
    }
}

void KartovelApplicationDelegate::quit()
{
    for (QMainWindow *window : documentWindows()) {
        if (!window->close()) {
            return; // the document wants to stay open
        }
    }
    if (_openDialog) {
        _openDialog->reject();
    }
    quitWhenNothingIsOpen();
}

void KartovelApplicationDelegate::showAbout()
{
    QMessageBox::about(QApplication::activeWindow(), tr("About Kartovel"),
                       tr("<h3>Kartovel %1</h3><p>Converts texture maps of planets between map projections.</p>")
                           .arg(QCoreApplication::applicationVersion()));
}

// On this desktop an application without windows has nothing to show: it ends. The check runs
// from the event loop, once closed windows have been deleted.
void KartovelApplicationDelegate::quitWhenNothingIsOpen()
{
    QTimer::singleShot(0, this, [this] {
        if (_openDialog || !documentWindows().isEmpty()) {
            return;
        }
        QCoreApplication::quit();
    });
}
