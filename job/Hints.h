#pragma once
// What to try next after a failure, in a few words: the hint beside a
// result's detail ("no device answered the probe" / "is the board powered
// and in boot-loader mode? ..."). The detail says what happened; the hint,
// where there is something to try, what to do about it.

#include <string>

#include "job/Ports.h"
#include "update/CodeUpdate.h"

namespace vt::job {

// After the update ran (or refused the image before sending).
std::string updateHint(const update::Result& u);
// For the reason an image is refused (Image::problemInWords(); the
// window's Image::problemText() gets the hints of its own words).
std::string imageHint(const std::string& imageProblem);
// A file this user may not read ("permission denied"): what to do.
std::string readPermissionHint();
// A port that did not open: why not (the link's text) decides.
std::string openHint(const PortSpec& port, const std::string& linkError);
// A port that opened where nothing answered the probe.
std::string noAnswerHint();
// A machine without any serial port (kNoPorts).
std::string noPortsHint();

// The text without a leading "PORT: ": a line names its port once.
std::string withoutPortName(const std::string& text, const std::string& port);
// "DETAIL; HINT", or the detail alone.
std::string detailWithHint(const std::string& detail, const std::string& hint);

}  // namespace vt::job
