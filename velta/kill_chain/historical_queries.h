// The records the IOC scanner's historical hunt receives from events.db, and
// the image file name rule they share.
#pragma once

#include <string>

#include "tool/system_audit/ioc/terms/file_item.h"
#include "tool/system_audit/network_activity.h"
#include "tool/system_audit/port_enumerator.h"
#include "tool/system_audit/registry_key_info.h"
#include "tool/system_audit/runtime_process_info.h"

namespace VELTA::kill_chain {

// The file name and extension of an image path: the text after the drive (up
// to a colon) and the directory (up to the last backslash or slash), with a
// dot and the extension only when the extension is not empty ("a." gives
// "a").
std::wstring ImageFileName(const std::wstring& path);

// The state every historical connection is reported with.
inline constexpr std::uint32_t kHistoricalConnectionState = 5;

}  // namespace VELTA::kill_chain
