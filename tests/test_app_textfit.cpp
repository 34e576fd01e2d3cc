// The texts of both windows, rendered at 96 dpi with the installed fonts:
// each text, laid out as its control lays it out (checked against what the
// window draws), must stay inside the control and off every other control. The fonts the layouts name (Arial, MS
// Sans Serif) must come out proportional, as the stand-in they are mapped to.
#include <QApplication>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOption>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Form1.h"
#include "app/Form2.h"
#include "app/Layout.h"
#include "link/sim/SimWorld.h"

namespace {

using vt::app::Form1;
using vt::app::Form2;
using vt::link::sim::SimWorld;

// One text as its control draws it: the font, the rectangle the control lays
// the text out in and the layout flags, in window coordinates.
struct TextBox {
  QFont font;
  QRect rect;
  int flags = 0;
};

QRect inWindow(const QWidget* w, const QRect& r) {
  return r.translated(w->mapTo(w->window(), QPoint(0, 0)));
}

TextBox labelText(const QLabel* l) {
  QRect r = l->contentsRect();
  const int m = l->margin();
  r.adjust(m, m, -m, -m);
  int indent = l->indent();
  if (indent < 0 && l->frameWidth() > 0) indent = QFontMetrics(l->font()).horizontalAdvance(QLatin1Char('x')) / 2;
  if (indent > 0 && (l->alignment() & Qt::AlignLeft)) r.setLeft(r.left() + indent);
  const int flags = int(l->alignment()) | (l->wordWrap() ? int(Qt::TextWordWrap) : 0);
  return {l->font(), inWindow(l, r), flags};
}

TextBox buttonText(const QPushButton* b) {
  QStyleOptionButton opt;
  opt.initFrom(b);
  opt.text = b->text();
  if (b->isDefault()) opt.features |= QStyleOptionButton::DefaultButton;
  const QRect r = b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b);
  return {b->font(), inWindow(b, r), int(Qt::AlignCenter | Qt::TextShowMnemonic)};
}

TextBox groupTitle(const QGroupBox* g) {
  QStyleOptionGroupBox opt;
  opt.initFrom(g);
  opt.text = g->title();
  opt.lineWidth = 1;
  opt.textAlignment = g->alignment();
  opt.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
  const QRect r = g->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, g);
  return {g->font(), inWindow(g, r), int(Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic)};
}

TextBox comboText(const QComboBox* c) {
  QStyleOptionComboBox opt;
  opt.initFrom(c);
  opt.editable = false;
  opt.subControls = QStyle::SC_All;
  const QRect r = c->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, c);
  return {c->font(), inWindow(c, r), int(Qt::AlignLeft | Qt::AlignVCenter)};
}

// The pixels the text inks when drawn unclipped into its box, in window
// coordinates; faint antialiasing at the edges does not count.
QRect inkRect(const TextBox& box, const QString& text) {
  const int pad = 200;
  QImage img(box.rect.size() + QSize(2 * pad, 2 * pad), QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    p.setFont(box.font);
    p.setPen(Qt::black);
    p.drawText(QRect(QPoint(pad, pad), box.rect.size()), box.flags | Qt::TextDontClip, text);
  }
  int left = img.width(), top = img.height(), right = -1, bottom = -1;
  for (int y = 0; y < img.height(); ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    for (int x = 0; x < img.width(); ++x) {
      if (qAlpha(row[x]) < 0x60) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (right < 0) return {};
  return QRect(QPoint(left, top), QPoint(right, bottom)).translated(box.rect.topLeft() - QPoint(pad, pad));
}

std::string str(const QRect& r) {
  return QString("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
}

// What the window really draws for a text: the pixels of the window that
// change when the control shows it instead of nothing.
template <class Control>
QRect drawnInk(QWidget* window, Control* control, const QString& text) {
  const QString before = control->text();
  control->setText(QString());
  const QImage blank = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
  control->setText(text);
  const QImage shown = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
  control->setText(before);
  int left = shown.width(), top = shown.height(), right = -1, bottom = -1;
  for (int y = 0; y < shown.height(); ++y) {
    const auto* a = reinterpret_cast<const QRgb*>(blank.constScanLine(y));
    const auto* b = reinterpret_cast<const QRgb*>(shown.constScanLine(y));
    for (int x = 0; x < shown.width(); ++x) {
      const int d = std::max({std::abs(qRed(a[x]) - qRed(b[x])), std::abs(qGreen(a[x]) - qGreen(b[x])),
                              std::abs(qBlue(a[x]) - qBlue(b[x]))});
      if (d < 0x60) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (right < 0) return {};
  return QRect(QPoint(left, top), QPoint(right, bottom));
}

// The layout above is the one the controls use: the text the window draws
// lies where it says, give or take a pixel of antialiasing.
template <class Control>
void expectDrawnAsLaidOut(QWidget* window, Control* control, const TextBox& box, const QString& text) {
  const std::string what = control->objectName().toStdString() + " \"" + text.toStdString() + "\"";
  const QRect drawn = drawnInk(window, control, text);
  const QRect laidOut = inkRect(box, text);
  ASSERT_FALSE(drawn.isEmpty()) << what;
  EXPECT_TRUE(laidOut.adjusted(-1, -1, 1, 1).contains(drawn)) << what << ": drawn " << str(drawn) << ", laid out "
                                                              << str(laidOut);
  EXPECT_TRUE(drawn.adjusted(-1, -1, 1, 1).contains(laidOut)) << what << ": drawn " << str(drawn) << ", laid out "
                                                              << str(laidOut);
}

struct Case {
  const QWidget* control;  // the control that shows the text
  TextBox box;
  QString text;
};

// Every text inks something, inside its own control, and touches no other
// of the given controls except the ones that contain it.
void expectFits(const std::vector<Case>& cases, const std::vector<const QWidget*>& controls) {
  for (const Case& c : cases) {
    const std::string what = c.control->objectName().toStdString() + " \"" + c.text.toStdString() + "\"";
    const QRect ink = inkRect(c.box, c.text);
    ASSERT_FALSE(ink.isEmpty()) << what;
    const QRect own = inWindow(c.control, c.control->rect());
    EXPECT_TRUE(own.contains(ink)) << what << ": ink " << str(ink) << " outside the control " << str(own);
    for (const QWidget* other : controls) {
      if (other == c.control || other->isAncestorOf(c.control) || !other->isVisible()) continue;
      const QRect r = inWindow(other, other->rect());
      EXPECT_FALSE(r.intersects(ink)) << what << ": ink " << str(ink) << " overlaps "
                                      << other->objectName().toStdString() << " " << str(r);
    }
  }
}

void expectNamedFontsProportional(const std::vector<const QWidget*>& controls) {
  const bool liberation = QFontDatabase::families().contains("Liberation Sans");
  for (const QWidget* w : controls) {
    const QFontInfo info(w->font());
    const std::string name = w->objectName().toStdString();
    EXPECT_FALSE(info.fixedPitch()) << name << " is drawn in " << info.family().toStdString();
    if (liberation && vt::app::namedFamilies().contains(w->font().family())) {
      EXPECT_EQ(info.family(), "Liberation Sans") << name << " asks for " << w->font().family().toStdString();
    }
  }
}

const char* const kResultLines[] = {"Uart Update Code OK",
                                    "Uart Update Code Fail",
                                    "Uart Update Code Start Address Fail",
                                    "Uart Update Code End Address Fail",
                                    "IO Set OK",
                                    "IO Set Fail"};
const char* const kInformationLines[] = {"CheckSum 0x1000~0x4FFF: 1A9E", "CheckSum 0x0100~0xFFFFFF: FFFF"};
const char* const kStatusTexts[] = {"Sacn ComPort...", "CommPort 3", "CommPort 15", "No Device Detected"};

class TextFit : public ::testing::Test {
 protected:
  TextFit() {
    QApplication::setQuitOnLastWindowClosed(false);
    // As after a download: the image line, the button, the progress bar and
    // the result line all shown.
    form.quitHook = [] {};
    form.Label3->show();
    form.Cmd_DownloadCode->show();
    form.ProgressBar1->show();
    form.ProgressBar1->setValue(96);
    form.show();
  }

  SimWorld world;
  Form1 form{world};
};

TEST_F(TextFit, At96DpiInProportionalFonts) {
  EXPECT_EQ(form.logicalDpiY(), 96);
  EXPECT_FALSE(QFontInfo(QApplication::font()).fixedPitch())
      << "menus and dialogs are drawn in " << QFontInfo(QApplication::font()).family().toStdString();
  expectNamedFontsProportional({form.Label1, form.Label2, form.Label3, form.Frame4, form.Combo_comport,
                                form.Cmd_AutoScan, form.Cmd_DownloadCode, form.Cmd_SetLedIO});
  Form2 about("2020.12.15");
  expectNamedFontsProportional(
      {about.Label2, about.Frame1, about.lblversion, about.Label3, about.ok_cmd});
  EXPECT_EQ(about.lblversion->font().family(), "MS Sans Serif");
}

TEST_F(TextFit, MainWindowTextsStayInTheirControls) {
#ifdef _WIN32
  GTEST_SKIP() << "measured with the Linux fonts (Liberation, DejaVu); the Windows build under Wine draws with Wine's substitutes";
#endif
  auto* panel = form.StatusBar1->findChild<QLabel*>("StatusBar1_Panel1");
  ASSERT_NE(panel, nullptr);
  std::vector<Case> cases{
      {form.Label2, labelText(form.Label2), form.Label2->text()},
      {form.Frame4, groupTitle(form.Frame4), form.Frame4->title()},
      {form.Cmd_AutoScan, buttonText(form.Cmd_AutoScan), form.Cmd_AutoScan->text()},
      {form.Cmd_DownloadCode, buttonText(form.Cmd_DownloadCode), form.Cmd_DownloadCode->text()},
      {form.Cmd_SetLedIO, buttonText(form.Cmd_SetLedIO), form.Cmd_SetLedIO->text()},
  };
  for (int i = 0; i < form.Combo_comport->count(); ++i)
    cases.push_back({form.Combo_comport, comboText(form.Combo_comport), form.Combo_comport->itemText(i)});
  for (const char* t : kResultLines) cases.push_back({form.Label1, labelText(form.Label1), t});
  for (const char* t : kInformationLines) cases.push_back({form.Label3, labelText(form.Label3), t});
  for (const char* t : kStatusTexts) cases.push_back({panel, labelText(panel), t});

  // The window draws what the layout above predicts.
  expectDrawnAsLaidOut(&form, form.Label1, labelText(form.Label1), "Uart Update Code Start Address Fail");
  expectDrawnAsLaidOut(&form, form.Label3, labelText(form.Label3), kInformationLines[0]);
  expectDrawnAsLaidOut(&form, form.Label2, labelText(form.Label2), "VELTRANE");
  expectDrawnAsLaidOut(&form, form.Cmd_DownloadCode, buttonText(form.Cmd_DownloadCode), "Download Code");
  expectDrawnAsLaidOut(&form, panel, labelText(panel), "No Device Detected");

  expectFits(cases, {form.menuBar(), form.Label1, form.Label2, form.Label3, form.Frame4, form.Combo_comport,
                     form.Cmd_AutoScan, form.Cmd_DownloadCode, form.ProgressBar1, form.StatusBar1});
}

TEST_F(TextFit, AboutBoxVersionOnTwoLines) {
  Form2 about("2020.12.15");
  about.show();
  const TextBox version = labelText(about.lblversion);
  const std::vector<const QWidget*> controls{about.Label2, about.Frame1, about.Image1,
                                             about.lblversion, about.Label3, about.ok_cmd};
  expectFits({{about.Label2, labelText(about.Label2), about.Label2->text()},
              {about.lblversion, version, about.lblversion->text()},
              {about.Label3, labelText(about.Label3), about.Label3->text()},
              {about.ok_cmd, buttonText(about.ok_cmd), about.ok_cmd->text()}},
             controls);

  expectDrawnAsLaidOut(&about, about.lblversion, version, about.lblversion->text());
  expectDrawnAsLaidOut(&about, about.Label3, labelText(about.Label3), about.Label3->text());

  // "Release Version :" on the first line, the version on the second: the
  // caption inks what the two lines ink (the carriage return shows nothing),
  // its top line is the whole first text and it ends with the second line.
  const QString caption = about.lblversion->text();
  const QRect all = inkRect(version, caption);
  EXPECT_EQ(all, inkRect(version, "Release Version :\n2020.12.15"));
  const QRect first = inkRect(version, "Release Version :");
  TextBox below = version;
  below.rect.translate(0, QFontMetrics(version.font).lineSpacing());
  const QRect second = inkRect(below, "2020.12.15");
  EXPECT_EQ(all.topLeft(), first.topLeft());
  EXPECT_EQ(all.right(), std::max(first.right(), second.right()));
  EXPECT_NEAR(all.bottom(), second.bottom(), 1);
  EXPECT_LT(first.bottom(), all.bottom() - QFontMetrics(version.font).height() / 2);
}

}  // namespace
