// veltrane-flash pack: an image file made from a raw binary or an Intel HEX
// file. The body begins at device address 0; every byte the input does not
// give (below the start, between HEX records, the padding of the last block)
// is 0xFF, the value of erased flash.

#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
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
#include "image/Formats.h"
#include "image/ImageHeader.h"
#include "job/ImageInfo.h"
#include "station/ImageSource.h"
#include "job/Result.h"
#include "protocol/Protocol.h"
#include "util/Files.h"
#include "util/Hex.h"

namespace vt::cli {

namespace {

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
#ifndef _WIN32
  // It could not be asked: the reason in words (a folder of the path that
  // may not be searched, a part of the path that is a file, ...).
  struct stat st {};
  if (::stat(out.c_str(), &st) != 0 && errno != ENOENT) return util::openFailureText(errno, true);
#endif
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
    why = util::openFailureText(errno, true);
    return false;
  }
  const auto fail = [&](int e) {
    why = util::openFailureText(e, true);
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
    why = util::openFailureText(errno, true);
    ::unlink(tmp.c_str());
    return false;
  }
  if (why = outputRefusal(target, in); !why.empty() || ::rename(tmp.c_str(), target.c_str()) != 0) {
    if (why.empty()) why = util::openFailureText(errno, true);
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

  const auto first = station::parseHexNumber(parser->value(start), 6);
  if (!first) return parser.usage("--start takes a hexadecimal address up to FFFFFF");
  std::optional<std::uint64_t> last;
  if (parser->isSet(end)) {
    last = station::parseHexNumber(parser->value(end), 6);
    if (!last) return parser.usage("--end takes a hexadecimal address up to FFFFFF");
    if (*last < *first)
      return parser.usage("--end " + util::hexAddress(*last) + " is below --start " + util::hexAddress(*first));
  }
  const QString fmt = parser->isSet(format) ? parser->value(format).toLower() : QStringLiteral("auto");
  const image::FileFormat* named = image::fileFormatNamed(fmt.toStdString());
  if (fmt != QLatin1String("auto") && (!named || !named->takesFields()))
    return parser.usage("--format is " + image::formatNameList(false));

  // Names keep the bytes they came as, as with every other command.
  const QString inputPath = pos.first();
  const std::string input = bytesOf(inputPath);
  const std::string outPath = bytesOf(parser->value(output));
  const image::FileFormat& inputFormat = named ? *named : image::autoFormatFor(input);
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
  const auto cw1 = parser->isSet(word1) ? station::parseCheckWord(parser->value(word1)) : likeHeader->CheckWord1;
  const auto cw2 = parser->isSet(word2) ? station::parseCheckWord(parser->value(word2)) : likeHeader->CheckWord2;
  if (!cw1 || !cw2) return parser.usage("a check word is eight hex digits: the four bytes in the order stored");
  const std::uint64_t lowDefault = likeHeader ? likeHeader->RangeLow : 0;
  const std::uint64_t highDefault = likeHeader ? likeHeader->RangeHigh : 0xFFFFFFFFu;
  const auto rangeLow = parser->isSet(low) ? station::parseHexNumber(parser->value(low), 8) : std::optional<std::uint64_t>{lowDefault};
  const auto rangeHigh =
      parser->isSet(high) ? station::parseHexNumber(parser->value(high), 8) : std::optional<std::uint64_t>{highDefault};
  if (!rangeLow || !rangeHigh) return parser.usage("--range-low and --range-high take up to eight hex digits");
  if (*rangeLow > *rangeHigh)
    return parser.usage("--range-low is above --range-high: no device's item 3 would be accepted");

  // The input, read once and made into the image in memory.
  station::ImageSource source;
  source.path = input;
  source.format = std::string(inputFormat.name);
  station::PackFields& k = source.fields;
  k.start = static_cast<std::uint32_t>(*first);
  if (last) k.end = static_cast<std::uint32_t>(*last);
  k.word1 = *cw1;
  k.word2 = *cw2;
  k.rangeLow = static_cast<std::uint32_t>(*rangeLow);
  k.rangeHigh = static_cast<std::uint32_t>(*rangeHigh);
  k.pad = parser->isSet(pad);
  const station::Packed packed = station::packFile(source);
  if (!packed.refused.empty()) return refuse(packed.refused);
  const QByteArray& file = packed.file;
  const std::uint64_t padded = packed.padded;

  if (std::string why; !saveImage(outPath, input, file, why)) {
    err("pack: cannot write " + outPath + ": " + why);
    return job::kExitUsage;
  }

  // What Download Code and `info` will see in the file just written.
  const job::ImageInfo info = job::inspectImage(outPath);
  if (!info.refused.empty()) return refuse(outPath + " was written but is refused: " + info.refused);
  const image::ImageHeader& header = info.header;
  if (parser->isSet(kJson)) {
    JsonObject o;
    o.add("image", info.path).add("input", input).add("format", std::string(inputFormat.name));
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
      (inputFormat.name == "hex" ? " (Intel HEX, " + std::to_string(packed.records) + (packed.records == 1 ? " data record)" : " data records)")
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
