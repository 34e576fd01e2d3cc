#pragma once
// Helpers for the fixed layouts of the windows: positions and sizes are kept
// in twips and converted at 15 twips per pixel (96 dpi).

#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <QtGlobal>

namespace vt::app {

constexpr int px(int twips) { return (twips + 7) / 15; }  // nearest pixel, twips >= 0

inline void place(QWidget* w, int left, int top, int width, int height) {
  w->setGeometry(px(left), px(top), px(width), px(height));
}

// The families the layouts name, and installed families of about their
// width that stand in where they are missing, best first. Liberation Sans and
// Arimo have Arial's metrics; MS Sans Serif is close to them too. DejaVu Sans
// is wider and comes last.
inline const QStringList& namedFamilies() {
  static const QStringList names{QStringLiteral("Arial"), QStringLiteral("MS Sans Serif")};
  return names;
}
inline const QStringList& standInFamilies() {
  static const QStringList names{QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                                 QStringLiteral("Helvetica"), QStringLiteral("Nimbus Sans"),
                                 QStringLiteral("DejaVu Sans")};
  return names;
}

// The installed stand-ins, best first.
inline QStringList installedStandIns() {
  const QStringList installed = QFontDatabase::families();
  QStringList out;
  for (const QString& f : standInFamilies())
    if (installed.contains(f, Qt::CaseInsensitive)) out << f;
  return out;
}

// Maps each named family that is not installed to the installed stand-ins,
// so that what the windows show does not rest on the font configuration's
// guess (which may be a monospaced font, or a much wider one). A default font
// that resolves to a monospaced family (a machine with only Liberation fonts)
// is replaced by a proportional one for the menus and dialogs. Runs once;
// needs the application object.
inline void mapNamedFonts() {
  static const bool mapped = [] {
    const QStringList installed = QFontDatabase::families();
    const QStringList standIns = installedStandIns();
    for (const QString& named : namedFamilies()) {
      if (installed.contains(named, Qt::CaseInsensitive)) continue;  // the real one
      QFont::removeSubstitutions(named);
      QFont::insertSubstitutions(named, standIns);
    }
    if (QFontInfo(QGuiApplication::font()).fixedPitch()) {
      QStringList proportional{QStringLiteral("DejaVu Sans")};
      proportional += standIns;
      for (const QString& f : proportional) {
        if (!installed.contains(f, Qt::CaseInsensitive)) continue;
        QFont font = QGuiApplication::font();
        font.setFamilies({f});
        QGuiApplication::setFont(font);
        break;
      }
    }
    return true;
  }();
  (void)mapped;
}

// Every attribute is set explicitly, so that a child never inherits bold or
// italic from the frame it sits in.
inline QFont makeFont(const QString& family, qreal pointSize, bool bold = false, bool italic = false) {
  mapNamedFonts();
  QFont f(family);
  f.setPointSizeF(pointSize);
  f.setBold(bold);
  f.setItalic(italic);
  return f;
}

inline QFont arial(qreal pointSize, bool bold = false, bool italic = false) {
  return makeFont(QStringLiteral("Arial"), pointSize, bold, italic);
}

// The colour of a label's text.
inline void setTextColor(QWidget* w, const QColor& color) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::WindowText, color);
  w->setPalette(pal);
}

// Moves a window of fixed size to the middle of its screen's free area.
inline void centerOnScreen(QWidget* w) {
  if (QScreen* s = w->screen()) w->move(s->availableGeometry().center() - w->rect().center());
}

}  // namespace vt::app
