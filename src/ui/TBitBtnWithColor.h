#pragma once

#include <QColor>
#include <QPushButton>

// A push button that paints its own face in `Color`: up, down and disabled looks, with a black frame and
// a dotted focus rectangle while it has the keyboard focus. A click first hands `ModalResult` to the
// dialog that holds the button, then emits clicked (the OnClick of the button).
class TBitBtnWithColor : public QPushButton
{
    Q_OBJECT
    Q_PROPERTY(QColor Color READ Color WRITE setColor)
    Q_PROPERTY(int ModalResult READ ModalResult WRITE setModalResult)
    Q_PROPERTY(QString Caption READ Caption WRITE setCaption)

public:
    explicit TBitBtnWithColor(QWidget* parent = nullptr);

    // The face colour; an invalid colour stands for clBtnFace, the palette's button colour.
    QColor Color() const;
    void setColor(const QColor& color);

    int ModalResult() const { return m_modalResult; }
    void setModalResult(int result) { m_modalResult = result; }

    QString Caption() const { return text(); }
    void setCaption(const QString& caption) { setText(caption); }

    // The button reports its own size: it is always placed with fixed bounds.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void takeModalResult();

    QColor m_color;
    int m_modalResult = 0;
};
