/*
 * Tests DialogPrompts, the prompts that show real Qt dialogs: how filter strings are turned into
 * name filters, the Japanese file dialog, cancelling it, confirming a CPU reset, and the error
 * box. Each test that opens a modal dialog first queues an answer with whenModal and then makes
 * the blocking call. The queued answer runs inside the dialog's own event loop, finds the dialog
 * and closes it, so the order of those two steps matters. initTestCase fails the whole suite when
 * Qt's Japanese translations cannot be installed, because the text checks depend on them.
 */
#include "ui/DialogPrompts.h"
#include "ui/TBitBtnWithColor.h"
#include "ui/TResetDialogForm.h"
#include "ui/UiLook.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <functional>

class TestDialogPrompts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void nameFilters_data();
    void nameFilters();
    void chooseLoadFile();
    void chooseLoadFileCancelled();
    void confirmCpuReset();
    void showError();

private:
    // Runs `action` on the modal dialog once it is up.
    template <typename D> void whenModal(const std::function<void(D*)>& action)
    {
        // The zero-delay shot fires only once the blocking call has entered its event loop.
        // QTRY_VERIFY keeps processing events until the dialog becomes the active modal widget; if
        // it never does, the lambda returns without calling action.
        QTimer::singleShot(0, this, [action] {
            D* dialog = nullptr;
            QTRY_VERIFY((dialog = qobject_cast<D*>(QApplication::activeModalWidget())) != nullptr);
            action(dialog);
        });
    }
};

void TestDialogPrompts::initTestCase()
{
    QVERIFY2(UiLook::installJapanese(qApp), "Qt's Japanese catalogue (qt6-translations-l10n) is missing");
}

void TestDialogPrompts::nameFilters_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("expected");
    // Descriptions and patterns alternate, separated by '|', and the patterns inside one entry are
    // split on ';' and joined with spaces. In "A|;;|B|*.b;;", A has only empty patterns and is
    // dropped, while B keeps "*.b".
    QTest::newRow("load files") << QStringLiteral("ロードファイル|*.*01;*.*02;*.*0S;*.*0H")
                                << QStringList{QStringLiteral("ロードファイル (*.*01 *.*02 *.*0S *.*0H)")};
    QTest::newRow("two filters") << QStringLiteral("A|*.a|B|*.b;*.c")
                                 << QStringList{QStringLiteral("A (*.a)"), QStringLiteral("B (*.b *.c)")};
    QTest::newRow("description without patterns")
        << QStringLiteral("A|*.a|B") << QStringList{QStringLiteral("A (*.a)")};
    QTest::newRow("empty patterns dropped")
        << QStringLiteral("A|;;|B|*.b;;") << QStringList{QStringLiteral("B (*.b)")};
    QTest::newRow("empty") << QString() << QStringList{};
}

void TestDialogPrompts::nameFilters()
{
    QFETCH(QString, filter);
    QFETCH(QStringList, expected);
    QCOMPARE(DialogPrompts::nameFilters(filter), expected);
}

void TestDialogPrompts::chooseLoadFile()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("FILE3.A02"));
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    DialogPrompts prompts;
    QStringList filtersSeen;
    // Starts as AnyFile, so the comparison fails unless the dialog was set to ExistingFile.
    QFileDialog::FileMode modeSeen = QFileDialog::AnyFile;
    QStringList textsSeen;
    whenModal<QFileDialog>([&](QFileDialog* d) {
        filtersSeen = d->nameFilters();
        modeSeen = d->fileMode();
        textsSeen << d->windowTitle();
        for (const QLabel* l : d->findChildren<QLabel*>())
            textsSeen << l->text();
        for (const QAbstractButton* b : d->findChildren<QAbstractButton*>())
            textsSeen << b->text();
        d->selectFile(file);
        static_cast<QDialog*>(d)->accept(); // public in QDialog
    });
    const std::optional<QString> chosen =
        prompts.chooseLoadFile(QStringLiteral("ロードファイル|*.*01;*.*02;*.*0S;*.*0H"));
    QCOMPARE(filtersSeen, QStringList{QStringLiteral("ロードファイル (*.*01 *.*02 *.*0S *.*0H)")});
    QCOMPARE(modeSeen, QFileDialog::ExistingFile);
    // The toolkit's texts are Japanese: no English word is left on the dialog.
    QVERIFY2(textsSeen.contains(QStringLiteral("キャンセル")), qPrintable(textsSeen.join(u'|')));
    // Checks both the plain English text and its '&' mnemonic form.
    for (const char* english : {"Cancel", "Open", "Look in:", "File name:", "Files of type:"})
        QVERIFY2(!textsSeen.contains(QLatin1String(english)) &&
                     !textsSeen.contains(QStringLiteral("&") + QLatin1String(english)),
                 qPrintable(textsSeen.join(u'|')));
    QVERIFY(chosen.has_value());
    // Canonical paths are compared, so that links in the temporary path or a different spelling of
    // the same path do not cause a mismatch.
    QCOMPARE(QFileInfo(*chosen).canonicalFilePath(), QFileInfo(file).canonicalFilePath());
}

void TestDialogPrompts::chooseLoadFileCancelled()
{
    DialogPrompts prompts;
    whenModal<QFileDialog>([](QFileDialog* d) { d->reject(); });
    QVERIFY(!prompts.chooseLoadFile(QStringLiteral("ロードファイル|*.*01")).has_value());
}

void TestDialogPrompts::confirmCpuReset()
{
    DialogPrompts prompts;
    // Without the dialog nothing is confirmed.
    QCOMPARE(prompts.confirmCpuReset(), 2);

    TResetDialogForm form;
    // With a dialog set, clicking OK gives 1, and closing the dialog gives 2, the same answer as
    // having no dialog at all.
    prompts.setResetDialog(&form);
    whenModal<TResetDialogForm>(
        [](TResetDialogForm* d) { QTest::mouseClick(d->OKButton(), Qt::LeftButton); });
    QCOMPARE(prompts.confirmCpuReset(), 1);
    whenModal<TResetDialogForm>([](TResetDialogForm* d) { d->close(); });
    QCOMPARE(prompts.confirmCpuReset(), 2);
}

void TestDialogPrompts::showError()
{
    DialogPrompts prompts;
    QString textSeen;
    QString titleSeen;
    QMessageBox::Icon iconSeen = QMessageBox::NoIcon;
    // The box is answered with accept, so showError returns and the captured text, title and icon
    // can be compared.
    whenModal<QMessageBox>([&](QMessageBox* box) {
        textSeen = box->text();
        titleSeen = box->windowTitle();
        iconSeen = box->icon();
        box->accept();
    });
    prompts.showError(QStringLiteral("ファイルが開けません"));
    QCOMPARE(textSeen, QStringLiteral("ファイルが開けません"));
    QCOMPARE(iconSeen, QMessageBox::Critical);
    QCOMPARE(titleSeen, QStringLiteral("QB47LDX v1.00"));
}

QTEST_MAIN(TestDialogPrompts)
#include "test_dialogprompts.moc"
