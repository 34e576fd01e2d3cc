#include "serial/UnitImage.h"

#include <QCryptographicHash>

#include <algorithm>

#include "util/Hex.h"

namespace vt::serial {

std::string placementProblem(const image::ImageHeader& header, std::uint32_t address, int size) {
  const std::uint64_t last = std::uint64_t{address} + static_cast<std::uint64_t>(size) - 1;
  if (header.EndAddress >= header.StartAddress && address >= header.StartAddress && last <= header.EndAddress)
    return {};
  return "--serial-at " + util::hexAddress(address) + ": the " + std::to_string(size) +
         (size == 1 ? " byte" : " bytes") + " of the number (" + util::hexRange(address, last) +
         ") do not lie inside the image's slice " + util::hexRange(header.StartAddress, header.EndAddress);
}

std::string placementWarning(const image::ImageSnapshot& snapshot, std::uint32_t address, int size) {
  const std::size_t from = address - snapshot.header.StartAddress;
  if (from + static_cast<std::size_t>(size) > snapshot.slice.size()) return {};
  const ByteView there(snapshot.slice.data() + from, static_cast<std::size_t>(size));
  const auto all = [&](std::uint8_t b) { return std::all_of(there.begin(), there.end(), [b](std::uint8_t x) { return x == b; }); };
  if (all(0xFF) || all(0x00)) return {};
  return "the image's bytes at " + util::hexRange(address, std::uint64_t{address} + static_cast<std::uint64_t>(size) - 1) +
         " are neither all 0xFF nor all 0x00 (" + util::hexBytes(there) +
         "): is --serial-at the place kept for the number?";
}

std::shared_ptr<const image::ImageSnapshot> unitSnapshot(const image::ImageSnapshot& base, std::uint32_t address,
                                                         ByteView bytes) {
  auto unit = std::make_shared<image::ImageSnapshot>(base);
  const std::size_t from = address - base.header.StartAddress;
  std::copy(bytes.begin(), bytes.end(), unit->slice.begin() + static_cast<std::ptrdiff_t>(from));
  unit->checksum = unitChecksum(*unit);
  return unit;
}

std::uint16_t unitChecksum(const image::ImageSnapshot& unit) {
  std::uint32_t sum = 0;
  for (std::uint8_t b : unit.slice) sum = (sum + b) & 0xFFFFu;
  return static_cast<std::uint16_t>(sum);
}

std::string unitChecksumText(const image::ImageSnapshot& unit) { return image::checksumText(unitChecksum(unit)); }

std::string unitSha256(const image::ImageSnapshot& unit) {
  const QByteArray h = QCryptographicHash::hash(
      QByteArrayView(reinterpret_cast<const char*>(unit.slice.data()), static_cast<qsizetype>(unit.slice.size())),
      QCryptographicHash::Sha256);
  return h.toHex().toStdString();
}

}  // namespace vt::serial
