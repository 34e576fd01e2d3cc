#pragma once
// --control: veltrane-sim plays a fixture, one command a line on stdin:
//
//   insert N   a fresh board (erased memory; with --replay a fresh replay)
//              answers on COMN; the port must be plugged and empty. It is a
//              boot loader that has just started: it ignores blocks until
//              its handshake and configuration items
//   remove N   the board is gone, the port stays: silence; the board's
//              memory file (--memory-out) is written
//   unplug N   the port's link disappears from the folder and its terminal
//              closes (a host holding it open sees it lost); a board in it
//              is removed first
//   plug N     the port (back) in the folder, on a new terminal, no board
//
// N is a port number 1..255; plug takes a number never published before
// too (its lock is taken then). Blank lines are skipped. Each other line is
// answered on stdout, once it has taken effect, with "ok LINE" or
// "error LINE: REASON" (LINE as read, blanks trimmed), so that a test can
// wait for the answer instead of sleeping.

#include <string>
#include <string_view>
#include <vector>

#include "sim/program/Options.h"
#include "sim/program/PublishedPort.h"

namespace vt::sim {

// Carries out one control line; returns its answer without line end, or ""
// for a blank line.
std::string runControlLine(std::string_view line, std::vector<Port>& ports, const Options& o);

// Takes the board out of the port: its memory file is written, what it
// dropped is reported and its replies still waiting are lost. False when
// the memory file could not be written.
bool removeBoard(Port& p, const Options& o);

// Puts a fresh board into the port (the next board number); `inserted`: by
// a command, a board that has just started (makeDevice).
void insertBoard(Port& p, const Options& o, bool inserted);

}  // namespace vt::sim
