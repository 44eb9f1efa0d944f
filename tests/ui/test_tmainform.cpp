/*
 * Drives the main form through a UiRig, which wires a display model, a session controller,
 * recording sockets, a recording DNS and scripted prompts. init builds a fresh rig and waits for
 * the window to become active; cleanup drops it. Tests change state in two ways: through the model
 * (visibility, text, colour, selection, focus), which the widgets must follow, and through keys
 * and clicks on the widgets, whose effects are read back from the model, the recorders and the
 * controller's session state. Keys usually go to the window handle, so they land on whatever holds
 * the focus. Modal message boxes are answered by a polling timer that waits for the box to become
 * the active modal widget.
 */
#include "UiRig.h"

#include "app/Cp932.h"
#include "ui/AreaImageView.h"
#include "ui/PanelView.h"
#include "ui/TBitBtnWithColor.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTimer>
#include <QtTest>

namespace {

// The text Label3 and Label4 on the step 3 panel show at start, according to the layout rows.
const QString kDashes = QStringLiteral("--------------------------------------");

// The text a control shows, whatever its kind.
QString shownText(QWidget* w)
{
    // Checked before QAbstractButton, which it also matches, because what it shows is its Caption,
    // not text(). A kind not listed gives an empty string, which layout compares against the row's
    // text.
    if (auto* b = qobject_cast<TBitBtnWithColor*>(w))
        return b->Caption();
    if (auto* b = qobject_cast<QAbstractButton*>(w))
        return b->text();
    if (auto* l = qobject_cast<QLabel*>(w))
        return l->text();
    if (auto* e = qobject_cast<QLineEdit*>(w))
        return e->text();
    if (auto* m = qobject_cast<QPlainTextEdit*>(w))
        return m->toPlainText();
    if (auto* g = qobject_cast<QGroupBox*>(w))
        return g->title();
    if (auto* p = qobject_cast<PanelView*>(w))
        return p->caption();
    return {};
}

} // namespace

class TestTMainForm : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void opensOnStep1();
    void layout_data();
    void layout();
    void messageBarIsNavyWithWhiteText();
    void designedFontsResolveToIpaGothic();
    void detailsPanelCoversEverything();
    void endButtonsClose_data();
    void endButtonsClose();
    void closeBoxCloses();
    void endDuringSession_data();
    void endDuringSession();
    void step1FocusOrder();
    void tabReachesOnlyVisibleControls_data();
    void tabReachesOnlyVisibleControls();
    void coveredControlsTakeNoKeys();
    void step2KeysReachNoHiddenControl();
    void selfDisablingButtonHandsFocusToNoActingButton_data();
    void selfDisablingButtonHandsFocusToNoActingButton();
    void quitDuringLoadAsks_data();
    void quitDuringLoadAsks();
    void enterAndEscInEntriesPressNothing_data();
    void enterAndEscInEntriesPressNothing();
    void modelDrivesWidgets();
    void operatorInputReachesModel();
    void longTextShownFromItsStart();
    void focusFollowsModel();
    void activeListKeysAndDoubleClick();
    void areaImageFollowsModel();
    void bitBtn1FillsMemo();

private:
    // Searches the whole form tree by object name and gives null when no child has that name.
    template <typename W = QWidget> W* find(const char* name)
    {
        return m_rig->form->findChild<W*>(QLatin1String(name));
    }
    // A key as the window system delivers it: to whatever has the focus.
    void key(Qt::Key k) { QTest::keyClick(m_rig->form->windowHandle(), k); }
    // A missing name fails the test with the name as its message. QVERIFY2 returns only from this
    // helper, not from the calling test.
    void click(const char* name)
    {
        QWidget* w = find(name);
        QVERIFY2(w, name);
        QTest::mouseClick(w, Qt::LeftButton);
    }
    // Makes exactly one of the three step panels visible in the model and leaves the network panel
    // as it was.
    void showPanel(El panel)
    {
        for (El p : {El::PanelStep1, El::PanelStep2, El::PanelStep3})
            m_rig->model.setVisible(p, p == panel);
    }

    std::unique_ptr<UiRig> m_rig;
};

void TestTMainForm::init()
{
    // A new rig per test, so no model state or recorded traffic carries from one test into the
    // next.
    m_rig = std::make_unique<UiRig>();
    m_rig->form->show();
    // Focus-dependent checks need an active window; the initial focus check in opensOnStep1 relies
    // on it as well.
    QVERIFY(QTest::qWaitForWindowActive(m_rig->form.get()));
}

void TestTMainForm::cleanup()
{
    m_rig.reset();
}

void TestTMainForm::opensOnStep1()
{
    TMainForm& form = *m_rig->form;
    // A fixed 400×240 client area: equal minimum and maximum sizes mean it cannot be resized.
    QCOMPARE(form.size(), QSize(400, 240));
    QCOMPARE(form.minimumSize(), form.maximumSize());
    QCOMPARE(form.windowTitle(), QStringLiteral("QB47LDX v1.00"));
    QVERIFY(!(form.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    const QRect screen = form.screen()->availableGeometry();
    // Centred on the available screen area to within one pixel, which allows for rounding with odd
    // sizes.
    QVERIFY(qAbs(form.frameGeometry().center().x() - screen.center().x()) <= 1);
    QVERIFY(qAbs(form.frameGeometry().center().y() - screen.center().y()) <= 1);

    QCOMPARE(find<QLineEdit>("CallAddrEdit")->text(), QStringLiteral("192.168.10.1"));
    QCOMPARE(find<QLineEdit>("Edit1")->text(), QStringLiteral("admin"));
    auto* password = find<QLineEdit>("MaskEdit2");
    QCOMPARE(password->text(), QStringLiteral("tulip"));
    // The five password characters are masked: text() keeps the real value, displayText() shows
    // the stars.
    QCOMPARE(password->displayText(), QStringLiteral("*****"));
    QCOMPARE(find<QLineEdit>("PwEdit")->displayText(), QStringLiteral("*****"));
    QCOMPARE(find<QLineEdit>("PortEdit")->text(), QStringLiteral("9100"));
    QCOMPARE(find<QLineEdit>("DnsEdit")->text(), QString());
    auto* msg = find<QLabel>("MsgLabel");
    QCOMPARE(msg->text(), QStringLiteral("IPアドレスを指定してください"));
    QVERIFY(msg->isVisible());

    QVERIFY(find("PanelStep1")->isVisible());
    for (const char* hidden : {"PanelStep2", "PanelStep3", "PanelNetSet"})
        QVERIFY2(!find(hidden)->isVisible(), hidden);
    // The address field holds the focus at start.
    QCOMPARE(QApplication::focusWidget(), find("CallAddrEdit"));
    // Opening the form alone must not create the settings file.
    QVERIFY2(!QFile::exists(m_rig->settingsPath()), "nothing is written at start");
}

void TestTMainForm::layout_data()
{
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("bounds"); // an empty size: sized to its text
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("font"); // "G" MS Gothic, "P" MS PGothic, then the pixel size
    QTest::addColumn<bool>("shown");
    QTest::addColumn<bool>("enabled");

    auto row = [](const char* name, const char* parent, QRect r, const QString& text, const char* font,
                  bool shown = true, bool enabled = true) {
        // Each row's tag is the widget's object name, and layout looks the widget up by that tag.
        // shown and enabled default to true.
        QTest::newRow(name) << QString::fromLatin1(parent) << r << text << QString::fromLatin1(font) << shown
                            << enabled;
    };
    // An empty string, expected for controls that show no text.
    const QString none;
    row("PanelStep1", "MainForm", {0, 0, 400, 240}, none, "P12");
    row("PanelStep2", "MainForm", {0, 0, 400, 240}, none, "P12", false);
    row("PanelStep3", "MainForm", {0, 0, 400, 240}, none, "P12", false);
    row("PanelNetSet", "MainForm", {0, 0, 400, 240}, none, "P12", false);
    row("Panel5", "MainForm", {4, 4, 397, 25}, none, "P12");
    row("MsgLabel", "Panel5", {0, 5, 393, 16}, QStringLiteral("IPアドレスを指定してください"), "G12");
    // step 1
    row("Panel6", "PanelStep1", {68, 56, 265, 137}, none, "P12");
    row("Label1", "Panel6", {8, 12, 88, 20}, QStringLiteral("接続アドレス"), "G12");
    row("Label2", "Panel6", {8, 37, 88, 20}, QStringLiteral("ユーザー名"), "G12");
    row("Label5", "Panel6", {8, 62, 88, 20}, QStringLiteral("パスワード"), "G12");
    row("CallAddrEdit", "Panel6", {99, 12, 102, 20}, QStringLiteral("192.168.10.1"), "G12");
    row("Edit1", "Panel6", {99, 37, 102, 20}, QStringLiteral("admin"), "P12");
    row("MaskEdit2", "Panel6", {99, 62, 102, 20}, QStringLiteral("tulip"), "P12");
    row("BitBtnWithColor3", "Panel6", {206, 12, 49, 20}, QStringLiteral("詳細"), "P12");
    // Rows with a zero size pin only the position; the width follows the text.
    row("Label7", "Panel6", {16, 96, 0, 0}, QStringLiteral("※ telnet等で変数versionupEnabledを1"), "P12");
    row("Label8", "Panel6", {32, 112, 0, 0}, QStringLiteral("にする必要があります。"), "P12");
    row("ConnectButton", "PanelStep1", {75, 208, 118, 24}, QStringLiteral("接続"), "P12");
    row("BitBtnWithColor4", "PanelStep1", {288, 208, 52, 24}, QStringLiteral("終了"), "P12");
    // step 2
    row("PanelNFW1", "PanelStep2", {8, 44, 160, 20}, none, "P12");
    row("PanelNFW2", "PanelStep2", {8, 68, 160, 20}, none, "P12");
    row("PanelNSH", "PanelStep2", {8, 92, 160, 20}, none, "P12");
    row("PanelNHT", "PanelStep2", {8, 116, 160, 20}, none, "P12");
    row("Label11", "PanelStep2", {176, 84, 36, 21}, QStringLiteral(">>>"), "P21");
    row("Panel1", "PanelStep2", {216, 44, 160, 20}, none, "P12");
    row("Panel2", "PanelStep2", {216, 68, 160, 20}, none, "P12");
    row("Panel3", "PanelStep2", {216, 92, 160, 20}, none, "P12");
    row("Panel4", "PanelStep2", {216, 116, 160, 20}, none, "P12");
    row("Label6", "PanelStep2", {56, 148, 0, 0},
        QStringLiteral("転送が停止した場合、切断させ再度転送してください"), "P12");
    row("DisconnectButton", "PanelStep2", {8, 184, 52, 32}, QStringLiteral("切断"), "P12", true, false);
    row("LoadButton", "PanelStep2", {91, 184, 206, 32}, QStringLiteral("転送開始"), "P12", true, false);
    row("EndButton", "PanelStep2", {326, 184, 52, 32}, QStringLiteral("終了"), "P12");
    // step 3
    row("Label4", "PanelStep3", {0, 64, 400, 20}, kDashes, "P15");
    row("Label3", "PanelStep3", {0, 104, 400, 20}, kDashes, "P15");
    row("EndButton2", "PanelStep3", {172, 184, 80, 24}, QStringLiteral("終了"), "P12");
    // network settings
    row("GroupBox2", "PanelNetSet", {64, 36, 260, 89}, QStringLiteral("詳細ネットワーク設定"), "P12");
    row("Label9", "GroupBox2", {8, 20, 88, 20}, QStringLiteral("ロードポート"), "G12");
    row("Label10", "GroupBox2", {8, 50, 88, 20}, QStringLiteral("DNSサーバ"), "G12");
    row("PortEdit", "GroupBox2", {100, 20, 57, 20}, QStringLiteral("9100"), "G12");
    row("DnsEdit", "GroupBox2", {100, 50, 145, 20}, none, "G12");
    row("BitBtnWithColor6", "PanelNetSet", {168, 191, 97, 24}, QStringLiteral("OK"), "P12");
    // outside the client area
    row("InputFileNameLabel", "MainForm", {184, 240, 0, 0}, QStringLiteral("InputFileNameLabel"), "G16",
        false);
    row("Area1Label", "MainForm", {48, 296, 129, 25}, QStringLiteral("プログラム領域１"), "G16", false);
    row("Area2Label", "MainForm", {49, 360, 129, 25}, QStringLiteral("プログラム領域２"), "G16", false);
    row("AreaSLabel", "MainForm", {50, 423, 129, 25}, QStringLiteral("SSH領域"), "G16", false);
    row("AreaLLabel", "MainForm", {51, 487, 129, 25}, QStringLiteral("SSL領域"), "G16", false);
    row("AreaHLabel", "MainForm", {52, 550, 129, 25}, QStringLiteral("HTMLファイル"), "G16", false);
    row("Ver1Label", "MainForm", {192, 276, 269, 57}, QStringLiteral("バージョン"), "G21", false);
    row("Ver2Label", "MainForm", {192, 342, 269, 57}, QStringLiteral("バージョン"), "G21", false);
    row("VerSLabel", "MainForm", {192, 407, 269, 57}, QStringLiteral("バージョン"), "G21", false);
    row("VerLLabel", "MainForm", {192, 473, 269, 57}, QStringLiteral("バージョン"), "G21", false);
    row("VerHLabel", "MainForm", {192, 538, 269, 57}, QStringLiteral("HTMLバージョン"), "G21", false);
    row("Active1Label", "MainForm", {476, 276, 113, 25}, QStringLiteral("実行指定"), "G16", false);
    row("Active2Label", "MainForm", {476, 342, 113, 25}, QStringLiteral("実行指定"), "G16", false);
    row("Run1Label", "MainForm", {476, 308, 113, 25}, QStringLiteral("実行中"), "G16", false);
    row("Run2Label", "MainForm", {476, 376, 113, 25}, QStringLiteral("実行中"), "G16", false);
    row("AreaImage", "MainForm", {192, 608, 269, 57}, none, "P12", false);
    // These buttons are shown, and some are enabled, yet sit below 240. layout checks that they
    // never overlap the client area.
    row("SelectButton", "MainForm", {920, 612, 105, 33}, QStringLiteral("ファイル選択"), "P16");
    row("ActiveChngButton", "MainForm", {1076, 564, 113, 33}, QStringLiteral("実行指定変更"), "P16", true,
        false);
    row("CpuResetButton", "MainForm", {1076, 608, 113, 33}, QStringLiteral("CPUリセット"), "P16", true,
        false);
    row("ActiveList", "MainForm", {604, 140, 57, 37}, none, "G16", false);
    row("PwEdit", "MainForm", {515, 494, 102, 20}, QStringLiteral("tulip"), "P12");
    row("Memo1", "MainForm", {496, 544, 313, 129}, QStringLiteral("Memo1"), "P12");
    row("BitBtn1", "MainForm", {816, 544, 75, 25}, QStringLiteral("BitBtn1"), "P12");
}

void TestTMainForm::layout()
{
    QFETCH(QString, parent);
    QFETCH(QRect, bounds);
    QFETCH(QString, text);
    QFETCH(QString, font);
    QFETCH(bool, shown);
    QFETCH(bool, enabled);

    // The data tag is the row name, which is also the object name.
    QWidget* w = m_rig->form->findChild<QWidget*>(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(w);
    QCOMPARE(w->parentWidget()->objectName(), parent);
    // An empty size means the control is sized to its text, so only its position and a positive
    // width are checked.
    if (bounds.size().isEmpty()) {
        QCOMPARE(w->pos(), bounds.topLeft());
        QVERIFY(w->width() > 0);
    } else {
        QCOMPARE(w->geometry(), bounds);
    }
    QCOMPARE(shownText(w), text);
    // The first letter of the font code picks the monospaced or proportional family, and the rest
    // is the pixel size: P21 is the proportional family at 21 pixels.
    const QString family = font.startsWith(QLatin1Char('G')) ? QStringLiteral("ＭＳ ゴシック")
                                                             : QStringLiteral("ＭＳ Ｐゴシック");
    QCOMPARE(w->font().family(), family);
    QCOMPARE(w->font().pixelSize(), font.mid(1).toInt());
    // Uses isHidden, not isVisible, so a control shown inside a hidden panel still counts as
    // shown.
    QCOMPARE(!w->isHidden(), shown);
    QCOMPARE(w->isEnabled(), enabled);
    // What lies beyond the client area is there but never seen.
    if (parent == QLatin1String("MainForm") && bounds.top() >= 240)
        QVERIFY(!QRect(0, 0, 400, 240).intersects(w->geometry()));
}

void TestTMainForm::messageBarIsNavyWithWhiteText()
{
    // Grabs the whole form, so the coordinates are form coordinates; the bar Panel5 starts at
    // (4,4).
    const QImage img = m_rig->form->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRgb navy = qRgb(0, 0, 0x80);
    // The label is transparent: the bar shows through beside the text and between its letters.
    QCOMPARE(img.pixel(10, 15), navy);
    QCOMPARE(img.pixel(390, 15), navy);
    // Counts the pure white pixels in rows 9 to 24 of the bar; more than 50 shows the text is
    // drawn in white.
    int white = 0;
    for (int y = 9; y < 25; ++y)
        for (int x = 5; x < 400; ++x)
            white += img.pixel(x, y) == qRgb(0xFF, 0xFF, 0xFF);
    QVERIFY(white > 50);
    // The bar lies over the step panel.
    QWidget* top = m_rig->form->childAt(10, 15);
    // Either the bar or its label may be topmost at that point; anything else would mean the step
    // panel covers the bar.
    QVERIFY(top == find("Panel5") || top == find("MsgLabel"));
}

void TestTMainForm::designedFontsResolveToIpaGothic()
{
    // QFontInfo reports the family actually used, not the one asked for; the 15-pixel size must
    // also survive that resolution.
    QCOMPARE(QFontInfo(find("MsgLabel")->font()).family(), QStringLiteral("IPAGothic"));
    QCOMPARE(QFontInfo(find("ConnectButton")->font()).family(), QStringLiteral("IPAPGothic"));
    QCOMPARE(QFontInfo(find("Label4")->font()).pixelSize(), 15);
}

void TestTMainForm::detailsPanelCoversEverything()
{
    TMainForm& form = *m_rig->form;
    // Set before the panel opens, so the test can check that closing it with OK keeps the address.
    find<QLineEdit>("CallAddrEdit")->setText(QStringLiteral("10.0.0.2"));
    click("BitBtnWithColor3");
    QVERIFY(find("PanelNetSet")->isVisible());
    QVERIFY(m_rig->model[El::PanelNetSet].visible);
    // The bar's left and middle, the form's centre and its lower right must all hit the network
    // panel or one of its children, so the panel covers the bar too.
    for (QPoint p : {QPoint(10, 15), QPoint(200, 15), QPoint(120, 100), QPoint(390, 230)}) {
        QWidget* at = form.childAt(p);
        QVERIFY(at == find("PanelNetSet") || find("PanelNetSet")->isAncestorOf(at));
    }
    find<QLineEdit>("PortEdit")->setText(QStringLiteral("9200"));
    click("BitBtnWithColor6");
    QVERIFY(!find("PanelNetSet")->isVisible());
    QVERIFY(find("PanelStep1")->isVisible());
    QWidget* bar = form.childAt(10, 15);
    QVERIFY(bar == find("Panel5") || bar == find("MsgLabel"));
    QCOMPARE(find<QLabel>("MsgLabel")->text(), QStringLiteral("IPアドレスを指定してください"));
    QCOMPARE(find<QLineEdit>("CallAddrEdit")->text(), QStringLiteral("10.0.0.2"));
    // The port typed on the panel reaches the model.
    QCOMPARE(m_rig->model[El::PortEdit].text, QStringLiteral("9200"));
}

void TestTMainForm::endButtonsClose_data()
{
    QTest::addColumn<int>("panel");
    QTest::addColumn<QString>("button");
    QTest::newRow("step 1 終了") << int(El::PanelStep1) << "BitBtnWithColor4";
    QTest::newRow("step 2 終了") << int(El::PanelStep2) << "EndButton";
    QTest::newRow("step 3 終了") << int(El::PanelStep3) << "EndButton2";
}

void TestTMainForm::endButtonsClose()
{
    QFETCH(int, panel);
    QFETCH(QString, button);
    // Converted back from int, because the data column stores the panel as an int.
    showPanel(static_cast<El>(panel));
    click(button.toLatin1().constData());
    QVERIFY(!m_rig->form->isVisible());
    // No session was open: the load connection is not touched.
    QCOMPARE(m_rig->deboot.closeCalls, 0);
    QCOMPARE(m_rig->uty.closeCalls, 0);
}

void TestTMainForm::closeBoxCloses()
{
    QVERIFY(m_rig->form->close());
    QVERIFY(!m_rig->form->isVisible());
    QCOMPARE(m_rig->deboot.closeCalls, 0);
}

void TestTMainForm::endDuringSession_data()
{
    QTest::addColumn<bool>("byButton");
    QTest::addColumn<int>("closes");
    // The button closes the load connection, then the close query once more (it finds it closed).
    QTest::newRow("終了") << true << 2;
    QTest::newRow("close box") << false << 1;
}

void TestTMainForm::endDuringSession()
{
    QFETCH(bool, byButton);
    QFETCH(int, closes);
    // Connecting opens the utility connection to the default address and swaps which of 接続 and 切断
    // is enabled.
    click("ConnectButton");
    QCOMPARE(m_rig->uty.connects, 1);
    QCOMPARE(m_rig->uty.addr(), QStringLiteral("192.168.10.1"));
    QVERIFY(!find("ConnectButton")->isEnabled());
    QVERIFY(find("DisconnectButton")->isEnabled());
    // Counted from here: 接続 itself ends whatever an earlier session left open.
    const int debootBefore = m_rig->deboot.closeCalls;
    const int utyBefore = m_rig->uty.closeCalls;
    if (byButton)
        click("BitBtnWithColor4");
    else
        QVERIFY(m_rig->form->close());
    QVERIFY(!m_rig->form->isVisible());
    QCOMPARE(m_rig->deboot.closeCalls - debootBefore, closes);
    QCOMPARE(m_rig->uty.closeCalls - utyBefore, 0); // the utility connection is not closed at exit
}

void TestTMainForm::step1FocusOrder()
{
    const char* order[] = {"BitBtnWithColor3", "CallAddrEdit",  "Edit1",
                           "MaskEdit2",        "ConnectButton", "BitBtnWithColor4"};
    // Starts on 詳細, which comes before the address field in the tab chain, then walks forward
    // through all six controls.
    find(order[0])->setFocus();
    for (std::size_t i = 1; i < std::size(order); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget()->objectName(), QLatin1String(order[i]));
    }
    // Backtab from 終了 goes one step back, to 接続.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget()->objectName(), QLatin1String("ConnectButton"));
}

void TestTMainForm::tabReachesOnlyVisibleControls_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QStringList>("reachable");
    QTest::newRow("step 1") << "step 1"
                            << QStringList{"BitBtnWithColor3", "CallAddrEdit",  "Edit1",
                                           "MaskEdit2",        "ConnectButton", "BitBtnWithColor4"};
    QTest::newRow("network settings open")
        << "netset" << QStringList{"PortEdit", "DnsEdit", "BitBtnWithColor6"};
    // The unseen controls beyond the client area are enabled here too.
    QTest::newRow("step 2") << "step 2" << QStringList{"DisconnectButton", "LoadButton", "EndButton"};
    QTest::newRow("step 3") << "step 3" << QStringList{"EndButton2"};
}

void TestTMainForm::tabReachesOnlyVisibleControls()
{
    QFETCH(QString, state);
    QFETCH(QStringList, reachable);
    DisplayModel& model = m_rig->model;
    if (state == QLatin1String("netset")) {
        // Opened from the keyboard: the focus moves onto the panel, off the covered "詳細".
        find("BitBtnWithColor3")->setFocus(Qt::TabFocusReason);
        key(Qt::Key_Space);
        QVERIFY(model[El::PanelNetSet].visible);
        QCOMPARE(QApplication::focusWidget(), find("PortEdit"));
    } else if (state == QLatin1String("step 2")) {
        // Enabled together with the step 2 buttons, so that only their visibility, not their
        // enabled state, can keep them out of the tab chain.
        for (El e : {El::DisconnectButton, El::LoadButton, El::ActiveChngButton, El::CpuResetButton})
            model.setEnabled(e, true);
        showPanel(El::PanelStep2);
    } else if (state == QLatin1String("step 3")) {
        showPanel(El::PanelStep3);
    }
    QStringList seen;
    // Each pass presses Tab, Backtab, then Tab again, recording every control that takes the
    // focus; a net step of one per pass, over 2n+6 passes, goes round a chain of n more than
    // twice.
    for (int i = 0; i < 2 * reachable.size() + 6; ++i) {
        for (Qt::Key k : {Qt::Key_Tab, Qt::Key_Backtab}) {
            key(k);
            const QString name = QApplication::focusWidget()->objectName();
            if (!seen.contains(name))
                seen << name;
        }
        key(Qt::Key_Tab);
    }
    // Only the set of names is compared, not the order.
    std::sort(seen.begin(), seen.end());
    std::sort(reachable.begin(), reachable.end());
    QCOMPARE(seen, reachable);
}

void TestTMainForm::coveredControlsTakeNoKeys()
{
    const QString address = find<QLineEdit>("CallAddrEdit")->text();
    find("BitBtnWithColor3")->setFocus(Qt::TabFocusReason);
    key(Qt::Key_Space);
    QVERIFY(m_rig->model[El::PanelNetSet].visible);
    // As the operator found it: Tab on, type, Space, Enter. Only the panel's own fields take the keys.
    for (int i = 0; i < 8; ++i) {
        key(Qt::Key_Tab);
        // Types a 9 only when a line edit has the focus, so any 9 in the covered address field
        // would prove a key leaked there.
        if (qobject_cast<QLineEdit*>(QApplication::focusWidget()))
            QTest::keyClick(m_rig->form->windowHandle(), Qt::Key_9);
        // Space and Enter are pressed everywhere except on OK, which would close the panel and end
        // the check early.
        if (QApplication::focusWidget() != find("BitBtnWithColor6")) {
            key(Qt::Key_Space);
            key(Qt::Key_Return);
        }
    }
    QVERIFY(m_rig->form->isVisible());
    QVERIFY(m_rig->model[El::PanelNetSet].visible);
    // The covered address field received none of the typing.
    QCOMPARE(find<QLineEdit>("CallAddrEdit")->text(), address);
    QCOMPARE(m_rig->uty.connects, 0);
    // The typing went to the panel's own fields.
    QVERIFY(m_rig->model[El::PortEdit].text.contains(QLatin1Char('9')));
    QVERIFY(m_rig->model[El::DnsEdit].text.contains(QLatin1Char('9')));

    // "OK" closes the panel and gives the focus back to "詳細".
    find("BitBtnWithColor6")->setFocus(Qt::TabFocusReason);
    key(Qt::Key_Space);
    QVERIFY(!m_rig->model[El::PanelNetSet].visible);
    QCOMPARE(QApplication::focusWidget(), find("BitBtnWithColor3"));
}

void TestTMainForm::step2KeysReachNoHiddenControl()
{
    // As reported: Tab x 4, Space, Down, Enter in step 2 sent an area change through the unseen
    // 実行指定変更 and its list. With only 終了 enabled on the panel, no key may act.
    DisplayModel& model = m_rig->model;
    // Enabled although hidden: these are the controls the keys must not reach.
    for (El e : {El::ActiveChngButton, El::CpuResetButton})
        model.setEnabled(e, true);
    showPanel(El::PanelStep2);
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 4; ++i) {
            key(Qt::Key_Tab);
            // With the other step 2 buttons disabled, Tab can only land on 終了 or on the window
            // itself.
            QVERIFY(QApplication::focusWidget() == find("EndButton") ||
                    QApplication::focusWidget() == m_rig->form.get());
        }
        m_rig->form->setFocus(); // never Space on 終了 itself
        for (Qt::Key k : {Qt::Key_Space, Qt::Key_Down, Qt::Key_Return})
            key(k);
    }
    QVERIFY(m_rig->form->isVisible());
    // The list stays closed, 実行指定変更 stays enabled, nothing is sent on either socket, and no reset
    // question or file dialog came up.
    QVERIFY(!model[El::ActiveList].visible);
    QVERIFY(model[El::ActiveChngButton].enabled);
    QVERIFY(m_rig->uty.sent.isEmpty());
    QVERIFY(m_rig->deboot.sent.isEmpty());
    QCOMPARE(m_rig->prompts.resetQuestions, 0);
    QVERIFY(m_rig->prompts.filters.isEmpty());
}

void TestTMainForm::selfDisablingButtonHandsFocusToNoActingButton_data()
{
    QTest::addColumn<QString>("button");
    QTest::newRow("接続") << "ConnectButton";
    QTest::newRow("転送開始") << "LoadButton";
    QTest::newRow("切断") << "DisconnectButton";
}

void TestTMainForm::selfDisablingButtonHandsFocusToNoActingButton()
{
    QFETCH(QString, button);
    DisplayModel& model = m_rig->model;
    // For 転送開始 and 切断 a file is chosen first through the scripted prompt; 接続 needs none.
    if (button != QLatin1String("ConnectButton")) {
        m_rig->prompts.fileAnswer = m_rig->dir.filePath(QStringLiteral("FILE3.A02"));
        QFile f(*m_rig->prompts.fileAnswer);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(5000, 'x'));
        f.close();
        m_rig->controller->SelectButtonClick();
        // Enabled directly in the model, not through a session, before step 2 is shown.
        for (El e : {El::DisconnectButton, El::LoadButton})
            model.setEnabled(e, true);
        showPanel(El::PanelStep2);
    }
    QWidget* w = m_rig->form->findChild<QWidget*>(button);
    w->setFocus(Qt::TabFocusReason);
    // Enter on the focused button makes it act, and the button then disables itself.
    key(Qt::Key_Return);
    QVERIFY(!w->isEnabled());
    // The focus rests on the window: further presses of Enter or Space reach no button.
    QCOMPARE(QApplication::focusWidget(), m_rig->form.get());
    const int closes = m_rig->deboot.closeCalls;
    // A snapshot taken after the press; the keys that follow must change neither the close count
    // nor the session state.
    const SessionState state = m_rig->controller->sessionState();
    for (Qt::Key k : {Qt::Key_Return, Qt::Key_Space, Qt::Key_Enter})
        key(k);
    QVERIFY(m_rig->form->isVisible());
    QCOMPARE(m_rig->deboot.closeCalls, closes);
    QCOMPARE(m_rig->controller->sessionState(), state);
}

void TestTMainForm::quitDuringLoadAsks_data()
{
    QTest::addColumn<QString>("how");    // how the end is asked for
    QTest::addColumn<QString>("answer"); // what is pressed in the question
    QTest::addColumn<bool>("ends");
    // Three rows for each way of quitting: Enter and Esc both keep the load going, and only the
    // quit button ends it.
    for (const char* how : {"終了", "close box"}) {
        QTest::addRow("%s, Enter: continue", how) << how << "Enter" << false;
        QTest::addRow("%s, Esc: continue", how) << how << "Esc" << false;
        QTest::addRow("%s, 終了する", how) << how << "quit" << true;
    }
}

void TestTMainForm::quitDuringLoadAsks()
{
    QFETCH(QString, how);
    QFETCH(QString, answer);
    QFETCH(bool, ends);
    m_rig->prompts.fileAnswer = m_rig->dir.filePath(QStringLiteral("FILE3.A02"));
    QFile f(*m_rig->prompts.fileAnswer);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(5000, 'x'));
    f.close();
    // Connecting, choosing the file and starting the load leave the session transferring when the
    // quit is asked for.
    click("ConnectButton");
    m_rig->controller->SelectButtonClick();
    m_rig->controller->LoadButtonClick();
    QCOMPARE(m_rig->controller->sessionState(), SessionState::Transferring);
    QVERIFY(m_rig->form->loadInProgress());
    const int closes = m_rig->deboot.closeCalls;

    QString title, text, defaultButton;
    QTimer reply; // answers the question once it is up
    connect(&reply, &QTimer::timeout, this, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        reply.stop();
        title = box->windowTitle();
        text = box->text();
        // The default button is the one Enter triggers, and its text must be the choice that
        // continues the load.
        defaultButton = box->defaultButton()->text();
        if (answer == QLatin1String("Enter"))
            QTest::keyClick(box, Qt::Key_Return);
        else if (answer == QLatin1String("Esc"))
            QTest::keyClick(box, Qt::Key_Escape);
        else
            QTest::mouseClick(box->findChild<QPushButton*>(QStringLiteral("QuitButton")), Qt::LeftButton);
    });
    // Polls every 20 ms. It is started before the quit request because that request blocks in the
    // box's own event loop.
    reply.start(20);
    if (how == QLatin1String("終了")) {
        // 終了 is pressed with Space on the focused button, the way a keyboard reaches it.
        find("EndButton")->setFocus(Qt::TabFocusReason);
        key(Qt::Key_Space);
    } else {
        // close() goes through the form's close handling, which must ask the same question.
        m_rig->form->close();
    }
    // Title, text and default button were read inside the timer, before the box was answered.
    QCOMPARE(title, QStringLiteral("QB47LDX v1.00"));
    QVERIFY(text.startsWith(QStringLiteral("ファームウェアをロード中です。")));
    QCOMPARE(defaultButton, QStringLiteral("ロードを続ける"));
    QCOMPARE(m_rig->form->isVisible(), !ends);
    if (ends) {
        // Ending the session closes the load connection at least once more.
        QVERIFY(m_rig->deboot.closeCalls > closes);
    } else {
        // The load goes on untouched.
        QCOMPARE(m_rig->deboot.closeCalls, closes);
        QCOMPARE(m_rig->controller->sessionState(), SessionState::Transferring);
        QVERIFY(m_rig->controller->loadFileOpen());
    }
}

void TestTMainForm::enterAndEscInEntriesPressNothing_data()
{
    QTest::addColumn<QString>("entry");
    // Every text entry, including PwEdit outside the client area.
    for (const char* e : {"CallAddrEdit", "Edit1", "MaskEdit2", "PwEdit"})
        QTest::newRow(e) << e;
}

void TestTMainForm::enterAndEscInEntriesPressNothing()
{
    QFETCH(QString, entry);
    QWidget* w = m_rig->form->findChild<QWidget*>(entry);
    w->setFocus();
    // The keys go straight to the entry. Enter, keypad Enter and Esc must press no default button:
    // no connect, no DNS lookup, no file dialog, no panel opened, and the message left unchanged.
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape})
        QTest::keyClick(w, key);
    QVERIFY(m_rig->form->isVisible());
    QCOMPARE(m_rig->uty.connects, 0);
    QCOMPARE(m_rig->dns.lookups.size(), 0);
    QVERIFY(m_rig->prompts.filters.isEmpty());
    QVERIFY(!m_rig->model[El::PanelNetSet].visible);
    QCOMPARE(m_rig->model.captionText(El::MsgLabel), QStringLiteral("IPアドレスを指定してください"));
}

void TestTMainForm::modelDrivesWidgets()
{
    DisplayModel& model = m_rig->model;
    const QColor lime(0, 0xFF, 0), yellow(0xFF, 0xFF, 0);

    // The model holds captions as bytes, built here by Cp932::lit, and the label shows them
    // decoded.
    model.setCaption(El::MsgLabel, Cp932::lit("接続しました。"));
    QCOMPARE(find<QLabel>("MsgLabel")->text(), QStringLiteral("接続しました。"));

    // Device texts are shown as they are, never as markup.
    model.setCaption(El::Ver1Label, QByteArray("<b>QMB</b> 1.00"));
    QCOMPARE(find<QLabel>("Ver1Label")->text(), QStringLiteral("<b>QMB</b> 1.00"));
    QCOMPARE(find<QLabel>("Ver1Label")->textFormat(), Qt::PlainText);
    // Setting a colour turns on the label's background fill; setTransparent turns it off again.
    model.setColour(El::Ver1Label, Colours::clYellow);
    QCOMPARE(find<QLabel>("Ver1Label")->palette().color(QPalette::Window), yellow);
    QVERIFY(find<QLabel>("Ver1Label")->autoFillBackground());
    model.setTransparent(El::Ver1Label, true);
    QVERIFY(!find<QLabel>("Ver1Label")->autoFillBackground());

    model.setCaption(El::Panel1, Cp932::lit("QMB V1.00 ファーム"));
    model.setColour(El::Panel1, Colours::clLime);
    QCOMPARE(find<PanelView>("Panel1")->caption(), QStringLiteral("QMB V1.00 ファーム"));
    QCOMPARE(find<PanelView>("Panel1")->colour(), lime);
    // clBtnFace maps to the panel's palette Button colour.
    model.setColour(El::Panel1, Colours::clBtnFace);
    QCOMPARE(find<PanelView>("Panel1")->colour(), find("Panel1")->palette().color(QPalette::Button));

    auto* load = find<TBitBtnWithColor>("LoadButton");
    model.setEnabled(El::LoadButton, true);
    QVERIFY(load->isEnabled());
    model.setColour(El::LoadButton, Colours::clAqua);
    QCOMPARE(load->Color(), QColor(0, 0xFF, 0xFF));
    model.setCaption(El::LoadButton, Cp932::lit("転送"));
    QCOMPARE(load->Caption(), QStringLiteral("転送"));
    // Hiding through the model hides the widget itself; isHidden is used because the panel around
    // it is not shown yet.
    model.setVisible(El::LoadButton, false);
    QVERIFY(load->isHidden());

    // A colour given back returns to the system's colour, whatever was shown before.
    const QColor base = m_rig->form->palette().color(QPalette::Base);
    model.setColour(El::CallAddrEdit, Colours::clLime);
    QCOMPARE(find("CallAddrEdit")->palette().color(QPalette::Base), lime);
    model.setColour(El::CallAddrEdit, Colours::clWindow);
    QCOMPARE(find("CallAddrEdit")->palette().color(QPalette::Base), base);
    model.setColour(El::Ver2Label, Colours::clYellow);
    model.setColour(El::Ver2Label, Colours::clBtnFace);
    QCOMPARE(find("Ver2Label")->palette().color(QPalette::Window),
             m_rig->form->palette().color(QPalette::Button));

    model.setText(El::CallAddrEdit, QStringLiteral("host.example:9000"));
    QCOMPARE(find<QLineEdit>("CallAddrEdit")->text(), QStringLiteral("host.example:9000"));

    showPanel(El::PanelStep2);
    QVERIFY(find("PanelStep2")->isVisible());
    QVERIFY(!find("PanelStep1")->isVisible());

    // The label grows wider than part of the long name in its own font, so a longer caption is not
    // cut to the old width.
    model.setCaption(El::InputFileNameLabel, Cp932::lit("/tmp/とても長いファイル名.A01"));
    QVERIFY(find("InputFileNameLabel")->width() >
            find<QLabel>("InputFileNameLabel")
                ->fontMetrics()
                .horizontalAdvance(QStringLiteral("とても長いファイル名")));

    model.setVisible(El::ActiveList, true);
    // The model's selection drives currentRow, and -1 clears the selection.
    model.setSelected(El::ActiveList, 1);
    QCOMPARE(find<QListWidget>("ActiveList")->currentRow(), 1);
    model.setSelected(El::ActiveList, -1);
    QCOMPARE(find<QListWidget>("ActiveList")->selectedItems().size(), 0);

    model.setCaption(El::Memo1, QByteArray("a\nb"));
    QCOMPARE(find<QPlainTextEdit>("Memo1")->toPlainText(), QStringLiteral("a\nb"));
}

void TestTMainForm::operatorInputReachesModel()
{
    auto* addr = find<QLineEdit>("CallAddrEdit");
    addr->selectAll();
    // Typing replaces the selected default, and the model follows each keystroke.
    QTest::keyClicks(addr, QStringLiteral("10.1.2.3:9000"));
    QCOMPARE(m_rig->model[El::CallAddrEdit].text, QStringLiteral("10.1.2.3:9000"));
    // The keys go straight to the password field; the model follows its real value, not the stars.
    QTest::keyClick(find("MaskEdit2"), Qt::Key_End);
    QTest::keyClick(find("MaskEdit2"), Qt::Key_Backspace);
    QCOMPARE(m_rig->model[El::MaskEdit2].text, QStringLiteral("tuli"));

    auto* memo = find<QPlainTextEdit>("Memo1");
    memo->setFocus();
    memo->moveCursor(QTextCursor::End);
    QTest::keyClicks(memo, QStringLiteral("x"));
    // The model's memo caption holds bytes, and plain ASCII typing appends to them.
    QCOMPARE(m_rig->model[El::Memo1].caption, QByteArray("Memo1x"));
    // A character that CP932 cannot carry stays in the memo, and typing goes on where it was.
    QTest::sendKeyEvent(QTest::Press, memo, Qt::Key_unknown, QStringLiteral("€"), Qt::NoModifier);
    QTest::sendKeyEvent(QTest::Release, memo, Qt::Key_unknown, QStringLiteral("€"), Qt::NoModifier);
    QTest::keyClicks(memo, QStringLiteral("y"));
    memo->moveCursor(QTextCursor::Start);
    QTest::keyClicks(memo, QStringLiteral("z"));
    // The result zMemo1x€y, with the cursor at 1, shows the memo text was neither replaced nor the
    // cursor moved after the character that could not be carried.
    QCOMPARE(memo->toPlainText(), QStringLiteral("zMemo1x€y"));
    QCOMPARE(memo->textCursor().position(), 1);

    m_rig->model.setVisible(El::ActiveList, true);
    auto* list = find<QListWidget>("ActiveList");
    // A selection made in code and one made with the Down key both reach the model's selected
    // index.
    list->setCurrentRow(0);
    QCOMPARE(m_rig->model[El::ActiveList].selected, 0);
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Down);
    QCOMPARE(m_rig->model[El::ActiveList].selected, 1);
}

void TestTMainForm::longTextShownFromItsStart()
{
    auto* addr = find<QLineEdit>("CallAddrEdit");
    const QString longAddress = QStringLiteral("192.168.100.100:9000");
    // Precondition: the long address is wider than the field, otherwise the picture comparison
    // below would prove nothing.
    QVERIFY(addr->fontMetrics().horizontalAdvance(longAddress) > addr->contentsRect().width());
    // The first characters are painted: the left of the field looks as it does with only them in it.
    find("Edit1")->setFocus(); // no blinking text cursor in the pictures
    // A strip of the field's contents, stopping 50 pixels short of the right, where only the
    // leading characters are drawn.
    const QRect left = addr->contentsRect().adjusted(2, 2, -50, -2);
    m_rig->model.setText(El::CallAddrEdit, QStringLiteral("192.168.1"));
    const QImage start = addr->grab(left).toImage();
    m_rig->model.setText(El::CallAddrEdit, longAddress);
    // Text set from the model leaves the cursor at 0, so the field shows the start.
    QCOMPARE(addr->cursorPosition(), 0);
    QCOMPARE(addr->grab(left).toImage(), start);

    // What the operator types is not moved about.
    addr->setFocus();
    // end(false) moves to the end without selecting, so the typed 1 lands there and the cursor
    // ends at length plus one.
    addr->end(false);
    QTest::keyClicks(addr, QStringLiteral("1"));
    QCOMPARE(addr->cursorPosition(), longAddress.size() + 1);
}

void TestTMainForm::focusFollowsModel()
{
    m_rig->model.requestFocus(El::Edit1);
    QCOMPARE(QApplication::focusWidget(), find("Edit1"));
    // The list lies beyond the client area: it never takes the focus, nor keys.
    m_rig->model.setVisible(El::ActiveList, true);
    m_rig->model.requestFocus(El::ActiveList);
    // The focus request for the list is ignored, and the focus stays on Edit1.
    QCOMPARE(QApplication::focusWidget(), find("Edit1"));
}

void TestTMainForm::activeListKeysAndDoubleClick()
{
    DisplayModel& model = m_rig->model;
    auto* list = find<QListWidget>("ActiveList");

    // Esc closes the list and gives the button back; nothing is sent.
    model.setVisible(El::ActiveList, true);
    model.setSelected(El::ActiveList, 1);
    list->setFocus();
    // Esc closes the list in the model and sends nothing.
    QTest::keyClick(list, Qt::Key_Escape);
    QVERIFY(!model[El::ActiveList].visible);
    QVERIFY(model[El::ActiveChngButton].enabled);
    QVERIFY(m_rig->uty.sent.isEmpty());

    // Enter confirms the selected entry.
    model.setVisible(El::ActiveList, true);
    list->setFocus();
    // Enter confirms row 1, selected earlier, and sends one three-byte message on the utility
    // socket.
    QTest::keyClick(list, Qt::Key_Return);
    QVERIFY(!model[El::ActiveList].visible);
    QCOMPARE(m_rig->uty.sent, QByteArrayList{QByteArray("\xCC\x02\x02", 3)});

    // A double click selects the entry under the pointer and confirms it.
    model.setVisible(El::ActiveList, true);
    const QRect first = list->visualItemRect(list->item(0));
    // The double click goes to the viewport, where item clicks arrive. It selects row 0 and sends
    // a second message that differs from the first only in its last byte.
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, first.center());
    QCOMPARE(model[El::ActiveList].selected, 0);
    QVERIFY(!model[El::ActiveList].visible);
    QCOMPARE(m_rig->uty.sent.size(), 2);
    QCOMPARE(m_rig->uty.sent.last(), QByteArray("\xCC\x02\x01", 3));
}

void TestTMainForm::areaImageFollowsModel()
{
    DisplayModel& model = m_rig->model;
    auto* image = find<AreaImageView>("AreaImage");
    // Moved to Ver2Label's top, 342, with height 40; its left of 192 and width of 269 stay from
    // the layout.
    model.setTop(El::AreaImage, model[El::Ver2Label].top);
    model.setHeight(El::AreaImage, 40);
    model.setVisible(El::AreaImage, true);
    QCOMPARE(image->geometry(), QRect(192, 342, 269, 40));

    // Both fills start at x 0: yellow across 269 pixels, then sky blue across 100, which paints
    // over the yellow there.
    model.fillImage(0, 269, Colours::clYellow);
    model.fillImage(0, 100, Colours::clSkyBlue);
    const QImage img = image->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // Column 99 is the last sky-blue column and column 100 the first yellow one, in every row down
    // to 39.
    QCOMPARE(img.pixel(0, 0), qRgb(0xA6, 0xCA, 0xF0));
    QCOMPARE(img.pixel(99, 39), qRgb(0xA6, 0xCA, 0xF0));
    QCOMPARE(img.pixel(100, 0), qRgb(0xFF, 0xFF, 0));
    QCOMPARE(img.pixel(268, 39), qRgb(0xFF, 0xFF, 0));
}

void TestTMainForm::bitBtn1FillsMemo()
{
    m_rig->model.setCaption(El::Ver2Label, Cp932::lit("QMB 2.00"));
    // BitBtn1 lists the five version captions in the memo, one per line, including the one just
    // set on Ver2Label.
    click("BitBtn1");
    QCOMPARE(find<QPlainTextEdit>("Memo1")->toPlainText(),
             QStringLiteral("バージョン\nQMB 2.00\nバージョン\nバージョン\nHTMLバージョン"));
}

QTEST_MAIN(TestTMainForm)
#include "test_tmainform.moc"
