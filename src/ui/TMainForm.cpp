/*
 * Builds the main window from a fixed list of elements, each bound to one widget by its El index,
 * and keeps those widgets in step with the DisplayModel. The model's changed signal reapplies an
 * element's caption, colour, geometry, enablement and visibility, while typing, memo edits and
 * list selection flow back into the model, and button clicks go to the SessionController. The
 * window is cut to the size of the step-1 panel, so only controls inside that rectangle may take
 * the focus, and only those inside the network-settings panel while it shows. Quitting during a
 * load asks first.
 */
#include "ui/TMainForm.h"

#include "app/Cp932.h"
#include "protocol/DisplayModel.h"
#include "protocol/SessionController.h"
#include "ui/AreaImageView.h"
#include "ui/PanelView.h"
#include "ui/TBitBtnWithColor.h"
#include "ui/UiLook.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScreen>
#include <QShowEvent>

namespace {

// The window's client area is cut to this size; a control placed beyond it stays unseen, and
// reachable refuses it the focus.
constexpr int kClientWidth = 400; // PanelStep1
constexpr int kClientHeight = 240;

const Qt::Alignment kCentred = Qt::AlignHCenter | Qt::AlignTop;
const Qt::Alignment kLeft = Qt::AlignLeft | Qt::AlignTop;

QLineEdit* makeEntry(QWidget* parent, const QFont& font, bool password)
{
    auto* edit = new QLineEdit(parent);
    edit->setFont(font);
    edit->setFrame(true);
    if (password) {
        edit->setEchoMode(QLineEdit::Password);
        edit->setStyleSheet(QStringLiteral("lineedit-password-character: 42;")); // "*"
    }
    return edit;
}

} // namespace

// Names the widget after its element and records it in the element table; each element must be
// bound before the constructor's apply loop, which asserts that none is missing.
template <typename W> W* TMainForm::bind(El e, W* widget)
{
    widget->setObjectName(QString::fromLatin1(elementName(e)));
    m_widgets[static_cast<std::size_t>(e)] = widget;
    return widget;
}

TBitBtnWithColor* TMainForm::bindButton(El e, QWidget* parent, const QFont& font)
{
    auto* button = bind(e, new TBitBtnWithColor(parent));
    button->setFont(font);
    return button;
}

// An invalid textColour leaves the label's palette text colour as it was.
QLabel* TMainForm::bindLabel(El e, QWidget* parent, const QFont& font, Qt::Alignment align,
                             const QColor& textColour)
{
    auto* label = bind(e, new QLabel(parent));
    // Captions may carry device texts: never read them as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    label->setAlignment(align);
    if (textColour.isValid()) {
        QPalette pal = label->palette();
        pal.setColor(QPalette::WindowText, textColour);
        label->setPalette(pal);
    }
    return label;
}

// Makes a label that has no element, so the model never changes it; an invalid background leaves
// the label unfilled.
QLabel* TMainForm::staticLabel(QWidget* parent, const QString& text, const QFont& font, Qt::Alignment align,
                               const QRect& bounds, const QColor& background)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    label->setAlignment(align);
    if (background.isValid()) {
        QPalette pal = label->palette();
        pal.setColor(QPalette::Window, background);
        label->setPalette(pal);
        label->setAutoFillBackground(true);
    }
    // A bounds rectangle with an empty size, such as QRect(16, 96, 0, 0), only places the label,
    // which then takes its text's natural size.
    if (bounds.size().isEmpty()) {
        label->move(bounds.topLeft());
        label->adjustSize();
    } else {
        label->setGeometry(bounds);
    }
    return label;
}

TMainForm::TMainForm(DisplayModel& model, SessionController& controller, QWidget* parent)
    : QWidget(parent), m_model(model), m_controller(controller)
{
    UiLook::installFontSubstitutes();
    setObjectName(QStringLiteral("MainForm"));
    // Dialog style: fixed size, no minimise or maximise box.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setWindowTitle(UiLook::programTitle());
    setFont(UiLook::msPGothic(12));
    QPalette pal = palette();
    pal.setColor(QPalette::Window, UiLook::colour(Colours::clBtnFace, pal));
    setPalette(pal);
    setAutoFillBackground(true);

    // Back to front: the labels drawn on the window itself, then the windowed controls in their order.
    buildWindowLabels();
    buildOutsideControls();
    buildStep2();
    buildStep1();
    // PwEdit is created after the step-1 panel, so it stacks above that panel and sits on the
    // window itself rather than inside any panel.
    bind(El::PwEdit, makeEntry(this, UiLook::msPGothic(12), true));
    buildStep3();
    buildMessageBar();
    buildNetSet();
    auto* memo = bind(El::Memo1, new QPlainTextEdit(this));
    memo->setTabChangesFocus(true);
    memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // BitBtn1 has no element, so the model never moves it; at 816,544 it lies outside the 400x240
    // client area, so reachable always refuses it.
    m_bitBtn1 = new QPushButton(QStringLiteral("BitBtn1"), this);
    m_bitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    m_bitBtn1->setAutoDefault(false);
    m_bitBtn1->setGeometry(816, 544, 75, 25);

    // Each element gets its first model state here; m_built is still false, so applyElement skips
    // updateFocusability until the list of focusable controls exists.
    for (int i = 0; i < kElementCount; ++i) {
        Q_ASSERT(m_widgets[static_cast<std::size_t>(i)]);
        applyElement(static_cast<El>(i));
    }
    buildTabOrder();
    connectHandlers();

    // The designed canvas is cut to the size of PanelStep1; the rest of the controls lie outside it.
    setFixedSize(kClientWidth, kClientHeight);

    // The list is built before any updateFocusability call, so each recorded policy is the
    // designed one rather than a NoFocus set later; updateFocusability restores these policies
    // whenever a control becomes reachable again.
    for (QWidget* w : findChildren<QWidget*>()) {
        if (w->focusPolicy() != Qt::NoFocus)
            m_focusables.emplace_back(w, w->focusPolicy());
    }
    m_built = true;
    // This is the first pass over the recorded controls, now that every element has been applied.
    updateFocusability();
}

void TMainForm::buildWindowLabels()
{
    const QColor black(Qt::black);
    const QColor white(Qt::white);
    bindLabel(El::InputFileNameLabel, this, UiLook::msGothic(16), kLeft, QColor());
    for (El e : {El::Area1Label, El::Area2Label, El::AreaSLabel, El::AreaLLabel, El::AreaHLabel})
        bindLabel(e, this, UiLook::msGothic(16), kCentred, QColor());
    for (El e : {El::Ver1Label, El::Ver2Label, El::VerSLabel, El::VerLLabel, El::VerHLabel})
        bindLabel(e, this, UiLook::msGothic(21), kCentred, QColor());
    for (El e : {El::Active1Label, El::Active2Label})
        bindLabel(e, this, UiLook::msGothic(16), kLeft, black);
    for (El e : {El::Run1Label, El::Run2Label})
        bindLabel(e, this, UiLook::msGothic(16), kLeft, white);
    bind(El::AreaImage, new AreaImageView(m_model, this));
}

void TMainForm::buildOutsideControls()
{
    bindButton(El::SelectButton, this, UiLook::msPGothic(16));
    bindButton(El::ActiveChngButton, this, UiLook::msPGothic(16));
    // The list has two fixed rows, 0 and 1, which the model's selected value indexes in
    // applyContent.
    m_activeList = bind(El::ActiveList, new QListWidget(this));
    m_activeList->setFont(UiLook::msGothic(16));
    m_activeList->setUniformItemSizes(true);
    m_activeList->setSelectionMode(QAbstractItemView::SingleSelection);
    for (const QString& entry : {QStringLiteral("領域１"), QStringLiteral("領域２")}) {
        auto* item = new QListWidgetItem(entry, m_activeList);
        item->setSizeHint(QSize(0, 16));
    }
    // Key presses arrive at the list and mouse double clicks at its viewport, so both are filtered
    // for eventFilter.
    m_activeList->installEventFilter(this);
    m_activeList->viewport()->installEventFilter(this);
    bindButton(El::CpuResetButton, this, UiLook::msPGothic(16));
}

void TMainForm::buildStep1()
{
    auto* step1 = bind(El::PanelStep1, new PanelView(this));
    // Panel6 holds the connection fields; its labels are static, so only the entries and the
    // button inside it follow the model.
    m_panel6 = new PanelView(step1, true);
    m_panel6->setObjectName(QStringLiteral("Panel6"));
    m_panel6->setGeometry(68, 56, 265, 137);

    const QColor cream = UiLook::colour(Colours::clCream, palette());
    staticLabel(m_panel6, QStringLiteral("接続アドレス"), UiLook::msGothic(12), kCentred,
                QRect(8, 12, 88, 20), cream)
        ->setObjectName(QStringLiteral("Label1"));
    staticLabel(m_panel6, QStringLiteral("ユーザー名"), UiLook::msGothic(12), kCentred, QRect(8, 37, 88, 20),
                cream)
        ->setObjectName(QStringLiteral("Label2"));
    staticLabel(m_panel6, QStringLiteral("パスワード"), UiLook::msGothic(12), kCentred, QRect(8, 62, 88, 20),
                cream)
        ->setObjectName(QStringLiteral("Label5"));
    staticLabel(m_panel6, QStringLiteral("※ telnet等で変数versionupEnabledを1"), font(), kLeft,
                QRect(16, 96, 0, 0), QColor())
        ->setObjectName(QStringLiteral("Label7"));
    staticLabel(m_panel6, QStringLiteral("にする必要があります。"), font(), kLeft, QRect(32, 112, 0, 0),
                QColor())
        ->setObjectName(QStringLiteral("Label8"));

    bind(El::CallAddrEdit, makeEntry(m_panel6, UiLook::msGothic(12), false));
    bind(El::Edit1, makeEntry(m_panel6, font(), false));
    bind(El::MaskEdit2, makeEntry(m_panel6, font(), true));
    bindButton(El::BitBtnWithColor3, m_panel6, font());

    bindButton(El::ConnectButton, step1, font());
    bindButton(El::BitBtnWithColor4, step1, font());
}

void TMainForm::buildStep2()
{
    auto* step2 = bind(El::PanelStep2, new PanelView(this));
    auto* arrows = staticLabel(step2, QStringLiteral(">>>"), UiLook::msPGothic(21, true), kLeft,
                               QRect(176, 84, 36, 21), QColor());
    arrows->setObjectName(QStringLiteral("Label11"));
    QPalette pal = arrows->palette();
    pal.setColor(QPalette::WindowText, UiLook::colour(Colours::clBlue, pal));
    arrows->setPalette(pal);
    staticLabel(step2, QStringLiteral("転送が停止した場合、切断させ再度転送してください"), font(), kLeft,
                QRect(56, 148, 0, 0), QColor())
        ->setObjectName(QStringLiteral("Label6"));

    // These eight lowered panels take their captions and colours only from the model, through the
    // PanelView branch of applyContent.
    for (El e : {El::PanelNFW1, El::PanelNFW2, El::PanelNSH, El::PanelNHT, El::Panel1, El::Panel2, El::Panel3,
                 El::Panel4})
        bind(e, new PanelView(step2, true));
    bindButton(El::DisconnectButton, step2, font());
    bindButton(El::LoadButton, step2, font());
    bindButton(El::EndButton, step2, font());
}

void TMainForm::buildStep3()
{
    auto* step3 = bind(El::PanelStep3, new PanelView(this));
    bindLabel(El::Label4, step3, UiLook::msPGothic(15), kCentred, QColor());
    bindLabel(El::Label3, step3, UiLook::msPGothic(15), kCentred, QColor());
    bindButton(El::EndButton2, step3, font());
}

void TMainForm::buildMessageBar()
{
    // The message bar is a lowered panel, and its label's text is drawn in white.
    auto* bar = bind(El::Panel5, new PanelView(this, true));
    bindLabel(El::MsgLabel, bar, UiLook::msGothic(12), kCentred, QColor(Qt::white));
}

void TMainForm::buildNetSet()
{
    auto* netSet = bind(El::PanelNetSet, new PanelView(this));
    auto* group = new QGroupBox(QStringLiteral("詳細ネットワーク設定"), netSet);
    group->setObjectName(QStringLiteral("GroupBox2"));
    group->setGeometry(64, 36, 260, 89);
    m_groupBox2 = group;

    const QColor cream = UiLook::colour(Colours::clCream, palette());
    staticLabel(group, QStringLiteral("ロードポート"), UiLook::msGothic(12), kCentred, QRect(8, 20, 88, 20),
                cream)
        ->setObjectName(QStringLiteral("Label9"));
    staticLabel(group, QStringLiteral("DNSサーバ"), UiLook::msGothic(12), kCentred, QRect(8, 50, 88, 20),
                cream)
        ->setObjectName(QStringLiteral("Label10"));
    bind(El::PortEdit, makeEntry(group, UiLook::msGothic(12), false));
    bind(El::DnsEdit, makeEntry(group, UiLook::msGothic(12), false));
    bindButton(El::BitBtnWithColor6, netSet, font());
}

void TMainForm::buildTabOrder()
{
    // Step 1 as designed, the other panels' controls (skipped while hidden), then the controls outside
    // the client area: they stay in the chain, so Tab from "終了" reaches the unseen PwEdit.
    const QList<QWidget*> chain = {
        elementWidget(El::BitBtnWithColor3),
        elementWidget(El::CallAddrEdit),
        elementWidget(El::Edit1),
        elementWidget(El::MaskEdit2),
        elementWidget(El::ConnectButton),
        elementWidget(El::BitBtnWithColor4),
        elementWidget(El::DisconnectButton),
        elementWidget(El::LoadButton),
        elementWidget(El::EndButton),
        elementWidget(El::EndButton2),
        elementWidget(El::PortEdit),
        elementWidget(El::DnsEdit),
        elementWidget(El::BitBtnWithColor6),
        elementWidget(El::PwEdit),
        elementWidget(El::Memo1),
        m_bitBtn1,
        elementWidget(El::SelectButton),
        elementWidget(El::ActiveChngButton),
        elementWidget(El::CpuResetButton),
        elementWidget(El::ActiveList),
    };
    // Each step links a control to the next one, so Tab follows the list from top to bottom; Qt
    // passes over controls that cannot take the focus.
    for (qsizetype i = 0; i + 1 < chain.size(); ++i)
        setTabOrder(chain[i], chain[i + 1]);
}

void TMainForm::connectHandlers()
{
    // The handler receives the element's widget as a button; the TBitBtnWithColor constructor's
    // modal-result connection was made first, so it runs before the controller's slot.
    auto onClick = [this](El e, void (SessionController::*handler)()) {
        auto* button = qobject_cast<QAbstractButton*>(elementWidget(e));
        connect(button, &QAbstractButton::clicked, &m_controller, handler);
    };
    onClick(El::BitBtnWithColor3, &SessionController::BitBtnWithColor3Click);
    onClick(El::ConnectButton, &SessionController::ConnectButtonClick);
    // The three end buttons go through endButtonClick, which asks before quitting during a load,
    // instead of going straight to the controller.
    for (El end : {El::BitBtnWithColor4, El::EndButton, El::EndButton2})
        connect(qobject_cast<QAbstractButton*>(elementWidget(end)), &QAbstractButton::clicked, this,
                &TMainForm::endButtonClick);
    onClick(El::DisconnectButton, &SessionController::DisconnectButtonClick);
    onClick(El::LoadButton, &SessionController::LoadButtonClick);
    onClick(El::BitBtnWithColor6, &SessionController::BitBtnWithColor6Click);
    onClick(El::SelectButton, &SessionController::SelectButtonClick);
    onClick(El::ActiveChngButton, &SessionController::ActiveChngButtonClick);
    onClick(El::CpuResetButton, &SessionController::CpuResetButtonClick);
    connect(m_bitBtn1, &QAbstractButton::clicked, &m_controller, &SessionController::BitBtn1Click);
    // close() goes through closeEvent, so a close requested by the controller also passes the
    // load-in-progress question.
    connect(&m_controller, &SessionController::closeRequested, this, &QWidget::close);

    // The model drives the widgets.
    connect(&m_model, &DisplayModel::changed, this, &TMainForm::applyElement);
    // A requested focus is dropped for a control that is disabled, hidden or unreachable, instead
    // of letting Qt pass it to some other control.
    connect(&m_model, &DisplayModel::focusRequested, this, [this](El e) {
        QWidget* w = elementWidget(e);
        if (w && w->isEnabled() && reachable(w))
            w->setFocus(Qt::OtherFocusReason);
    });

    // What the operator types or selects goes back to the model.
    for (El e : {El::CallAddrEdit, El::Edit1, El::MaskEdit2, El::PortEdit, El::DnsEdit, El::PwEdit}) {
        auto* edit = qobject_cast<QLineEdit*>(elementWidget(e));
        connect(edit, &QLineEdit::textChanged, this, [this, e](const QString& text) {
            // setText inside applyContent emits textChanged as well, so without this guard the
            // model's own value would be written back into the model while it is being applied.
            if (!m_applying)
                m_model.setText(e, text);
        });
    }
    auto* memo = qobject_cast<QPlainTextEdit*>(elementWidget(El::Memo1));
    connect(memo, &QPlainTextEdit::textChanged, this, [this, memo] {
        if (m_applying)
            return;
        // A character without a CP932 form drops out of the caption; the memo keeps what was typed.
        const QScopedValueRollback<bool> typing(m_memoTyping, true);
        m_model.setCaption(El::Memo1, Cp932::encode(memo->toPlainText()));
    });
    // A cleared list reports row -1, which goes to the model unchanged.
    connect(m_activeList, &QListWidget::currentRowChanged, this, [this](int row) {
        if (!m_applying)
            m_model.setSelected(El::ActiveList, row);
    });
}

// Applies one element's model state to its widget: content first, then geometry, then enablement
// and visibility, and finally focus policies. m_applying stays set for the whole call, so the
// signals these changes raise are not fed back into the model.
void TMainForm::applyElement(El e)
{
    QWidget* w = elementWidget(e);
    if (!w)
        return;
    const Element& el = m_model[e];
    const QScopedValueRollback<bool> guard(m_applying, true);
    applyContent(w, el);
    // A zero or negative width or height means auto-size: the widget keeps its position and takes
    // its size hint, and a TBitBtnWithColor, whose hint is its current size, keeps its size.
    const bool autoSize = el.width <= 0 || el.height <= 0;
    if (autoSize) {
        w->move(el.left, el.top);
        w->adjustSize();
    } else {
        w->setGeometry(el.left, el.top, el.width, el.height);
    }
    // Qt hands the focus of a control that is disabled or hidden to the next one in the chain, which
    // may be 終了: take it away first.
    if ((!el.enabled || !el.visible) && focusWithin(w))
        setFocus(Qt::OtherFocusReason); // the window itself: keys reach no control

    // Enablement and visibility change only after the focus has been taken away above, so Qt
    // cannot hand the focus on by itself.
    w->setEnabled(el.enabled);
    w->setVisible(el.visible);
    // During construction this is skipped; the constructor runs it once after the list of
    // focusable controls is filled.
    if (m_built)
        updateFocusability();
}

// The caption, text, selection and colour of one control, by its kind.
void TMainForm::applyContent(QWidget* w, const Element& el)
{
    // The widget's own palette is the base, so roles other than the one set below keep their
    // current values.
    const QPalette pal = w->palette();
    // System colours come from the window's palette: the widget's own may hold an earlier model colour.
    const QColor colour = UiLook::colour(el.colour, palette());
    if (auto* button = qobject_cast<TBitBtnWithColor*>(w)) {
        button->setCaption(Cp932::decode(el.caption));
        button->setColor(colour);
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
        label->setText(Cp932::decode(el.caption));
        QPalette lp = pal;
        lp.setColor(QPalette::Window, colour);
        label->setPalette(lp);
        label->setAutoFillBackground(!el.transparent);
    } else if (auto* panel = qobject_cast<PanelView*>(w)) {
        panel->setCaption(Cp932::decode(el.caption));
        panel->setColour(colour);
    } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        if (edit->text() != el.text) {
            edit->setText(el.text);
            // Show a set text from its start: "192.168.100.100:9000" cut at the front would read as
            // "168.100.100:9000", another valid-looking address.
            edit->setCursorPosition(0);
        }
        QPalette ep = pal;
        ep.setColor(QPalette::Base, colour);
        edit->setPalette(ep);
    } else if (auto* memo = qobject_cast<QPlainTextEdit*>(w)) {
        const QString text = Cp932::decode(el.caption);
        if (!m_memoTyping && memo->toPlainText() != text)
            memo->setPlainText(text);
    } else if (auto* list = qobject_cast<QListWidget*>(w)) {
        // A selection outside the rows, such as 2 in a two-row list, counts as no selection.
        const int row = el.selected >= 0 && el.selected < list->count() ? el.selected : -1;
        // A list with no current row can still hold a selected item, so for row -1 the selection
        // is cleared as well.
        if (list->currentRow() != row || (row < 0 && !list->selectedItems().isEmpty())) {
            if (row < 0)
                list->clearSelection();
            list->setCurrentRow(row);
        }
        QPalette lp = pal;
        lp.setColor(QPalette::Base, colour);
        list->setPalette(lp);
    } else if (qobject_cast<AreaImageView*>(w)) {
        // The image view reads the model when it paints, so repainting is all it needs.
        w->update();
    }
}

// True when the focus is on w or on any widget inside it, such as an edit inside a panel that is
// being hidden.
bool TMainForm::focusWithin(const QWidget* w) const
{
    const QWidget* f = QApplication::focusWidget();
    return f && (f == w || w->isAncestorOf(f));
}

// A control may take the focus only if it would show, lies wholly inside the 400x240 client area,
// and, while the network-settings panel shows, sits inside that panel.
bool TMainForm::reachable(const QWidget* w) const
{
    if (!w->isVisibleTo(this))
        return false;
    const QRect bounds(w->mapTo(this, QPoint(0, 0)), w->size());
    if (!QRect(0, 0, kClientWidth, kClientHeight).contains(bounds))
        return false;
    const QWidget* netSet = elementWidget(El::PanelNetSet);
    return !netSet->isVisibleTo(this) || netSet->isAncestorOf(w);
}

// Gives each recorded control its designed focus policy, or NoFocus when it is unreachable, so Tab
// and clicks pass over controls that are off the canvas or outside an open network panel. It then
// handles the focus on the panel's opening and closing, and finally moves the focus off a control
// that has become disabled or unreachable.
void TMainForm::updateFocusability()
{
    for (const auto& [w, policy] : m_focusables) {
        const Qt::FocusPolicy now = reachable(w) ? policy : Qt::NoFocus;
        if (w->focusPolicy() != now)
            w->setFocusPolicy(now);
    }
    // The network settings open over the control that opened them and give it back when they close.
    const bool netSetOpen = elementWidget(El::PanelNetSet)->isVisibleTo(this);
    if (netSetOpen != m_netSetOpen) {
        m_netSetOpen = netSetOpen;
        if (netSetOpen) {
            // The control is given the focus back on closing only if it is still enabled and
            // reachable and nothing but the window itself holds the focus by then.
            m_focusBeforeNetSet = QApplication::focusWidget();
        } else if (m_focusBeforeNetSet && m_focusBeforeNetSet->isEnabled() &&
                   reachable(m_focusBeforeNetSet) &&
                   (!QApplication::focusWidget() || QApplication::focusWidget() == this)) {
            m_focusBeforeNetSet->setFocus(Qt::OtherFocusReason);
        }
    }
    QWidget* f = QApplication::focusWidget();
    // The window itself holding the focus is left alone, since it is the resting place that
    // moveFocusToSafePlace also uses.
    if (f && f != this && isAncestorOf(f) && (!f->isEnabled() || !reachable(f)))
        moveFocusToSafePlace();
}

// While the network panel shows, its first enabled and reachable entry takes the focus, PortEdit
// before DnsEdit.
void TMainForm::moveFocusToSafePlace()
{
    if (elementWidget(El::PanelNetSet)->isVisibleTo(this)) {
        for (El e : {El::PortEdit, El::DnsEdit}) {
            QWidget* w = elementWidget(e);
            if (w->isEnabled() && reachable(w)) {
                w->setFocus(Qt::OtherFocusReason);
                return;
            }
        }
    }
    // The window itself: keys reach no control, and Tab walks on from here.
    setFocus(Qt::OtherFocusReason);
}

// True in Finishing, and in Transferring only while the load file is open.
bool TMainForm::loadInProgress() const
{
    const SessionState state = m_controller.sessionState();
    // After a load error the state stays Transferring, but the file is released and nothing is written.
    return state == SessionState::Finishing ||
           (state == SessionState::Transferring && m_controller.loadFileOpen());
}

// Answers true without asking when no load is running; otherwise it answers true only after an
// explicit press of "終了する".
bool TMainForm::confirmQuit()
{
    if (!loadInProgress())
        return true;
    QMessageBox box(QMessageBox::Warning, UiLook::programTitle(),
                    QStringLiteral("ファームウェアをロード中です。\n"
                                   "今終了するとロードが中断され、領域の書き込みが途中で終わります。\n"
                                   "終了しますか？"),
                    QMessageBox::NoButton, this);
    box.setObjectName(QStringLiteral("QuitQuestion"));
    QPushButton* keepLoading = box.addButton(QStringLiteral("ロードを続ける"), QMessageBox::RejectRole);
    QPushButton* quit = box.addButton(QStringLiteral("終了する"), QMessageBox::DestructiveRole);
    keepLoading->setObjectName(QStringLiteral("ContinueLoadButton"));
    quit->setObjectName(QStringLiteral("QuitButton"));
    // Enter, Esc and the box's own close button all keep the load going.
    box.setDefaultButton(keepLoading);
    box.setEscapeButton(keepLoading);
    box.exec();
    // Esc or the box's close button reports the escape button as clicked, so those paths answer
    // false.
    return box.clickedButton() == quit;
}

void TMainForm::endButtonClick()
{
    if (!confirmQuit())
        return;
    // The flag lets closeEvent skip a second question if the controller's EndButtonClick leads to
    // a close.
    m_quitConfirmed = true;
    m_controller.EndButtonClick();
}

void TMainForm::showEvent(QShowEvent* event)
{
    // m_placed makes the centring happen only once, so a later hide and show keeps the window
    // where the operator put it.
    if (!m_placed) {
        // Centred on the screen when first shown, frame included.
        m_placed = true;
        if (const QScreen* s = screen()) {
            QRect frame = frameGeometry();
            frame.moveCenter(s->availableGeometry().center());
            move(frame.topLeft());
        }
    }
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for example when the window is restored
    // from minimised, so FormShow runs only for a show the program itself made.
    if (!event->spontaneous())
        m_controller.FormShow();
}

void TMainForm::closeEvent(QCloseEvent* event)
{
    // The close box and Alt+F4 during a load ask first; an End button has asked already.
    if (!std::exchange(m_quitConfirmed, false) && !confirmQuit()) {
        event->ignore();
        return;
    }
    // FormCloseQuery runs only for a close that goes ahead.
    m_controller.FormCloseQuery();
    event->accept();
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_activeList && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape) {
            // 27 and 13 are the Escape and carriage-return character codes that the controller's
            // key handler receives.
            m_controller.ActiveListKeyPress(27);
            // Returning true keeps the list from also handling the key itself.
            return true;
        }
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            m_controller.ActiveListKeyPress(13);
            return true;
        }
    } else if (watched == m_activeList->viewport() && event->type() == QEvent::MouseButtonDblClick) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton) {
            // The second press selects as the first one did, then the list's double click runs.
            if (QListWidgetItem* item = m_activeList->itemAt(mouse->position().toPoint()))
                m_activeList->setCurrentItem(item);
            m_controller.ActiveListDblClick();
            // The double click is consumed so that the list does not also process it.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}
