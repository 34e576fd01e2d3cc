/*
 * Paints one slot's state as a coloured tile with a large state word, a progress bar and smaller
 * texts. display() may be called as often as the slot changes: it compares each part with what is
 * shown and touches only what differs. Colours follow the state and are set on the tile's palette,
 * from which the labels inherit. Font sizes depend on the tile's size alone, so they are worked
 * out in resizeEvent() and not in display().
 */
#include "stationwin/SlotTile.h"

#include <QElapsedTimer>
#include <QFontMetrics>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include <algorithm>

namespace vt::stationwin {

namespace {

struct Colours {
  QColor background, text;
};

// PASS green, FAIL red, everything else neutral; the word says it as well.
Colours coloursOf(TileState s) {
  switch (s) {
    case TileState::Pass: return {QColor(0x1b, 0x7f, 0x3a), Qt::white};
    case TileState::Fail: return {QColor(0xc0, 0x1c, 0x1c), Qt::white};
    case TileState::Writing: return {QColor(0xe3, 0xec, 0xf5), QColor(0x10, 0x2a, 0x43)};
    case TileState::Waiting: return {QColor(0xee, 0xee, 0xee), QColor(0x20, 0x20, 0x20)};
    case TileState::NoPort:
    case TileState::Unavailable: return {QColor(0xdd, 0xdd, 0xdd), QColor(0x50, 0x50, 0x50)};
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new state is not handled.
  return {Qt::lightGray, Qt::black};
}

QLabel* makeLabel(QWidget* parent, Qt::Alignment align, bool wrap = false) {
  auto* l = new QLabel(parent);
  l->setAlignment(align);
  l->setWordWrap(wrap);
  // Keeps markup characters in a text literal instead of letting the label detect rich text.
  l->setTextFormat(Qt::PlainText);
  // The size hint is ignored, so a long text or a larger font cannot push the tile wider or
  // higher; the layout's stretch factors alone share out the space.
  l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  return l;
}

}  // namespace

SlotTile::SlotTile(QWidget* parent) : QFrame(parent) {
  setFrameShape(QFrame::Box);
  setLineWidth(1);
  setAutoFillBackground(true);
  name_ = makeLabel(this, Qt::AlignLeft | Qt::AlignVCenter);
  stable_ = makeLabel(this, Qt::AlignLeft | Qt::AlignVCenter);
  word_ = makeLabel(this, Qt::AlignCenter);
  unit_ = makeLabel(this, Qt::AlignCenter);
  reason_ = makeLabel(this, Qt::AlignHCenter | Qt::AlignTop, true);
  last_ = makeLabel(this, Qt::AlignLeft | Qt::AlignVCenter);
  bar_ = new QProgressBar(this);
  bar_->setRange(0, 100);
  bar_->setTextVisible(true);
  bar_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  bar_->hide();

  auto* top = new QVBoxLayout();
  top->setSpacing(0);
  top->addWidget(name_, 3);
  top->addWidget(stable_, 2);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(8, 6, 8, 6);
  v->setSpacing(2);
  // The stretch factors add up to 27, so the word gets about 9/27 of the height. A hidden bar
  // drops out of the layout, which leaves 9/25.
  v->addLayout(top, 5);
  v->addWidget(word_, 9);
  v->addWidget(bar_, 2);
  v->addWidget(unit_, 3);
  v->addWidget(reason_, 6);
  v->addWidget(last_, 2);
  // fitFonts() copies each label's font and changes only the size, so the bold set here lasts.
  QFont bold = word_->font();
  bold.setBold(true);
  word_->setFont(bold);
  name_->setFont(bold);
  unit_->setFont(bold);
}

void SlotTile::setNames(const QString& label) {
  label_ = label;
  setAccessibleName(QStringLiteral("Slot ") + label);
  word_->setAccessibleName(label + QStringLiteral(" state"));
  unit_->setAccessibleName(label + QStringLiteral(" unit"));
  reason_->setAccessibleName(label + QStringLiteral(" reason"));
  last_->setAccessibleName(label + QStringLiteral(" last"));
  bar_->setAccessibleName(label + QStringLiteral(" progress"));
}

void SlotTile::setText(QLabel* l, const QString& text) {
  // Avoids a repaint and a new accessible description when nothing changed.
  if (l->text() == text) return;
  l->setText(text);
  // The text is the label's value for a screen reader too.
  l->setAccessibleDescription(text);
}

void SlotTile::display(const Tile& t) {
  const QString label = QString::fromStdString(t.label);
  if (label != label_) setNames(label);
  setText(name_, label);
  setText(stable_, QString::fromStdString(t.stableName));
  setText(word_, QString::fromLatin1(stateWord(t.state)));
  setText(unit_, QString::fromStdString(t.unitText()));
  setText(reason_, QString::fromStdString(t.reasonText()));
  setText(last_, QString::fromStdString(t.last));
  // Without a known block total there is no percentage to show, so the bar stays hidden.
  const bool writing = t.state == TileState::Writing && t.blocksTotal > 0;
  if (writing) {
    // The bar moves with the percentage; the rate beside it changes at most
    // once a second (read at arm's length, a flickering figure says nothing).
    const bool rateDue = !rateShown_.isValid() || rateShown_.elapsed() >= 1000 || bar_->value() > t.percent();
    // The rate is due on a write's first update, after a second, or when the percentage falls, as
    // when writing starts over.
    if (bar_->value() != t.percent() || rateDue) {
      const QString fmt = rateDue ? QString::fromStdString(t.progressText())
                                  : QString::number(t.percent()) + QStringLiteral(" %") + rateTail_;
      if (rateDue) {
        rateShown_.start();
        // The tail starts at the first double space. If progressText() gives "42 %  11 kB/s", the
        // tail is "  11 kB/s", and an update to 43 within the same second shows "43 %  11 kB/s".
        const qsizetype at = fmt.indexOf(QStringLiteral("  "));
        rateTail_ = at < 0 ? QString() : fmt.mid(at);
      }
      bar_->setValue(t.percent());
      if (bar_->format() != fmt) bar_->setFormat(fmt);
    }
  } else {
    // Makes the next write show its own rate at once instead of the previous tail.
    rateShown_.invalidate();
  }
  bar_->setVisible(writing);
  // stateSet_ forces the first colouring, even when the first state equals the initial state_.
  if (!stateSet_ || t.state != state_) {
    stateSet_ = true;
    state_ = t.state;
    const Colours c = coloursOf(t.state);
    QPalette p = palette();
    p.setColor(QPalette::Window, c.background);
    p.setColor(QPalette::WindowText, c.text);
    setPalette(p);
  }
}

void SlotTile::resizeEvent(QResizeEvent* e) {
  QFrame::resizeEvent(e);
  fitFonts();
}

// The word takes what the tile has: a quarter of its height, as far as the
// longest word ("UNAVAILABLE") fits its width; the other texts follow it.
void SlotTile::fitFonts() {
  // The lower limits keep the sizes positive for a tile that is tiny or not yet laid out.
  const int w = std::max(40, width() - 20), h = std::max(40, height());
  QFont f = word_->font();
  f.setPixelSize(100);
  // Measured at 100 pixels in the word's own bold font, as the scale for the width limit; at least
  // 1, because it is a divisor below.
  const int ref = std::max(1, QFontMetrics(f).horizontalAdvance(QStringLiteral("UNAVAILABLE")));
  // For a 320 x 240 tile, w is 300 and the height allows 52. If the reference width is 700, the
  // width allows 27600 / 700 = 39, and the word gets 39 pixels.
  const int word = std::max(12, std::min(h * 22 / 100, 100 * w * 92 / 100 / ref));
  if (word_->font().pixelSize() != word) {
    f.setPixelSize(word);
    word_->setFont(f);
  }
  // The inner max keeps the upper bound from dropping below 9, which std::clamp requires. In the
  // example above, 240 * 55 / 1000 gives 13, equal to 39 / 3; the name then gets 18 and the stable
  // name 10.
  const int base = std::clamp(h * 55 / 1000, 9, std::max(9, word / 3));
  auto sized = [](QLabel* l, int px) {
    // A font set in points reports -1 here, so the first pass always applies the pixel size.
    if (l->font().pixelSize() == px) return;
    QFont lf = l->font();
    lf.setPixelSize(px);
    l->setFont(lf);
  };
  sized(name_, base * 14 / 10);
  sized(stable_, std::max(8, base * 8 / 10));
  sized(unit_, base * 14 / 10);
  sized(reason_, base);
  sized(last_, base);
  QFont bf = bar_->font();
  if (bf.pixelSize() != base) {
    bf.setPixelSize(base);
    bar_->setFont(bf);
  }
}

}  // namespace vt::stationwin
