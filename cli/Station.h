#pragma once
// `veltrane-flash station` runs the station of station/ and prints what it
// reports (CmdStation.cpp); the names the command line's code and tests use
// for it.

#include "station/SlotMachine.h"
#include "station/Station.h"

namespace vt::cli {

using station::SlotMachine;
using station::SlotState;
using station::Station;

}  // namespace vt::cli
