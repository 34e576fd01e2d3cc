#pragma once
// The image a station (or a write that keeps records) sends: a private
// copy of the file taken once at the start, so that every board gets the
// same content even when the file is replaced while the run goes on.
// `info` describes the copy (its snapshot is what is sent) and names the
// file as given; `identity` is what the records say of it.

#include <QTemporaryFile>

#include <cstdint>
#include <memory>
#include <string>

#include "job/AttemptRecord.h"
#include "job/ImageInfo.h"
#include "station/ImageSource.h"

namespace vt::station {

class FixedImage {
 public:
  // False (with `why`) when the copy cannot be made. A file that cannot be
  // read is taken as refused (info().refused says why), not as a failure.
  bool take(const std::string& path, std::string& why);
  // The same for an image source: an image file is copied as above; a raw
  // binary or an Intel HEX file is made into its image once, and the copy
  // holds that image (what is sent, and what the records' hash is of). An
  // input that cannot be made into one is taken as refused.
  bool take(const ImageSource& source, std::string& why);
  const job::ImageInfo& info() const { return info_; }
  const std::string& givenPath() const { return identity_.path; }
  const std::string& sha256() const { return identity_.sha256; }
  std::int64_t size() const { return identity_.size; }
  const job::ImageIdentity& identity() const { return identity_; }

 private:
  std::unique_ptr<QTemporaryFile> copy_;
  job::ImageInfo info_;
  job::ImageIdentity identity_;
};

}  // namespace vt::station
