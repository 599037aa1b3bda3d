// Constant texts shared by the service's features.
#pragma once

namespace VELTA::BL::constants {

// The product version of this build.
inline constexpr const wchar_t* kProductVersion = L"3.12.1.399";

// The event filters' value of a fact field the event does not carry.
inline constexpr const wchar_t* kUndefinedFactValue = L"%QV_UNDEF%";
// The bases manifest file.
inline constexpr const wchar_t* kBasesManifestName = L"zanbase.mft";
// Name prefix of isolation profiles created by managed detection.
inline constexpr const wchar_t* kIsolationProfilePrefix = L"MDR_Network_Isolation_Profile_";
// Element names of event-log publisher metadata templates.
inline constexpr const wchar_t* kTemplateData = L"data";
inline constexpr const wchar_t* kTemplate = L"template";
inline constexpr const wchar_t* kTemplateStruct = L"struct";

}  // namespace VELTA::BL::constants
