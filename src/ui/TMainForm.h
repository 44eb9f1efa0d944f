#pragma once

#include "protocol/DisplayModel.h"

#include <QPointer>
#include <QWidget>
#include <array>
#include <vector>

class QLabel;
class QListWidget;
class QPushButton;
class SessionController;
class TBitBtnWithColor;

// The main window: a view of the display-element model. Every named element is bound to a widget of
// the same objectName; a change of the model repaints its widget, and what the operator types or
// selects is written back. The buttons call the session controller's handlers.
class TMainForm : public QWidget
{
    Q_OBJECT
public:
    TMainForm(DisplayModel& model, SessionController& controller, QWidget* parent = nullptr);

    QWidget* elementWidget(El e) const { return m_widgets[static_cast<std::size_t>(e)]; }

    // A load is under way: the device is being written and has not yet answered the end marker.
    bool loadInProgress() const;
    // Ending the program during a load asks first; true when the operator chose to end it.
    bool confirmQuit();

protected:
    // The window is about to be shown: FormShow.
    void showEvent(QShowEvent* event) override;
    // Closing never is refused; FormCloseQuery ends an open session first.
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildWindowLabels();
    void buildOutsideControls();
    void buildStep1();
    void buildStep2();
    void buildStep3();
    void buildMessageBar();
    void buildNetSet();
    void buildTabOrder();
    void connectHandlers();

    template <typename W> W* bind(El e, W* widget);
    TBitBtnWithColor* bindButton(El e, QWidget* parent, const QFont& font);
    QLabel* bindLabel(El e, QWidget* parent, const QFont& font, Qt::Alignment align,
                      const QColor& textColour);
    QLabel* staticLabel(QWidget* parent, const QString& text, const QFont& font, Qt::Alignment align,
                        const QRect& bounds, const QColor& background);
    void applyElement(El e);
    void applyContent(QWidget* w, const Element& el);
    void endButtonClick();
    // Only a control the operator can see may take the focus: one that lies inside the client area on a
    // shown panel, and, while the network settings are open, on their panel.
    bool reachable(const QWidget* w) const;
    void updateFocusability();
    bool focusWithin(const QWidget* w) const;
    // Where the focus goes when its control disappears or disables itself: never to a button that acts.
    void moveFocusToSafePlace();

    DisplayModel& m_model;
    SessionController& m_controller;
    std::array<QWidget*, kElementCount> m_widgets{};
    bool m_applying = false;
    bool m_memoTyping = false;
    bool m_placed = false;
    bool m_built = false;
    bool m_quitConfirmed = false;
    bool m_netSetOpen = false;
    QPointer<QWidget> m_focusBeforeNetSet;
    std::vector<std::pair<QWidget*, Qt::FocusPolicy>> m_focusables; // with their own focus policy

    QWidget* m_panel6 = nullptr;
    QWidget* m_groupBox2 = nullptr;
    QListWidget* m_activeList = nullptr;
    QPushButton* m_bitBtn1 = nullptr;
};
