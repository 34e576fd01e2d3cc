#pragma once
// The About box: banner, picture, release version and a short notice.
// A fresh box is made for every showing, so the version line always shows
// the current value.

#include <QDialog>
#include <QString>

class QGroupBox;
class QLabel;
class QPushButton;

namespace vt::app {

class Form2 : public QDialog {
  Q_OBJECT

 public:
  // releaseVersion: the main window's Label_Version.
  explicit Form2(const QString& releaseVersion, QWidget* parent = nullptr);

  QLabel* Label2 = nullptr;
  QGroupBox* Frame1 = nullptr;
  QLabel* Image1 = nullptr;
  QLabel* lblversion = nullptr;
  QLabel* Label3 = nullptr;
  QPushButton* ok_cmd = nullptr;

 private:
  void Form_Load(const QString& releaseVersion);
};

}  // namespace vt::app
