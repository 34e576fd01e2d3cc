// veltrane-flash pack: an image file made from a raw binary or an Intel HEX
// file. The body begins at device address 0; every byte the input does not
// give (below the start, between HEX records, the padding of the last block)
// is 0xFF, the value of erased flash.

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <optional>

#include "cli/Commands.h"
#include "cli/Json.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "image/ImageHeader.h"
#include "image/IntelHex.h"
#include "job/ImageInfo.h"
#include "job/Result.h"
#include "protocol/Protocol.h"
#include "util/Hex.h"

namespace vt::cli {

namespace {

// Turns a raw binary or Intel HEX input into pieces, each a run of bytes at a device address, and
// lays them over a 0xFF-filled file behind an encoded header. The options are checked first, then
// the input, the slice and its padding, and only then is anything written, so a refusal up to that
// point leaves the output path untouched. The parse helpers answer nullopt for bad text, which
// runPack turns into usage errors, while faults in the input go through refuse. The written file
// is then inspected again, and the sizes reported come from that inspection.
constexpr std::uint32_t kLastAddress = 0xFFFFFF;  // addresses are 24 bits
// An Intel HEX text of the whole address space is about 45 MiB; anything far
// beyond that is not one.
constexpr qint64 kMaxHexText = 256LL * 1024 * 1024;

// Hexadecimal with an optional 0x: at most maxDigits digits.
std::optional<std::uint64_t> parseHex(QString text, int maxDigits) {
  // The prefix goes before the digits are counted, so 0x00FFFF counts as six digits and not eight.
  if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) text = text.mid(2);
  // The digit limit is also the range check: six digits cannot exceed FFFFFF and eight cannot
  // exceed FFFFFFFF, so the later casts to 32 bits lose nothing.
  if (text.isEmpty() || text.size() > maxDigits) return std::nullopt;
  bool ok = false;
  const qulonglong v = text.toULongLong(&ok, 16);
  // Signs are refused whatever toULongLong makes of them, so +1000 is not taken as an address.
  if (!ok || text.contains(QLatin1Char('+')) || text.contains(QLatin1Char('-'))) return std::nullopt;
  return v;
}

// Eight hex digits: the four bytes in the order stored.
std::optional<std::array<std::uint8_t, 4>> parseWord(const QString& text) {
  QString t = text;
  if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) t = t.mid(2);
  // Exactly eight digits are required here because parseHex also takes fewer. A short word such as
  // 1234 is refused instead of being filled with leading zeros, which would shift its bytes.
  if (t.size() != 8) return std::nullopt;
  const auto v = parseHex(t, 8);
  if (!v) return std::nullopt;
  std::array<std::uint8_t, 4> w{};
  // The shifts run 24, 16, 8, 0, so the first two digits become the first byte whatever the host's
  // byte order: 12345678 gives 12, 34, 56, 78.
  for (int i = 0; i < 4; ++i) w[i] = static_cast<std::uint8_t>(*v >> (8 * (3 - i)));
  return w;
}

bool isHexName(const QString& path) {
  const QString suffix = QFileInfo(path).suffix().toLower();
  return suffix == QLatin1String("hex") || suffix == QLatin1String("ihx") || suffix == QLatin1String("ihex");
}

}  // namespace

// Addresses are inclusive throughout: first, last and sliceEnd each name a byte of the slice, so a
// length is end minus start plus 1. For example, --start 1000 with --end 107F is 0x80, or 128
// bytes.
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
                     "      --check-word2 9ABCDEF0 -o app-image.bin");
  parser->addPositionalArgument(QStringLiteral("FIRMWARE"), QStringLiteral("The raw binary or Intel HEX file."));
  const QCommandLineOption start(QStringLiteral("start"), QStringLiteral("The slice's first address (required)."),
                                 QStringLiteral("ADDR"));
  const QCommandLineOption end(QStringLiteral("end"),
                               QStringLiteral("The slice's last address (default: the input's last byte)."),
                               QStringLiteral("ADDR"));
  const QCommandLineOption word1(QStringLiteral("check-word1"),
                                 QStringLiteral("The four bytes the device answers to item 1, in order (required)."),
                                 QStringLiteral("HEX8"));
  const QCommandLineOption word2(QStringLiteral("check-word2"),
                                 QStringLiteral("The four bytes of item 2 (required)."), QStringLiteral("HEX8"));
  const QCommandLineOption low(QStringLiteral("range-low"),
                               QStringLiteral("Lowest item-3 value the image accepts (default 00000000)."),
                               QStringLiteral("HEX8"));
  const QCommandLineOption high(QStringLiteral("range-high"),
                                QStringLiteral("Highest item-3 value the image accepts (default FFFFFFFF)."),
                                QStringLiteral("HEX8"));
  const QCommandLineOption pad(QStringLiteral("pad"),
                               QStringLiteral("Fill the last %1-byte block with 0xFF (otherwise a slice that is "
                                              "not whole blocks is refused).")
                                   .arg(protocol::kBlockSize));
  const QCommandLineOption format(QStringLiteral("format"),
                                  QStringLiteral("raw, hex, or auto (default: hex for .hex, .ihx and .ihex files)."),
                                  QStringLiteral("F"));
  const QCommandLineOption output(QStringList{QStringLiteral("o"), QStringLiteral("output")},
                                  QStringLiteral("The image file to write (required)."), QStringLiteral("IMAGE"));
  for (const auto* o : {&start, &end, &word1, &word2, &low, &high, &pad, &format, &output}) parser->addOption(*o);
  parser->addOption(kJson);
  int code = 0;
  if (!parser.parse(args, code)) return code;
  const QStringList pos = parser->positionalArguments();
  if (pos.size() != 1) return parser.usage("give one FIRMWARE file");
  // names().last() picks the long name, so a missing output file is reported as --output and not
  // as --o.
  for (const auto* o : {&start, &word1, &word2, &output})
    if (!parser->isSet(*o)) return parser.usage("--" + o->names().last().toStdString() + " is required");

  const auto first = parseHex(parser->value(start), 6);
  if (!first) return parser.usage("--start takes a hexadecimal address up to FFFFFF");
  // Stays empty without --end, which later means that the end is taken from the input.
  std::optional<std::uint64_t> last;
  if (parser->isSet(end)) {
    last = parseHex(parser->value(end), 6);
    if (!last) return parser.usage("--end takes a hexadecimal address up to FFFFFF");
    // Equal addresses pass and give a slice of one byte before padding.
    if (*last < *first)
      return parser.usage("--end " + util::hexAddress(*last) + " is below --start " + util::hexAddress(*first));
  }
  const auto cw1 = parseWord(parser->value(word1));
  const auto cw2 = parseWord(parser->value(word2));
  if (!cw1 || !cw2) return parser.usage("a check word is eight hex digits: the four bytes in the order stored");
  // The defaults are wrapped in an optional too, so an empty value can only mean text that did not
  // parse, and one test below covers both options.
  const auto rangeLow = parser->isSet(low) ? parseHex(parser->value(low), 8) : std::optional<std::uint64_t>{0};
  const auto rangeHigh =
      parser->isSet(high) ? parseHex(parser->value(high), 8) : std::optional<std::uint64_t>{0xFFFFFFFFu};
  if (!rangeLow || !rangeHigh) return parser.usage("--range-low and --range-high take up to eight hex digits");
  if (*rangeLow > *rangeHigh)
    return parser.usage("--range-low is above --range-high: no device's item 3 would be accepted");
  const QString fmt = parser->isSet(format) ? parser->value(format).toLower() : QStringLiteral("auto");
  if (fmt != QLatin1String("auto") && fmt != QLatin1String("raw") && fmt != QLatin1String("hex"))
    return parser.usage("--format is raw, hex or auto");

  const QString inputPath = pos.first();
  const std::string input = inputPath.toStdString();
  // An explicit format wins over the file name: --format raw on app.hex packs the characters of
  // the text as they stand.
  const bool hexInput = fmt == QLatin1String("hex") || (fmt == QLatin1String("auto") && isHexName(inputPath));
  // Prints the reason and hands back the exit code for a refused input, so a check can report and
  // leave in one return statement.
  auto refuse = [&](const std::string& why) {
    err("pack: " + why);
    return job::kExitImage;
  };

  // The input as pieces at their addresses.
  std::vector<image::HexRecord> pieces;
  {
    QFile in(inputPath);
    // Tested before open so that a folder gets its own message instead of the system's error text.
    if (QFileInfo(inputPath).isDir()) return refuse("cannot read " + input + ": it is a folder");
    if (!in.open(QIODevice::ReadOnly)) return refuse("cannot read " + input + ": " + in.errorString().toStdString());
    // Counts the bytes from --start through the last address, both included: from FFFF80 it is
    // FFFFFF - FFFF80 + 1 = 0x80, so 128 bytes fit.
    const qint64 room = qint64{kLastAddress} - static_cast<qint64>(*first) + 1;
    if (hexInput) {
      // The size is checked before readAll, which loads the whole file into memory.
      if (in.size() > kMaxHexText) return refuse(input + " is too large for an Intel HEX file of 16 MiB of memory");
      const QByteArray text = in.readAll();
      // The view borrows the buffer of text, so text has to stay alive and unchanged while the
      // parser runs.
      image::IntelHex hex = image::parseIntelHex(std::string_view(text.constData(), text.size()));
      // An errorLine of 0 stands for an error without a line, and the message then names only the
      // file.
      if (!hex.ok())
        return refuse(input + (hex.errorLine ? " line " + std::to_string(hex.errorLine) : std::string()) + ": " +
                      hex.error);
      pieces = std::move(hex.records);
    } else {
      if (in.size() > room)
        return refuse(input + " holds " + std::to_string(in.size()) + " bytes; from " + util::hexAddress(*first) +
                      " the address space holds " + std::to_string(room));
      const QByteArray bytes = in.readAll();
      // An empty raw file adds no piece, so it reaches the same no-data test as a HEX file without
      // data records.
      if (!bytes.isEmpty()) {
        image::HexRecord r;
        r.address = *first;
        r.data.assign(bytes.begin(), bytes.end());
        pieces.push_back(std::move(r));
      }
    }
  }
  // This has to come before the slice end is chosen, because pieces.back() is undefined on an
  // empty vector. With --end given, an empty input is accepted and yields a slice of 0xFF only.
  if (pieces.empty() && !last) return refuse(input + " holds no data: give --end for an image of 0xFF bytes");

  // The slice, and every piece inside it.
  std::uint64_t sliceEnd = last ? *last : pieces.back().last();
  // The copy into the file further down does no bounds check of its own and relies on this loop.
  // Without --end the limit is the end of the last piece in the list, and the other pieces are
  // still held to it.
  for (const image::HexRecord& r : pieces) {
    // The line number is given only for HEX input, since a raw file is a single piece without one.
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
  // With 128-byte blocks, a slice 1000..1063 is 100 bytes: the remainder is 100, padded becomes
  // 28, and the end moves to 107F. A slice of whole blocks skips this and leaves padded at 0.
  if (length % protocol::kBlockSize != 0) {
    padded = protocol::kBlockSize - length % protocol::kBlockSize;
    if (!parser->isSet(pad))
      return refuse("the slice " + util::hexRange(*first, sliceEnd) + " is " + std::to_string(length) +
                    " bytes, not a whole number of " + std::to_string(protocol::kBlockSize) +
                    "-byte blocks: give --pad to fill the last block with 0xFF "
                    "(" + std::to_string(padded) + " bytes), or an --end that makes whole blocks");
    // Even a slice that itself fits can fail here: 16 bytes at FFFFF0 would need 112 more, past
    // the last address.
    if (sliceEnd + padded > kLastAddress)
      return refuse("padding the slice " + util::hexRange(*first, sliceEnd) + " to whole blocks would pass 0xFFFFFF");
    // Moving the end is all the padding takes. The header and the file size are both derived from
    // sliceEnd, and the new bytes are already 0xFF from the fill.
    sliceEnd += padded;
  }

  const auto header = image::ImageHeader::make(*cw1, *cw2, static_cast<std::uint32_t>(*rangeLow),
                                               static_cast<std::uint32_t>(*rangeHigh),
                                               static_cast<std::uint32_t>(*first), static_cast<std::uint32_t>(sliceEnd));
  const auto raw = image::encodeHeader(header);
  // The size is the offset of the slice's last byte plus 1. The fill must come first, as the
  // header and then the pieces overwrite parts of it.
  QByteArray file(static_cast<qsizetype>(image::fileOffsetOf(static_cast<std::uint32_t>(sliceEnd)) + 1), '\xFF');
  std::copy(raw.begin(), raw.end(), file.begin());
  // The same fileOffsetOf gives the file's size and each piece's place, so a piece that ends at or
  // below sliceEnd also ends inside the file.
  for (const image::HexRecord& r : pieces)
    std::copy(r.data.begin(), r.data.end(), file.begin() + image::fileOffsetOf(static_cast<std::uint32_t>(r.address)));

  const QString outPath = parser->value(output);
  QSaveFile save(outPath);
  // QSaveFile writes to a temporary file and replaces the target only in commit, so a failed open
  // or a short write leaves an existing image as it was. The order of the tests matters: commit is
  // reached only after every byte was accepted.
  if (!save.open(QIODevice::WriteOnly) || save.write(file) != file.size() || !save.commit()) {
    err("pack: cannot write " + outPath.toStdString() + ": " + save.errorString().toStdString());
    // A failed write is not the input's fault, so it returns the usage code and does not go
    // through refuse.
    return job::kExitUsage;
  }

  // What Download Code and `info` will see in the file just written.
  const job::ImageInfo info = job::inspectImage(outPath.toStdString());
  // By now the file is in place and is not removed, which is why the message says that it was
  // written.
  if (!info.refused.empty()) return refuse(outPath.toStdString() + " was written but is refused: " + info.refused);
  if (parser->isSet(kJson)) {
    JsonObject o;
    o.add("image", info.path).add("input", input).add("format", hexInput ? "hex" : "raw");
    // Header values come from the header built above, while sizes, checksum and information line
    // come from the inspection of the written file.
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
  // The raw arm is made a std::string explicitly because both arms of the conditional need a
  // common type.
  out("Wrote " + info.path + " (" + std::to_string(info.fileSize) + " bytes) from " + input +
      (hexInput ? " (Intel HEX, " + std::to_string(pieces.size()) + (pieces.size() == 1 ? " data record)" : " data records)")
                : std::string(" (raw)")));
  out("Check words:    " + util::hexBytes(header.CheckWord1, "") + " " + util::hexBytes(header.CheckWord2, "") + ", item 3 within " +
      util::hexNumber(header.RangeLow, 8) + ".." + util::hexNumber(header.RangeHigh, 8));
  // The range ends at the padded address, so the padding mentioned at the end of the line is part
  // of it and not added to it.
  out("Slice:          " + util::hexRange(header.StartAddress, header.EndAddress) + ", " +
      std::to_string(info.sliceLength) + " bytes, " + std::to_string(info.blocksTotal) + (info.blocksTotal == 1 ? " block" : " blocks") +
      (padded ? " (the last " + std::to_string(padded) + " bytes are 0xFF padding)" : std::string()));
  out("Information:    " + info.informationLine);
  return job::kExitOk;
}

}  // namespace vt::cli
