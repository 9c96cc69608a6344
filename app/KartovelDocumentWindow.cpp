#include "KartovelDocumentWindow.h"

#include <algorithm>
#include <cmath>

#include <QCloseEvent>
#include <QComboBox>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QSpinBox>
#include <QTableWidget>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QStringList>
#include <QLocale>
#include <QTimer>
#include <QToolButton>

#include "KartovelDocumentWidgets.h"
#include "KartovelSettings.h"
#include "ui_KartovelDocument.h"

namespace {

constexpr int kProgressSteps = 1000; // resolution of the progress bar
constexpr int kExposureSteps = 10;   // slider steps per stop
constexpr int kSavedMessageMilliseconds = 20000; // how long the status bar says what was saved or refused
constexpr int kSharpenDelayMilliseconds = 300;   // a zoom at rest for this long is rendered finer
const QString kGeometryKey = QStringLiteral("window/geometry");
const QString kFaceLabelsKey = QStringLiteral("window/faceLabels");

// The faces of the output's layout as the preview labels them: +x, -x, +y, -y, +z, -z.
std::vector<PreviewImageView::FaceCell> FaceCellsOf(const Projection *output)
{
    std::vector<PreviewImageView::FaceCell> cells;
    if (output == nullptr || output->faceCells == nullptr) {
        return cells;
    }
    const CubeLayout &layout = *output->faceCells;
    for (uint32_t face = 0; face < kCubeFaceCount; face++) {
        const CubeCell &cell = layout.cells[face];
        const QString label = QString(face % 2 == 0 ? u'+' : u'-') + QChar(u'x' + char16_t(face / 2));
        cells.push_back({QRectF(double(cell.column) / layout.columns, double(cell.row) / layout.rows,
                                1.0 / layout.columns, 1.0 / layout.rows),
                         label, cell.turned});
    }
    return cells;
}

void SetAngleControls(QSlider *slider, QDoubleSpinBox *field, float degrees)
{
    // A control that shows an equivalent angle (180 for -180) is left alone.
    if (KartovelDocument::normalisedAngle(field->value()) != degrees) {
        const QSignalBlocker blocker(field);
        field->setValue(degrees);
    }
    if (KartovelDocument::normalisedAngle(slider->value()) != KartovelDocument::normalisedAngle(std::round(degrees))) {
        const QSignalBlocker blocker(slider);
        slider->setValue(int(std::lround(std::clamp(degrees, -180.0f, 180.0f))));
    }
}

void SetChecked(QCheckBox *box, bool checked)
{
    const QSignalBlocker blocker(box);
    box->setChecked(checked);
}

// The progress sheet. Escape and the sheet's close button do what its Cancel button does, and
// nothing while that button is disabled (writing cannot be stopped). It is a dialog of its window,
// kept above it, but not a modal one: Qt drops the close events of a window that a modal window
// blocks, and the close box of a busy window must still ask whether to stop the work. The window
// disables its own controls instead while the sheet is up.
class ProgressSheet final : public QProgressDialog {
public:
    ProgressSheet(QWidget *parent, QProgressBar *bar, QPushButton *cancelButton)
        : QProgressDialog(parent), _cancelButton(cancelButton)
    {
        setBar(bar);
        setCancelButton(cancelButton);
        // The document decides when the sheet goes: not QProgressDialog's own cancel handling,
        // its automatic showing after a delay, or its reset at the end of the range.
        QObject::disconnect(this, SIGNAL(canceled()), this, SLOT(cancel()));
        setAutoClose(false);
        setAutoReset(false);
        reset();
        setWindowModality(Qt::NonModal);
        setMinimumWidth(420);
    }

    void reject() override
    {
        if (_cancelButton->isEnabled()) {
            emit canceled();
        }
    }

protected:
    void closeEvent(QCloseEvent *event) override
    {
        event->ignore();
        reject();
    }

private:
    QPushButton *_cancelButton;
};

} // namespace

KartovelDocumentWindow::KartovelDocumentWindow(KartovelDocument *document)
    : _document(document), _ui(std::make_unique<Ui::KartovelDocument>())
{
    setAttribute(Qt::WA_DeleteOnClose);
    _ui->setupUi(this);

    _progressBar = new QProgressBar;
    _progressBar->setTextVisible(false);
    _progressCancelButton = new QPushButton(tr("Cancel"));
    _progressSheet = new ProgressSheet(this, _progressBar, _progressCancelButton);
    connect(_progressSheet, &QProgressDialog::canceled, _document.get(), &KartovelDocument::cancelProgress);

    buildGlobeColumn();
    buildNoticeBar();
    buildInputsDock();
    buildPoleAndLobeControls();
    // Room for the two lines of the clip warning, which comes and goes with the format.
    _ui->clipWarningLabel->setMinimumHeight(2 * _ui->clipWarningLabel->fontMetrics().lineSpacing());
    _ui->clipWarningLabel->setToolTip(tr("OpenEXR, Radiance HDR and 32-bit float TIFF keep values above 1, and so "
                                         "do the cube textures' float samples"));
    // The caption gives way to the zoom buttons in a narrow window.
    _ui->previewInfoLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _ui->previewFooterLayout->setStretchFactor(_ui->previewInfoLabel, 1);
    _sizeStatusLabel = new QLabel;
    statusBar()->addWidget(_sizeStatusLabel);

    for (int32_t format = 0; format < InputFormatCount(); format++) {
        _ui->inputFormatPopUp->addItem(ProjectionLabel(InputFormatProjection(format)));
    }
    for (int32_t format = 0; format < OutputFormatCount(); format++) {
        _ui->outputFormatPopUp->addItem(ProjectionLabel(OutputFormatProjection(format)));
    }
    // The filters in the order of their table, whose index is the document's filter.
    QStringList purposes;
    for (ConversionFilter filter = 0; filter < kConversionFilterCount; filter++) {
        _ui->filterPopUp->addItem(tr(kConversionFilters[filter].label));
        purposes << tr(kConversionFilters[filter].purpose);
    }
    _ui->filterPopUp->setToolTip(purposes.join(QStringLiteral(". ")));
    connectControls();
    connectDocument();
    if (_document->isGridGenerator()) {
        QComboBox *popUp = _ui->inputFormatPopUp;
        popUp->setEnabled(false);
        const QSignalBlocker blocker(popUp);
        popUp->clear();
        popUp->addItem(tr("Grid Generator"));
        _inputsDock->hide(); // the grid reads no image
    }
    _document->awakeFromNib();
}

KartovelDocumentWindow::~KartovelDocumentWindow() = default;

PreviewImageView *KartovelDocumentWindow::previewView() const
{
    return _ui->previewView;
}

// The globe beside the preview, and under it the exposure of a high-dynamic-range source.
void KartovelDocumentWindow::buildGlobeColumn()
{
    auto *globeColumn = new QVBoxLayout;
    globeColumn->setSpacing(6);
    _globeView = new GlobeView;
    _globeView->setObjectName(QStringLiteral("globeView"));
    _globeView->setMinimumSize(260, 260);
    globeColumn->addWidget(_globeView);
    auto *globeCaption = new QLabel(tr("Drag the globe to turn the planet; double-click to reset."));
    globeCaption->setWordWrap(true);
    globeColumn->addWidget(globeCaption);
    _exposureRow = new QWidget;
    auto *exposureLayout = new QHBoxLayout(_exposureRow);
    exposureLayout->setContentsMargins(0, 0, 0, 0);
    exposureLayout->addWidget(new QLabel(tr("Exposure:")));
    _exposureSlider = new QSlider(Qt::Horizontal);
    _exposureSlider->setObjectName(QStringLiteral("exposureSlider"));
    _exposureSlider->setRange(-8 * kExposureSteps, int(KartovelDocument::kHighestExposure) * kExposureSteps);
    _exposureSlider->setToolTip(tr("The source has values above 1: both previews are shown multiplied by "
                                   "2 to the power of the exposure, so that nothing is clipped to white unseen; "
                                   "at the lowest the brightest value of the image is shown below white"));
    exposureLayout->addWidget(_exposureSlider, 1);
    _exposureValueLabel = new QLabel;
    _exposureValueLabel->setObjectName(QStringLiteral("exposureValueLabel"));
    // Wide enough for "-13.5 EV", so that the slider does not move as the value changes.
    _exposureValueLabel->setMinimumWidth(_exposureValueLabel->fontMetrics().horizontalAdvance(QStringLiteral("-88.8 EV")));
    _exposureValueLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    exposureLayout->addWidget(_exposureValueLabel);
    globeColumn->addWidget(_exposureRow);
    globeColumn->addStretch(1);
    _ui->mainLayout->insertLayout(1, globeColumn);
}

// The notice above the preview: said in the window, not in an alert, and closed by its button.
void KartovelDocumentWindow::buildNoticeBar()
{
    _noticeBar = new QFrame;
    _noticeBar->setObjectName(QStringLiteral("stretchNoticeBar"));
    auto *frame = static_cast<QFrame *>(_noticeBar);
    frame->setFrameStyle(QFrame::StyledPanel | QFrame::Plain);
    frame->setAutoFillBackground(true);
    QPalette palette = frame->palette();
    palette.setColor(QPalette::Window, palette.color(QPalette::ToolTipBase));
    palette.setColor(QPalette::WindowText, palette.color(QPalette::ToolTipText));
    frame->setPalette(palette);
    auto *layout = new QHBoxLayout(frame);
    layout->setContentsMargins(8, 4, 4, 4);
    _noticeLabel = new QLabel;
    _noticeLabel->setObjectName(QStringLiteral("stretchNoticeLabel"));
    _noticeLabel->setWordWrap(true);
    _noticeLabel->setTextFormat(Qt::PlainText);
    layout->addWidget(_noticeLabel, 1);
    auto *close = new QToolButton;
    close->setObjectName(QStringLiteral("stretchNoticeCloseButton"));
    close->setText(tr("Close"));
    close->setAutoRaise(true);
    layout->addWidget(close, 0, Qt::AlignTop);
    connect(close, &QToolButton::clicked, this, [this] {
        _dismissedNotice = _noticeLabel->text();
        _noticeBar->hide();
    });
    _noticeBar->hide();
    _ui->previewLayout->insertWidget(0, _noticeBar);
}

// The list of the inputs, under the preview: each input's file, projection, extent, pole and
// limit, with the buttons that add, remove and reorder them.
void KartovelDocumentWindow::buildInputsDock()
{
    _inputsDock = new QDockWidget(tr("Inputs"), this);
    _inputsDock->setObjectName(QStringLiteral("inputsDock"));
    _inputsDock->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetClosable);
    auto *panel = new QWidget;
    auto *layout = new QVBoxLayout(panel);
    layout->setContentsMargins(6, 0, 6, 6);
    _inputsTable = new QTableWidget(0, kInputColumnCount);
    _inputsTable->setObjectName(QStringLiteral("inputsTable"));
    _inputsTable->setHorizontalHeaderLabels({tr("File"), tr("Projection"), tr("Extent (west south east north)"),
                                             tr("Pole"), tr("Limit")});
    _inputsTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    _inputsTable->setSelectionMode(QAbstractItemView::SingleSelection);
    _inputsTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _inputsTable->verticalHeader()->setVisible(true);
    _inputsTable->horizontalHeader()->setSectionResizeMode(kInputFileColumn, QHeaderView::Stretch);
    _inputsTable->horizontalHeader()->setSectionResizeMode(kInputExtentColumn, QHeaderView::Stretch);
    _inputsTable->setToolTip(tr("Each input is drawn over the ones above it where it has data, blended by its alpha"));
    // Room for a few inputs before the list scrolls.
    _inputsTable->setMinimumHeight(_inputsTable->horizontalHeader()->sizeHint().height() +
                                   4 * (_inputsTable->verticalHeader()->defaultSectionSize() + 4));
    layout->addWidget(_inputsTable, 1);
    auto *buttons = new QHBoxLayout;
    auto *add = new QToolButton;
    add->setObjectName(QStringLiteral("addInputButton"));
    add->setDefaultAction(_ui->addInputAction);
    _removeInputButton = new QToolButton;
    _removeInputButton->setObjectName(QStringLiteral("removeInputButton"));
    _removeInputButton->setText(tr("Remove"));
    _moveInputUpButton = new QToolButton;
    _moveInputUpButton->setObjectName(QStringLiteral("moveInputUpButton"));
    _moveInputUpButton->setText(tr("Move Up"));
    _moveInputUpButton->setToolTip(tr("Drawn earlier: under the inputs below it"));
    _moveInputDownButton = new QToolButton;
    _moveInputDownButton->setObjectName(QStringLiteral("moveInputDownButton"));
    _moveInputDownButton->setText(tr("Move Down"));
    _moveInputDownButton->setToolTip(tr("Drawn later: over the inputs above it"));
    for (QToolButton *button : {add, _removeInputButton, _moveInputUpButton, _moveInputDownButton}) {
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    layout->addLayout(buttons);
    _inputsDock->setWidget(panel);
    addDockWidget(Qt::BottomDockWidgetArea, _inputsDock);
    _ui->viewMenu->addSeparator();
    _ui->viewMenu->addAction(_inputsDock->toggleViewAction());

    KartovelDocument *document = _document.get();
    auto selected = [this] { return _inputsTable->currentRow(); };
    connect(_removeInputButton, &QToolButton::clicked, this, [document, selected] { document->removeInput(selected()); });
    auto move = [this, document, selected](int by) {
        const int row = selected();
        if (document->moveInput(row, row + by)) {
            _inputsTable->selectRow(row + by);
        }
    };
    connect(_moveInputUpButton, &QToolButton::clicked, this, [move] { move(-1); });
    connect(_moveInputDownButton, &QToolButton::clicked, this, [move] { move(1); });
    connect(_inputsTable, &QTableWidget::currentCellChanged, this, &KartovelDocumentWindow::showInputs);
    connect(_ui->addInputAction, &QAction::triggered, this, &KartovelDocumentWindow::chooseInputToAdd);
}

// The output's pole and limit beside its projection, and the lanczos kernel's lobes under the
// filter: enabled where they apply.
void KartovelDocumentWindow::buildPoleAndLobeControls()
{
    _outputPolePopUp = new QComboBox;
    _outputPolePopUp->setObjectName(QStringLiteral("outputPolePopUp"));
    _outputPolePopUp->addItems({tr("North"), tr("South")});
    _outputPolePopUp->setToolTip(tr("The pole a polar map is centred on, as --pole: the north pole's map has "
                                    "longitude 0 at the bottom, the south pole's at the top"));
    _outputPolarLimitField = new QDoubleSpinBox;
    _outputPolarLimitField->setObjectName(QStringLiteral("outputPolarLimitField"));
    _outputPolarLimitField->setRange(0.01, 89.99);
    _outputPolarLimitField->setDecimals(2);
    _outputPolarLimitField->setSuffix(QStringLiteral("\u00b0"));
    _outputPolarLimitField->setKeyboardTracking(false);
    _outputPolarLimitField->setToolTip(tr("The latitude a polar map reaches at the middles of its edges, as --polar-limit"));
    int row = 0;
    _ui->outputLayout->getWidgetPosition(_ui->mirrorCheckBox, &row, nullptr);
    _ui->outputLayout->insertRow(row, tr("P&ole:"), _outputPolePopUp);
    _ui->outputLayout->insertRow(row + 1, tr("Polar &limit:"), _outputPolarLimitField);

    _lobesField = new QSpinBox;
    _lobesField->setObjectName(QStringLiteral("lobesField"));
    _lobesField->setRange(int(kRenderMinLobes), int(kRenderMaxLobes));
    _lobesField->setKeyboardTracking(false);
    _lobesField->setToolTip(tr("The lobes of the lanczos kernel, as --lobes: more are sharper, with more ringing "
                               "at edges (Fast takes 2)"));
    _ui->fileLayout->getWidgetPosition(_ui->filterPopUp, &row, nullptr);
    _ui->fileLayout->insertRow(row + 1, tr("&Lobes:"), _lobesField);

    KartovelDocument *document = _document.get();
    connect(_outputPolePopUp, &QComboBox::currentIndexChanged, document,
            [document](int index) { document->setOutputPole(index == 0); });
    connect(_outputPolarLimitField, &QDoubleSpinBox::valueChanged, document,
            [document](double degrees) { document->setOutputPolarLimit(degrees); });
    connect(_lobesField, &QSpinBox::valueChanged, document, [document](int lobes) { document->setLobes(uint(lobes)); });
}

// Another image for the document, chosen in a window-modal Open dialog.
void KartovelDocumentWindow::chooseInputToAdd()
{
    if (!_document->canAddInput()) {
        return;
    }
    auto *dialog = new QFileDialog(this, tr("Add Input"));
    dialog->setObjectName(QStringLiteral("addInputDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setDirectory(_document->saveDirectory());
    dialog->setWindowModality(Qt::WindowModal);
    const QPointer<KartovelDocument> document(_document.get());
    connect(dialog, &QFileDialog::fileSelected, this, [document](const QString &path) {
        if (document) {
            document->addInputFromURL(QUrl::fromLocalFile(path));
        }
    });
    dialog->open();
}

// The rows follow the document's inputs; a row's controls stay while the number of inputs does,
// so that a control that changed an input is never deleted under its own signal.
void KartovelDocumentWindow::showInputs()
{
    const int count = _document->inputCount();
    if (_inputsTable->rowCount() != count) {
        _inputsTable->setRowCount(count);
        KartovelDocument *document = _document.get();
        for (int row = 0; row < count; row++) {
            auto *file = new QTableWidgetItem;
            file->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            _inputsTable->setItem(row, kInputFileColumn, file);
            auto *projection = new QComboBox;
            for (int32_t format = 0; format < InputFormatCount(); format++) {
                projection->addItem(ProjectionLabel(InputFormatProjection(format)));
            }
            // Last, -i auto: what the file tells, which the list then shows.
            projection->addItem(tr("As the File Tells (auto)"));
            projection->setItemData(InputFormatCount(),
                                    tr("The projection and extent the file's georeferencing or its shape tell"),
                                    Qt::ToolTipRole);
            connect(projection, &QComboBox::activated, this, [this, document, row](int index) {
                if (index == InputFormatCount()) {
                    document->setInputAsTold(row);
                    fillInputRow(row);
                } else if (index >= 0 && !document->setInputFormatAt(row, qulonglong(index))) {
                    fillInputRow(row); // refused: as it was
                }
            });
            _inputsTable->setCellWidget(row, kInputProjectionColumn, projection);
            auto *extent = new QLineEdit;
            extent->setPlaceholderText(tr("the whole sphere"));
            extent->setToolTip(tr("The part of the sphere the image covers, in degrees, as --extent: west, south, east "
                                  "and north (longitudes -180 to 180 or 0 to 360); empty for the whole sphere"));
            connect(extent, &QLineEdit::editingFinished, this, [this, document, row, extent] {
                if (extent->text() != document->inputExtentText(row) &&
                    !document->setInputExtentText(row, extent->text())) {
                    fillInputRow(row);
                }
            });
            _inputsTable->setCellWidget(row, kInputExtentColumn, extent);
            auto *pole = new QComboBox;
            pole->addItems({tr("North"), tr("South")});
            connect(pole, &QComboBox::activated, this, [document, row](int index) { document->setInputPole(row, index == 0); });
            _inputsTable->setCellWidget(row, kInputPoleColumn, pole);
            auto *limit = new QDoubleSpinBox;
            limit->setRange(0.01, 89.99);
            limit->setDecimals(2);
            limit->setSuffix(QStringLiteral("\u00b0"));
            limit->setKeyboardTracking(false);
            connect(limit, &QDoubleSpinBox::valueChanged, this,
                    [document, row](double degrees) { document->setInputPolarLimit(row, degrees); });
            _inputsTable->setCellWidget(row, kInputLimitColumn, limit);
        }
        _inputsTable->resizeColumnToContents(kInputProjectionColumn);
    }
    for (int row = 0; row < count; row++) {
        fillInputRow(row);
    }
    const int current = _inputsTable->currentRow();
    const bool idle = _document->canAddInput();
    _removeInputButton->setEnabled(idle && count > 1 && current >= 0);
    _moveInputUpButton->setEnabled(idle && current > 0);
    _moveInputDownButton->setEnabled(idle && current >= 0 && current + 1 < count);
    _ui->addInputAction->setEnabled(idle && count < int(kConversionMaxInputs));
}

void KartovelDocumentWindow::fillInputRow(int row)
{
    KartovelDocument *document = _document.get();
    QTableWidgetItem *file = _inputsTable->item(row, kInputFileColumn);
    const QSize size = document->inputImageSize(row);
    file->setText(tr("%1 (%2 \u00d7 %3)").arg(document->inputName(row)).arg(size.width()).arg(size.height()));
    file->setToolTip(QDir::toNativeSeparators(document->inputPath(row)));
    auto *projection = static_cast<QComboBox *>(_inputsTable->cellWidget(row, kInputProjectionColumn));
    {
        const QSignalBlocker blocker(projection);
        projection->setCurrentIndex(int(document->inputFormatAt(row)));
        auto *model = qobject_cast<QStandardItemModel *>(projection->model());
        for (int32_t format = 0; model && format < InputFormatCount(); format++) {
            const Projection *input = InputFormatProjection(format);
            QStandardItem *item = model->item(format);
            item->setEnabled(document->canUseSourceAt(row, input));
            item->setToolTip(item->isEnabled() || !input->mismatch
                                 ? QString()
                                 : QCoreApplication::translate("Projections", input->mismatch));
        }
    }
    auto *extent = static_cast<QLineEdit *>(_inputsTable->cellWidget(row, kInputExtentColumn));
    {
        const QSignalBlocker blocker(extent);
        extent->setText(document->inputExtentText(row));
        extent->setEnabled(document->inputTakesExtent(row));
    }
    auto *pole = static_cast<QComboBox *>(_inputsTable->cellWidget(row, kInputPoleColumn));
    {
        const QSignalBlocker blocker(pole);
        pole->setCurrentIndex(document->inputPoleIsNorth(row) ? 0 : 1);
        pole->setEnabled(document->inputTakesPole(row));
    }
    auto *limit = static_cast<QDoubleSpinBox *>(_inputsTable->cellWidget(row, kInputLimitColumn));
    {
        const QSignalBlocker blocker(limit);
        limit->setValue(document->inputPolarLimit(row));
        limit->setEnabled(document->inputTakesPole(row));
    }
}

KartovelDocumentWindow *KartovelDocumentWindow::makeDocumentWindow(const QString &path, bool gridGenerator)
{
    auto document = std::make_unique<KartovelDocument>();
    if (gridGenerator) {
        document->initAsGridGenerator();
    } else if (!document->readFromURL(QUrl::fromUserInput(path, QDir::currentPath(), QUrl::AssumeLocalFile))) {
        return nullptr;
    }
    QSettings settings;
    KartovelSettings::ApplyDocumentDefaults(*document, settings);
    auto *window = new KartovelDocumentWindow(document.release());
    window->restoreGeometry(settings.value(kGeometryKey).toByteArray());
    const bool faceLabels = settings.value(kFaceLabelsKey, true).toBool();
    window->_ui->faceLabelsAction->setChecked(faceLabels);
    window->_ui->previewView->setFaceLabelsShown(faceLabels);
    return window;
}

void KartovelDocumentWindow::closeEvent(QCloseEvent *event)
{
    if (_document->shouldClose()) {
        // What the next document starts with.
        QSettings settings;
        if (_document->isGridGenerator() || _document->sourcePixMap()) {
            KartovelSettings::StoreDocumentDefaults(*_document, settings);
        }
        settings.setValue(kGeometryKey, saveGeometry());
        settings.setValue(kFaceLabelsKey, _ui->faceLabelsAction->isChecked());
        event->accept();
    } else {
        event->ignore();
    }
}

// Controls to settings.
void KartovelDocumentWindow::connectControls()
{
    Ui::KartovelDocument &ui = *_ui;
    KartovelDocument *document = _document.get();
    connect(ui.inputFormatPopUp, &QComboBox::currentIndexChanged, document, [document](int index) {
        if (!document->isGridGenerator() && index >= 0) {
            document->setInputFormat(qulonglong(index));
        }
    });
    connect(ui.outputFormatPopUp, &QComboBox::currentIndexChanged, document, [document](int index) {
        if (index >= 0) {
            document->setOutputFormat(qulonglong(index));
        }
    });
    connect(ui.outputSizeField, &QSpinBox::valueChanged, document, [document](int size) { document->setOutputSize(size); });
    connect(ui.outputSizeField, &OutputSizeField::stepRequested, document, &KartovelDocument::stepOutputSize);
    connect(ui.mirrorCheckBox, &QCheckBox::toggled, document, &KartovelDocument::setFlip);
    connect(ui.fastCheckBox, &QCheckBox::toggled, document, &KartovelDocument::setFast);
    connect(ui.jitterCheckBox, &QCheckBox::toggled, document, &KartovelDocument::setJitter);
    connect(ui.mipsCheckBox, &QCheckBox::toggled, document, &KartovelDocument::setMips);
    connect(ui.fileFormatPopUp, &QComboBox::currentIndexChanged, document, [document](int index) {
        if (index >= 0) {
            document->setFileFormat(qulonglong(index));
        }
    });
    connect(ui.samplesPopUp, &QComboBox::currentIndexChanged, document, [&ui, document](int index) {
        if (index >= 0) {
            document->setBitDepth(ui.samplesPopUp->itemData(index).toUInt());
        }
    });
    connect(ui.filterPopUp, &QComboBox::currentIndexChanged, document, [document](int index) {
        if (index >= 0) {
            document->setFilter(uint(index));
        }
    });
    connect(ui.rotateXSlider, &QSlider::valueChanged, document, [document](int degrees) { document->setRotateX(float(degrees)); });
    connect(ui.rotateYSlider, &QSlider::valueChanged, document, [document](int degrees) { document->setRotateY(float(degrees)); });
    connect(ui.rotateZSlider, &QSlider::valueChanged, document, [document](int degrees) { document->setRotateZ(float(degrees)); });
    connect(ui.rotateXField, &QDoubleSpinBox::valueChanged, document,
            [document](double degrees) { document->setRotateX(float(degrees)); });
    connect(ui.rotateYField, &QDoubleSpinBox::valueChanged, document,
            [document](double degrees) { document->setRotateY(float(degrees)); });
    connect(ui.rotateZField, &QDoubleSpinBox::valueChanged, document,
            [document](double degrees) { document->setRotateZ(float(degrees)); });
    connect(ui.resetRotationButton, &QPushButton::clicked, document, &KartovelDocument::resetRotation);
    connect(ui.resetRotationAction, &QAction::triggered, document, &KartovelDocument::resetRotation);
    connect(ui.renderButton, &QPushButton::clicked, document, &KartovelDocument::performFinalRender);
    connect(_globeView, &GlobeView::dragged, document, &KartovelDocument::turnGlobe);
    connect(_globeView, &GlobeView::doubleClicked, document, &KartovelDocument::resetRotation);
    connect(_globeView, &GlobeView::sideChanged, document, &KartovelDocument::setGlobeSize);
    connect(_exposureSlider, &QSlider::valueChanged, document,
            [document](int steps) { document->setExposure(double(steps) / kExposureSteps); });
    connect(ui.saveAction, &QAction::triggered, document, &KartovelDocument::save);
    connect(ui.saveAsAction, &QAction::triggered, document, &KartovelDocument::saveAs);
    connect(ui.qualityField, &QSpinBox::valueChanged, document, [document](int quality) { document->setQuality(uint(quality)); });
    connectViewControls();
}

// The preview's zoom and its face labels, in the View menu and under the preview.
void KartovelDocumentWindow::connectViewControls()
{
    Ui::KartovelDocument &ui = *_ui;
    PreviewImageView *view = ui.previewView;
    ui.saveAction->setShortcuts(QKeySequence::Save);
    ui.saveAsAction->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
    ui.zoomInAction->setShortcuts(QKeySequence::ZoomIn);
    ui.zoomOutAction->setShortcuts(QKeySequence::ZoomOut);
    ui.fitButton->setDefaultAction(ui.fitAction);
    ui.actualSizeButton->setDefaultAction(ui.actualSizeAction);
    ui.faceLabelsButton->setDefaultAction(ui.faceLabelsAction);
    connect(ui.zoomInAction, &QAction::triggered, view, &PreviewImageView::zoomIn);
    connect(ui.zoomOutAction, &QAction::triggered, view, &PreviewImageView::zoomOut);
    connect(ui.fitAction, &QAction::triggered, view, &PreviewImageView::fitToWindow);
    connect(ui.actualSizeAction, &QAction::triggered, view, &PreviewImageView::showActualSize);
    connect(ui.faceLabelsAction, &QAction::toggled, view, &PreviewImageView::setFaceLabelsShown);
    connect(view, &PreviewImageView::viewChanged, this, &KartovelDocumentWindow::showPreviewCaption);
    // Zoomed in, the preview is rendered finer once the zoom rests.
    auto *sharpen = new QTimer(this);
    sharpen->setSingleShot(true);
    sharpen->setInterval(kSharpenDelayMilliseconds);
    connect(view, &PreviewImageView::viewChanged, sharpen, [sharpen] { sharpen->start(); });
    connect(sharpen, &QTimer::timeout, this, [this, view] {
        _document->previewShownAt(view->zoom() == PreviewImageView::Zoom::kFit ? 0 : view->scale());
    });
}

// The document to the window: its settings, its state, and what it asks for.
void KartovelDocumentWindow::connectDocument()
{
    Ui::KartovelDocument &ui = *_ui;
    KartovelDocument *document = _document.get();
    setWindowTitle(document->displayName());
    if (!document->filePath().isEmpty()) {
        setWindowFilePath(document->filePath());
    }

    auto showInputFormat = [&ui, document] {
        if (!document->isGridGenerator()) {
            const QSignalBlocker blocker(ui.inputFormatPopUp);
            ui.inputFormatPopUp->setCurrentIndex(int(document->inputFormat()));
        }
    };
    auto showOutputFormat = [&ui, document] {
        const QSignalBlocker blocker(ui.outputFormatPopUp);
        ui.outputFormatPopUp->setCurrentIndex(int(document->outputFormat()));
    };
    auto showOutputSize = [&ui, document] {
        const QSignalBlocker blocker(ui.outputSizeField);
        ui.outputSizeField->setValue(int(std::min<qlonglong>(document->outputSize(), ui.outputSizeField->maximum())));
    };
    auto showOutputSizeContext = [&ui, document] { ui.outputSizeContextLabel->setText(document->outputSizeContext()); };
    auto showFlip = [&ui, document] { SetChecked(ui.mirrorCheckBox, document->flip()); };
    auto showFast = [&ui, document] { SetChecked(ui.fastCheckBox, document->fast()); };
    auto showJitter = [&ui, document] { SetChecked(ui.jitterCheckBox, document->jitter()); };
    auto showJitterApplies = [&ui, document] { ui.jitterCheckBox->setEnabled(document->jitterApplies()); };
    auto showMips = [&ui, document] {
        SetChecked(ui.mipsCheckBox, document->mips());
        ui.mipsCheckBox->setEnabled(document->mipsApply());
    };
    // The samples offered are those of the format shown.
    auto showFileFormat = [&ui, document] {
        const QSignalBlocker formatBlocker(ui.fileFormatPopUp);
        const QSignalBlocker samplesBlocker(ui.samplesPopUp);
        ui.fileFormatPopUp->setCurrentIndex(int(document->fileFormat()));
        ui.samplesPopUp->clear();
        for (const KartovelDocument::SampleChoice &choice : KartovelDocument::SampleChoices(document->fileFormat())) {
            ui.samplesPopUp->addItem(KartovelDocument::tr(choice.label), choice.bitDepth);
        }
        ui.samplesPopUp->setEnabled(ui.samplesPopUp->count() > 1);
        ui.samplesPopUp->setCurrentIndex(ui.samplesPopUp->findData(document->bitDepth()));
    };
    auto showBitDepth = [&ui, document] {
        const QSignalBlocker blocker(ui.samplesPopUp);
        ui.samplesPopUp->setCurrentIndex(ui.samplesPopUp->findData(document->bitDepth()));
    };
    auto showFilter = [&ui, document] {
        const QSignalBlocker blocker(ui.filterPopUp);
        ui.filterPopUp->setCurrentIndex(int(document->filter()));
    };
    auto showRotateX = [&ui, document] { SetAngleControls(ui.rotateXSlider, ui.rotateXField, document->rotateX()); };
    auto showRotateY = [&ui, document] { SetAngleControls(ui.rotateYSlider, ui.rotateYField, document->rotateY()); };
    auto showRotateZ = [&ui, document] { SetAngleControls(ui.rotateZSlider, ui.rotateZField, document->rotateZ()); };
    auto showPreviewImage = [&ui, document] { ui.previewView->setImage(document->previewImage()); };
    auto showQuality = [&ui, document] {
        const QSignalBlocker blocker(ui.qualityField);
        ui.qualityField->setValue(int(document->quality()));
        ui.qualityField->setEnabled(document->qualityApplies());
        ui.qualityLabel->setEnabled(document->qualityApplies());
    };
    auto showClipWarning = [&ui, document] {
        ui.clipWarningLabel->setText(document->clipWarning());
        ui.clipWarningLabel->setVisible(!document->clipWarning().isEmpty());
    };
    auto showDetail = [&ui, document] {
        const double detail = document->detailFactor();
        ui.outputDetailLabel->setVisible(detail > 0);
        ui.outputDetailLabel->setText(
            std::fabs(detail - 1) < 0.005
                ? tr("The detail of the input image")
                : tr("%1 \u00d7 the detail of the input image").arg(KartovelDocument::numberText(detail, 2)));
    };
    auto showStretchNotice = [this, document] {
        const QString notice = document->stretchNotice();
        _noticeLabel->setText(notice);
        _noticeBar->setVisible(!notice.isEmpty() && notice != _dismissedNotice);
    };
    auto showOutputPole = [this, document] {
        const QSignalBlocker poleBlocker(_outputPolePopUp);
        const QSignalBlocker limitBlocker(_outputPolarLimitField);
        _outputPolePopUp->setCurrentIndex(document->outputPoleIsNorth() ? 0 : 1);
        _outputPolarLimitField->setValue(document->outputPolarLimit());
        _outputPolePopUp->setEnabled(document->outputTakesPole());
        _outputPolarLimitField->setEnabled(document->outputTakesPole());
    };
    auto showLobes = [this, document] {
        const QSignalBlocker blocker(_lobesField);
        _lobesField->setValue(int(document->lobes()));
        _lobesField->setEnabled(document->lobesApply());
    };
    auto showRenderingPreview = [&ui, document] {
        ui.previewBusyIndicator->setVisible(document->isRenderingPreview());
        ui.previewBusyLabel->setVisible(document->isRenderingPreview());
    };
    connect(document, &KartovelDocument::inputFormatChanged, this, showInputFormat);
    connect(document, &KartovelDocument::outputFormatChanged, this, showOutputFormat);
    connect(document, &KartovelDocument::jitterAppliesChanged, this, showJitterApplies);
    connect(document, &KartovelDocument::outputSizeChanged, this, showOutputSize);
    connect(document, &KartovelDocument::outputSizeContextChanged, this, showOutputSizeContext);
    connect(document, &KartovelDocument::flipChanged, this, showFlip);
    connect(document, &KartovelDocument::fastChanged, this, showFast);
    connect(document, &KartovelDocument::jitterChanged, this, showJitter);
    connect(document, &KartovelDocument::mipsChanged, this, showMips);
    connect(document, &KartovelDocument::outputFormatChanged, this, showMips);
    connect(document, &KartovelDocument::fileFormatChanged, this, showFileFormat);
    connect(document, &KartovelDocument::bitDepthChanged, this, showBitDepth);
    connect(document, &KartovelDocument::filterChanged, this, showFilter);
    connect(document, &KartovelDocument::rotateXChanged, this, showRotateX);
    connect(document, &KartovelDocument::rotateYChanged, this, showRotateY);
    connect(document, &KartovelDocument::rotateZChanged, this, showRotateZ);
    connect(document, &KartovelDocument::previewImageChanged, this, showPreviewImage);
    connect(document, &KartovelDocument::qualityChanged, this, showQuality);
    connect(document, &KartovelDocument::fileFormatChanged, this, showQuality);
    connect(document, &KartovelDocument::clipWarningChanged, this, showClipWarning);
    connect(document, &KartovelDocument::outputSizeChanged, this, showDetail);
    connect(document, &KartovelDocument::outputFormatChanged, this, showDetail);
    connect(document, &KartovelDocument::stretchNoticeChanged, this, showStretchNotice);
    connect(document, &KartovelDocument::outputFormatChanged, this, &KartovelDocumentWindow::showFaceCells);
    connect(document, &KartovelDocument::sizeStatusChanged, this, &KartovelDocumentWindow::showPreviewCaption);
    connect(document, &KartovelDocument::renderingPreviewChanged, this, showRenderingPreview);
    connect(document, &KartovelDocument::outputPoleChanged, this, showOutputPole);
    connect(document, &KartovelDocument::outputFormatChanged, this, showOutputPole);
    connect(document, &KartovelDocument::lobesChanged, this, showLobes);
    connect(document, &KartovelDocument::inputsChanged, this, &KartovelDocumentWindow::showInputs);
    connect(document, &KartovelDocument::canPerformFinalRenderChanged, this, &KartovelDocumentWindow::showInputs);
    connect(document, &KartovelDocument::statusMessageRequested, this,
            [this](const QString &message) { statusBar()->showMessage(message, kSavedMessageMilliseconds); });
    auto showGlobeImage = [this, document] { _globeView->setImage(document->globeImage()); };
    auto showSizeStatus = [this, document] { _sizeStatusLabel->setText(document->sizeStatus()); };
    auto showExposure = [this, document] {
        const QSignalBlocker blocker(_exposureSlider);
        _exposureSlider->setMinimum(int(std::lround(document->lowestExposure() * kExposureSteps)));
        _exposureSlider->setValue(int(std::lround(document->exposure() * kExposureSteps)));
        const double stops = double(_exposureSlider->value()) / kExposureSteps;
        const QString number = KartovelDocument::numberText(stops, 1);
        _exposureValueLabel->setText(tr("%1 EV").arg(stops > 0 ? QStringLiteral("+") + number : number));
        _exposureRow->setVisible(document->isHighDynamicRange());
    };
    connect(document, &KartovelDocument::globeImageChanged, this, showGlobeImage);
    connect(document, &KartovelDocument::sizeStatusChanged, this, showSizeStatus);
    connect(document, &KartovelDocument::exposureChanged, this, showExposure);
    connect(document, &KartovelDocument::sourcePixMapChanged, this, [this, showExposure] {
        showInputFormatChoices();
        showDocumentState();
        showExposure();
    });
    connect(document, &KartovelDocument::canPerformFinalRenderChanged, this, &KartovelDocumentWindow::showDocumentState);

    connect(document, &KartovelDocument::alertRequested, this, &KartovelDocumentWindow::showAlert);
    connect(document, &KartovelDocument::progressSheetShown, this, &KartovelDocumentWindow::showProgressSheet);
    connect(document, &KartovelDocument::progressSheetHidden, this, &KartovelDocumentWindow::hideProgressSheet);
    connect(document, &KartovelDocument::progressChanged, this, &KartovelDocumentWindow::showProgress);
    connect(document, &KartovelDocument::saveDialogRequested, this, &KartovelDocumentWindow::runSaveDialog);
    connect(document, &KartovelDocument::closeQuestionRequested, this,
            [this](const QString &message, const QString &informativeText, bool *close) {
                *close = askCloseQuestion(message, informativeText);
            });
    connect(document, &KartovelDocument::closeRequested, this, &KartovelDocumentWindow::closeWhenAlertsEnd);
    connect(document, &KartovelDocument::renderQuestionRequested, this,
            [this](const QString &message, const QString &informativeText, bool *render) {
                *render = askRenderQuestion(message, informativeText);
            });
    connect(document, &KartovelDocument::saveEnded, this,
            [this](const QString &message) { statusBar()->showMessage(message, kSavedMessageMilliseconds); });
    // File > Open Recent lists the files that opened, and drops one that no longer does.
    connect(document, &KartovelDocument::openingEnded, this, [document](bool opened) {
        QSettings settings;
        if (opened) {
            KartovelSettings::AddRecentDocument(settings, document->filePath());
        } else {
            KartovelSettings::RemoveRecentDocument(settings, document->filePath());
        }
    });

    showInputFormat();
    showOutputFormat();
    showOutputSize();
    showOutputSizeContext();
    showFlip();
    showFast();
    showJitter();
    showMips();
    showJitterApplies();
    showFileFormat();
    showFilter();
    showRotateX();
    showRotateY();
    showRotateZ();
    showPreviewImage();
    showRenderingPreview();
    showGlobeImage();
    showSizeStatus();
    showExposure();
    showQuality();
    showClipWarning();
    showDetail();
    showStretchNotice();
    showFaceCells();
    showInputFormatChoices();
    showDocumentState();
    showOutputPole();
    showLobes();
    showInputs();
}

// What the preview shows: the output's size, and the preview's own at its zoom.
void KartovelDocumentWindow::showPreviewCaption()
{
    const QImage image = _document->previewImage();
    uint64_t width = 0, height = 0;
    QStringList parts;
    if (_document->outputSize() > 0 && ConversionOutputDimensions(_document->conversionSettings(), &width, &height)) {
        parts << tr("Output %1 \u00d7 %2").arg(width).arg(height);
    }
    if (!image.isNull()) {
        parts << tr("preview %1 \u00d7 %2 at %3%")
                     .arg(image.width())
                     .arg(image.height())
                     .arg(int(std::lround(_ui->previewView->scale() * 100)));
    }
    _ui->previewInfoLabel->setText(parts.join(QStringLiteral(" \u00b7 ")));
}

void KartovelDocumentWindow::showFaceCells()
{
    _ui->previewView->setFaceCells(FaceCellsOf(OutputFormatProjection(int32_t(_document->outputFormat()))));
}

// The cube readers need an image of exactly their layout's square cells (a strip six times as high
// as wide, a cross four faces wide and three high, and so on), and the faces layout its six
// files: the choices an image cannot satisfy are offered disabled, with the reason.
void KartovelDocumentWindow::showInputFormatChoices()
{
    if (_document->isGridGenerator()) {
        return;
    }
    auto *model = qobject_cast<QStandardItemModel *>(_ui->inputFormatPopUp->model());
    if (!model || model->rowCount() < InputFormatCount()) {
        return;
    }
    const bool loaded = _document->sourcePixMap() != nullptr;
    for (int32_t format = 0; format < InputFormatCount(); format++) {
        const Projection *input = InputFormatProjection(format);
        QStandardItem *item = model->item(format);
        item->setEnabled(!loaded || _document->canUseSource(input));
        item->setToolTip(item->isEnabled() || !input->mismatch
                             ? QString()
                             : QCoreApplication::translate("Projections", input->mismatch));
    }
}

// What depends on the document's state rather than on one setting: the final render command,
// whether there is anything to set up, and the line under the preview.
void KartovelDocumentWindow::showDocumentState()
{
    const bool canRender = _document->canPerformFinalRender();
    FPMPixMapRef source = _document->sourcePixMap();
    const bool hasSource = _document->isGridGenerator() || source;
    _ui->settingsPanel->setEnabled(hasSource);
    _ui->renderButton->setEnabled(canRender);
    // The document's commands wait, like the window's controls, while the progress sheet is up.
    _ui->saveAction->setEnabled(canRender && !_progressSheetShown);
    _ui->saveAsAction->setEnabled(canRender && !_progressSheetShown);
    _ui->resetRotationAction->setEnabled(hasSource && !_progressSheetShown);
    QString info;
    QString placeholder;
    if (_document->isGridGenerator()) {
        info = tr("Built-in latitude and longitude grid");
    } else if (source) {
        info = tr("%1 \u00d7 %2 pixels").arg(FPMGetWidth(source)).arg(FPMGetHeight(source));
    } else if (_document->isLoading()) {
        info = tr("Loading...");
        placeholder = info;
    } else {
        info = tr("No image");
        placeholder = info;
    }
    _ui->sourceInfoLabel->setText(info);
    _ui->previewView->setPlaceholderText(placeholder);
}

void KartovelDocumentWindow::showAlert(const QString &message, const QString &informativeText)
{
    auto *alert = new QMessageBox(QMessageBox::Warning, QString(), message, QMessageBox::Ok, this);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setTextFormat(Qt::PlainText);
    alert->setInformativeText(informativeText);
    if (auto *label = alert->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"))) {
        label->setTextFormat(Qt::PlainText); // taken literally, never as markup
    }
    alert->setWindowModality(Qt::WindowModal);
    _openAlerts++;
    connect(alert, &QMessageBox::finished, this, [this] {
        if (--_openAlerts == 0 && _closeAfterAlerts) {
            close();
        }
    });
    alert->open();
}

// The document is done; what its alerts say is read before the window goes.
void KartovelDocumentWindow::closeWhenAlertsEnd()
{
    if (_openAlerts > 0) {
        _closeAfterAlerts = true;
    } else {
        close();
    }
}

void KartovelDocumentWindow::showProgressSheet(const QString &message, bool cancellable)
{
    _progressSheet->setWindowTitle(_document->displayName());
    _progressSheet->setLabelText(message);
    _progressBar->setRange(0, kProgressSteps);
    _progressBar->setValue(0);
    _progressCancelButton->setEnabled(cancellable);
    setProgressSheetShown(true);
    if (!_progressSheet->isVisible()) {
        _progressSheet->show(); // not open(), which would make it window-modal
    }
}

void KartovelDocumentWindow::hideProgressSheet()
{
    _progressSheet->done(QDialog::Rejected);
    setProgressSheetShown(false);
}

// While the sheet is up, the window takes no input but its close box (and the application's
// menu): the sheet is not modal.
void KartovelDocumentWindow::setProgressSheetShown(bool shown)
{
    if (_progressSheetShown == shown) {
        return;
    }
    _progressSheetShown = shown;
    centralWidget()->setEnabled(!shown);
    _inputsDock->widget()->setEnabled(!shown);
    showDocumentState();
}

void KartovelDocumentWindow::showProgress(double fraction)
{
    if (float(fraction) >= 1.0f) {
        _progressBar->setRange(0, 0); // indeterminate: what is left reports no fractions
    } else {
        _progressBar->setRange(0, kProgressSteps);
        _progressBar->setValue(int(fraction * kProgressSteps));
    }
}

void KartovelDocumentWindow::runSaveDialog(const QString &proposedName, const QString &directory)
{
    if (_saveDialogFunction) {
        _saveDialogFunction(proposedName, directory);
        return;
    }
    auto *dialog = new QFileDialog(this, tr("Save Rendered Image"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    // Every format written, the document's first; the suffix follows the filter chosen.
    QStringList filters;
    for (size_t i = 0; i < kFPMFileFormatCount; i++) {
        QStringList patterns;
        for (const char *const *extension = kFPMFileFormats[i].extensions; *extension != nullptr; extension++) {
            patterns << QStringLiteral("*.") + QLatin1String(*extension);
        }
        filters << tr("%1 images (%2)").arg(QLatin1String(kFPMFileFormats[i].name), patterns.join(u' '));
    }
    const qulonglong format = _document->fileFormat() < kFPMFileFormatCount ? _document->fileFormat() : 0;
    dialog->setNameFilters(filters);
    dialog->selectNameFilter(filters[int(format)]);
    dialog->setDefaultSuffix(QLatin1String(kFPMFileFormats[format].extensions[0]));
    connect(dialog, &QFileDialog::filterSelected, dialog, [dialog, filters](const QString &filter) {
        const qsizetype index = filters.indexOf(filter);
        if (index >= 0) {
            dialog->setDefaultSuffix(QLatin1String(kFPMFileFormats[index].extensions[0]));
        }
    });
    dialog->setDirectory(directory);
    dialog->selectFile(proposedName);
    dialog->setWindowModality(Qt::WindowModal);
    const QPointer<KartovelDocument> document(_document.get());
    connect(dialog, &QFileDialog::finished, this, [dialog, document](int result) {
        KartovelDocument::SaveChoice choice;
        const QStringList files = dialog->selectedFiles();
        choice.confirmed = result == QDialog::Accepted && !files.isEmpty();
        if (choice.confirmed) {
            choice.path = files.first();
        }
        if (document) {
            document->renderSaveSheetDidEnd(choice);
        }
    });
    dialog->open();
}

// A window-modal question with one button that does it and Cancel, the default; true: do it.
bool KartovelDocumentWindow::askQuestion(const QString &message, const QString &informativeText,
                                         QMessageBox::Icon icon, const QString &doIt, QMessageBox::ButtonRole role)
{
    QMessageBox box(icon, QString(), message, QMessageBox::NoButton, this);
    box.setInformativeText(informativeText);
    QPushButton *doItButton = box.addButton(doIt, role);
    box.setDefaultButton(box.addButton(QMessageBox::Cancel));
    box.setWindowModality(Qt::WindowModal);
    box.exec();
    return box.clickedButton() == doItButton;
}

bool KartovelDocumentWindow::askRenderQuestion(const QString &message, const QString &informativeText)
{
    return _renderQuestionFunction
               ? _renderQuestionFunction(message, informativeText)
               : askQuestion(message, informativeText, QMessageBox::Question, tr("Render"), QMessageBox::AcceptRole);
}

bool KartovelDocumentWindow::askCloseQuestion(const QString &message, const QString &informativeText)
{
    return _closeQuestionFunction ? _closeQuestionFunction(message, informativeText)
                                  : askQuestion(message, informativeText, QMessageBox::Warning,
                                                tr("Close Without Saving"), QMessageBox::DestructiveRole);
}
