#pragma once

#include <QWidget>

class DisplayModel;

// The progress image: every fill of the model covers the image's whole height, so it is drawn as one
// colour per column of the model's picture.
class AreaImageView : public QWidget
{
    Q_OBJECT
public:
    explicit AreaImageView(const DisplayModel& model, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const DisplayModel& m_model;
};
