/*
 * Paints the model's progress picture as vertical stripes, one model column per widget pixel, and
 * repaints whenever the model signals an image change.
 */
#include "ui/AreaImageView.h"

#include "protocol/DisplayModel.h"
#include "ui/UiLook.h"

#include <QPainter>

AreaImageView::AreaImageView(const DisplayModel& model, QWidget* parent) : QWidget(parent), m_model(model)
{
    connect(&m_model, &DisplayModel::imageChanged, this, qOverload<>(&QWidget::update));
}

void AreaImageView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QVector<Colour>& columns = m_model.imageColumns();
    // Columns beyond the widget's width are not drawn, and a picture narrower than the widget
    // leaves the rest unpainted.
    const int n = std::min(static_cast<int>(columns.size()), width());
    int x = 0;
    while (x < n) {
        // Runs of one colour are drawn as one rectangle.
        int end = x + 1;
        while (end < n && columns[end] == columns[x])
            ++end;
        p.fillRect(x, 0, end - x, height(), UiLook::colour(columns[x], palette()));
        x = end;
    }
}
