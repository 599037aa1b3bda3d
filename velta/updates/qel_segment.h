// The cloud network's regional segment: after new bases are accepted the
// segment container delivered with the cloud-network files is unpacked, and
// when its segment asks for it, every active user session is told (at most
// once in six months per segment) that the software processes data under the
// laws of its region.
#pragma once

#include <cstdint>
#include <string>

namespace VELTA::BL {

// Six months of 2,629,746 seconds (the average Gregorian month).
inline constexpr std::int64_t kQelNoticePeriodSeconds = 15778476;

// Never reports failure: every problem is logged and ends the check or makes
// it act on "0" values.
void CheckQelSegment(const std::wstring& bases_dir, const std::wstring& temp_folder,
                     const std::wstring& reg_key, const std::wstring& text,
                     const std::wstring& title);

// Shows the notice in every active session; how many received it.
std::uint32_t QelRegionNotify(const std::wstring& text, const std::wstring& title);

// The segment file ("qcsf.xml") of the container: the root's "segment" and
// "notify" attributes and its text (the tag). A file that is missing, larger
// than 1 MiB, declares a document type, is no XML document or names a
// segment longer than a registry value name reads as "0" for all three.
struct QelSegment {
  std::wstring segment = L"0";
  std::wstring notify = L"0";
  std::wstring tag = L"0";
};
QelSegment ReadSegmentFile(const std::wstring& path);

// HKLM\<reg_key>\QelRegions\<segment>: seconds since 1970, 0 when none.
std::int64_t ReadQelNoticeTime(const std::wstring& reg_key, const std::wstring& segment);
void WriteQelNoticeTime(const std::wstring& reg_key, const std::wstring& segment,
                        std::int64_t seconds);

}  // namespace VELTA::BL
