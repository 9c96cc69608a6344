// The window of a document, built from KartovelDocument.ui: it shows the document's settings,
// preview and state, forwards what the user does to the document, and shows the alerts, the
// progress sheet, the save dialog and the close question the document asks for. The window owns
// its document; closing the window deletes both.
#pragma once

#include <functional>
#include <memory>

#include <QMainWindow>
#include <QMessageBox>
#include <QString>

#include "KartovelDocument.h"

class GlobeView;
class PreviewImageView;
class QLabel;
class QProgressBar;
class QSlider;
class QComboBox;
class QDockWidget;
class QDoubleSpinBox;
class QSpinBox;
class QTableWidget;
class QToolButton;
class QProgressDialog;
class QPushButton;

namespace Ui {
class KartovelDocument;
}

class KartovelDocumentWindow final : public QMainWindow {
    Q_OBJECT

public:
    // Takes over the document, which must not have been shown by another window.
    explicit KartovelDocumentWindow(KartovelDocument *document);
    ~KartovelDocumentWindow() override;

    // The one place where the application makes documents: the window of a new document opened
    // from `path`, or of a new grid document, not yet shown; null when the document cannot be
    // opened. The window deletes itself, and its document, when it is closed.
    static KartovelDocumentWindow *makeDocumentWindow(const QString &path, bool gridGenerator);

    KartovelDocument *document() const { return _document.get(); }
    QProgressDialog *progressSheet() const { return _progressSheet; }
    QPushButton *progressCancelButton() const { return _progressCancelButton; }
    QProgressBar *progressBar() const { return _progressBar; }
    GlobeView *globeView() const { return _globeView; }
    QLabel *sizeStatusLabel() const { return _sizeStatusLabel; }
    PreviewImageView *previewView() const;
    QWidget *stretchNoticeBar() const { return _noticeBar; }
    // The list of the document's inputs (File > Add Input...), a row each: the file, its
    // projection, its extent and its pole and limit.
    QTableWidget *inputsTable() const { return _inputsTable; }
    QDockWidget *inputsDock() const { return _inputsDock; }
    enum InputColumn { kInputFileColumn, kInputProjectionColumn, kInputExtentColumn, kInputPoleColumn,
                       kInputLimitColumn, kInputColumnCount };

    // Shows the save dialog, proposing the file name in the folder; the answer goes to the
    // document's renderSaveSheetDidEnd, later, from the event loop. The default is a window-modal
    // QFileDialog; tests put their own.
    using SaveDialogFunction = std::function<void(const QString &proposedName, const QString &directory)>;
    void setSaveDialogFunction(SaveDialogFunction function) { _saveDialogFunction = std::move(function); }
    // Asks whether to close without saving the rendered image; true closes. The default asks the
    // user in a window-modal message box.
    using CloseQuestionFunction = std::function<bool(const QString &message, const QString &informativeText)>;
    void setCloseQuestionFunction(CloseQuestionFunction function) { _closeQuestionFunction = std::move(function); }
    // Asks whether to render an output far above its image's detail; true renders. The default
    // asks in a window-modal message box.
    void setRenderQuestionFunction(CloseQuestionFunction function) { _renderQuestionFunction = std::move(function); }

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void buildGlobeColumn();
    void buildNoticeBar();
    void buildInputsDock();
    void buildPoleAndLobeControls();
    void showInputs();
    void fillInputRow(int row);
    void chooseInputToAdd();
    void connectControls();
    void connectViewControls();
    void connectDocument();
    void showPreviewCaption();
    void showFaceCells();
    void showInputFormatChoices();
    void showDocumentState();

    void showAlert(const QString &message, const QString &informativeText);
    void showProgressSheet(const QString &message, bool cancellable);
    void hideProgressSheet();
    void setProgressSheetShown(bool shown);
    void showProgress(double fraction);
    void runSaveDialog(const QString &proposedName, const QString &directory);
    bool askCloseQuestion(const QString &message, const QString &informativeText);
    bool askRenderQuestion(const QString &message, const QString &informativeText);
    bool askQuestion(const QString &message, const QString &informativeText, QMessageBox::Icon icon,
                     const QString &doIt, QMessageBox::ButtonRole role);
    void closeWhenAlertsEnd();

    const std::unique_ptr<KartovelDocument> _document; // goes before the widgets it reports to
    std::unique_ptr<Ui::KartovelDocument> _ui;
    QProgressDialog *_progressSheet = nullptr;
    QProgressBar *_progressBar = nullptr;
    QPushButton *_progressCancelButton = nullptr;
    GlobeView *_globeView = nullptr;
    QSlider *_exposureSlider = nullptr;
    QLabel *_exposureValueLabel = nullptr;
    QWidget *_exposureRow = nullptr;
    QWidget *_noticeBar = nullptr;
    QLabel *_noticeLabel = nullptr;
    QString _dismissedNotice; // the notice the user closed, until another one comes
    QLabel *_sizeStatusLabel = nullptr;
    QDockWidget *_inputsDock = nullptr;
    QTableWidget *_inputsTable = nullptr;
    QToolButton *_removeInputButton = nullptr;
    QToolButton *_moveInputUpButton = nullptr;
    QToolButton *_moveInputDownButton = nullptr;
    QComboBox *_outputPolePopUp = nullptr;
    QDoubleSpinBox *_outputPolarLimitField = nullptr;
    QSpinBox *_lobesField = nullptr;
    int _openAlerts = 0;
    bool _closeAfterAlerts = false;
    bool _progressSheetShown = false;
    SaveDialogFunction _saveDialogFunction;
    CloseQuestionFunction _closeQuestionFunction;
    CloseQuestionFunction _renderQuestionFunction;
};
