#include "KartovelDocumentWidgets.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QResizeEvent>

namespace {

// A neutral dark surround, as image viewers use, so that the colours of a map are judged fairly.
constexpr QRgb kPreviewBackground = 0xff2e2e30;
constexpr QRgb kCheckerLight = 0xff5a5a5e;
constexpr QRgb kCheckerDark = 0xff46464a;
constexpr int kCheckerSize = 8;
constexpr int kImageMargin = 12;

} // namespace

PreviewImageView::PreviewImageView(QWidget *parent) : QFrame(parent)
{
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void PreviewImageView::setImage(const QImage &image)
{
    _image = image;
    update();
}

void PreviewImageView::setPlaceholderText(const QString &text)
{
    if (text != _placeholderText) {
        _placeholderText = text;
        update();
    }
}

QSize PreviewImageView::sizeHint() const
{
    return QSize(720, 480);
}

QSize PreviewImageView::minimumSizeHint() const
{
    return QSize(240, 180);
}

void PreviewImageView::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    painter.fillRect(event->rect(), QColor::fromRgb(kPreviewBackground));
    const QRect area = contentsRect().adjusted(kImageMargin, kImageMargin, -kImageMargin, -kImageMargin);

    if (_image.isNull() || area.isEmpty()) {
        painter.setPen(QColor(0xb0, 0xb0, 0xb4));
        painter.drawText(contentsRect(), Qt::AlignCenter | Qt::TextWordWrap, _placeholderText);
    } else {
        // Fit the whole image, keeping its proportions; the preview passes are small, so it is
        // usually scaled up.
        QSize size = _image.size().scaled(area.size(), Qt::KeepAspectRatio);
        size = size.expandedTo(QSize(1, 1));
        const QRect target(area.x() + (area.width() - size.width()) / 2,
                           area.y() + (area.height() - size.height()) / 2, size.width(), size.height());
        if (_image.hasAlphaChannel()) {
            painter.save();
            painter.setClipRect(target);
            for (int y = target.top(); y <= target.bottom(); y += kCheckerSize) {
                for (int x = target.left(); x <= target.right(); x += kCheckerSize) {
                    const bool light = ((x - target.left()) / kCheckerSize + (y - target.top()) / kCheckerSize) % 2;
                    painter.fillRect(x, y, kCheckerSize, kCheckerSize,
                                     QColor::fromRgb(light ? kCheckerLight : kCheckerDark));
                }
            }
            painter.restore();
        }
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, _image);
    }
    painter.end();
    QFrame::paintEvent(event);
}

OutputSizeField::OutputSizeField(QWidget *parent) : QSpinBox(parent) {}

void OutputSizeField::stepBy(int steps)
{
    interpretText(); // a typed size counts before it is stepped
    emit stepRequested(steps);
}

GlobeView::GlobeView(QWidget *parent) : QWidget(parent)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setCursor(Qt::OpenHandCursor);
    setToolTip(tr("Drag to turn the planet; double-click to reset the rotation"));
}

void GlobeView::setImage(const QImage &image)
{
    _image = image;
    update();
}

void GlobeView::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    painter.fillRect(event->rect(), QColor::fromRgb(kPreviewBackground));
    if (_image.isNull()) {
        return;
    }
    // The globe is rendered at the panel's side; while a new side is on its way, it is scaled.
    const int s = side();
    const QRect square((width() - s) / 2, (height() - s) / 2, s, s);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(square, _image);
}

void GlobeView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    emit sideChanged(side());
}

void GlobeView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        _dragging = true;
        _last = event->position();
        setCursor(Qt::ClosedHandCursor);
    }
}

void GlobeView::mouseMoveEvent(QMouseEvent *event)
{
    if (_dragging) {
        const QPointF step = event->position() - _last;
        _last = event->position();
        if (!step.isNull()) {
            emit dragged(step.x(), step.y());
        }
    }
}

void GlobeView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        _dragging = false;
        setCursor(Qt::OpenHandCursor);
    }
}

void GlobeView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        emit doubleClicked();
    }
}
