#include "ui/UiLook.h"

namespace UiLook {

namespace {
const QString kMsGothic = QStringLiteral("ＭＳ ゴシック");
const QString kMsPGothic = QStringLiteral("ＭＳ Ｐゴシック");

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

void installFontSubstitutes()
{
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
    return QColor::fromRgb((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
}

} // namespace UiLook
