// The business-logic channel "bl" of the main service's utilities. Lines go to
// the sink set here; every program that links the tool libraries points it at
// the logging library's "bl" logger first thing (InstallToolLogSink of
// velta/detail/settings_log.h). Without a sink (tests that capture nothing),
// lines of level 200 and more urgent go to stderr.
#pragma once

#include <functional>
#include <string>

namespace VELTA::BL {

using LogSink = std::function<void(int level, const std::string& text)>;

void SetLogSink(LogSink sink);
void Log(int level, const std::string& text);

}  // namespace VELTA::BL
