// The texts that travel with a packed quarantine or backup object: the
// computer's system information and the object's description, both Windows
// profile files, and the names of the object statuses.
#pragma once

#include <cstdint>
#include <string>

namespace qb {
struct object;
}

namespace VELTA::BL {

// "Infected", "Warning", "Suspicious", "ByUser", "FalseAlarm", "Cured" for
// 1-6, "Unknown" for any other status.
std::wstring QBObjectStatusName(std::int32_t status);

// Section "Info": OsVersion (the full Windows text), ProductName and
// ProductVersion (the installed package's, Settings::kProductCode, empty
// without one) and an empty
// AVBasesDate, in this order. A key that cannot be written raises
// error::win32exception.
void WriteSysInfoFile(const std::wstring& path);

// Section "General": ObjectName (the row's folder, a backslash unless the
// folder is empty or already ends in one, and its name), ThreatName and
// ObjectStatus, in this order.
void WriteObjectDescriptionFile(const std::wstring& path, const qb::object& row);

}  // namespace VELTA::BL
