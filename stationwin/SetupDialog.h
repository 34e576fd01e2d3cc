#pragma once
// The set-up of a station started without an image (from the desktop
// entry): the image, the ports as checkboxes over the ports present with
// their USB identity, the record target, the station and operator names,
// the retries. What was chosen is kept in the program's settings for the
// next start, a record target's password excepted. The result is the
// station's command line, so that the window takes it through the same
// options as `veltrane-station IMAGE --port ...`.

#include <QDialog>
#include <QStringList>

#include <vector>

class QCheckBox;
class QLineEdit;
class QSpinBox;
class QVBoxLayout;

namespace vt::stationwin {

struct SetupPort {
  QString name;      // "COM3"
  QString identity;  // "/dev/ttyUSB0  FT232R USB UART  FTDI  A10K5J2  0403:6001"
};

// The ports present now, with what the system knows of each.
std::vector<SetupPort> presentPorts();

class SetupDialog : public QDialog {
 public:
  explicit SetupDialog(const std::vector<SetupPort>& ports, QWidget* parent = nullptr);
  // The arguments for the station: IMAGE --port P ... and the rest.
  QStringList arguments() const;
  // Keeps the choice for the next start.
  void remember() const;

  // Object names of the fields, for tests: "image", "all", "port COM3",
  // "record", "noRecord", "station", "operator", "retries".
 private:
  void accept() override;
  void load();
  void browse();

  QLineEdit *image_, *record_, *station_, *operator_;
  QCheckBox *all_, *noRecord_;
  QSpinBox* retries_;
  std::vector<QCheckBox*> ports_;
};

}  // namespace vt::stationwin
