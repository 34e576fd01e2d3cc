#include "station/ImageSource.h"

#include <cerrno>
#include <vector>

#include "image/BufferedFile.h"
#include "image/Formats.h"
#include "image/ImageHeader.h"
#include "job/Hints.h"
#include "protocol/Protocol.h"
#include "util/Files.h"
#include "util/Hex.h"

namespace vt::station {

namespace {

constexpr std::uint32_t kLastAddress = 0xFFFFFF;  // addresses are 24 bits

Packed refusedWith(std::string why) {
  Packed p;
  p.refused = std::move(why);
  return p;
}

}  // namespace

std::optional<std::uint64_t> parseHexNumber(QString text, int maxDigits) {
  if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) text = text.mid(2);
  if (text.isEmpty() || text.size() > maxDigits) return std::nullopt;
  bool ok = false;
  const qulonglong v = text.toULongLong(&ok, 16);
  if (!ok || text.contains(QLatin1Char('+')) || text.contains(QLatin1Char('-'))) return std::nullopt;
  return v;
}

std::optional<std::array<std::uint8_t, 4>> parseCheckWord(const QString& text) {
  QString t = text;
  if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) t = t.mid(2);
  if (t.size() != 8) return std::nullopt;
  const auto v = parseHexNumber(t, 8);
  if (!v) return std::nullopt;
  std::array<std::uint8_t, 4> w{};
  for (int i = 0; i < 4; ++i) w[i] = static_cast<std::uint8_t>(*v >> (8 * (3 - i)));
  return w;
}

bool readImageSource(const QCommandLineParser& p, const std::string& path, ImageSource& source, std::string& why) {
  const auto isSet = [&](const char* name) { return p.isSet(QString::fromLatin1(name)); };
  const auto value = [&](const char* name) { return p.value(QString::fromLatin1(name)); };
  source = ImageSource{};
  source.path = path;
  const std::string fmt = isSet("format") ? value("format").toLower().toStdString() : std::string("image");
  const image::FileFormat* format = fmt == "auto" ? &image::autoFormatFor(path) : image::fileFormatNamed(fmt);
  if (!format) {
    why = "--format is " + image::formatNameList(true);
    return false;
  }
  static const char* const kFields[] = {"start", "end", "check-word1", "check-word2", "range-low", "range-high", "pad"};
  if (!format->takesFields()) {
    for (const char* f : kFields)
      if (isSet(f)) {
        why = std::string("--") + f + " goes with --format " + image::formatNameList(false) +
              " (an image file has its header)";
        return false;
      }
    return true;
  }
  source.format = std::string(format->name);
  for (const char* f : {"start", "check-word1", "check-word2"})
    if (!isSet(f)) {
      why = std::string("--") + f + " is required with --format " + fmt;
      return false;
    }
  PackFields& k = source.fields;
  const auto first = parseHexNumber(value("start"), 6);
  if (!first) {
    why = "--start takes a hexadecimal address up to FFFFFF";
    return false;
  }
  k.start = static_cast<std::uint32_t>(*first);
  if (isSet("end")) {
    const auto last = parseHexNumber(value("end"), 6);
    if (!last) {
      why = "--end takes a hexadecimal address up to FFFFFF";
      return false;
    }
    if (*last < *first) {
      why = "--end " + util::hexAddress(*last) + " is below --start " + util::hexAddress(*first);
      return false;
    }
    k.end = static_cast<std::uint32_t>(*last);
  }
  const auto w1 = parseCheckWord(value("check-word1"));
  const auto w2 = parseCheckWord(value("check-word2"));
  if (!w1 || !w2) {
    why = "a check word is eight hex digits: the four bytes in the order stored";
    return false;
  }
  k.word1 = *w1;
  k.word2 = *w2;
  const auto low = isSet("range-low") ? parseHexNumber(value("range-low"), 8) : std::optional<std::uint64_t>{0};
  const auto high =
      isSet("range-high") ? parseHexNumber(value("range-high"), 8) : std::optional<std::uint64_t>{0xFFFFFFFFu};
  if (!low || !high) {
    why = "--range-low and --range-high take up to eight hex digits";
    return false;
  }
  if (*low > *high) {
    why = "--range-low is above --range-high: no device's item 3 would be accepted";
    return false;
  }
  k.rangeLow = static_cast<std::uint32_t>(*low);
  k.rangeHigh = static_cast<std::uint32_t>(*high);
  k.pad = isSet("pad");
  return true;
}

Packed packBytes(const QByteArray& bytes, const image::FileFormat& format, const PackFields& k, const std::string& input) {
  image::Pieces read = format.read(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())), k.start);
  if (!read.ok())
    return refusedWith(input + (read.errorLine ? " line " + std::to_string(read.errorLine) : std::string()) + ": " +
                       read.error);
  std::vector<image::HexRecord> pieces = std::move(read.records);
  if (pieces.empty() && !k.end) return refusedWith(input + " holds no data: give --end for an image of 0xFF bytes");

  // The slice, and every piece inside it.
  std::uint64_t sliceEnd = k.end ? *k.end : pieces.back().last();
  for (const image::HexRecord& r : pieces) {
    const std::string where = format.lines ? input + " line " + std::to_string(r.line) + ": the record at " +
                                             util::hexRange(r.address, r.last())
                                       : input + ": its " + std::to_string(r.data.size()) + " bytes at " +
                                             util::hexRange(r.address, r.last());
    if (r.address < k.start) return refusedWith(where + " lies below --start " + util::hexAddress(k.start));
    if (r.last() > kLastAddress) return refusedWith(where + " lies beyond the last address 0xFFFFFF");
    if (r.last() > sliceEnd) return refusedWith(where + " lies beyond --end " + util::hexAddress(sliceEnd));
  }
  const std::uint64_t length = sliceEnd - k.start + 1;
  Packed p;
  if (length % protocol::kBlockSize != 0) {
    p.padded = protocol::kBlockSize - length % protocol::kBlockSize;
    if (!k.pad)
      return refusedWith("the slice " + util::hexRange(k.start, sliceEnd) + " is " + std::to_string(length) +
                         " bytes, not a whole number of " + std::to_string(protocol::kBlockSize) +
                         "-byte blocks: give --pad to fill the last block with 0xFF "
                         "(" + std::to_string(p.padded) + " bytes), or an --end that makes whole blocks");
    if (sliceEnd + p.padded > kLastAddress)
      return refusedWith("padding the slice " + util::hexRange(k.start, sliceEnd) + " to whole blocks would pass 0xFFFFFF");
    sliceEnd += p.padded;
  }
  const auto header = image::ImageHeader::make(k.word1, k.word2, k.rangeLow, k.rangeHigh, k.start,
                                               static_cast<std::uint32_t>(sliceEnd));
  const auto raw = image::encodeHeader(header);
  p.file = QByteArray(static_cast<qsizetype>(image::fileOffsetOf(static_cast<std::uint32_t>(sliceEnd)) + 1), '\xFF');
  std::copy(raw.begin(), raw.end(), p.file.begin());
  for (const image::HexRecord& r : pieces)
    std::copy(r.data.begin(), r.data.end(), p.file.begin() + image::fileOffsetOf(static_cast<std::uint32_t>(r.address)));
  p.records = pieces.size();
  return p;
}

Packed packFile(const ImageSource& source) {
  const std::string& input = source.path;
  const image::FileFormat* format = image::fileFormatNamed(source.format);
  if (!format || !format->takesFields()) return refusedWith(input + ": --format " + source.format + " is not made with pack's fields");
  // Why it cannot be read, in words, with what to do where there is something.
  const auto unreadable = [&](const std::string& why) {
    const std::string text = "cannot read " + input + ": " + why;
    return refusedWith(job::detailWithHint(text, job::imageHint(text)));
  };
  std::string what;
  switch (util::pathKind(input, &what)) {
    case util::PathKind::Missing:
      return unreadable(util::openFailureText(ENOENT));
    case util::PathKind::NotRegular:
      return unreadable("not a regular file (it is " + what + "); give the firmware's file");
    case util::PathKind::Unknown:
      // It could not be asked (a folder of its path may not be searched,
      // ...): opening it says why.
      if (input.empty()) return unreadable(what);
      break;
    case util::PathKind::Regular:
      break;
  }
  errno = 0;
  image::BufferedFile in;
  if (!in.open(input)) return unreadable(errno ? util::openFailureText(errno) : "not a regular file");
  const qint64 room = qint64{kLastAddress} - static_cast<qint64>(source.fields.start) + 1;
  const auto size = static_cast<qint64>(in.size());
  if (format->maxInput) {
    if (static_cast<std::uint64_t>(size) > format->maxInput)
      return refusedWith(input + " is too large for " + std::string(format->what) + " of 16 MiB of memory");
  } else if (size > room) {
    return refusedWith(input + " holds " + std::to_string(size) + " bytes; from " +
                       util::hexAddress(source.fields.start) + " the address space holds " + std::to_string(room));
  }
  std::size_t real = 0;
  const auto bytes = in.read(0, static_cast<std::size_t>(size), &real);
  if (real != bytes.size() || !in.unchangedSinceOpen())
    return refusedWith("cannot read " + input + ": it changed or could not be read while it was read");
  return packBytes(QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())),
                   *format, source.fields, input);
}

}  // namespace vt::station
