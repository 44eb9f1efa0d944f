#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

// A panel: filled in its colour, optionally with a 1-px lowered bevel, its caption centred on one line.
class PanelView : public QWidget
{
    Q_OBJECT
public:
    explicit PanelView(QWidget* parent = nullptr, bool lowered = false);

    void setColour(const QColor& colour);
    QColor colour() const { return m_colour; }
    void setCaption(const QString& caption);
    QString caption() const { return m_caption; }
    bool lowered() const { return m_lowered; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_colour;
    QString m_caption;
    bool m_lowered = false;
};
