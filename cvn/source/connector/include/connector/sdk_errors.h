// The codes of the management-SDK errors the connector raises (module "QVSTD").
#pragma once

namespace VELTA::CVN::SdkError {

inline constexpr char kModule[] = "QVSTD";
inline constexpr long kObjectNotCreated = 1183;
inline constexpr long kItemNotReadable = 1184;
inline constexpr long kValueNotCreated = 1185;
inline constexpr long kItemNotFound = 1186;
inline constexpr long kNullArgument = 1187;
inline constexpr long kIndexOutOfRange = 1188;
inline constexpr long kNoPolicyValue = 1192;
inline constexpr long kNotSupported = 1194;
inline constexpr long kGeneralFailure = 1195;
inline constexpr long kBadList = 1199;

}  // namespace VELTA::CVN::SdkError
