// veltrane-flash pack: an image file made from a raw binary or an Intel HEX
// file. The body begins at device address 0; every byte the input does not
// give (below the start, between HEX records, the padding of the last block)
// is 0xFF, the value of erased flash.

#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <optional>

#ifndef _WIN32
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "cli/Commands.h"
#include "cli/Json.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "image/BufferedFile.h"
#include "image/ImageHeader.h"
#include "image/IntelHex.h"
#include "job/ImageInfo.h"
#include "job/Result.h"
#include "protocol/Protocol.h"
#include "util/Files.h"
#include "util/Hex.h"

namespace vt::cli {

namespace {

constexpr std::uint32_t kLastAddress = 0xFFFFFF;  // addresses are 24 bits
// An Intel HEX text of the whole address space is about 45 MiB; anything far
// beyond that is not one.
constexpr qint64 kMaxHexText = 256LL * 1024 * 1024;

// Hexadecimal with an optional 0x: at most maxDigits digits.
std::optional<std::uint64_t> parseHex(QString text, int maxDigits) {
  if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) text = text.mid(2);
  if (text.isEmpty() || text.size() > maxDigits) return std::nullopt;
  bool ok = false;
  const qulonglong v = text.toULongLong(&ok, 16);
  if (!ok || text.contains(QLatin1Char('+')) || text.contains(QLatin1Char('-'))) return std::nullopt;
  return v;
}

// Eight hex digits: the four bytes in the order stored.
std::optional<std::array<std::uint8_t, 4>> parseWord(const QString& text) {
  QString t = text;
  if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) t = t.mid(2);
  if (t.size() != 8) return std::nullopt;
  const auto v = parseHex(t, 8);
  if (!v) return std::nullopt;
  std::array<std::uint8_t, 4> w{};
  for (int i = 0; i < 4; ++i) w[i] = static_cast<std::uint8_t>(*v >> (8 * (3 - i)));
  return w;
}

bool isHexName(const QString& path) {
  const QString suffix = QFileInfo(path).suffix().toLower();
  return suffix == QLatin1String("hex") || suffix == QLatin1String("ihx") || suffix == QLatin1String("ihex");
}


// Why pack may not write `out` ("" when it may): only a regular file or a
// new one is written, never the input. Asked before anything is read, and
// again just before the new image takes the name.
std::string outputRefusal(const std::string& out, const std::string& in) {
  std::string what;
  switch (util::pathKind(out, &what)) {
    case util::PathKind::Missing:
      return {};
    case util::PathKind::Regular:
      return util::sameFile(out, in) ? "this is the input; the image would overwrite it" : std::string();
    case util::PathKind::NotRegular:
      return "not a regular file (it is " + what + "); an image is written only as a regular file or a new one";
    case util::PathKind::Unknown:
      break;
  }
  return what;
}

// Writes the image under a temporary name in the output's folder and then
// renames it over the output, so that a failure leaves the old file whole.
// A symbolic link keeps pointing where it did: its target is replaced.
bool saveImage(const std::string& out, const std::string& in, const QByteArray& bytes, std::string& why) {
#ifdef _WIN32
  QSaveFile save(QString::fromUtf8(out));
  if (!save.open(QIODevice::WriteOnly) || save.write(bytes) != bytes.size()) {
    why = save.errorString().toStdString();
    return false;
  }
  if (why = outputRefusal(out, in); !why.empty()) return false;
  if (!save.commit()) {
    why = save.errorString().toStdString();
    return false;
  }
  return true;
#else
  std::string target = out;
  struct stat link {};
  if (::lstat(out.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    if (char* real = ::realpath(out.c_str(), nullptr)) {
      target = real;
      ::free(real);
    }
  }
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmp = dir + "/." + base + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  const auto fail = [&](int e) {
    why = std::strerror(e);
    ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  };
  // The mode an existing image has, or that of a new file.
  struct stat old {};
  mode_t mode = 0;
  if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    mode = old.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (::fchmod(fd, mode) != 0) return fail(errno);
  const char* p = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, static_cast<std::size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    p += n;
    left -= n;
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  if (why = outputRefusal(target, in); !why.empty() || ::rename(tmp.c_str(), target.c_str()) != 0) {
    if (why.empty()) why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
#endif
}

}  // namespace

int runPack(const QStringList& args) {
  Parser parser("pack",
                "Makes an image from a raw binary (the bytes of the slice, placed at --start) or an "
                "Intel HEX file (records 00, 01, 02, 04; 03 and 05 ignored). The body begins at "
                "address 0: the bytes below the start and between HEX records are 0xFF. ADDR and "
                "the words are hexadecimal. Exit 0, 2 for a usage error or an IMAGE that cannot be "
                "written, 3 when the input is refused.");
  parser.setExamples("  veltrane-flash pack app.bin --start 1000 --check-word1 12345678 \\\n"
                     "      --check-word2 9ABCDEF0 --pad -o app-image.bin\n"
                     "  veltrane-flash pack app.hex --start 1000 --end 4FFF --check-word1 12345678 \\\n"
                     "      --check-word2 9ABCDEF0 -o app-image.bin\n"
                     "  veltrane-flash pack app.hex --start 1000 --like old-image.bin -o app-image.bin");
  parser->addPositionalArgument(QStringLiteral("FIRMWARE"), QStringLiteral("The raw binary or Intel HEX file."));
  const QCommandLineOption start(QStringLiteral("start"), QStringLiteral("The slice's first address (required)."),
                                 QStringLiteral("ADDR"));
  const QCommandLineOption end(QStringLiteral("end"),
                               QStringLiteral("The slice's last address (default: the input's last byte)."),
                               QStringLiteral("ADDR"));
  const QCommandLineOption word1(
      QStringLiteral("check-word1"),
      QStringLiteral("The four bytes the device answers to item 1, in order (required unless --like)."),
      QStringLiteral("HEX8"));
  const QCommandLineOption word2(QStringLiteral("check-word2"),
                                 QStringLiteral("The four bytes of item 2 (required unless --like)."),
                                 QStringLiteral("HEX8"));
  const QCommandLineOption low(QStringLiteral("range-low"),
                               QStringLiteral("Lowest item-3 value the image accepts (default 00000000, or "
                                              "that of --like)."),
                               QStringLiteral("HEX8"));
  const QCommandLineOption high(QStringLiteral("range-high"),
                                QStringLiteral("Highest item-3 value the image accepts (default FFFFFFFF, or "
                                               "that of --like)."),
                                QStringLiteral("HEX8"));
  const QCommandLineOption like(QStringLiteral("like"),
                                QStringLiteral("Take the check words and the item-3 range from the header of "
                                               "IMAGE, an existing image of the same product; the options given "
                                               "here win. The addresses still come from --start and --end (or the "
                                               "HEX file)."),
                                QStringLiteral("IMAGE"));
  const QCommandLineOption pad(QStringLiteral("pad"),
                               QStringLiteral("Fill the last %1-byte block with 0xFF (otherwise a slice that is "
                                              "not whole blocks is refused).")
                                   .arg(protocol::kBlockSize));
  const QCommandLineOption format(QStringLiteral("format"),
                                  QStringLiteral("raw, hex, or auto (default: hex for .hex, .ihx and .ihex files)."),
                                  QStringLiteral("F"));
  const QCommandLineOption output(QStringList{QStringLiteral("o"), QStringLiteral("output")},
                                  QStringLiteral("The image file to write (required)."), QStringLiteral("IMAGE"));
  for (const auto* o : {&start, &end, &word1, &word2, &low, &high, &like, &pad, &format, &output}) parser->addOption(*o);
  parser->addOption(kJson);
  int code = 0;
  if (!parser.parse(args, code)) return code;
  const QStringList pos = parser->positionalArguments();
  if (pos.size() != 1) return parser.usage("give one FIRMWARE file");
  for (const auto* o : {&start, &word1, &word2, &output})
    if (!parser->isSet(*o) && !(o != &start && o != &output && parser->isSet(like)))
      return parser.usage("--" + o->names().last().toStdString() + " is required" +
                          (o == &word1 || o == &word2 ? std::string(" (or --like IMAGE)") : std::string()));

  const auto first = parseHex(parser->value(start), 6);
  if (!first) return parser.usage("--start takes a hexadecimal address up to FFFFFF");
  std::optional<std::uint64_t> last;
  if (parser->isSet(end)) {
    last = parseHex(parser->value(end), 6);
    if (!last) return parser.usage("--end takes a hexadecimal address up to FFFFFF");
    if (*last < *first)
      return parser.usage("--end " + util::hexAddress(*last) + " is below --start " + util::hexAddress(*first));
  }
  const QString fmt = parser->isSet(format) ? parser->value(format).toLower() : QStringLiteral("auto");
  if (fmt != QLatin1String("auto") && fmt != QLatin1String("raw") && fmt != QLatin1String("hex"))
    return parser.usage("--format is raw, hex or auto");

  // Names keep the bytes they came as, as with every other command.
  const QString inputPath = pos.first();
  const std::string input = bytesOf(inputPath);
  const std::string outPath = bytesOf(parser->value(output));
  const bool hexInput = fmt == QLatin1String("hex") || (fmt == QLatin1String("auto") && isHexName(inputPath));
  auto refuse = [&](const std::string& why) {
    err("pack: " + why);
    return job::kExitImage;
  };
  // The output first: a name that may not be written is refused before
  // anything is read.
  if (const std::string why = outputRefusal(outPath, input); !why.empty()) {
    err("pack: cannot write " + outPath + ": " + why);
    return job::kExitUsage;
  }

  // --like: the words of an existing image's header, for what is not given.
  std::optional<image::ImageHeader> likeHeader;
  if (parser->isSet(like)) {
    const job::ImageInfo old = job::inspectImage(bytesOf(parser->value(like)));
    std::string why;
    if (!job::headerWordsUsable(old, why)) {
      err("pack: --like " + why);
      return job::kExitImage;
    }
    likeHeader = old.header;
  }
  const auto cw1 = parser->isSet(word1) ? parseWord(parser->value(word1)) : likeHeader->CheckWord1;
  const auto cw2 = parser->isSet(word2) ? parseWord(parser->value(word2)) : likeHeader->CheckWord2;
  if (!cw1 || !cw2) return parser.usage("a check word is eight hex digits: the four bytes in the order stored");
  const std::uint64_t lowDefault = likeHeader ? likeHeader->RangeLow : 0;
  const std::uint64_t highDefault = likeHeader ? likeHeader->RangeHigh : 0xFFFFFFFFu;
  const auto rangeLow = parser->isSet(low) ? parseHex(parser->value(low), 8) : std::optional<std::uint64_t>{lowDefault};
  const auto rangeHigh =
      parser->isSet(high) ? parseHex(parser->value(high), 8) : std::optional<std::uint64_t>{highDefault};
  if (!rangeLow || !rangeHigh) return parser.usage("--range-low and --range-high take up to eight hex digits");
  if (*rangeLow > *rangeHigh)
    return parser.usage("--range-low is above --range-high: no device's item 3 would be accepted");

  // The input as pieces at their addresses. Only a regular file is read
  // (a device such as /dev/zero never ends), and never more of it than the
  // format can hold.
  std::vector<image::HexRecord> pieces;
  {
    std::string what;
    switch (util::pathKind(input, &what)) {
      case util::PathKind::Missing:
        return refuse("cannot read " + input + ": " + std::strerror(ENOENT));
      case util::PathKind::NotRegular:
        return refuse("cannot read " + input + ": not a regular file (it is " + what + "); give the firmware's file");
      case util::PathKind::Unknown:
        return refuse("cannot read " + input + ": " + what);
      case util::PathKind::Regular:
        break;
    }
    errno = 0;
    image::BufferedFile in;
    if (!in.open(input))
      return refuse("cannot read " + input + ": " + (errno ? std::strerror(errno) : "not a regular file"));
    const qint64 room = qint64{kLastAddress} - static_cast<qint64>(*first) + 1;
    const auto size = static_cast<qint64>(in.size());
    if (hexInput) {
      if (size > kMaxHexText) return refuse(input + " is too large for an Intel HEX file of 16 MiB of memory");
    } else if (size > room) {
      return refuse(input + " holds " + std::to_string(size) + " bytes; from " + util::hexAddress(*first) +
                    " the address space holds " + std::to_string(room));
    }
    std::size_t real = 0;
    const Bytes bytes = in.read(0, static_cast<std::size_t>(size), &real);
    if (real != bytes.size() || !in.unchangedSinceOpen())
      return refuse("cannot read " + input + ": it changed or could not be read while pack read it");
    if (hexInput) {
      image::IntelHex hex =
          image::parseIntelHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      if (!hex.ok())
        return refuse(input + (hex.errorLine ? " line " + std::to_string(hex.errorLine) : std::string()) + ": " +
                      hex.error);
      pieces = std::move(hex.records);
    } else if (!bytes.empty()) {
      image::HexRecord r;
      r.address = *first;
      r.data.assign(bytes.begin(), bytes.end());
      pieces.push_back(std::move(r));
    }
  }
  if (pieces.empty() && !last) return refuse(input + " holds no data: give --end for an image of 0xFF bytes");

  // The slice, and every piece inside it.
  std::uint64_t sliceEnd = last ? *last : pieces.back().last();
  for (const image::HexRecord& r : pieces) {
    const std::string where = hexInput ? input + " line " + std::to_string(r.line) + ": the record at " +
                                             util::hexRange(r.address, r.last())
                                       : input + ": its " + std::to_string(r.data.size()) + " bytes at " +
                                             util::hexRange(r.address, r.last());
    if (r.address < *first) return refuse(where + " lies below --start " + util::hexAddress(*first));
    if (r.last() > kLastAddress) return refuse(where + " lies beyond the last address 0xFFFFFF");
    if (r.last() > sliceEnd) return refuse(where + " lies beyond --end " + util::hexAddress(sliceEnd));
  }
  const std::uint64_t length = sliceEnd - *first + 1;
  std::uint64_t padded = 0;
  if (length % protocol::kBlockSize != 0) {
    padded = protocol::kBlockSize - length % protocol::kBlockSize;
    if (!parser->isSet(pad))
      return refuse("the slice " + util::hexRange(*first, sliceEnd) + " is " + std::to_string(length) +
                    " bytes, not a whole number of " + std::to_string(protocol::kBlockSize) +
                    "-byte blocks: give --pad to fill the last block with 0xFF "
                    "(" + std::to_string(padded) + " bytes), or an --end that makes whole blocks");
    if (sliceEnd + padded > kLastAddress)
      return refuse("padding the slice " + util::hexRange(*first, sliceEnd) + " to whole blocks would pass 0xFFFFFF");
    sliceEnd += padded;
  }

  const auto header = image::ImageHeader::make(*cw1, *cw2, static_cast<std::uint32_t>(*rangeLow),
                                               static_cast<std::uint32_t>(*rangeHigh),
                                               static_cast<std::uint32_t>(*first), static_cast<std::uint32_t>(sliceEnd));
  const auto raw = image::encodeHeader(header);
  QByteArray file(static_cast<qsizetype>(image::fileOffsetOf(static_cast<std::uint32_t>(sliceEnd)) + 1), '\xFF');
  std::copy(raw.begin(), raw.end(), file.begin());
  for (const image::HexRecord& r : pieces)
    std::copy(r.data.begin(), r.data.end(), file.begin() + image::fileOffsetOf(static_cast<std::uint32_t>(r.address)));

  if (std::string why; !saveImage(outPath, input, file, why)) {
    err("pack: cannot write " + outPath + ": " + why);
    return job::kExitUsage;
  }

  // What Download Code and `info` will see in the file just written.
  const job::ImageInfo info = job::inspectImage(outPath);
  if (!info.refused.empty()) return refuse(outPath + " was written but is refused: " + info.refused);
  if (parser->isSet(kJson)) {
    JsonObject o;
    o.add("image", info.path).add("input", input).add("format", hexInput ? "hex" : "raw");
    o.add("check_word1", util::hexBytes(header.CheckWord1, "")).add("check_word2", util::hexBytes(header.CheckWord2, ""));
    o.add("range_low", header.RangeLow).add("range_high", header.RangeHigh);
    o.add("start_address", header.StartAddress).add("end_address", header.EndAddress);
    o.add("file_bytes", static_cast<std::int64_t>(info.fileSize));
    o.add("slice_bytes", static_cast<std::int64_t>(info.sliceLength));
    o.add("blocks_total", info.blocksTotal);
    o.add("padded_bytes", static_cast<std::int64_t>(padded));
    o.add("checksum", info.checksumText).add("information", info.informationLine);
    out(o.str());
    return job::kExitOk;
  }
  out("Wrote " + info.path + " (" + std::to_string(info.fileSize) + " bytes) from " + input +
      (hexInput ? " (Intel HEX, " + std::to_string(pieces.size()) + (pieces.size() == 1 ? " data record)" : " data records)")
                : std::string(" (raw)")));
  out("Check words:    " + util::hexBytes(header.CheckWord1, "") + " " + util::hexBytes(header.CheckWord2, "") + ", item 3 within " +
      util::hexNumber(header.RangeLow, 8) + ".." + util::hexNumber(header.RangeHigh, 8));
  out("Slice:          " + util::hexRange(header.StartAddress, header.EndAddress) + ", " +
      std::to_string(info.sliceLength) + " bytes, " + std::to_string(info.blocksTotal) + (info.blocksTotal == 1 ? " block" : " blocks") +
      (padded ? " (the last " + std::to_string(padded) + " bytes are 0xFF padding)" : std::string()));
  out("Information:    " + info.informationLine);
  return job::kExitOk;
}

}  // namespace vt::cli
