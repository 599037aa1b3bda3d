/*
 * Maps attribute paths of a volume to a stored volume record. Plain fields are passed through,
 * while the drive type and file system flags are turned into text by helpers of the volume
 * enumerator and the creation time into Unix time.
 */
#include "tool/system_audit/ioc/terms/volume_item.h"

#include "tool/system_audit/convertor.h"

namespace system_audit::ioc::terms {

namespace {

// The order is that of the case numbers in attribute(), so a path moved here would return another
// field's value.
constexpr std::wstring_view kVolumePaths[] = {
    L"VolumeItem/VolumeName",
    L"VolumeItem/DriveLetter",
    L"VolumeItem/DevicePath",
    L"VolumeItem/Name",
    L"VolumeItem/Type",
    L"VolumeItem/SerialNumber",
    L"VolumeItem/FileSystemFlags",
    L"VolumeItem/FileSystemName",
    L"VolumeItem/ActualAvailableAllocationUnits",
    L"VolumeItem/TotalAllocationUnits",
    L"VolumeItem/BytesPerSector",
    L"VolumeItem/SectorsPerAllocationUnit",
    L"VolumeItem/CreationTime",
    L"VolumeItem/IsMounted",
};

}  // namespace

std::wstring volume_item::name() const {
  return L"VolumeItem";
}

term_value volume_item::attribute(const std::wstring& path) const {
  const volume_info& v = volume_;
  switch (find_path(path, kVolumePaths).value_or(~std::size_t{0})) {
    case 0:
      return make_text_value(v.volume_name);
    case 1:
      return make_text_value(v.dos_name);
    case 2:
      return make_text_value(v.device_name);
    case 3:
      // Name is the volume's label; VolumeName, DriveLetter and DevicePath above come from three
      // other fields.
      return make_text_value(v.label);
    case 4:
      return make_text_value(volume_enumerator::drive_type_text(v.drive_type));
    case 5:
      return make_uint32_value(v.serial_number);
    case 6:
      return make_text_value(volume_enumerator::file_system_flags_text(v.file_system_flags));
    case 7:
      return make_text_value(v.file_system_name);
    case 8:
      // Both totals count allocation units, not bytes. Bytes follow from the two sizes below: 1000
      // units of 8 sectors with 512 bytes each are 4,096,000 bytes.
      return make_uint64_value(v.available_allocation_units);
    case 9:
      return make_uint64_value(v.total_allocation_units);
    case 10:
      return make_uint32_value(v.bytes_per_sector);
    case 11:
      return make_uint32_value(v.sectors_per_allocation_unit);
    case 12:
      return make_int64_value(convertor::filetime_to_unix_time(v.creation_time));
    // The enumerator marks a volume whose file system was not recognized.
    case 13:
      return make_text_value(v.recognized ? L"true" : L"false");
    default:
      throw_unknown_attribute();
  }
}

bool volume_item::exists(const std::wstring& path) const {
  return find_path(path, kVolumePaths).has_value();
}

}  // namespace system_audit::ioc::terms
