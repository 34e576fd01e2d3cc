#include "serial/Setup.h"

#include <QFile>
#include <QFileInfo>

#include "serial/UnitImage.h"

namespace vt::serial {

std::optional<std::uint32_t> parseAt(const std::string& text, std::string& why) {
  const auto at = parseAddress(text);
  if (!at) why = "--serial-at takes a hexadecimal device address up to FFFFFF (0x optional)";
  return at;
}

std::optional<int> parseLease(const std::string& text, std::string& why) {
  bool ok = false;
  const int n = QString::fromStdString(text).toInt(&ok);
  if (ok && n >= 1 && n <= 100000) return n;
  why = "--serial-lease takes a number of serial numbers, 1 to 100000";
  return std::nullopt;
}

std::string listFileProblem(const std::string& path) {
  const QString name = QString::fromStdString(path);
  const QFileInfo info(name);
  QFile f(name);
  if (info.isFile() && f.open(QIODevice::ReadOnly)) return {};
  return "--serial-list " + path + ": cannot read it (" +
         (!info.exists() ? std::string("no such file")
          : info.isDir() ? std::string("a folder, not a file")
                         : f.errorString().toStdString()) +
         ")";
}

std::optional<Setup> setup(const Args& a, const image::ImageSnapshot& image, const std::string& imagePath,
                           std::string& why) {
  why.clear();
  if (!a.any()) return std::nullopt;
  if (!a.at) {
    why = "the serial options go with --serial-at ADDR (where the number goes in the image)";
    return std::nullopt;
  }
  const auto at = parseAt(*a.at, why);
  if (!at) return std::nullopt;
  Format format;
  if (a.format) {
    const auto f = parseFormat(*a.format, why);
    if (!f) return std::nullopt;
    format = *f;
  }
  if (a.first && a.list) {
    why = "give --serial-first V (a range) or --serial-list FILE, not both";
    return std::nullopt;
  }
  if (a.last && !a.first) {
    why = "--serial-last goes with --serial-first";
    return std::nullopt;
  }
  if (!a.first && !a.list) {
    why = "--serial-at needs the numbers: --serial-first V [--serial-last V], or --serial-list FILE";
    return std::nullopt;
  }
  Setup s;
  if (a.lease) {
    const auto n = parseLease(*a.lease, why);
    if (!n) return std::nullopt;
    s.lease = *n;
  }
  const std::string problem = placementProblem(image.header, *at, format.width);
  if (!problem.empty()) {
    why = problem + " (" + format.name() + " is " + std::to_string(format.width) +
          (format.width == 1 ? " byte)" : " bytes)");
    return std::nullopt;
  }
  if (a.first) {
    std::string valueWhy;
    const auto first = parseValue(format, *a.first, valueWhy);
    if (!first) {
      why = "--serial-first " + valueWhy;
      return std::nullopt;
    }
    Value last = format.largest();
    if (a.last) {
      const auto l = parseValue(format, *a.last, valueWhy);
      if (!l) {
        why = "--serial-last " + valueWhy;
        return std::nullopt;
      }
      last = *l;
    }
    auto p = Pool::range(format, *at, *first, last, why);
    if (!p) return std::nullopt;
    s.pool = *p;
  } else {
    why = listFileProblem(*a.list);
    if (!why.empty()) return std::nullopt;
    QFile f(QString::fromStdString(*a.list));
    if (!f.open(QIODevice::ReadOnly)) {
      why = "--serial-list " + *a.list + ": cannot read it (" + f.errorString().toStdString() + ")";
      return std::nullopt;
    }
    const QByteArray content = f.readAll();
    const auto values = parseList(format, std::string_view(content.constData(), static_cast<std::size_t>(content.size())),
                                  "--serial-list " + *a.list, why);
    if (!values) return std::nullopt;
    s.pool = Pool::list(format, *at, *values);
  }
  s.name = a.pool ? *a.pool : QFileInfo(QString::fromStdString(imagePath)).completeBaseName().toStdString();
  if (s.name.empty()) {
    why = "--serial-pool takes a name";
    return std::nullopt;
  }
  s.warning = placementWarning(image, *at, format.width);
  return s;
}

UnitSerials::UnitSerials(const Setup& setup, records::RecordStore& store,
                         std::shared_ptr<const image::ImageSnapshot> image)
    : setup_(setup), store_(store), image_(std::move(image)) {
  const Pool pool = setup_.pool;
  store_.openPool(setup_.pool.definition(setup_.name), setup_.lease,
                  [pool](std::int64_t p) { return pool.at(p).text; });
}

UnitSerials::Take UnitSerials::take(const std::string& station, std::int64_t unit) {
  const records::SerialTake t = store_.takeSerial(setup_.name, station, unit);
  Take out;
  out.given = t.given;
  switch (t.status) {
    case records::SerialTake::Status::UsedUp:
      out.status = Status::UsedUp;
      return out;
    case records::SerialTake::Status::Waiting:
      out.status = Status::Waiting;
      out.reachable = store_.serialSourceReachable();
      return out;
    case records::SerialTake::Status::Taken:
      break;
  }
  out.unit.position = t.position;
  out.unit.number = setup_.pool.at(t.position);
  out.unit.snapshot = unitSnapshot(*image_, setup_.pool.address(), out.unit.number.bytes);
  out.unit.checksumText = unitChecksumText(*out.unit.snapshot);
  out.unit.sha256 = unitSha256(*out.unit.snapshot);
  return out;
}

std::int64_t UnitSerials::atHand() { return store_.serialsAtHand(setup_.name); }
bool UnitSerials::usedUp() { return store_.serialsUsedUp(setup_.name); }

std::string UnitSerials::usedUpLine() const {
  const std::string n = std::to_string(setup_.pool.size());
  return "serial numbers used up: " + n + " of " + n + " in pool " + setup_.name;
}

void addToRecord(records::Record& record, const std::string& pool, const UnitSerial& unit) {
  record.serial = unit.number.text;
  record.serial_pool = pool;
  record.unit_checksum = unit.checksumText;
  record.unit_sha256 = unit.sha256;
}

}  // namespace vt::serial
