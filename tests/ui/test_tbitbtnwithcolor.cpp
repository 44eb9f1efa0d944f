/*
 * Tests the colour button on a real window. Before each test, init builds a fresh 200×100 window
 * holding two children: a small focusable decoy at the top left, which takes the focus, and the
 * button at 20,30, sized 80×24, with a silver face. The look tests grab the button as an RGB32
 * image and check single pixels, or the bounding boxes of coloured pixels, against palette roles.
 * The behaviour tests count clicked signals from mouse and key events. The two dialog tests run a
 * modal exec loop and fire the click from a zero timer inside it. cleanup deletes the window, and
 * with it the button and the decoy.
 */
#include "ui/TBitBtnWithColor.h"
#include "ui/UiLook.h"

#include <QDialog>
#include <QSignalSpy>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

namespace {

// Turns a colour into the opaque QRgb form that QImage::pixel returns for RGB32 images, so palette
// colours compare directly against pixels.
QRgb rgb(const QColor& c)
{
    return c.rgb();
}

// The box around the pixels of a given colour inside `area`.
QRect boxOf(const QImage& img, const QRect& area, const std::function<bool(QRgb)>& match)
{
    // An empty QRect united with a 1×1 rectangle gives that rectangle, so the result stays empty
    // only when no pixel matches. The loops include the right and bottom edges of area, so area
    // must lie inside img.
    QRect box;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (match(img.pixel(x, y)))
                box = box.united(QRect(x, y, 1, 1));
    return box;
}

} // namespace

class TestTBitBtnWithColor : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void looks_data();
    void looks();
    void downMovesCaption();
    void disabledKeepsTheRaisedEdge();
    void disabledCaptionIsGreyOnWhite();
    void focusRectangleInvertsEveryOtherPixel();
    void colourChangeRepaints();

    void doubleClickGivesTwoClicks();
    void disabledButtonIgnoresClicks();
    void keyboardPresses_data();
    void keyboardPresses();
    void modalResultClosesDialogBeforeOnClick();
    void zeroModalResultLeavesDialogOpen();

private:
    // Grabs only the button, so (0,0) is its top-left corner, and converts to RGB32 so pixel()
    // yields opaque values comparable with qRgb.
    QImage face() { return m_button->grab().toImage().convertToFormat(QImage::Format_RGB32); }

    // Owns the whole widget tree. The button and the decoy are its children, so the raw pointers
    // below dangle once cleanup resets it.
    std::unique_ptr<QWidget> m_window;
    TBitBtnWithColor* m_button = nullptr;
    // Holds the focus after init so the button starts unfocused, which the non-focused looks rows
    // and the Enter elsewhere row depend on.
    QWidget* m_other = nullptr;
};

void TestTBitBtnWithColor::initTestCase()
{
    // Runs once before any test, so the fonts set in init resolve through the installed
    // substitutes.
    UiLook::installFontSubstitutes();
}

void TestTBitBtnWithColor::init()
{
    // A new window per test, so no pressed state, focus or colour carries over from one test to
    // the next.
    m_window = std::make_unique<QWidget>();
    m_window->resize(200, 100);
    m_other = new QWidget(m_window.get());
    m_other->setFocusPolicy(Qt::StrongFocus);
    m_other->setGeometry(0, 0, 10, 10);
    m_button = new TBitBtnWithColor(m_window.get());
    m_button->setGeometry(20, 30, 80, 24);
    m_button->setCaption(QStringLiteral("終了"));
    m_button->setFont(UiLook::msPGothic(12));
    m_button->setColor(QColor(0xC0, 0xC0, 0xC0));
    m_window->show();
    // Focus calls only take effect in an active window, so the test waits for activation before
    // moving the focus to the decoy.
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    m_other->setFocus();
}

void TestTBitBtnWithColor::cleanup()
{
    m_window.reset();
}

void TestTBitBtnWithColor::looks_data()
{
    // The disabled branch in looks has no row here. The disabled look is checked by the two
    // disabled tests further down.
    QTest::addColumn<QString>("state");
    QTest::addColumn<QPalette::ColorRole>("outer");       // top-left corner; Window stands for black
    QTest::addColumn<QPalette::ColorRole>("outerBottom"); // bottom-right corner
    QTest::addColumn<QPalette::ColorRole>("inner");       // one pixel inside the top-left corner; Base = face

    QTest::newRow("up: raised edge") << "up" << QPalette::Midlight << QPalette::Shadow << QPalette::Light;
    QTest::newRow("down: shadow border") << "down" << QPalette::Dark << QPalette::Dark << QPalette::Base;
    QTest::newRow("focused: black frame, edge inside")
        << "focused" << QPalette::Window << QPalette::Window << QPalette::Midlight;
}

void TestTBitBtnWithColor::looks()
{
    QFETCH(QString, state);
    QFETCH(QPalette::ColorRole, outer);
    QFETCH(QPalette::ColorRole, outerBottom);
    QFETCH(QPalette::ColorRole, inner);

    // Only one state is applied. The up row matches no branch and keeps the button as init left
    // it.
    if (state == QLatin1String("down"))
        m_button->setDown(true);
    else if (state == QLatin1String("disabled"))
        m_button->setEnabled(false);
    else if (state == QLatin1String("focused"))
        m_button->setFocus();
    // Guards the row itself: a focus that failed to move, or one that strayed onto the button,
    // would make the corner expectations meaningless.
    QCOMPARE(m_button->hasFocus(), state == QLatin1String("focused"));

    const QPalette& pal = m_button->palette();
    const QRgb silver = qRgb(0xC0, 0xC0, 0xC0);
    // Window and Base are borrowed as markers for black and for the silver face. Every other role
    // is read from the button's own palette.
    auto expect = [&](QPalette::ColorRole role) {
        if (role == QPalette::Window)
            return qRgb(0, 0, 0);
        if (role == QPalette::Base)
            return silver;
        return rgb(pal.color(role));
    };
    const QImage img = face();
    const int w = img.width(), h = img.height();
    // Example: in the up row, (0,0) must equal the palette's Midlight and (w-1,h-1) its Shadow;
    // with focus, both corners are black.
    QCOMPARE(img.pixel(0, 0), expect(outer));
    QCOMPARE(img.pixel(w - 1, h - 1), expect(outerBottom));
    QCOMPARE(img.pixel(1, 1), expect(inner));
    // The face is the button's Color in every look.
    QCOMPARE(img.pixel(3, 3), silver);
    // (w-6, h/2) lies right of the caption but inside the edges and any focus rectangle, a spot
    // only the face colour may fill.
    QCOMPARE(img.pixel(w - 6, h / 2), silver);
}

void TestTBitBtnWithColor::downMovesCaption()
{
    const QRgb silver = qRgb(0xC0, 0xC0, 0xC0);
    auto caption = [&](const QImage& img) {
        // Any pixel that is not silver, inside a 3-pixel margin, counts as caption; the margin
        // keeps the edges out of the box.
        return boxOf(img, img.rect().adjusted(3, 3, -3, -3), [&](QRgb p) { return p != silver; });
    };
    const QRect up = caption(face());
    m_button->setDown(true);
    const QRect down = caption(face());
    QVERIFY(!up.isEmpty());
    // The pressed caption must be the same box shifted one pixel right and down, so the glyphs
    // themselves are unchanged.
    QCOMPARE(down, up.translated(1, 1));
}

void TestTBitBtnWithColor::disabledKeepsTheRaisedEdge()
{
    // Each picture starts from magenta, so a pixel the button leaves unpainted shows as magenta
    // rather than as whatever lay behind it.
    auto render = [this] {
        QImage img(m_button->size(), QImage::Format_RGB32);
        img.fill(Qt::magenta);
        m_button->render(&img);
        return img;
    };
    const QImage up = render();
    m_button->setEnabled(false);
    const QImage disabled = render();
    const int w = up.width(), h = up.height();
    // The grey level of the enabled face just below the top edge; the next line pins that spot to
    // silver, 0xC0.
    const int face = qGray(up.pixel(w / 2, 3));
    QCOMPARE(up.pixel(w / 2, 3), qRgb(0xC0, 0xC0, 0xC0));
    // ring 0 and ring 1 are the outer and inner pixel rings of the two-pixel edge; right and
    // bottom move inward with each ring.
    for (int ring = 0; ring < 2; ++ring) {
        const int right = w - 1 - ring, bottom = h - 1 - ring;
        // The same two-pixel edge as the enabled button, all the way round.
        for (int x = ring; x <= right; ++x) {
            QCOMPARE(disabled.pixel(x, ring), up.pixel(x, ring));
            QCOMPARE(disabled.pixel(x, bottom), up.pixel(x, bottom));
        }
        for (int y = ring; y <= bottom; ++y) {
            QCOMPARE(disabled.pixel(ring, y), up.pixel(ring, y));
            QCOMPARE(disabled.pixel(right, y), up.pixel(right, y));
        }
        // Raised: the lower and right edge stand out darker than the face, the upper and left do not.
        for (int x = ring + 1; x < right; ++x) {
            // At least 0x18 grey levels darker than the face: with a 0xC0 face the edge must be
            // 0xA8 or below. The corners are skipped because they belong to two edges.
            QVERIFY2(qGray(disabled.pixel(x, bottom)) <= face - 0x18, "lower edge missing");
            QVERIFY(qGray(disabled.pixel(x, ring)) >= face);
        }
        for (int y = ring + 1; y < bottom; ++y) {
            QVERIFY2(qGray(disabled.pixel(right, y)) <= face - 0x18, "right edge missing");
            QVERIFY(qGray(disabled.pixel(ring, y)) >= face);
        }
    }
}

void TestTBitBtnWithColor::disabledCaptionIsGreyOnWhite()
{
    m_button->setEnabled(false);
    const QImage img = face();
    const QRect inside = img.rect().adjusted(3, 3, -3, -3);
    // Exact matches pick out the two disabled caption colours. dark catches anything under grey
    // 0x40, which would mean a caption drawn in the enabled text colour.
    const QRect grey = boxOf(img, inside, [](QRgb p) { return p == qRgb(0x80, 0x80, 0x80); });
    const QRect white = boxOf(img, inside, [](QRgb p) { return p == qRgb(0xFF, 0xFF, 0xFF); });
    const QRect dark = boxOf(img, inside, [](QRgb p) { return qGray(p) < 0x40; });
    QVERIFY(!grey.isEmpty());
    QVERIFY(!white.isEmpty());
    QVERIFY2(dark.isEmpty(), "no caption in the enabled text colour");
    // The white copy lies under the grey one, one pixel right and down.
    for (int y = grey.top(); y <= grey.bottom(); ++y)
        for (int x = grey.left(); x <= grey.right(); ++x)
            if (img.pixel(x, y) == qRgb(0x80, 0x80, 0x80)) {
                // Every grey pixel must have grey or white diagonally below-right of it. That
                // holds when a white copy is drawn offset by (1,1) with the grey drawn over it.
                const QRgb below = img.pixel(x + 1, y + 1);
                QVERIFY(below == qRgb(0x80, 0x80, 0x80) || below == qRgb(0xFF, 0xFF, 0xFF));
            }
    // The white box ends exactly one pixel beyond the grey one, which confirms the offset rather
    // than some separate white shape.
    QCOMPARE(white.bottomRight(), grey.bottomRight() + QPoint(1, 1));
}

void TestTBitBtnWithColor::focusRectangleInvertsEveryOtherPixel()
{
    m_button->setFocus();
    const QImage img = face();
    const int w = img.width(), h = img.height();
    // 0x3F is 0xFF minus 0xC0, the inverse of the silver face in each channel.
    const QRgb silver = qRgb(0xC0, 0xC0, 0xC0), inverted = qRgb(0x3F, 0x3F, 0x3F);
    // The dots follow the parity of x+y, starting at (4,4): (4,4) and (6,4) are even and inverted,
    // (5,4) is odd and stays silver.
    QCOMPARE(img.pixel(4, 4), inverted);
    QCOMPARE(img.pixel(5, 4), silver);
    QCOMPARE(img.pixel(6, 4), inverted);
    QCOMPARE(img.pixel(4, 6), inverted);
    // The far corner follows the same parity. With the 80×24 button the sum is 75+19=94, which is
    // even, so the pixel is inverted.
    QCOMPARE(img.pixel(w - 5, h - 5), ((w - 5 + h - 5) % 2 == 0) ? inverted : silver);
    // Nothing is drawn between the frame and the dotted rectangle.
    QCOMPARE(img.pixel(3, h / 2), silver);
}

void TestTBitBtnWithColor::colourChangeRepaints()
{
    QCOMPARE(face().pixel(3, 3), qRgb(0xC0, 0xC0, 0xC0));
    // Color() returns what was set, and the next grab paints the face in the new colour.
    m_button->setColor(QColor(0x00, 0xFF, 0xFF));
    QCOMPARE(m_button->Color(), QColor(0x00, 0xFF, 0xFF));
    QCOMPARE(face().pixel(3, 3), qRgb(0x00, 0xFF, 0xFF));
    // An invalid QColor makes the face fall back to the palette's Button colour.
    m_button->setColor(QColor());
    QCOMPARE(face().pixel(3, 3), rgb(m_button->palette().color(QPalette::Button)));
}

void TestTBitBtnWithColor::doubleClickGivesTwoClicks()
{
    // As the window system delivers it: press, release, press (a double click), release.
    QSignalSpy clicks(m_button, &QAbstractButton::clicked);
    // The events go through the QWindow, as the window system delivers them, aimed at the button's
    // centre mapped into window coordinates.
    QWindow* window = m_window->windowHandle();
    const QPoint at = m_button->mapTo(m_window.get(), m_button->rect().center());
    // On a window, mouseDClick delivers press, release, a press flagged as a double click, then
    // release; both presses must count as clicks.
    QTest::mouseDClick(window, Qt::LeftButton, {}, at);
    QCOMPARE(clicks.count(), 2);
    // A later single click adds exactly one more, so the double click left no stuck state behind.
    QTest::mouseClick(m_button, Qt::LeftButton);
    QCOMPARE(clicks.count(), 3);
}

void TestTBitBtnWithColor::disabledButtonIgnoresClicks()
{
    QSignalSpy clicks(m_button, &QAbstractButton::clicked);
    m_button->setEnabled(false);
    QTest::mouseClick(m_button, Qt::LeftButton);
    // Neither a single nor a double click emits clicked while the button is disabled.
    QTest::mouseDClick(m_button, Qt::LeftButton);
    QCOMPARE(clicks.count(), 0);
}

void TestTBitBtnWithColor::keyboardPresses_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("focused");
    QTest::addColumn<int>("clicks");
    QTest::newRow("space on the focused button") << int(Qt::Key_Space) << true << 1;
    QTest::newRow("Enter on the focused button") << int(Qt::Key_Return) << true << 1;
    QTest::newRow("Enter elsewhere presses nothing") << int(Qt::Key_Return) << false << 0;
    QTest::newRow("Esc presses nothing") << int(Qt::Key_Escape) << true << 0;
}

void TestTBitBtnWithColor::keyboardPresses()
{
    QFETCH(int, key);
    QFETCH(bool, focused);
    QFETCH(int, clicks);
    if (focused)
        m_button->setFocus();
    QSignalSpy spy(m_button, &QAbstractButton::clicked);
    // The key goes to whatever holds the focus: the button when the row focuses it, otherwise the
    // decoy from init.
    QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(key));
    QCOMPARE(spy.count(), clicks);
}

void TestTBitBtnWithColor::modalResultClosesDialogBeforeOnClick()
{
    QDialog dialog;
    dialog.resize(120, 60);
    auto* button = new TBitBtnWithColor(&dialog);
    button->setGeometry(10, 10, 80, 24);
    // A nonzero modal result makes the button end the dialog with that value.
    button->setModalResult(7);
    bool ranWithResult = false;
    connect(button, &QAbstractButton::clicked, &dialog,
            [&] { ranWithResult = dialog.result() == 7 && !dialog.isVisible(); });
    // The click is queued so that it runs inside exec's event loop; a click before exec would find
    // no modal loop to end.
    QTimer::singleShot(0, button, [button] { QTest::mouseClick(button, Qt::LeftButton); });
    QCOMPARE(dialog.exec(), 7);
    QVERIFY(ranWithResult);
}

void TestTBitBtnWithColor::zeroModalResultLeavesDialogOpen()
{
    QDialog dialog;
    dialog.resize(120, 60);
    auto* button = new TBitBtnWithColor(&dialog);
    button->setGeometry(10, 10, 80, 24);
    int clicks = 0;
    bool stillOpen = false;
    connect(button, &QAbstractButton::clicked, &dialog, [&] { ++clicks; });
    // Runs inside the loop: with the default zero result the dialog must still be visible after
    // the click. done(5) then ends exec so the test cannot hang.
    QTimer::singleShot(0, button, [&] {
        QTest::mouseClick(button, Qt::LeftButton);
        stillOpen = dialog.isVisible();
        dialog.done(5);
    });
    // Result 5 shows the dialog was ended by done, not by the button.
    QCOMPARE(dialog.exec(), 5);
    QCOMPARE(clicks, 1);
    QVERIFY(stillOpen);
}

QTEST_MAIN(TestTBitBtnWithColor)
#include "test_tbitbtnwithcolor.moc"
