// The system-critical-objects component: a file or process is critical when
// its image is one of the core session images listed in the bases
// ("%BaseFolder%sco_critical.lst") and lies directly in
// %SystemRoot%\System32. The list is read through the host's file factory and,
// when the environment has one, the packed I/O factory.
#include <cwctype>
#include <mutex>
#include <set>
#include <string>

#include "component/ozu_utils/services.h"
#include "component/sco/interfaces.h"
#include "component/sco/modules/module_object.h"
#include "platform/pe/elf_version_note.h"

#ifndef SCO_VERSION
// The commas expand into the four arguments of MakeVersionNote, so a build that defines
// SCO_VERSION itself must also give four comma-separated values.
#define SCO_VERSION 2, 4, 1, 0
#endif
VELTA_MODULE_VERSION_BLOCK(::platform::pe::elf::MakeVersionNote(SCO_VERSION));

namespace {

using ozu::result_t;
namespace result = ozu::result;

// Gives null both for a null locator and for a failed lookup, so callers have one case to test.
// The caller owns the reference it gets and here hands it straight to a Ref.
template <class I>
I* Get(ozu::IServiceLocator* locator, std::uint32_t class_id = 0) {
  void* out = nullptr;
  if (locator == nullptr || ozu::Failed(locator->GetService(I::kIid, class_id, &out)))
    return nullptr;
  return static_cast<I*>(out);
}

// The environment carries UTF-16; these names and paths are within the BMP.
bool Expand(ozu::IEnvironment* environment, const std::wstring& text, std::wstring* out) {
  ozu::types::wstring_t wide;
  for (wchar_t c : text) wide.push_back(static_cast<char16_t>(c));
  ozu::types::wstring_t expanded;
  if (ozu::Failed(environment->ExpandString(wide, &expanded))) return false;
  out->assign(expanded.begin(), expanded.end());
  return true;
}

// Gives up its one reference on every way out of a scope, which is what lets Start return early
// from the middle of its work. It must not be copied, since each copy would release the same
// reference.
template <class I>
struct Ref {
  I* p = nullptr;
  ~Ref() {
    if (p) p->Release();
  }
};

std::wstring Lower(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

// Widens byte by byte without decoding UTF-8, so it suits ASCII names only. The unsigned loop
// variable keeps bytes from 0x80 up from being sign-extended.
std::wstring FromUtf8Ascii(const std::string& line) {
  std::wstring out;
  for (unsigned char c : line) out.push_back(static_cast<wchar_t>(c));
  return out;
}

class ScoComponent : public sco_module::ModuleObject<ScoComponent, sco::IScoChecker,
                                                     sco::IObjectState, ozu_utils::IShutdown> {
 public:
  explicit ScoComponent(ozu::IServiceLocator* locator) : locator_(locator) {
    if (locator_) locator_->AddRef();
  }

  // Builds the name set and the folder prefix in locals and stores them once the whole list has
  // been read, so a failed call leaves the members as they were. After Shutdown locator_ is null,
  // both lookups give null and the call ends in kNotInitialized.
  result_t Start(std::uint32_t) override {
    std::lock_guard lock(mutex_);
    Ref<sco::IEnvironment> environment{Get<sco::IEnvironment>(locator_, sco::kEnvironmentService)};
    Ref<sco::IFileFactory> files{Get<sco::IFileFactory>(locator_)};
    if (!environment.p || !files.p) return result::kNotInitialized;
    std::wstring list_path, system32;
    if (!Expand(environment.p, std::wstring(L"%BaseFolder%") + sco::kCriticalListFile,
                &list_path) ||
        !Expand(environment.p, L"%SystemRoot%\\System32\\", &system32)) {
      return result::kNotInitialized;
    }
    Ref<ozu::IIO> raw;
    if (const result_t code = files.p->CreateFile(list_path, ozu::io::kRead | ozu::io::kShareRead,
                                                  ozu::io::kOpenExisting, 0, &raw.p);
        ozu::Failed(code)) {
      return code;
    }
    Ref<ozu::IIO> stream;
    if (Ref<sco::IPackedIOFactory> packed{Get<sco::IPackedIOFactory>(locator_)}; packed.p) {
      if (const result_t code = packed.p->OpenPacked(raw.p, &stream.p); ozu::Failed(code))
        return code;
    } else {
      // Both Ref objects will release, so the shared stream needs a second reference here.
      raw.p->AddRef();
      stream.p = raw.p;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
      std::uint32_t got = 0;
      if (const result_t code = stream.p->Read(buffer, sizeof buffer, &got); ozu::Failed(code))
        return code;
      if (got == 0) break;
      text.append(buffer, got);
      // Tested after each append: exactly 1048576 bytes still pass, and the text never outgrows
      // that by more than one buffer.
      if (text.size() > (1u << 20)) return result::kInvalidSize;
    }
    std::set<std::wstring> names;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      at = end + 1;
      // The remark is cut before the trimming so that the blanks in front of it go too: "
      // Smss.exe  # first" enters the set as "smss.exe". The trimming also removes the carriage
      // return of a CRLF line.
      if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
      std::size_t first = 0;
      while (first < line.size() && std::isspace(static_cast<unsigned char>(line[first]))) ++first;
      line.erase(0, first);
      // Dropping names with a separator keeps the set to bare file names, which Check relies on to
      // turn down files in subfolders.
      if (line.empty() || line.find_first_of("\\/") != std::string::npos) continue;
      names.insert(Lower(FromUtf8Ascii(line)));
    }
    names_ = std::move(names);
    system32_ = Lower(system32);
    started_ = true;
    return result::kOk;
  }

  result_t CheckProcess(ozu::IServiceLocator*, std::uint32_t, bool* critical) override {
    // Without its image path a process cannot be matched against the list.
    if (critical == nullptr) return result::kInvalidArgument;
    std::lock_guard lock(mutex_);
    if (!started_) return result::kNotInitialized;
    *critical = false;
    return result::kOk;
  }
  result_t CheckFile(ozu::IServiceLocator*, const std::wstring& path, bool* critical) override {
    return Check(path, critical);
  }
  result_t CheckProcessWithPath(ozu::IServiceLocator*, std::uint32_t, const std::wstring& path,
                                bool* critical) override {
    return Check(path, critical);
  }
  result_t Reserved5() override { return result::kNotImplemented; }
  result_t Reserved7() override { return result::kNotImplemented; }
  result_t Reserved8() override { return result::kNotImplemented; }

  result_t Shutdown() override {
    ozu::IServiceLocator* locator = nullptr;
    {
      std::lock_guard lock(mutex_);
      started_ = false;
      // Taken out under the lock but released after it, because the release may run foreign code
      // that calls back into this object, and mutex_ is not recursive. A second call finds null
      // and releases nothing.
      locator = std::exchange(locator_, nullptr);
    }
    if (locator) locator->Release();
    return result::kOk;
  }

 private:
  friend class sco_module::ModuleObject<ScoComponent, sco::IScoChecker, sco::IObjectState,
                                        ozu_utils::IShutdown>;
  ~ScoComponent() override {
    if (locator_) locator_->Release();
  }

  // If system32_ is "c:\windows\system32\", 20 characters long, then
  // "C:\Windows\System32\smss.exe" leaves "smss.exe" to look up. A file in a subfolder leaves a
  // rest with a backslash, which no listed name has, and the folder path alone fails the length
  // test. On an error *critical is not written.
  result_t Check(const std::wstring& path, bool* critical) {
    if (critical == nullptr) return result::kInvalidArgument;
    std::lock_guard lock(mutex_);
    if (!started_) return result::kNotInitialized;
    const std::wstring lower = Lower(path);
    *critical = lower.size() > system32_.size() &&
                lower.compare(0, system32_.size(), system32_) == 0 &&
                names_.count(lower.substr(system32_.size())) != 0;
    return result::kOk;
  }

  std::mutex mutex_;
  ozu::IServiceLocator* locator_;
  std::set<std::wstring> names_;
  std::wstring system32_;
  bool started_ = false;
};

}  // namespace

SCO_MODULE_EXPORT_FACTORY(ScoComponent, sco::kScoClass)
