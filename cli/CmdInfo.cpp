// veltrane-flash info: the header of an image and whether it would be refused.

#include <cstdio>

#include "cli/Commands.h"
#include "cli/Json.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "job/Hints.h"
#include "job/ImageInfo.h"
#include "job/Result.h"
#include "link/LineSettings.h"
#include "protocol/Protocol.h"
#include "station/FixedImage.h"
#include "station/Options.h"
#include "util/Hex.h"

namespace vt::cli {

// The image is inspected once, into info, and the three forms of output (--words, --json, plain
// text) are drawn from that one result. Wrong arguments end through parser.usage; an image that
// can't be made or would be refused gives kExitImage.
int runInfo(const QStringList& args) {
  Parser parser("info", "The header of an image, its slice, the information line, and whether Download Code "
                        "would refuse it. Exit 0, or 3 when it would be refused.");
  parser->addPositionalArgument(QStringLiteral("IMAGE"), QStringLiteral("The image file."));
  const QCommandLineOption words(QStringLiteral("words"),
                                 QStringLiteral("Only the check words and the item-3 range, in the form of pack's "
                                                "options (check-word1, check-word2, range-low, range-high)."));
  parser->addOption(words);
  for (const char* o : station::kImageSourceOptions) parser->addOption(station::commandLineOption(o));
  parser->addOption(kJson);
  parser.setExamples("  veltrane-flash info app-image.bin\n"
                     "  veltrane-flash info app-image.bin --json\n"
                     "  veltrane-flash info --words app-image.bin\n"
                     "  veltrane-flash info app.hex --format hex --start 1000 --check-word1 12345678 "
                     "--check-word2 9ABCDEF0");
  int code = 0;
  if (!parser.parse(args, code)) return code;
  const QStringList pos = parser->positionalArguments();
  if (pos.size() != 1) return parser.usage("give one IMAGE");
  // The two forms exclude each other. Without this check --words would win silently, as its branch
  // comes first and returns.
  if (parser->isSet(words) && parser->isSet(kJson))
    return parser.usage("give one of --words and --json (the JSON object has the words too)");

  // The positional argument and the source options are combined here. A failure at this step is a
  // mistake in the command line, so it ends as a usage error, while a failure to make the image
  // from a valid source below ends with kExitImage.
  station::ImageSource source;
  if (std::string why; !station::readImageSource(*parser, bytesOf(pos.first()), source, why))
    return parser.usage(why);
  // A raw binary or an Intel HEX file: the image made of it, as write would send it.
  station::FixedImage fixed;
  // fixed is filled only for a source that is not an image already; the same condition must choose
  // between inspectImage and fixed.info() below, or info would come from a FixedImage that took
  // nothing.
  if (!source.isImage()) {
    if (std::string why; !fixed.take(source, why)) {
      err("info: " + why);
      return job::kExitImage;
    }
  }
  const job::ImageInfo info = source.isImage() ? job::inspectImage(source.path) : fixed.info();
  // This branch returns before rc is worked out, so headerWordsUsable alone decides its exit code.
  // On failure nothing goes to the normal output, which matters when the words are passed on to
  // pack.
  if (parser->isSet(words)) {
    std::string why;
    if (!job::headerWordsUsable(info, why)) {
      err("info: " + why);
      return job::kExitImage;
    }
    out(job::packWords(info.header));
    return job::kExitOk;
  }
  // An empty refused text means that Download Code would accept the image. JSON and plain text
  // both end with this code, so a refused image still gets its full report.
  const int rc = info.refused.empty() ? job::kExitOk : job::kExitImage;
  if (parser->isSet(kJson)) {
    JsonObject o;
    o.add("image", info.path);
    if (info.opened) {
      const auto& h = info.header;
      o.add("check_word1", util::hexBytes(h.CheckWord1, "")).add("check_word2", util::hexBytes(h.CheckWord2, ""));
      o.add("range_low", h.RangeLow).add("range_high", h.RangeHigh);
      o.add("start_address", h.StartAddress).add("end_address", h.EndAddress);
      o.add("start", info.startText).add("end", info.endText).add("checksum", info.checksumText);
      o.add("information", info.informationLine);
      o.add("file_bytes", static_cast<std::int64_t>(info.fileSize));
      o.add("slice_bytes", static_cast<std::int64_t>(info.sliceLength));
      o.add("blocks_total", info.blocksTotal);
    } else {
      // The same keys as in the branch above, in the same order, but null, so that a reader finds
      // every key whether or not the image opened. A key added there belongs in this list too.
      for (const char* k : {"check_word1", "check_word2", "range_low", "range_high", "start_address", "end_address",
                            "start", "end", "checksum", "information", "file_bytes", "slice_bytes", "blocks_total"})
        o.addNull(k);
    }
    if (info.refused.empty())
      o.addNull("refused");
    else
      o.add("refused", info.refused);
    // refused and hint are separate: a refusal for which imageHint has no advice gives a text in
    // refused and null in hint.
    if (const std::string hint = job::imageHint(info.refused); hint.empty())
      o.addNull("hint");
    else
      o.add("hint", hint);
    out(o.str());
    return rc;
  }
  char buf[300];
  // The temporary string behind c_str() lives until the end of this whole statement, so the
  // pointer is valid during the call. snprintf cuts the line at 299 characters, so a very long
  // path is shortened.
  std::snprintf(buf, sizeof buf, "Image:          %s%s", info.path.c_str(),
                info.opened ? (" (" + std::to_string(info.fileSize) + " bytes)").c_str() : "");
  out(buf);
  // Tested apart from refused: an image that opened but would be refused shows its header here and
  // the reason at the end.
  if (info.opened) {
    const auto& h = info.header;
    out("Check words:    " + util::hexBytes(h.CheckWord1, "") + " " + util::hexBytes(h.CheckWord2, "") +
        "  (the device must answer items 1 and 2 with these bytes)");
    out("Item-3 range:   " + util::hexNumber(h.RangeLow, 8) + " .. " + util::hexNumber(h.RangeHigh, 8) +
        "  (the device's item-3 value must lie in it)");
    // Both end addresses belong to the slice: 1000 to 10FFF is 65536 bytes, or 512 blocks of 128.
    // The casts make the arguments match %llu and %u, which snprintf can't check for itself.
    std::snprintf(buf, sizeof buf, "Slice:          %s .. %s, %llu bytes, %u %s of %zu bytes",
                  util::hexAddress(h.StartAddress).c_str(), util::hexAddress(h.EndAddress).c_str(),
                  static_cast<unsigned long long>(info.sliceLength), static_cast<unsigned>(info.blocksTotal),
                  info.blocksTotal == 1 ? "block" : "blocks", protocol::kBlockSize);
    out(buf);
    out("Information:    " + info.informationLine + "  (the window's line after File > Oepn)");
  }
  if (info.refused.empty()) {
    std::snprintf(buf, sizeof buf, "Download Code:  would send %u %s, %llu bytes, about %.1f s at %d baud",
                  static_cast<unsigned>(info.blocksTotal), info.blocksTotal == 1 ? "block" : "blocks", static_cast<unsigned long long>(info.sliceLength),
                  job::lineSeconds(info.blocksTotal), link::kProtocolBaud);
    out(buf);
  } else {
    out("Download Code:  would refuse it: " + job::detailWithHint(info.refused, job::imageHint(info.refused)));
  }
  return rc;
}

}  // namespace vt::cli
