/*
 * Keeps the window's look in one place: pixel-sized, unsmoothed fonts under the two designed
 * family names, a font-substitution table that maps those names to installed fonts, and the
 * mapping of model colours to QColor. installJapanese sets the default locale and loads Qt's own
 * Japanese catalogue.
 */
#include "ui/UiLook.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace UiLook {

namespace {
const QString kMsGothic = QStringLiteral("ＭＳ ゴシック");
const QString kMsPGothic = QStringLiteral("ＭＳ Ｐゴシック");

// Sizes are in pixels, not points, so the layout measured in pixels does not change with the
// screen's dpi.
QFont pixelFont(const QString& family, int pixels, bool bold)
{
    QFont f(family);
    f.setPixelSize(pixels);
    f.setBold(bold);
    // The designed fonts draw their small sizes from bitmaps: crisp, without smoothing.
    f.setStyleStrategy(QFont::NoAntialias);
    return f;
}
} // namespace

QString programTitle()
{
    return QStringLiteral("QB47LDX v1.00");
}

bool installJapanese(QCoreApplication* app)
{
    // Dates and sizes in the file dialog follow the language of its texts.
    QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan));
    // Parented to the application so that it lives for the whole run; it is deleted at once when
    // the catalogue cannot be loaded.
    auto* translator = new QTranslator(app);
    if (!translator->load(QLocale(QLocale::Japanese, QLocale::Japan), QStringLiteral("qtbase"),
                          QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

void installFontSubstitutes()
{
    // The substitution is inserted only when the first substitute is not already the IPA font, so
    // a second call leaves the table as it is.
    if (QFont::substitute(kMsGothic) != QLatin1String("IPAGothic"))
        QFont::insertSubstitution(kMsGothic, QStringLiteral("IPAGothic"));
    if (QFont::substitute(kMsPGothic) != QLatin1String("IPAPGothic"))
        QFont::insertSubstitution(kMsPGothic, QStringLiteral("IPAPGothic"));
}

QFont msGothic(int pixels, bool bold)
{
    return pixelFont(kMsGothic, pixels, bold);
}

QFont msPGothic(int pixels, bool bold)
{
    return pixelFont(kMsPGothic, pixels, bold);
}

QColor colour(Colour c, const QPalette& palette)
{
    // Any system colour other than clWindow and clWindowText falls to the default branch and takes
    // the button colour.
    if (Colours::isSystem(c)) {
        switch (c) {
        case Colours::clWindow:
            return palette.color(QPalette::Base);
        case Colours::clWindowText:
            return palette.color(QPalette::WindowText);
        case Colours::clBtnFace:
        default:
            return palette.color(QPalette::Button);
        }
    }
    // The low three bytes are red, green and blue: 0x00FF8000 gives (255, 128, 0). The top byte is
    // ignored.
    return QColor::fromRgb((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
}

} // namespace UiLook
