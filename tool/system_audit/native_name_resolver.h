// Native object-manager paths ("\Device\HarddiskVolume3\x", "\SystemRoot\y",
// "\Device\Mup\server\share\z") in their DOS form. One resolver per process
// remembers each volume it has resolved.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace system_audit {

class native_name_resolver {
 public:
  // The process-wide resolver, made on the first call.
  static native_name_resolver& instance();

  // A fresh resolver with the four fixed entries (the redirector and MUP as
  // "\", \SystemRoot and \Windows as the expanded %SystemRoot%).
  native_name_resolver();

  // The DOS form; "" stays "". A path without a known volume prefix raises
  // error::win32exception 1168 "Unable to extract a native volume name from '...'".
  std::wstring to_dos_path(const std::wstring& path);
  // The volume prefix of a native path (case-sensitive test), or "".
  static std::wstring extract_volume(const std::wstring& path);
  // The DOS name of a volume: the map, then FilterGetDosName, then the drive
  // search; none raises 1168 "Unable to get Dos Device Name for '...'".
  std::wstring resolve_volume(const std::wstring& volume);
  // Adds an entry; one already there raises 52 "Duplicate volume name '...'
  // in the VolumeNameDosNameMap".
  std::wstring add_mapping(const std::wstring& volume, const std::wstring& dos_name);

 private:
  std::wstring add_mapping_locked(const std::wstring& volume, const std::wstring& dos_name);

  std::mutex mutex_;
  std::map<std::wstring, std::wstring> volumes_;
};

}  // namespace system_audit
