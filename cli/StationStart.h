#pragma once
// What a station's front end opens before the station starts, the same for
// veltrane-flash station and the station window: the image (checked once:
// refused, nothing is opened), the record store (one that cannot be opened
// stops the station before any port is opened; none beside the image) and
// the trace. Each failure is said as veltrane-flash station says it.

#include <QCommandLineParser>

#include <memory>

#include "link/TraceFile.h"
#include "records/RecordStore.h"
#include "station/FixedImage.h"
#include "station/Options.h"
#include "station/Station.h"

namespace vt::cli {

struct StationResources {
  station::FixedImage image;
  std::unique_ptr<records::RecordStore> store;
  link::TraceFile trace;
};

// Opens what `settings` name into `r` and fills `config`'s image, store and
// trace. False with the exit code after the message (a refused image: its
// result line on standard output; the rest on standard error).
bool openStation(const station::Settings& settings, QCommandLineParser& parser, StationResources& r,
                 station::Config& config, int& code);

}  // namespace vt::cli
