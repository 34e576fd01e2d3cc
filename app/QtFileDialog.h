#pragma once
// The open-file dialog of the window: Qt's file dialog behind the image
// layer's FileDialog interface. The file name and first folder it keeps
// between uses live in the base class.

#include <QStringList>

#include "app/OpenCommand.h"

class QWidget;

namespace vt::app {

class QtFileDialog : public app::FileDialog {
 public:
  explicit QtFileDialog(QWidget* parent) : parent_(parent) {}
  Outcome ShowOpen() override;

 private:
  QWidget* parent_;
};

// "desc|pattern|desc|pattern" as Qt name filters ("desc (pattern)" unless the
// description already shows its pattern in parentheses).
QStringList qtNameFilters(const std::string& filter);

}  // namespace vt::app
