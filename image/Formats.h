#pragma once
// The image formats a front end takes, in one table: the name `--format`
// gives, the file extensions `auto` and the window's open dialog know, and
// the reader. The check of `--format`, its error texts, the help texts, the
// image source, `pack` and the window's open dialog all read this table; a
// new format is its reader and its line in fileFormats() (Formats.cpp).
//
// Two kinds of format: the image file itself (`image`: the 36-byte header
// layout, read by Image), and an input made into that image with pack's
// fields (the slice's start, the check words, the item-3 range), whose
// reader returns the pieces of memory it holds.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/IntelHex.h"

namespace vt::image {

// What a reader of a format with fields made of an input's bytes.
struct Pieces {
  std::vector<HexRecord> records;  // in address order, none overlapping
  std::string error;               // why the input was refused ("" when it was read)
  int errorLine = 0;               // the line of the fault (0: not on one line)
  bool ok() const { return error.empty(); }
};

// bytes: the whole input; start: --start, where an input without addresses begins.
using PiecesReader = Pieces (*)(std::span<const std::uint8_t> bytes, std::uint32_t start);

struct FileFormat {
  std::string_view name;  // as --format names it
  std::string_view what;  // in the help: "a raw binary"
  // Lower case, without the dot. `auto` picks a format with fields by them;
  // the window's open dialog offers them for a format the window takes.
  std::vector<std::string_view> extensions;
  // Made into the image with pack's fields; null for the image file itself.
  PiecesReader read = nullptr;
  // Its pieces come from numbered lines (messages name a piece's line).
  bool lines = false;
  // The largest input in bytes; 0: what the address space holds from --start.
  std::uint64_t maxInput = 0;
  // The window's open command takes it (only the image file itself: the
  // window has no place for pack's fields).
  bool window = false;

  bool takesFields() const { return read != nullptr; }
};

// Every format, the image file first (the default of --format).
const std::vector<FileFormat>& fileFormats();
// The format of that name (lower case), or null; "auto" is no format.
const FileFormat* fileFormatNamed(std::string_view name);
// What `auto` makes of the path: the format with fields that lists the
// path's extension (case ignored), else the one with fields that lists none.
const FileFormat& autoFormatFor(std::string_view path);

// The names and then "auto", joined: "image, raw, hex or auto" (withImage
// false: the formats with fields only, "raw, hex or auto"; sep and last
// "|": "raw|hex|auto").
std::string formatNameList(bool withImage, std::string_view sep = ", ", std::string_view last = " or ");
// The help row of --format.
std::string formatOptionHelp();
// The window's open-dialog filter: each extension of a format the window
// takes ("bin Files(*.bin)|*.bin|"), then every file ("All Files(*.*)|*.*").
std::string windowDialogFilter();

}  // namespace vt::image
