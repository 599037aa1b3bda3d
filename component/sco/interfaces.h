// The interfaces between the system-critical-objects verifier of the service
// and the component modules it hosts (sys_critical_obj, packed_io). Host and
// modules share nothing but these declarations and the framework's.
#pragma once

#include <cstdint>
#include <string>

#include "component/ozu/environment.h"
#include "component/ozu/io.h"
#include "component/ozu/object.h"
#include "component/ozu/service_locator.h"

namespace sco {

using ozu::iid_t;
using ozu::result_t;

// Service and class ids of the component environment.
inline constexpr std::uint32_t kEnvironmentService = 0xDADAC663u;
inline constexpr std::uint32_t kFileFactoryService = 0x325E6BC8u;
inline constexpr std::uint32_t kPackedIoClass = 0xF8A6F064u;
inline constexpr std::uint32_t kScoClass = 0xCB859602u;

// The environment's variables ("%BaseFolder%", "%SystemRoot%"): the
// framework's environment, served under the class id kEnvironmentService.
using IEnvironment = ozu::IEnvironment;

// The host's file access for components.
using IFileFactory = ozu::IFileFactory;

// Reads packed base files: a stream that starts with the packed signature is
// unpacked, any other stream is read as it is.
struct IPackedIOFactory : ozu::IObject {
  static constexpr iid_t kIid = kPackedIoClass;
  // The same interface under the id the cloud environment registers it by;
  // kCloudObjectModelIid, registered beside it, gives the object model alone.
  static constexpr iid_t kCloudIid = 0x5FD84AFFu;
  static constexpr iid_t kCloudObjectModelIid = 0xDA859BD3u;
  virtual result_t OpenPacked(ozu::IIO* packed, ozu::IIO** out) = 0;

 protected:
  ~IPackedIOFactory() = default;
};

// The checker of the system-critical-objects component. Slots 5, 7 and 8 are
// kept for later forms and answer ozu::result::kNotImplemented.
struct IScoChecker : ozu::IObject {
  static constexpr iid_t kIid = 0xB431A0A7u;
  virtual result_t CheckProcess(ozu::IServiceLocator* locator, std::uint32_t pid,
                                bool* critical) = 0;  // 4
  virtual result_t Reserved5() = 0;                   // 5
  virtual result_t CheckFile(ozu::IServiceLocator* locator, const std::wstring& path,
                             bool* critical) = 0;  // 6
  virtual result_t Reserved7() = 0;                // 7
  virtual result_t Reserved8() = 0;                // 8
  virtual result_t CheckProcessWithPath(ozu::IServiceLocator* locator, std::uint32_t pid,
                                        const std::wstring& image_path, bool* critical) = 0;  // 9

 protected:
  ~IScoChecker() = default;
};

// The component's state: Start(0) loads its data.
struct IObjectState : ozu::IObject {
  static constexpr iid_t kIid = 0xA04E6DB0u;
  virtual result_t Start(std::uint32_t argument) = 0;

 protected:
  ~IObjectState() = default;
};

// The list file the component reads from the bases folder: one image name a
// line ("lsass.exe"); '#' starts a comment.
inline constexpr wchar_t kCriticalListFile[] = L"sco_critical.lst";

}  // namespace sco
