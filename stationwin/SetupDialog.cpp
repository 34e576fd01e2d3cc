/*
 * Asks for what a station needs and turns the answers into command line arguments. The constructor
 * builds the fields from the ports it is handed and then fills them from the stored settings.
 * Start leads to accept(), which checks for an image and a port, stores the choice with remember()
 * and closes the dialog; arguments() then reads the same widgets. The widgets are the only state,
 * so load(), remember() and arguments() must agree on what each field means.
 */
#include "stationwin/SetupDialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSpinBox>
#include <QVBoxLayout>

#include "job/Ports.h"
#include "link/PlatformBackend.h"
#include "records/PgUrl.h"

namespace vt::stationwin {

namespace {

// QSettings can be neither copied nor moved; returning the temporary builds it directly in the
// caller's variable. Its destructor writes out pending changes.
QSettings settings() { return QSettings(QStringLiteral("veltrane"), QStringLiteral("veltrane-station")); }

// A record target as it may be kept: a PostgreSQL URL without its password.
QString withoutPassword(const QString& target) {
  const std::string t = target.toStdString();
  // A file target is returned as typed.
  if (!records::isPgTarget(t)) return target;
  std::string why;
  const auto url = records::parsePgUrl(t, &why);
  // A URL that does not parse becomes an empty string, since its text could still contain a
  // password that cannot be located.
  return url ? QString::fromStdString(url->text()) : QString();
}

}  // namespace

std::vector<SetupPort> presentPorts() {
  std::vector<SetupPort> out;
  for (const auto& p : link::listComPorts()) {
    QString id = QString::fromStdString(p.device);
    // Each of these is optional; an absent or empty one adds nothing, not even the separating
    // spaces.
    for (const auto& f : {p.description, p.manufacturer, p.serialNumber})
      if (f && !f->empty()) id += QStringLiteral("  ") + QString::fromStdString(*f);
    // One known half is enough: vendor 0403 without a product id shows as "0403:----".
    if (p.vendorId || p.productId)
      id += QStringLiteral("  ") + QString::fromStdString(p.vendorId.value_or("----") + ":" + p.productId.value_or("----"));
    if (p.stableName) id += QStringLiteral("  ") + QString::fromStdString(*p.stableName);
    // The first string is the name that later serves as the settings entry and as the value of
    // --port; the second is for display only.
    out.push_back({QString::fromStdString(job::comPort(p.com).given), id});
  }
  return out;
}

SetupDialog::SetupDialog(const std::vector<SetupPort>& ports, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Veltrane Station"));
  image_ = new QLineEdit(this);
  image_->setObjectName(QStringLiteral("image"));
  image_->setAccessibleName(QStringLiteral("Image"));
  auto* browse = new QPushButton(QStringLiteral("Choose..."), this);
  // The local button hides the method of the same name here, hence the explicit this->.
  connect(browse, &QPushButton::clicked, this, [this] { this->browse(); });
  auto* imageRow = new QHBoxLayout();
  imageRow->addWidget(image_, 1);
  imageRow->addWidget(browse);

  auto* portBox = new QGroupBox(QStringLiteral("Ports"), this);
  auto* portList = new QVBoxLayout(portBox);
  all_ = new QCheckBox(QStringLiteral("Every port of COM1 to COM15, also one that appears later"), portBox);
  all_->setObjectName(QStringLiteral("all"));
  portList->addWidget(all_);
  for (const SetupPort& p : ports) {
    auto* c = new QCheckBox(p.name + QStringLiteral("  ") + p.identity, portBox);
    c->setObjectName(QStringLiteral("port ") + p.name);
    c->setAccessibleName(p.name);
    // The box's text also carries the identity, so the bare port name is kept as a property for
    // load(), remember() and arguments() to read.
    c->setProperty("port", p.name);
    portList->addWidget(c);
    ports_.push_back(c);
  }
  if (ports.empty()) portList->addWidget(new QLabel(QStringLiteral("No serial port is present now."), portBox));
  // The boxes are only disabled and keep their ticks, so unticking "every port" brings the earlier
  // selection back.
  connect(all_, &QCheckBox::toggled, this, [this](bool on) {
    for (QCheckBox* c : ports_) c->setEnabled(!on);
  });

  record_ = new QLineEdit(this);
  record_->setObjectName(QStringLiteral("record"));
  record_->setPlaceholderText(QStringLiteral("the default store (records.db in the data folder)"));
  record_->setToolTip(QStringLiteral("FILE.db, FILE.jsonl or postgresql://user@host/db; the password comes from "
                                     "PGPASSWORD or ~/.pgpass and is never kept"));
  noRecord_ = new QCheckBox(QStringLiteral("Keep no records"), this);
  noRecord_->setObjectName(QStringLiteral("noRecord"));
  // As with the ports, the text stays in the field while it is disabled.
  connect(noRecord_, &QCheckBox::toggled, record_, &QWidget::setDisabled);
  station_ = new QLineEdit(this);
  station_->setObjectName(QStringLiteral("station"));
  station_->setPlaceholderText(QStringLiteral("the host name"));
  operator_ = new QLineEdit(this);
  operator_->setObjectName(QStringLiteral("operator"));
  retries_ = new QSpinBox(this);
  retries_->setObjectName(QStringLiteral("retries"));
  retries_->setRange(0, 99);

  auto* form = new QFormLayout();
  form->addRow(QStringLiteral("Image"), imageRow);
  form->addRow(portBox);
  form->addRow(QStringLiteral("Records"), record_);
  form->addRow(QString(), noRecord_);
  form->addRow(QStringLiteral("Station"), station_);
  form->addRow(QStringLiteral("Operator"), operator_);
  form->addRow(QStringLiteral("Retries"), retries_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Start"));
  // Goes through this class's accept(), so Start can leave the dialog open when something is
  // missing.
  connect(buttons, &QDialogButtonBox::accepted, this, [this] { accept(); });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* v = new QVBoxLayout(this);
  v->addLayout(form);
  v->addWidget(buttons);
  // Must come last: it sets every field, needs ports_ filled, and relies on the toggled
  // connections above to disable the port boxes and the record field when the stored values call
  // for it.
  load();
}

void SetupDialog::browse() {
  // Opens in the folder of the image now in the field; cancelling leaves the field as it was.
  QFileDialog d(this, QStringLiteral("Image"), QFileInfo(image_->text()).absolutePath(),
                QStringLiteral("Images (*.bin *.hex);;All files (*)"));
  d.setOption(QFileDialog::DontUseNativeDialog);
  d.setFileMode(QFileDialog::ExistingFile);
  if (d.exec() == QDialog::Accepted && !d.selectedFiles().isEmpty()) image_->setText(d.selectedFiles().first());
}

// On a first start no key exists, and the fields come out empty, unticked and 0.
void SetupDialog::load() {
  const QSettings s = settings();
  image_->setText(s.value(QStringLiteral("image")).toString());
  all_->setChecked(s.value(QStringLiteral("all"), false).toBool());
  const QStringList chosen = s.value(QStringLiteral("ports")).toStringList();
  // A stored port that is not present has no box and is passed over. With COM3 and COM5 stored and
  // only COM3 present, COM3 alone is ticked, and the next remember() stores just that.
  for (QCheckBox* c : ports_) c->setChecked(chosen.contains(c->property("port").toString()));
  record_->setText(s.value(QStringLiteral("record")).toString());
  noRecord_->setChecked(s.value(QStringLiteral("noRecord"), false).toBool());
  station_->setText(s.value(QStringLiteral("station")).toString());
  operator_->setText(s.value(QStringLiteral("operator")).toString());
  // The spin box limits the value to its range, so a stored 150 becomes 99.
  retries_->setValue(s.value(QStringLiteral("retries"), 0).toInt());
}

void SetupDialog::remember() const {
  QSettings s = settings();
  s.setValue(QStringLiteral("image"), image_->text());
  s.setValue(QStringLiteral("all"), all_->isChecked());
  QStringList chosen;
  // Ticks are stored even while "every port" disables the boxes.
  for (QCheckBox* c : ports_)
    if (c->isChecked()) chosen << c->property("port").toString();
  s.setValue(QStringLiteral("ports"), chosen);
  // Only the stored copy is reduced; the field keeps its text for arguments().
  s.setValue(QStringLiteral("record"), withoutPassword(record_->text().trimmed()));
  s.setValue(QStringLiteral("noRecord"), noRecord_->isChecked());
  s.setValue(QStringLiteral("station"), station_->text().trimmed());
  s.setValue(QStringLiteral("operator"), operator_->text().trimmed());
  s.setValue(QStringLiteral("retries"), retries_->value());
}

// The image comes first, without an option name. For fw.hex with COM3 and COM5 ticked, 2 retries
// and the rest blank, the result is: fw.hex --port COM3 --port COM5 --retries 2. Blank fields add
// no option, which leaves their defaults to whoever parses the list.
QStringList SetupDialog::arguments() const {
  QStringList a{image_->text()};
  // "Every port" wins over ticks that are still set on the disabled boxes.
  if (all_->isChecked()) {
    a << QStringLiteral("--all");
  } else {
    for (QCheckBox* c : ports_)
      if (c->isChecked()) a << QStringLiteral("--port") << c->property("port").toString();
  }
  // Likewise, "keep no records" wins over a target left in the disabled field.
  if (noRecord_->isChecked())
    a << QStringLiteral("--no-record");
  else if (!record_->text().trimmed().isEmpty())
    a << QStringLiteral("--record") << record_->text().trimmed();
  if (!station_->text().trimmed().isEmpty()) a << QStringLiteral("--station") << station_->text().trimmed();
  if (!operator_->text().trimmed().isEmpty()) a << QStringLiteral("--operator") << operator_->text().trimmed();
  if (retries_->value() > 0) a << QStringLiteral("--retries") << QString::number(retries_->value());
  return a;
}

// Reports one missing thing at a time, the image before the ports, and returns with the dialog
// still open.
void SetupDialog::accept() {
  QString missing;
  if (image_->text().trimmed().isEmpty())
    missing = QStringLiteral("Choose the image to write.");
  else if (!all_->isChecked() && std::none_of(ports_.begin(), ports_.end(), [](QCheckBox* c) { return c->isChecked(); }))
    missing = QStringLiteral("Tick the ports of the station, or every port.");
  if (!missing.isEmpty()) {
    QMessageBox::information(this, windowTitle(), missing);
    return;
  }
  // Stored only once the checks have passed; Cancel goes to reject() and leaves the earlier
  // settings untouched.
  remember();
  QDialog::accept();
}

}  // namespace vt::stationwin
