// Two controls of the document window that Qt does not have as such: the preview, which scales
// its image to the space it is given, and the output size field, whose arrows step through powers
// of two instead of counting.
#pragma once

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
