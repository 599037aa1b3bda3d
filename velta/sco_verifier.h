// The system-critical-objects verifier: whether a file or a process is one
// the service must never block, terminate or remove. It asks the cloud file
// reputation where told to, and the system-critical-objects component of the
// bases, hosted in a small component environment that ResetLocator rebuilds
// when new bases arrive. Checks never throw: anything undecided answers 1.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "component/ozu/object.h"
#include "component/ozu/service_locator.h"

namespace sco {
struct IScoChecker;
}

namespace VELTA::BL {

inline constexpr std::uint32_t kScoAskCloud = 1;
inline constexpr std::uint32_t kScoAskComponent = 4;

// Check results.
inline constexpr int kScoCritical = 0;
inline constexpr int kScoNotCritical = 1;

struct ScoFile {
  std::wstring path;
  std::vector<std::uint8_t> hash;
};

struct ScoProcess {
  std::uint32_t pid = 0;
  bool has_image_path = false;
  std::wstring image_path;
};

class ISystemCriticalObjectsVerifier {
 public:
  virtual int CheckProcess(std::uint32_t flags, const ScoProcess& process) = 0;
  virtual int CheckFile(std::uint32_t flags, const ScoFile& file) = 0;
  virtual ~ISystemCriticalObjectsVerifier() = default;
};

// What the agent supplies: where the component environment comes from and
// where its files lie.
struct ScoVerifierEnvironment {
  // Makes the service locator of a new component environment; empty (or a
  // null answer) while the cloud environment is not available, and the
  // verifier then works without a component.
  std::function<ozu::objptr<ozu::IServiceLocator>()> create_locator;
  // The cloud file reputation; 2 means not known. Empty: always 2.
  std::function<int(const ScoFile&)> file_reputation;
  std::wstring data_folder;   // the product's "Data\" folder, with the backslash
  std::wstring bases_folder;  // the current bases folder, with the backslash
  std::wstring system_root;   // expanded %SystemRoot%
  std::wstring packed_io_module = L"packed_io";
};

inline constexpr wchar_t kScoModuleFile[] = L"sys_critical_obj.dll";

// Whether a component file may be loaded into the service: a regular file
// (not a link) owned by the service's account, in a folder owned by that
// account or the superuser, neither writable by group or others. `why` names
// the refusal.
bool IsComponentFileTrusted(const std::wstring& path, std::string* why);

// Whether the component at `path` may replace the one in use: its version
// (major, minor, build) is at least (2, 4, 1), compared as one tuple.
bool ValidateScoVersionBeforeCopy(const std::wstring& path);

class SystemCriticalObjectsVerifier : public ISystemCriticalObjectsVerifier {
 public:
  explicit SystemCriticalObjectsVerifier(ScoVerifierEnvironment environment);
  ~SystemCriticalObjectsVerifier() override;

  int CheckProcess(std::uint32_t flags, const ScoProcess& process) override;
  int CheckFile(std::uint32_t flags, const ScoFile& file) override;

  // Shuts the component down, copies a newer component from the current
  // bases (version check, trust check) and builds the environment anew.
  void ResetLocator();

  bool HasComponent() const;

 private:
  ozu::objptr<ozu::IServiceLocator> BuildEnvironment();
  // The component's checker, under the lock; null without a component.
  ozu::objptr<sco::IScoChecker> Checker() const;
  void CopyNewBases();

  ScoVerifierEnvironment environment_;
  mutable std::recursive_mutex mutex_;
  ozu::objptr<ozu::IServiceLocator> locator_;
};

}  // namespace VELTA::BL
