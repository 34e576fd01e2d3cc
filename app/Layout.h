#pragma once
// Helpers for the fixed layouts of the windows: positions and sizes are kept
// in twips and converted at 15 twips per pixel (96 dpi).

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QScreen>
#include <QString>
#include <QWidget>
#include <QtGlobal>

namespace vt::app {

constexpr int px(int twips) { return (twips + 7) / 15; }  // nearest pixel, twips >= 0

inline void place(QWidget* w, int left, int top, int width, int height) {
  w->setGeometry(px(left), px(top), px(width), px(height));
}

// Every attribute is set explicitly, so that a child never inherits bold or
// italic from the frame it sits in.
inline QFont makeFont(const QString& family, qreal pointSize, bool bold = false, bool italic = false) {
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
