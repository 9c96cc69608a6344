// Two controls of the document window that Qt does not have as such: the preview, which scales
// its image to the space it is given, and the output size field, whose arrows step through powers
// of two instead of counting.
#pragma once

#include <algorithm>

#include <QFrame>
#include <QImage>
#include <QSpinBox>
#include <QString>

class PreviewImageView : public QFrame {
    Q_OBJECT

public:
    explicit PreviewImageView(QWidget *parent = nullptr);

    QImage image() const { return _image; }
    void setImage(const QImage &image);
    // Shown in place of the image while there is none.
    QString placeholderText() const { return _placeholderText; }
    void setPlaceholderText(const QString &text);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage _image;
    QString _placeholderText;
};

// Typed values are taken as they are; the arrows, the arrow keys and Page Up/Down ask for steps,
// which the owner turns into sizes.
class OutputSizeField : public QSpinBox {
    Q_OBJECT

public:
    explicit OutputSizeField(QWidget *parent = nullptr);

    void stepBy(int steps) override;

signals:
    void stepRequested(int steps);
};

// The globe panel: the orthographic view of the document, drawn on a dark sky at the side it
// reports, which a drag turns and a double-click resets.
class GlobeView : public QWidget {
    Q_OBJECT

public:
    explicit GlobeView(QWidget *parent = nullptr);

    void setImage(const QImage &image);
    QImage image() const { return _image; }
    // The side of the square the globe is drawn in, in pixels.
    int side() const { return std::min(width(), height()); }

    QSize sizeHint() const override { return QSize(280, 280); }
    QSize minimumSizeHint() const override { return QSize(160, 160); }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return width; }

signals:
    void sideChanged(int side);
    void dragged(double dx, double dy); // pixels since the last report, y downwards
    void doubleClicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    QImage _image;
    QPointF _last;
    bool _dragging = false;
};
