/*
 * Tells whether a file or a process is critical to the system by asking a component loaded into a
 * service locator. BuildEnvironment fills a new locator step by step and starts the component; its
 * callers store the result in locator_ only when every step has succeeded. CheckFile and
 * CheckProcess get the checker from that locator under mutex_ and answer "not critical" when it is
 * absent or fails. ResetLocator takes in an update: it shuts the old locator down, lets
 * CopyNewBases replace the module file and builds again. BuildEnvironment reports failure by
 * exception, which its callers catch and log.
 */
#include "velta/sco_verifier.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <tuple>

#include "component/ozu/exception.h"
#include "component/ozu_utils/services.h"
#include "component/sco/interfaces.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"
#include "platform/fs/path.h"
#include "platform/fs/private_file.h"
#include "platform/pe/version_info.h"
#include "qel/qel_env/environment_objects.h"
#include "qel/qel_env/servicelocatorfactry.h"
#include "velta/detail/settings_log.h"

namespace VELTA::BL {

namespace {

using ozu::objptr;
using ozu::result_t;
namespace result = ozu::result;

std::string Narrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

// A 32-bit value needs at most eight digits and the terminator, so 16 characters are enough. No
// prefix is added: 32 gives "20".
std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", value);
  return text;
}

// A component's file, open for reading only: the component has no business
// changing files, so write and set size answer "not implemented".
// A component's read-only file: the stream, and as its descriptor only the
// file's name (the component learns sizes and positions through the stream).
class FileStreamImpl : public ozu::Object<FileStreamImpl, ozu::IIO, ozu::IFileDescriptor> {
 public:
  // Takes over the open file. The path is kept because GetFileName lends out a pointer into it.
  FileStreamImpl(platform::fs::File file, std::wstring path)
      : file_(std::move(file)), path_(std::move(path)) {}

  result_t Read(void* buffer, std::uint32_t size, std::uint32_t* read) override {
    // A null buffer is accepted only for a read of zero bytes.
    if (buffer == nullptr && size != 0) return result::kInvalidArgument;
    std::size_t got = 0;
    // A system error is wrapped as an HRESULT by setting the Win32 facility bits: error 5, access
    // denied, becomes 0x80070005.
    if (const DWORD error = file_.Read(buffer, size, &got); error != 0) return 0x80070000u | error;
    // The count cannot exceed size, so it fits 32 bits. A read shorter than requested still
    // returns success, and the caller learns of it only here.
    if (read) *read = static_cast<std::uint32_t>(got);
    return result::kOk;
  }
  result_t Write(const void*, std::uint32_t, std::uint32_t*) override {
    return result::kNotImplemented;
  }
  result_t Seek(std::uint32_t origin, std::int64_t offset, std::uint64_t* position) override {
    // Origins 0, 1 and 2 are the beginning, the current position and the end.
    if (origin > 2) return result::kInvalidArgument;
    std::uint64_t at = 0;
    if (const DWORD error = file_.Seek(offset, origin, &at); error != 0) return 0x80070000u | error;
    if (position) *position = at;
    return result::kOk;
  }
  // A seek by zero from the current position moves nothing and reports where the stream stands.
  result_t GetPosition(std::uint64_t* position) override { return Seek(1, 0, position); }
  result_t GetSize(std::uint64_t* size) override {
    if (size == nullptr) return result::kInvalidArgument;
    if (const DWORD error = file_.Size(size); error != 0) return 0x80070000u | error;
    return result::kOk;
  }
  result_t SetSize(std::uint64_t) override { return result::kNotImplemented; }
  // Nothing can be written through this stream, so there is nothing to flush and success is the
  // right answer.
  result_t Flush() override { return result::kOk; }

  // The pointer belongs to this object and is valid only while the stream lives; path_ does not
  // change after construction.
  result_t GetFileName(const wchar_t** name) override {
    if (name == nullptr) return result::kInvalidArgument;
    *name = path_.c_str();
    return result::kOk;
  }
  result_t GetAttributes(std::uint32_t*) override { return result::kNotImplemented; }
  result_t GetCreationTime(std::uint64_t*) override { return result::kNotImplemented; }
  result_t GetLastAccessTime(std::uint64_t*) override { return result::kNotImplemented; }
  result_t GetLastWriteTime(std::uint64_t*) override { return result::kNotImplemented; }
  result_t GetFileSize(std::uint64_t*) override { return result::kNotImplemented; }
  result_t SetAttributes(std::uint32_t) override { return result::kNotImplemented; }
  result_t SetCreationTime(std::uint64_t) override { return result::kNotImplemented; }
  result_t SetLastAccessTime(std::uint64_t) override { return result::kNotImplemented; }
  result_t SetLastWriteTime(std::uint64_t) override { return result::kNotImplemented; }

  const std::wstring& path() const { return path_; }

 private:
  platform::fs::File file_;
  std::wstring path_;
};

// The component gets its files through this factory, which is how the read-only rule is enforced
// at the moment of opening.
class FileFactoryImpl : public ozu::Object<FileFactoryImpl, sco::IFileFactory> {
 public:
  result_t CreateFile(const std::wstring& path, std::uint32_t access_share,
                      std::uint32_t disposition, std::uint32_t, ozu::IIO** out) override {
    if (out == nullptr) return result::kInvalidArgument;
    // Whatever the component asks, its files are opened for reading only and
    // never created or truncated.
    if ((access_share & 0xFFFF & ~ozu::io::kRead) != 0 || disposition != ozu::io::kOpenExisting)
      return result::kAccessDenied;
    // The upper half of access_share holds the sharing flags and the lower half the access bits
    // tested above. An upper half of 0x0003 gives share 3, reading and writing.
    const DWORD share = (access_share >> 16) & 0x7;
    DWORD error = 0;
    platform::fs::File file = platform::fs::File::Open(path, platform::fs::GENERIC_READ, share,
                                                       platform::fs::OPEN_EXISTING, 0, &error);
    if (!file) return 0x80070000u | error;
    return ozu::CreateObject<FileStreamImpl, ozu::IIO>(nullptr, out, std::move(file), path);
  }
};

// The line is a parameter because __LINE__ written here would name this helper instead of the step
// that failed. BuildEnvironment relies on the call not returning.
void Throw(int line, result_t code, const wchar_t* text) {
  ozu::throw_system_exception(__FILE__, line, code, text);
}

}  // namespace

// The whole decision is IsPrivateFile's; why receives its reason, which callers add to their log
// line or exception text.
bool IsComponentFileTrusted(const std::wstring& path, std::string* why) {
  return platform::fs::IsPrivateFile(path, why);
}

// Accepts a module only from version 2.4.1 on. A file without readable version information is
// refused just like an old one.
bool ValidateScoVersionBeforeCopy(const std::wstring& path) {
  DWORD handle = 0;
  const DWORD size = platform::pe::GetFileVersionInfoSizeW(path, &handle);
  if (size == 0) return false;
  std::vector<std::uint8_t> block(size);
  if (!platform::pe::GetFileVersionInfoW(path, handle, size, block.data())) return false;
  // VerQueryValueW returns a pointer into block, so the block must stay alive until the data has
  // been copied out.
  const void* value = nullptr;
  UINT len = 0;
  // The query for "\\" asks for the fixed part of the resource. The length is tested before the
  // copy so that a short block is not read past its end.
  if (!platform::pe::VerQueryValueW(block.data(), L"\\", &value, &len) ||
      len < sizeof(platform::pe::VS_FIXEDFILEINFO)) {
    return false;
  }
  platform::pe::VS_FIXEDFILEINFO fixed;
  // Copied rather than cast, so the block's alignment does not matter.
  std::memcpy(&fixed, value, sizeof fixed);
  if (fixed.dwSignature != platform::pe::VS_FFI_SIGNATURE) return false;
  const std::uint32_t major = fixed.dwFileVersionMS >> 16, minor = fixed.dwFileVersionMS & 0xFFFF;
  const std::uint32_t build = fixed.dwFileVersionLS >> 16,
                      revision = fixed.dwFileVersionLS & 0xFFFF;
  VELTA_BL_LOG(500) << "ValidateScoVersionBeforeCopy: version: " << major << "." << minor << "."
                    << build << "." << revision;
  // One tuple: a newer major or minor part is newer whatever the build part.
  return std::tie(major, minor, build) >= std::make_tuple(2u, 4u, 1u);
}

SystemCriticalObjectsVerifier::SystemCriticalObjectsVerifier(ScoVerifierEnvironment environment)
    : environment_(std::move(environment)) {
  // A failed build does not fail the constructor: the object exists without a component,
  // HasComponent returns false, and ResetLocator can try again.
  try {
    locator_ = BuildEnvironment();
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "SystemCriticalObjectsVerifier: initialization failed: " << e.what();
  }
}

SystemCriticalObjectsVerifier::~SystemCriticalObjectsVerifier() {
  // Waits for a check that still holds the mutex before the locator is let go.
  std::lock_guard lock(mutex_);
  locator_.reset();
}

bool SystemCriticalObjectsVerifier::HasComponent() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(locator_);
}

// Works on a local locator, so an exception halfway drops the partly filled one and the member is
// not touched. The verifier's own services go in first, then the modules, and Start comes last.
objptr<ozu::IServiceLocator> SystemCriticalObjectsVerifier::BuildEnvironment() {
  objptr<ozu::IServiceLocator> locator;
  if (environment_.create_locator) locator = environment_.create_locator();
  // Covers both an environment without a factory function and a factory that returned nothing.
  if (!locator) Throw(__LINE__, result::kNotInitialized, L"Cannot create service locator");

  // The environment takes over a reference of its own on the locator.
  locator->AddRef();
  // The two variables are given the folders from the verifier's environment: %BaseFolder% stands
  // for the bases folder and %SystemRoot% for the system root.
  auto environment = qel_env::CreateEnvironment(
      locator.get(),
      {{L"%BaseFolder%", environment_.bases_folder}, {L"%SystemRoot%", environment_.system_root}});
  if (const result_t code = ozu_utils::AddServices(locator.get(), sco::kEnvironmentService,
                                                   {sco::IEnvironment::kIid}, environment.get(),
                                                   sco::kEnvironmentService, false, "IEnvironment");
      ozu::Failed(code)) {
    Throw(__LINE__, code, L"AddServices for IEnvironment failed.");
  }

  FileFactoryImpl* made = nullptr;
  if (const result_t code = ozu::CreateObject<FileFactoryImpl>(locator.get(), &made);
      ozu::Failed(code)) {
    Throw(__LINE__, code, L"Cannot create IFileFactory");
  }
  // Attach takes over the reference CreateObject returned, without adding another; Query then asks
  // for the interface that gets registered.
  auto files = objptr<FileFactoryImpl>::Attach(made).Query<sco::IFileFactory>();
  if (!files) Throw(__LINE__, result::kInterfaceNotSupported, L"Cannot create IFileFactory");
  if (const result_t code =
          ozu_utils::AddServices(locator.get(), sco::kFileFactoryService, {sco::IFileFactory::kIid},
                                 files.get(), sco::kFileFactoryService, false, "IFileFactory");
      ozu::Failed(code)) {
    Throw(__LINE__, code, L"AddServices for IFileFactory failed.");
  }

  // The check has to precede the load, since loading a module can already run its code. The reason
  // goes into the exception text and from there into the log.
  if (std::string why; !qel_env::IsModuleTrusted(environment_.packed_io_module, &why)) {
    Throw(
        __LINE__, result::kAccessDenied,
        (L"Refusing component " + environment_.packed_io_module + L": " + platform::Utf8ToWide(why))
            .c_str());
  }
  if (const result_t code = ozu_utils::AddServicesFromModule(
          locator.get(), sco::kPackedIoClass, {sco::IPackedIOFactory::kIid}, nullptr, 0, false,
          "IPackedIOFactory", environment_.packed_io_module);
      ozu::Failed(code)) {
    Throw(__LINE__, code, L"AddServices for IPackedIOFactory failed.");
  }

  // The module is loaded from the data folder, where CopyNewBases puts it, not from the bases
  // folder. Its name must end in a four-character extension such as ".dll", because the last four
  // characters are cut off for the loader.
  const std::wstring module = environment_.data_folder + kScoModuleFile;
  if (std::string why; !IsComponentFileTrusted(module, &why)) {
    Throw(__LINE__, result::kAccessDenied,
          (L"Refusing component " + module + L": " + platform::Utf8ToWide(why)).c_str());
  }
  // The module loader adds ".dll" itself.
  const std::wstring stem = module.substr(0, module.size() - 4);
  // One class is registered under two interfaces: IScoChecker answers the questions, IObjectState
  // starts the component.
  if (const result_t code = ozu_utils::AddServicesFromModule(
          locator.get(), sco::kScoClass, {sco::IScoChecker::kIid, sco::IObjectState::kIid}, nullptr,
          0, false, "ISystemCriticalObjects", stem);
      ozu::Failed(code)) {
    Throw(__LINE__, code, L"AddServices for ISystemCriticalObjects failed.");
  }

  objptr<sco::IObjectState> state;
  if (const result_t code = locator->GetService(sco::IObjectState::kIid, 0,
                                                reinterpret_cast<void**>(state.Receive()));
      ozu::Failed(code)) {
    Throw(__LINE__, code, L"Cannot get IObjectState");
  }
  // A component that does not start fails the whole build, so a locator that reaches locator_
  // always holds a started one.
  if (const result_t code = state->Start(0); ozu::Failed(code)) {
    Throw(__LINE__, code, L"Cannot verify sco");
  }
  return locator;
}

// Reads locator_ without locking, so the caller must hold mutex_. The result of GetService is not
// looked at: a failure leaves the pointer empty, which both callers test for.
objptr<sco::IScoChecker> SystemCriticalObjectsVerifier::Checker() const {
  objptr<sco::IScoChecker> checker;
  if (locator_) {
    locator_->GetService(sco::IScoChecker::kIid, 0, reinterpret_cast<void**>(checker.Receive()));
  }
  return checker;
}

int SystemCriticalObjectsVerifier::CheckFile(std::uint32_t flags, const ScoFile& file) {
  try {
    // Status 2 means undecided, and only then is the component asked. If the reputation callback
    // returns 1, the answer is "not critical" at once; if it returns 2, or was not asked,
    // kScoAskComponent decides. With kScoAskCloud alone the result is therefore never critical.
    int status = 2;
    if ((flags & kScoAskCloud) && environment_.file_reputation)
      status = environment_.file_reputation(file);
    if (status != 2 || !(flags & kScoAskComponent)) return kScoNotCritical;
    // Taken only after the reputation call, so a slow lookup does not hold up other checks or a
    // reset.
    std::lock_guard lock(mutex_);
    const auto checker = Checker();
    if (!checker) return kScoNotCritical;
    bool critical = false;
    // The flag counts only when the call itself succeeded; an error from the component reads as
    // "not critical".
    if (ozu::Succeeded(checker->CheckFile(locator_.get(), file.path, &critical)) && critical)
      return kScoCritical;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "SystemCriticalObjectsVerifier: CheckFile failed: " << e.what();
  }
  return kScoNotCritical;
}

int SystemCriticalObjectsVerifier::CheckProcess(std::uint32_t flags, const ScoProcess& process) {
  // Processes have no reputation stage, so without the component flag there is nobody to ask.
  if (!(flags & kScoAskComponent)) return kScoNotCritical;
  try {
    std::lock_guard lock(mutex_);
    const auto checker = Checker();
    if (!checker) return kScoNotCritical;
    bool critical = false;
    // A known image path is passed along; otherwise the component has just the process id to go
    // by.
    const result_t code = process.has_image_path
                              ? checker->CheckProcessWithPath(locator_.get(), process.pid,
                                                              process.image_path, &critical)
                              : checker->CheckProcess(locator_.get(), process.pid, &critical);
    if (ozu::Succeeded(code) && critical) return kScoCritical;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "SystemCriticalObjectsVerifier: CheckProcess failed: " << e.what();
  }
  return kScoNotCritical;
}

// Takes no lock itself. ResetLocator calls it with mutex_ held and after releasing the old
// locator. A refusal or an error ends in a log entry, not in a return value.
void SystemCriticalObjectsVerifier::CopyNewBases() {
  const std::wstring source = environment_.bases_folder + kScoModuleFile;
  const std::wstring target = environment_.data_folder + kScoModuleFile;
  std::string why;
  // A refusal on version skips the second check, so why stays empty and the log line ends without
  // a reason.
  if (!ValidateScoVersionBeforeCopy(source) || !IsComponentFileTrusted(source, &why)) {
    VELTA_BL_LOG(300) << "CopyNewBases: doesnt copy " << Narrow(source) << " to " << Narrow(target)
                      << (why.empty() ? "" : ": ") << why;
    return;
  }
  // Copied beside the target and renamed over it: a module still mapped from
  // the old file keeps its own pages instead of seeing them rewritten.
  const std::wstring staged = target + L".new";
  // The false argument allows overwriting, so a staged file left by an earlier attempt does not
  // block this one.
  DWORD error = platform::fs::CopyFile(source, staged, false);
  if (error == 0) {
    error = platform::fs::MoveFileEx(staged, target, platform::fs::MOVEFILE_REPLACE_EXISTING);
  }
  // Covers both steps. A failed copy never reaches the rename, so the target in use stays as it
  // was.
  if (error != 0) {
    VELTA_BL_LOG(300) << "CopyNewBases: failed to copy " << Narrow(source) << " to "
                      << Narrow(target) << ": result=0x" << Hex(error);
    return;
  }
  // The copy must be as private as the folder it lands in.
  if (const auto host = platform::fs::TryToHostPath(target)) {
    // The mode becomes 0644: the owner may write, everyone else only read. An error is ignored
    // here, but BuildEnvironment runs IsComponentFileTrusted on this file again before loading it.
    std::error_code ignored;
    std::filesystem::permissions(
        *host,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
            std::filesystem::perms::group_read | std::filesystem::perms::others_read,
        std::filesystem::perm_options::replace, ignored);
  }
  VELTA_BL_LOG(300) << "CopyNewBases: copyed " << Narrow(source) << " to " << Narrow(target);
}

void SystemCriticalObjectsVerifier::ResetLocator() {
  // Held from the shutdown through the rebuild, so checks wait and find either the old component
  // or the final outcome, not a state in between.
  std::lock_guard lock(mutex_);
  try {
    if (locator_) {
      objptr<ozu_utils::IShutdown> shutdown;
      // A locator without IShutdown is accepted and simply released.
      if (ozu::Succeeded(locator_->GetService(ozu_utils::IShutdown::kIid, 0,
                                              reinterpret_cast<void**>(shutdown.Receive())))) {
        shutdown->Shutdown();
      }
      locator_.reset();
    }
    // Its outcome is not reported back: when nothing was copied, the environment is rebuilt from
    // the module already in the data folder.
    CopyNewBases();
    // If the build throws, locator_ stays empty and component checks answer "not critical" until a
    // later reset succeeds.
    locator_ = BuildEnvironment();
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "SystemCriticalObjectsVerifier: reset locator failed: " << e.what();
  }
}

}  // namespace VELTA::BL
