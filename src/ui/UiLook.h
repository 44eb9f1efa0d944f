#pragma once

#include "protocol/DisplayModel.h"

#include <QColor>
#include <QCoreApplication>
#include <QFont>
#include <QPalette>

// The window's fonts and colours. The layout is designed for "ＭＳ ゴシック" and "ＭＳ Ｐゴシック" at 96 dpi;
// on Linux the IPA Gothic fonts stand in for them.
namespace UiLook {

// The window's caption; every message box of the program carries it as its title.
QString programTitle();

// Installs Qt's own Japanese translation (file dialog, context menus, standard buttons), so that no
// toolkit text shows in English in this Japanese program. False when the catalogue is not installed.
bool installJapanese(QCoreApplication* app);

// Maps the two designed font names to IPAGothic and IPAPGothic. Safe to call more than once.
void installFontSubstitutes();

// "ＭＳ ゴシック" (fixed pitch) and "ＭＳ Ｐゴシック" (proportional) at a pixel size.
QFont msGothic(int pixels, bool bold = false);
QFont msPGothic(int pixels, bool bold = false);

// A model colour on this palette: the system colours clBtnFace, clWindow and clWindowText come from the
// palette, every other one is 0x00RRGGBB.
QColor colour(Colour c, const QPalette& palette);

} // namespace UiLook
