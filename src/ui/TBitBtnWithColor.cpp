#include "ui/TBitBtnWithColor.h"

#include <QDialog>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace {

// Pixel-exact frames: QPainter::drawRect with a 1-px pen covers one pixel more than the rectangle.
void frameRect(QPainter& p, const QRect& r, const QColor& c)
{
    if (r.width() <= 0 || r.height() <= 0)
        return;
    p.fillRect(r.left(), r.top(), r.width(), 1, c);
    p.fillRect(r.left(), r.bottom(), r.width(), 1, c);
    p.fillRect(r.left(), r.top(), 1, r.height(), c);
    p.fillRect(r.right(), r.top(), 1, r.height(), c);
}

// One ring of a raised edge: light on the top and left, dark on the bottom and right (the dark lines
// own the bottom-left and top-right corners).
void edgeRing(QPainter& p, const QRect& r, const QColor& light, const QColor& dark)
{
    if (r.width() <= 0 || r.height() <= 0)
        return;
    p.fillRect(r.left(), r.top(), r.width() - 1, 1, light);
    p.fillRect(r.left(), r.top(), 1, r.height() - 1, light);
    p.fillRect(r.left(), r.bottom(), r.width(), 1, dark);
    p.fillRect(r.right(), r.top(), 1, r.height(), dark);
}

// A dotted focus rectangle that inverts every other pixel of its outline, so it shows on any face.
void focusRect(QPainter& p, const QRect& r)
{
    if (r.width() <= 0 || r.height() <= 0)
        return;
    p.save();
    p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
    auto dot = [&p](int x, int y) {
        if (((x + y) & 1) == 0)
            p.fillRect(x, y, 1, 1, Qt::white);
    };
    for (int x = r.left(); x <= r.right(); ++x) {
        dot(x, r.top());
        if (r.bottom() != r.top())
            dot(x, r.bottom());
    }
    for (int y = r.top() + 1; y < r.bottom(); ++y) {
        dot(r.left(), y);
        if (r.right() != r.left())
            dot(r.right(), y);
    }
    p.restore();
}

} // namespace

TBitBtnWithColor::TBitBtnWithColor(QWidget* parent) : QPushButton(parent)
{
    // No button of this program is a default button: Enter in an entry field presses nothing.
    setAutoDefault(false);
    setDefault(false);
    // Connected before anyone else can connect: the dialog takes the modal result before OnClick runs.
    connect(this, &QAbstractButton::clicked, this, &TBitBtnWithColor::takeModalResult);
}

QColor TBitBtnWithColor::Color() const
{
    return m_color.isValid() ? m_color : palette().color(QPalette::Button);
}

void TBitBtnWithColor::setColor(const QColor& color)
{
    if (color == m_color)
        return;
    m_color = color;
    update();
}

QSize TBitBtnWithColor::sizeHint() const
{
    return size();
}

QSize TBitBtnWithColor::minimumSizeHint() const
{
    return QSize(0, 0);
}

void TBitBtnWithColor::takeModalResult()
{
    auto* dialog = qobject_cast<QDialog*>(window());
    if (!dialog)
        return;
    dialog->setResult(m_modalResult);
    if (m_modalResult != 0 && dialog->isModal() && dialog->isVisible())
        dialog->done(m_modalResult);
}

void TBitBtnWithColor::mouseDoubleClickEvent(QMouseEvent* event)
{
    // The second press of a double click is a press of its own, so a double click gives two clicks.
    if (event->button() == Qt::LeftButton)
        mousePressEvent(event);
    else
        QPushButton::mouseDoubleClickEvent(event);
}

void TBitBtnWithColor::keyPressEvent(QKeyEvent* event)
{
    // Enter on the focused button presses it, as the space bar does.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        event->modifiers() == Qt::NoModifier && !event->isAutoRepeat()) {
        click();
        event->accept();
        return;
    }
    QPushButton::keyPressEvent(event);
}

void TBitBtnWithColor::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QPalette& pal = palette();
    const QRect client = rect();
    QRect r = client;

    const bool enabled = isEnabled();
    const bool down = enabled && isDown();
    const bool active = hasFocus();
    const QColor face = Color();

    if (active) {
        frameRect(p, r, Qt::black); // the window-frame colour
        r.adjust(1, 1, -1, -1);
    }
    if (down) {
        frameRect(p, r, pal.color(QPalette::Active, QPalette::Dark));
        p.fillRect(r.adjusted(1, 1, -1, -1), face);
        r.adjust(1, 1, -1, -1);
    } else {
        // The edge is the same raised edge in the disabled look: the disabled palette's shadow colours
        // lie next to the face colour and would wipe out the lower and right edge.
        edgeRing(p, r, pal.color(QPalette::Active, QPalette::Midlight),
                 pal.color(QPalette::Active, QPalette::Shadow));
        edgeRing(p, r.adjusted(1, 1, -1, -1), pal.color(QPalette::Active, QPalette::Light),
                 pal.color(QPalette::Active, QPalette::Dark));
        r.adjust(2, 2, -2, -2);
        p.fillRect(r, face);
        r.adjust(1, 1, -1, -1);
    }

    QRect area = active ? client.adjusted(1, 1, -1, -1) : r;
    p.setFont(font());
    if (down)
        area.translate(1, 1);

    const QString caption = text();
    const QFontMetrics fm(font());
    const int tw = fm.horizontalAdvance(caption);
    const int th = fm.height();
    const QRect textRect(area.left() + (area.width() - tw + 1) / 2, area.top() + (area.height() - th + 1) / 2,
                         tw, th);
    if (enabled) {
        p.setPen(pal.color(QPalette::Active, QPalette::WindowText));
        p.drawText(textRect, Qt::AlignCenter | Qt::TextSingleLine, caption);
    } else {
        p.setPen(Qt::white);
        p.drawText(textRect.translated(1, 1), Qt::AlignLeft | Qt::AlignTop, caption);
        p.setPen(QColor(0x80, 0x80, 0x80));
        p.drawText(textRect, Qt::AlignLeft | Qt::AlignTop, caption);
    }

    if (active)
        focusRect(p, client.adjusted(4, 4, -4, -4));
}
