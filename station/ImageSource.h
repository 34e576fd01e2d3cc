#pragma once
// Where a run's image comes from: a path and its format, one of the table of
// image/Formats.h. `image` is the boot loader's image file with its header;
// the formats with fields (`raw`, a binary placed at --start; `hex`, Intel
// HEX; `auto` picks one by the file's extension) are made into that image in
// memory by their reader and the fields given (the check words, the item-3
// range, the slice), as `pack` makes its file. The source is read once
// (FixedImage::take); every consumer takes that snapshot.

#include <QByteArray>
#include <QCommandLineParser>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "image/Formats.h"

namespace vt::station {

// The fields of an image made from a raw binary or an Intel HEX file.
struct PackFields {
  std::uint32_t start = 0;
  std::optional<std::uint32_t> end;  // default: the input's last byte
  std::array<std::uint8_t, 4> word1{}, word2{};
  std::uint32_t rangeLow = 0, rangeHigh = 0xFFFFFFFFu;
  bool pad = false;
};

struct ImageSource {
  std::string path;
  std::string format = "image";  // a name of image::fileFormats() (auto is resolved by the name)
  PackFields fields;
  bool isImage() const { return format == "image"; }
};

// The rows of the station's option table that give an image source; write
// and info take them too.
inline constexpr const char* kImageSourceOptions[] = {"format",    "start",      "end",        "check-word1",
                                                      "check-word2", "range-low", "range-high", "pad"};

// Hexadecimal with an optional 0x, at most maxDigits digits.
std::optional<std::uint64_t> parseHexNumber(QString text, int maxDigits);
// Eight hex digits: the four bytes in the order stored.
std::optional<std::array<std::uint8_t, 4>> parseCheckWord(const QString& text);

// --format and the field options of a parsed command line (the rows
// "format", "start", "end", "check-word1", "check-word2", "range-low",
// "range-high", "pad" of the option table) into `source`. False with the
// usage error in `why`: a field without a format that takes it, a bad
// value, a missing --start or check word.
bool readImageSource(const QCommandLineParser& p, const std::string& path, ImageSource& source, std::string& why);

// The result of making an image from a raw binary or an Intel HEX text.
struct Packed {
  QByteArray file;       // the image file: header and body
  std::string refused;   // why the input cannot be made into an image ("" when it can)
  std::size_t records = 0;  // the Intel HEX data records
  std::uint64_t padded = 0; // bytes of 0xFF padding of the last block
};

// Makes the image file from `input` (the bytes of the file named `name`),
// read by `format` (one with pack's fields).
Packed packBytes(const QByteArray& input, const image::FileFormat& format, const PackFields& fields, const std::string& name);

// Reads the file of `source` (raw or hex: only a regular file, never more
// than the format can hold) and makes its image.
Packed packFile(const ImageSource& source);

}  // namespace vt::station
