#pragma once
// Reads the station window as a screen reader does: through Qt's
// accessibility interfaces (what AT-SPI carries to another process), by
// accessible name. A label's value is its description (the window keeps
// the text there).

#include <QAccessible>
#include <QString>
#include <QWidget>

inline QAccessibleInterface* findAccessible(QAccessibleInterface* root, const QString& name) {
  if (!root) return nullptr;
  if (root->text(QAccessible::Name) == name) return root;
  for (int i = 0; i < root->childCount(); ++i)
    if (QAccessibleInterface* hit = findAccessible(root->child(i), name)) return hit;
  return nullptr;
}

// The value of the accessible object `name` under `window`; "(missing)"
// when there is none. Hidden widgets are left out by Qt, so a hidden label
// reads as missing too.
inline QString accessibleText(QWidget* window, const QString& name) {
  QAccessibleInterface* a = findAccessible(QAccessible::queryAccessibleInterface(window), name);
  if (!a) return QStringLiteral("(missing)");
  const QString d = a->text(QAccessible::Description);
  return d.isEmpty() ? a->text(QAccessible::Value) : d;
}

inline bool hasAccessible(QWidget* window, const QString& name) {
  return findAccessible(QAccessible::queryAccessibleInterface(window), name) != nullptr;
}
