/*
 * Chooses the advice that goes beside a failure. Some hints follow from an update's outcome code,
 * others from searching the wording of an error or refusal text, so those phrases are tied to the
 * code that produces them: a reworded message quietly loses its hint. An empty string means there
 * is nothing to suggest. Two helpers at the end trim a repeated port name from a text and join
 * detail to hint.
 */
#include "job/Hints.h"

#include "link/PlatformBackend.h"

namespace vt::job {

namespace {

// The page of the documentation about the failures users meet.
constexpr char kTroubleshooting[] = "; see docs/troubleshooting.md";
constexpr char kThisBoard[] = "is it the image for this board?";
constexpr char kReset[] = "reset the board into boot-loader mode and write again";

// A text shorter than the head compares unequal, so no length check is needed.
bool startsWith(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }
bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

std::string noAnswerHint() {
  return "is the board powered and in boot-loader mode? `veltrane-flash ports` lists the ports" +
         std::string(kTroubleshooting);
}

std::string noPortsHint() {
  return "is the adapter plugged in? `veltrane-flash ports` lists the ports" + std::string(kTroubleshooting);
}

// The first match wins, and an unknown or empty problem gets no hint. "not an image" must open the
// text, while the other phrases may stand anywhere in it, for instance after a path.
std::string imageHint(const std::string& problem) {
  if (startsWith(problem, "not an image"))
    return "`veltrane-flash pack` makes an image from a raw binary or an Intel HEX file";
  if (contains(problem, "not a whole number of"))
    return "`veltrane-flash pack --pad` makes an image of whole blocks";
  if (contains(problem, "ends before the slice")) return "the file is cut short: copy it again";
  if (contains(problem, "changed while")) return "write again once the file is complete";
  if (contains(problem, "permission denied")) return readPermissionHint();
  return {};
}

std::string readPermissionHint() {
#ifdef _WIN32
  return "this user may not read the file, or another program keeps it locked: copy it where you may read it, or "
         "close that program";
#else
  return "this user may not read the file (`ls -l` shows its owner and mode): copy it where you may read it, or have "
         "its owner allow reading (chmod a+r)";
#endif
}

// The permission hint for the port's device comes first and hides the rest when there is one.
// After that the link's text decides between a port that does not exist and one that is held by
// another program.
std::string openHint(const PortSpec& port, const std::string& linkError) {
  const std::string permission = permissionHint(deviceOf(port));
  if (!permission.empty()) return permission;
  if (contains(linkError, "no such port") || contains(linkError, "No such file")) {
    // Lists the ports present now, so a mistyped name can be corrected at once. The separator is
    // added before each name but the first: COM3 and COM7 give "COM3, COM7".
    std::string names;
    for (const auto& e : link::listComPorts()) names += (names.empty() ? "" : ", ") + comPort(e.com).given;
    return names.empty() ? "there is no serial port now: is the adapter plugged in? see docs/troubleshooting.md"
                         : "the ports there are: " + names + " (`veltrane-flash ports` says what each is)" +
                               kTroubleshooting;
  }
  if (contains(linkError, "busy") || contains(linkError, "in use") || contains(linkError, "locked"))
    return "wait until that program is done with it (or end it), then try again" + std::string(kTroubleshooting);
  return {};
}

// Turns the outcome of an update into advice. For the configuration and address steps it matters
// whether the device sent a refusal or fell silent: a refusal points at the wrong image, silence
// at a board that needs a reset.
std::string updateHint(const update::Result& u) {
  using O = update::Outcome;
  // A non-empty rejected field means the device did answer, but with a refusal.
  const bool refused = !u.rejected.empty();
  switch (u.outcome) {
    case O::Ok:
    case O::Interrupted:
      return {};
    case O::ImageRefused:
      return imageHint(u.imageProblem);
    // These two arise before an update starts; their hints come from openHint and noAnswerHint
    // when the port is probed.
    case O::PortUnavailable:
    case O::NoDevice:
      return {};
    case O::NoHandshake:
      return "the device answered the probe but not the handshake: " + std::string(kReset);
    case O::ConfigFailed:
      if (!refused) return "the device stopped answering: " + std::string(kReset);
      if (u.item == 1 || u.item == 2)
        return "the image's check words do not match this device: " + std::string(kThisBoard);
      if (u.item == 3) return "the device's item-3 value lies outside the image's range: " + std::string(kThisBoard);
      return "the device refused the image's item " + std::to_string(u.item) + ": " + kThisBoard;
    case O::StartAddressFailed:
    case O::EndAddressFailed:
      if (!refused) return "the device stopped answering: " + std::string(kReset);
      return std::string("the device refused the image's ") + (u.outcome == O::StartAddressFailed ? "start" : "end") +
             " address: " + kThisBoard;
    case O::TransferFailed:
      // A long gap between polls means this computer stalled, so blaming the cable would mislead.
      if (u.longestPollGapMs >= update::kHostStallMs)
        return "the computer was too busy to read the line: write again with less running beside it";
      return "check the cable and the adapter, then write again (the whole image is sent again)" +
             std::string(kTroubleshooting);
    case O::ClosingFailed:
      return "every block was acknowledged but the device did not confirm the end: write again";
    case O::LinkFailed:
      return "is the cable still plugged in? plug it in again and write again" + std::string(kTroubleshooting);
  }
  // Reached for a value outside the enumeration; the switch has no default.
  return {};
}

// Removes the port name where the caller prints it already. With port "COM3", "COM3: no answer"
// becomes "no answer" and "COM3 is in use" becomes "the port is in use". The separator belongs to
// the match, so "COM30: no answer" stays whole.
std::string withoutPortName(const std::string& text, const std::string& port) {
  if (port.empty()) return text;
  if (startsWith(text, port + ": ")) return text.substr(port.size() + 2);
  // "COM3 is in use by ...": the port is the line's first word already.
  if (startsWith(text, port + " ")) return "the port" + text.substr(port.size());
  return text;
}

std::string detailWithHint(const std::string& detail, const std::string& hint) {
  if (hint.empty()) return detail;
  if (detail.empty()) return hint;
  return detail + "; " + hint;
}

}  // namespace vt::job
