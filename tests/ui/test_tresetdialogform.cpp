/*
 * Qt Test cases for a modal confirmation form with one message label and two coloured buttons.
 * They check the fixed layout, the value ShowForm returns for each way of answering, and that OK
 * has closed the form before other clicked handlers run. They also check that Escape never closes
 * it and that one instance can be shown several times. Every interaction goes through showAnd,
 * which queues its action before the blocking ShowForm call starts.
 */
#include "ui/TBitBtnWithColor.h"
#include "ui/TResetDialogForm.h"

#include <QLabel>
#include <QTimer>
#include <QtTest>
#include <functional>

class TestTResetDialogForm : public QObject
{
    Q_OBJECT

private slots:
    void layout();
    void answers_data();
    void answers();
    void okClosesBeforeAnyClickHandler();
    void escapeClosesNothing();
    void reusedAcrossShows();

private:
    // Runs ShowForm and, once the dialog is up, the action.
    int showAnd(TResetDialogForm& form, const std::function<void()>& action)
    {
        // A zero-delay single shot runs only after ShowForm's event loop is spinning, so the
        // action acts on the open dialog; called directly, it would run before the form exists on
        // screen.
        QTimer::singleShot(0, &form, [&form, action] {
            if (!QTest::qWaitForWindowExposed(&form)) {
                // Ending with -1 lets the comparison fail instead of leaving ShowForm blocked
                // forever.
                form.done(-1);
                return;
            }
            action();
        });
        return form.ShowForm();
    }
};

void TestTResetDialogForm::layout()
{
    TResetDialogForm form;
    QCOMPARE(form.windowTitle(), QStringLiteral("確認"));
    // Positions and sizes are exact pixel values, so any layout change must update these
    // expectations.
    QCOMPARE(form.pos(), QPoint(192, 118));
    auto* msg = form.findChild<QLabel*>(QStringLiteral("MsgLabel"));
    QVERIFY(msg);
    QCOMPARE(msg->text(), QStringLiteral("ＣＰＵをリセットしますか？"));
    QCOMPARE(msg->pos(), QPoint(32, 24));
    QCOMPARE(msg->font().pixelSize(), 16);

    struct Expect
    {
        const char* name;
        QRect bounds;
        QString caption;
        QColor colour;
        int modalResult;
    };
    const Expect buttons[] = {
        {"OKButton", QRect(32, 56, 97, 33), QStringLiteral("ＯＫ"), QColor(0x00, 0xFF, 0xFF), 1},
        {"CancelButton", QRect(168, 56, 105, 33), QStringLiteral("キャンセル"), QColor(0xC0, 0xC0, 0xC0), 2},
    };
    for (const Expect& e : buttons) {
        auto* b = form.findChild<TBitBtnWithColor*>(QLatin1String(e.name));
        QVERIFY2(b, e.name);
        QCOMPARE(b->geometry(), e.bounds);
        QCOMPARE(b->Caption(), e.caption);
        QCOMPARE(b->Color(), e.colour);
        QCOMPARE(b->ModalResult(), e.modalResult);
        QCOMPARE(b->font().pixelSize(), 16);
        // Neither button may be default or auto-default, so no button is picked implicitly.
        QVERIFY(!b->isDefault());
        QVERIFY(!b->autoDefault());
    }
    // The window background must equal the Base role colour.
    QCOMPARE(form.palette().color(QPalette::Window), form.palette().color(QPalette::Base)); // clWindow
}

void TestTResetDialogForm::answers_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("result");
    QTest::newRow("ＯＫ") << "OKButton" << 1;
    QTest::newRow("キャンセル") << "CancelButton" << 2;
    // Closing through the window frame must give Cancel's result, 2.
    QTest::newRow("close box") << "close" << 2;
    // This row assumes OK has keyboard focus when the dialog opens.
    QTest::newRow("space on the focused ＯＫ") << "space" << 1;
}

void TestTResetDialogForm::answers()
{
    QFETCH(QString, how);
    QFETCH(int, result);
    TResetDialogForm form;
    const int got = showAnd(form, [&form, how] {
        // Besides the two special words, how is a button object name looked up with findChild.
        if (how == QLatin1String("close"))
            form.close();
        else if (how == QLatin1String("space"))
            QTest::keyClick(form.OKButton(), Qt::Key_Space);
        else
            QTest::mouseClick(form.findChild<QWidget*>(how), Qt::LeftButton);
    });
    QCOMPARE(got, result);
    QVERIFY(!form.isVisible());
}

void TestTResetDialogForm::okClosesBeforeAnyClickHandler()
{
    TResetDialogForm form;
    int resultSeen = -1;
    bool visibleSeen = true;
    // The handler records the form's state at the moment clicked fires.
    connect(form.OKButton(), &QAbstractButton::clicked, &form, [&] {
        resultSeen = form.result();
        visibleSeen = form.isVisible();
    });
    QCOMPARE(showAnd(form, [&form] { QTest::mouseClick(form.OKButton(), Qt::LeftButton); }), 1);
    QCOMPARE(resultSeen, 1);
    // The dialog must already be hidden with result 1 before this handler runs.
    QVERIFY(!visibleSeen);
}

void TestTResetDialogForm::escapeClosesNothing()
{
    TResetDialogForm form;
    bool openAfterEsc = false;
    const int got = showAnd(form, [&form, &openAfterEsc] {
        // Escape goes both to the form and to the focused OK button, and neither may end the
        // dialog; Cancel then ends it so ShowForm returns.
        QTest::keyClick(&form, Qt::Key_Escape);
        QTest::keyClick(form.OKButton(), Qt::Key_Escape);
        openAfterEsc = form.isVisible();
        QTest::mouseClick(form.CancelButton(), Qt::LeftButton);
    });
    QVERIFY(openAfterEsc);
    QCOMPARE(got, 2);
}

void TestTResetDialogForm::reusedAcrossShows()
{
    TResetDialogForm form;
    // Reusing one instance checks that each show reports its own answer, not the previous one.
    QCOMPARE(showAnd(form, [&form] { QTest::mouseClick(form.CancelButton(), Qt::LeftButton); }), 2);
    QCOMPARE(showAnd(form, [&form] { QTest::mouseClick(form.OKButton(), Qt::LeftButton); }), 1);
    QCOMPARE(showAnd(form, [&form] { form.close(); }), 2);
}

QTEST_MAIN(TestTResetDialogForm)
#include "test_tresetdialogform.moc"
