// The XML namespace URNs that the stored settings, task and policy files carry
// on their root element.
#pragma once

namespace VELTA::BL::detail {

inline constexpr const wchar_t* kSettingsNamespaceUrn =
    L"urn:lumetrica.com/products/velta/1.0/settings";
inline constexpr const wchar_t* kPolicyNamespaceUrn =
    L"urn:lumetrica.com/products/velta/1.0/policy";

}  // namespace VELTA::BL::detail
