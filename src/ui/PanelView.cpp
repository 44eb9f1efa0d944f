/*
 * Draws a panel filled in its colour, optionally with a one-pixel lowered bevel, with its caption
 * centred on one line; each setter repaints only when the value really changes.
 */
#include "ui/PanelView.h"

#include <QPainter>

PanelView::PanelView(QWidget* parent, bool lowered) : QWidget(parent), m_lowered(lowered)
{
    // The panel starts in the palette's button colour until setColour gives it another.
    m_colour = palette().color(QPalette::Button);
}

void PanelView::setColour(const QColor& colour)
{
    if (colour == m_colour)
        return;
    m_colour = colour;
    update();
}

void PanelView::setCaption(const QString& caption)
{
    if (caption == m_caption)
        return;
    m_caption = caption;
    update();
}

void PanelView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QRect r = rect();
    p.fillRect(r, m_colour);
    if (m_lowered && r.width() > 0 && r.height() > 0) {
        const QColor shadow = palette().color(QPalette::Dark);
        const QColor light = palette().color(QPalette::Light);
        // Dark on the top and left and light on the bottom and right makes the panel look sunk;
        // the light lines own the bottom-left and top-right corners.
        p.fillRect(r.left(), r.top(), r.width() - 1, 1, shadow);
        p.fillRect(r.left(), r.top(), 1, r.height() - 1, shadow);
        p.fillRect(r.left(), r.bottom(), r.width(), 1, light);
        p.fillRect(r.right(), r.top(), 1, r.height(), light);
        // Shrinking past the bevel before clipping keeps a long caption from painting over it.
        r.adjust(1, 1, -1, -1);
    }
    if (!m_caption.isEmpty()) {
        p.setClipRect(r);
        p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
        p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, m_caption);
    }
}
