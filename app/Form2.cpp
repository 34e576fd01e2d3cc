#include "app/Form2.h"

#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

#include "app/Layout.h"

namespace vt::app {

Form2::Form2(const QString& releaseVersion, QWidget* parent) : QDialog(parent) {
  mapNamedFonts();
  setObjectName("Form2");
  setWindowTitle(QStringLiteral("About"));
  setWindowIcon(QIcon(QStringLiteral(":/veltrane/icon.png")));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setWindowModality(Qt::ApplicationModal);
  setFixedSize(px(4332), px(3024));

  Label2 = new QLabel(QStringLiteral("VELTRANE"), this);
  Label2->setObjectName("Label2");
  place(Label2, 600, 195, 3015, 255);
  Label2->setFont(arial(11.4, true));
  Label2->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  setTextColor(Label2, QColor(0, 0, 255));

  // The frame has no caption; its font is the one its labels inherit.
  Frame1 = new QGroupBox(this);
  Frame1->setObjectName("Frame1");
  place(Frame1, 120, 600, 4095, 1695);
  Frame1->setFont(makeFont(QStringLiteral("MS Sans Serif"), 7.8, true, true));

  Image1 = new QLabel(Frame1);
  Image1->setObjectName("Image1");
  place(Image1, 120, 360, 1095, 1095);
  Image1->setPixmap(QPixmap(QStringLiteral(":/veltrane/picture.png")));
  Image1->setScaledContents(true);

  lblversion = new QLabel(QStringLiteral("Release Version :"), Frame1);
  lblversion->setObjectName("lblversion");
  place(lblversion, 1320, 360, 1455, 495);
  lblversion->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Two lines of its own ("Release Version :" and the version); wrapping
  // would break the first one wherever the font runs a little wide.
  lblversion->setWordWrap(false);

  Label3 = new QLabel(QStringLiteral("Writes firmware images through the UART boot loader."), Frame1);
  Label3->setObjectName("Label3");
  place(Label3, 1320, 840, 2655, 615);
  Label3->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Label3->setWordWrap(true);

  ok_cmd = new QPushButton(QStringLiteral("Ok"), this);
  ok_cmd->setObjectName("ok_cmd");
  place(ok_cmd, 1560, 2520, 1095, 375);
  ok_cmd->setFont(arial(9, true));
  ok_cmd->setDefault(true);
  // Hidden before it is accepted (see the message box in Form1Operations.cpp).
  connect(ok_cmd, &QPushButton::clicked, this, [this] {
    hide();
    accept();
  });

  centerOnScreen(this);

  Form_Load(releaseVersion);
}

void Form2::Form_Load(const QString& releaseVersion) {
  // Replaces the caption: the box always shows exactly two lines.
  lblversion->setText(QStringLiteral("Release Version :\r\n") + releaseVersion);
}

}  // namespace vt::app
