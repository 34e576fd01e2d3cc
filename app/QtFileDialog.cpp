#include "app/QtFileDialog.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QStringList>

namespace vt::app {

QStringList qtNameFilters(const std::string& filter) {
  const QStringList parts = QString::fromStdString(filter).split(QLatin1Char('|'));
  QStringList out;
  // Takes the parts in pairs, so a last description without a pattern is dropped and an empty
  // filter gives an empty list.
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    const QString& desc = parts[i];
    const QString& pattern = parts[i + 1];
    // "Images|*.bin" gives "Images (*.bin)"; "Images (*.bin)|*.bin" keeps its description as it
    // is.
    out << (desc.contains(QLatin1Char('(') + pattern + QLatin1Char(')')) ? desc : desc + " (" + pattern + ")");
  }
  return out;
}

app::FileDialog::Outcome QtFileDialog::ShowOpen() {
  QFileDialog dlg(parent_, QString::fromStdString(DialogTitle), QString::fromStdString(InitDir));
  // Qt's own dialog on every platform: the same filters and behaviour
  // everywhere, and one that tests can drive.
  dlg.setOption(QFileDialog::DontUseNativeDialog);
  dlg.setFileMode(QFileDialog::ExistingFile);
  dlg.setAcceptMode(QFileDialog::AcceptOpen);
  dlg.setNameFilters(qtNameFilters(Filter));
  if (!FileName.empty()) {
    const QFileInfo last(QString::fromStdString(FileName));
    dlg.setDirectory(last.absolutePath());
    dlg.selectFile(last.fileName());
  }
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return Outcome::Cancelled;
  FileName = dlg.selectedFiles().first().toStdString();
  return Outcome::Chosen;
}

}  // namespace vt::app
