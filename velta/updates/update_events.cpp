/*
 * Answers the engine's question whether a component it has just installed is usable. The two
 * subscribers hook themselves to the engine in their constructors and unhook in their destructors,
 * so the lifetime of the object is the time during which it is asked. CheckInstalledComponent
 * picks a check by component id, finds the file that matters and hands its path to one of the
 * validators below, which turn exceptions and error codes into a plain yes or no. A component with
 * an unknown id, or without the file looked for, passes with 0. The validators keep no state
 * between calls.
 */
#include "velta/updates/update_events.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <iterator>

#include "component/ozu/exception.h"
#include "component/ozu/result_code.h"
#include "component/ozu_utils/services.h"
#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/pe/version_info.h"
#include "platform/xml/xmllite.h"
#include "qel/qel_env/keystore.h"
#include "qel/qel_env/offline_base.h"
#include "qel/qel_env/servicelocatorfactry.h"
#include "tool/system/error.h"
#include "tool/xmldom/xmldom.h"
#include "updater_helper/vxs_component.h"
#include "updater_helper/vxs_data_storage.h"
#include "updater_helper/vxs_dependencies.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/storage_api.h"
#include "velta/updates/bases_folders.h"
#include "velta/updates/bases_manager.h"

namespace VELTA::BL {

namespace {

constexpr const char* kEventsSource = "velta\\detail\\updater\\updateevents";

std::string EventsNarrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

// At most eight hex digits and the terminator are written for a 32-bit value, so the 16-byte
// buffer always suffices. There is no "0x" prefix; the log texts supply it.
std::string EventsHex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

// The result points into component.files and is valid while the caller's component is. The
// comparison is exact, including case, and the first of several equal names wins. Null means the
// component came without the file, which the callers treat as nothing to check.
const updater::InstalledFile* FindFile(const updater::InstalledComponent& component,
                                       const std::wstring& name) {
  for (const auto& file : component.files)
    if (file.name == name) return &file;
  return nullptr;
}

// The rule filters a FERROW component may carry (the "mdr." files are not
// examined).
bool IsExaminedFilter(const std::wstring& name) {
  // The prefix test comes before the list lookup, so a name starting with "mdr." is left out even
  // if RuleFilterFiles() lists it.
  if (name.starts_with(L"mdr.")) return false;
  const auto& files = RuleFilterFiles();
  return std::find(files.begin(), files.end(), name) != files.end();
}

// Whether the installed library is a well-formed module. The engine of this
// service checks no maker signature on what it installs, so a downloaded
// library is never loaded into the service to find out: its module image is
// read instead (the version resource every product module carries). The
// framework code of the failure.
updater::result_t LoadAndFree(const std::wstring& path, DWORD* win32) {
  // The size query needs a readable version resource, so a damaged image shows up here as a size
  // of 0. *win32 is written on that failure path alone; callers initialise it and read it only
  // after a failed result.
  DWORD handle = 0;
  if (platform::pe::GetFileVersionInfoSizeW(path, &handle) == 0) {
    *win32 = platform::GetLastError();
    // A failure can leave the last error at 0. Passing 0 on would describe success, so it is
    // replaced before the conversion.
    if (*win32 == 0) *win32 = 193;  // ERROR_BAD_EXE_FORMAT
    return ozu::ResultCodeFromWin32Error(*win32);
  }
  return 0;
}

// Proves a key file usable by loading it into a temporary key store, the way a consumer would, and
// then asking the store for its key interface. The first failing step's code is returned. The
// locator is declared before the store and so outlives it.
updater::result_t CheckKeyFile(const std::wstring& path) {
  auto locator = qel_env::CreateServiceLocator();
  qel::secman::KeyStoreImpl* made = nullptr;
  updater::result_t result = qel_env::CreateOverLocator(locator.get(), &made);
  if (ozu::Failed(result)) return result;
  // Attach takes over the reference the creation handed out, so the store is released on every
  // return below. It follows the failure test because `made` is still null when the creation
  // fails.
  auto store = ozu::objptr<qel::secman::KeyStoreImpl>::Attach(made);
  const std::u16string text = platform::ToUtf16(path);
  result = store->Load(ozu::types::wstring_t(text.data(), text.size()));
  if (ozu::Failed(result)) return result;
  void* keys = nullptr;
  // Only the availability of the interface matters. A successful query hands out a reference of
  // its own, which is given back at once.
  result = store->QueryInterface(qel::secman::IKeyStore::kIid, &keys);
  if (!ozu::Failed(result) && keys != nullptr) static_cast<ozu::IObject*>(keys)->Release();
  return result;
}

// Runs inside the constructors' initialiser lists. If it throws, the object never comes into being
// and its destructor does not run, so no Unsubscribe follows a subscription that failed. Returning
// the engine means engine_ is non-null in every constructed subscriber. `what` merely completes
// the exception text, for example "Cannot subscribe IUpdateEventsSubscription for SUPD".
template <class Subscription>
std::shared_ptr<updater::IUpdateEngine> SubscribeTo(std::shared_ptr<updater::IUpdateEngine> engine,
                                                    Subscription* self, const char* what) {
  if (!engine)
    throw ozu::SystemException(
        kEventsSource, __LINE__, 0x80000001u,
        platform::Utf8ToWide(std::string("Cannot get IUpdateEventsSubscription for ") + what));
  if (const auto result = engine->Subscribe(self); updater::Failed(result))
    throw ozu::SystemException(
        kEventsSource, __LINE__, result,
        platform::Utf8ToWide(std::string("Cannot subscribe IUpdateEventsSubscription for ") +
                             what));
  return engine;
}

}  // namespace

UpdateEventsSubscription::UpdateEventsSubscription(std::shared_ptr<updater::IUpdateEngine> engine)
    : engine_(SubscribeTo(std::move(engine), this, "bases")) {}

// The engine was given a bare pointer to this object, so it has to be withdrawn before the object
// goes. engine_ shares ownership, which keeps the engine alive until then. An exception leaving a
// destructor would end the process, hence the empty handler.
UpdateEventsSubscription::~UpdateEventsSubscription() {
  try {
    engine_->Unsubscribe(this);
  } catch (...) {
  }
}

// Dispatches on the component id; an id with no branch here keeps the initial 0 and is accepted.
// File paths are formed by plain concatenation because the engine's folders end with a separator.
// A standard exception from a check becomes kUnspecifiedError, so the engine gets a code back
// instead of an exception in the middle of an installation.
updater::result_t UpdateEventsSubscription::CheckInstalledComponent(
    const updater::InstalledComponent& component) {
  updater::result_t result = 0;
  const std::wstring& id = component.id;
  try {
    if (id == L"Updater") {
      if (const auto* file = FindFile(component, L"updcfg2.xml")) {
        VELTA_BL_LOG(500)
            << "UpdateEventsSubscription::CheckInstalledComponent(Updater), file name:"
            << EventsNarrow(file->name) << ", path: " << EventsNarrow(file->folder);
        // The configuration is judged up to its closing section tag; whatever follows the tag in
        // the file does not count.
        if (!ValidateXmlUpTo(file->folder + file->name, L"</UpdaterSettingsSection>")) {
          result = updater::kUnspecifiedError;
          VELTA_BL_LOG(200) << "UpdateEventsSubscription::CheckInstalledComponent(Updater), file "
                               "'updcfg2.xml' corrupted";
        }
      }
    } else if (id == L"QEL") {
      if (const auto* file = FindFile(component, L"qelcliwin32keys.dat")) {
        VELTA_BL_LOG(500) << "UpdateEventsSubscription::CheckInstalledComponent(QEL), file name:"
                          << EventsNarrow(file->name) << ", path: " << EventsNarrow(file->folder);
        result = CheckKeyFile(file->folder + file->name);
        if (updater::Failed(result)) {
          VELTA_BL_LOG(200) << "UpdateEventsSubscription::CheckInstalledComponent(QEL), file "
                               "'qelcliwin32keys.dat' corrupted: error=0x"
                            << EventsHex(result);
        }
      }
      // Both QEL files are examined in one call. This check writes `result` on failure only, so an
      // error found in the key file survives a good offline database. If both are bad,
      // kUnspecifiedError replaces the key file's code.
      if (const auto* file = FindFile(component, L"qvsrl.dat")) {
        VELTA_BL_LOG(500) << "UpdateEventsSubscription::CheckInstalledComponent(QEL), file name:"
                          << EventsNarrow(file->name) << ", path: " << EventsNarrow(file->folder);
        // Constructing the object is the whole test: it opens the database and throws if it can't
        // use it. The inner handler lets the log name the file, which the outer handler could not
        // do.
        try {
          qel_env::OfflineReputationFile offline(file->folder + file->name);
        } catch (const std::exception& e) {
          result = updater::kUnspecifiedError;
          VELTA_BL_LOG(200) << "UpdateEventsSubscription::CheckInstalledComponent(QEL), file "
                               "'qvsrl.dat' corrupted: "
                            << e.what();
        }
      }
    } else if (id == L"FERROW") {
      const updater::InstalledFile* filter = nullptr;
      // The search stops at the first name IsExaminedFilter accepts, in the order the engine lists
      // the files. With "mdr.a.xml" first and "wel.filters.xml" second, for instance, the first is
      // passed over and the second is examined if it is a listed filter.
      for (const auto& file : component.files) {
        if (IsExaminedFilter(file.name)) {
          filter = &file;
          break;
        }
      }
      if (filter != nullptr) {
        VELTA_BL_LOG(500)
            << "UpdateEventsSubscription::CheckInstalledComponent(FERROW), file name: "
            << EventsNarrow(filter->name) << ", path: " << EventsNarrow(filter->folder);
        // The schema comes from the product's data folder, not from the folder of the installed
        // component. "wel.filters.xml" has a schema of its own; the other filters share
        // filters.xsd.
        const std::wstring schema =
            GetDataFolder() + (filter->name == L"wel.filters.xml" ? L"wel.xsd" : L"filters.xsd");
        if (!ValidateFerrow(filter->folder + filter->name, schema)) {
          result = updater::kUnspecifiedError;
          VELTA_BL_LOG(200) << "UpdateEventsSubscription::CheckInstalledComponent(FERROW), file '"
                            << EventsNarrow(filter->name) << "' corrupted: error=0x"
                            << EventsHex(result);
        }
      }
    } else if (id == L"SCO") {
      if (const auto* file = FindFile(component, L"sys_critical_obj.dll")) {
        VELTA_BL_LOG(500) << "UpdateEventsSubscription::CheckInstalledComponent(SCO):  name: "
                          << EventsNarrow(file->name) << ", path: " << EventsNarrow(file->folder);
        // The version is tested first, so a library that is too old is logged as incompatible and
        // not as corrupted. Neither step runs code from the library.
        if (!ValidateScoVersion(file->folder + file->name)) {
          result = updater::kUnspecifiedError;
          VELTA_BL_LOG(200) << "UpdateEventsSubscription::CheckInstalledComponent(SCO), file "
                               "'sys_critical_obj.dll' incompatible version: error=0x"
                            << EventsHex(result);
        } else {
          DWORD win32 = 0;
          result = LoadAndFree(file->folder + file->name, &win32);
          if (updater::Failed(result)) {
            VELTA_BL_LOG(200) << "UpdateEventsSubscription::CheckInstalledComponent(SCO):, file "
                                 "'sys_critical_obj.dll' corrupted: error=0x"
                              << EventsHex(win32) << ", recode=0x" << EventsHex(result);
          }
        }
      }
    } else if (id == L"VXSCRL") {
      if (const auto* file = FindFile(component, L"vxscrl.rdb")) {
        VELTA_BL_LOG(500) << "UpdateEventsSubscription::CheckInstalledComponent(VXSCRL):  name: "
                          << EventsNarrow(file->name) << ", path: " << EventsNarrow(file->folder);
        // Name and folder are passed apart because the checker looks the list up by name in a
        // storage made over the folder.
        if (!ValidateVxsCrl(file->name, file->folder)) {
          result = updater::kUnspecifiedError;
          VELTA_BL_LOG(200) << "UpdateEventsSubscription::CheckInstalledComponent(VXSCRL), file "
                               "'vxscrl.rdb' corrupted";
        }
      }
    }
  } catch (const std::exception& e) {
    result = updater::kUnspecifiedError;
    VELTA_BL_LOG(200) << "UpdateEventsSubscription::CheckInstalledComponent(" << EventsNarrow(id)
                      << ") failed: " << e.what();
  }
  VELTA_BL_LOG(500) << "UpdateEventsSubscription::CheckInstalledComponent(" << EventsNarrow(id)
                    << ") result=0x" << EventsHex(result);
  return result;
}

SupdEventsSubscription::SupdEventsSubscription(std::shared_ptr<updater::IUpdateEngine> engine)
    : engine_(SubscribeTo(std::move(engine), this, "SUPD")) {}

SupdEventsSubscription::~SupdEventsSubscription() {
  try {
    engine_->Unsubscribe(this);
  } catch (...) {
  }
}

updater::result_t SupdEventsSubscription::CheckInstalledComponent(
    const updater::InstalledComponent& component) {
  // A component other than "SUPD", or one without the library, is accepted without a log line.
  // Both subscribers can therefore be asked about any component.
  if (component.id != L"SUPD") return 0;
  const auto* file = FindFile(component, L"updater.qdl");
  if (file == nullptr) return 0;
  VELTA_BL_LOG(500) << "CheckInstalledComponent(SUPD):  name: " << EventsNarrow(file->name)
                    << ", path: " << EventsNarrow(file->folder);
  DWORD win32 = 0;
  // The framework code goes back to the engine, while the Win32 error behind it is kept for the
  // log line.
  const auto result = LoadAndFree(file->folder + file->name, &win32);
  if (updater::Failed(result)) {
    VELTA_BL_LOG(200) << "CheckInstalledComponent(SUPD), file 'updater.qdl' corrupted: error=0x"
                      << EventsHex(win32) << ", recode=0x" << EventsHex(result);
  }
  return result;
}

namespace {

// The whole file, refused above `limit` bytes.
std::vector<std::uint8_t> ReadFileUpTo(const std::wstring& path, std::uint64_t limit) {
  DWORD error = 0;
  auto file = platform::fs::File::Open(path, platform::fs::GENERIC_READ, 0,
                                       platform::fs::OPEN_EXISTING, 0, &error);
  if (!file)
    error::throw_win32_error(error, kEventsSource, __LINE__,
                             "unable to open file: " + EventsNarrow(path));
  // The size is tested before the buffer is allocated, so an oversized file costs no memory. A
  // file of exactly `limit` bytes is accepted. An oversized file has no system error of its own
  // and is reported as 87, ERROR_INVALID_PARAMETER.
  std::uint64_t size = 0;
  if (const DWORD e = file.Size(&size); e != 0 || size > limit)
    error::throw_win32_error(e ? e : 87, kEventsSource, __LINE__, "invalid file size");
  std::vector<std::uint8_t> content(static_cast<std::size_t>(size));
  // A short read is an error even when the system reports none, so the result is the whole file or
  // an exception, never a zero-filled tail.
  std::size_t read = 0;
  if (const DWORD e = file.Read(content.data(), content.size(), &read);
      e != 0 || read != content.size())
    error::throw_win32_error(e ? e : 30, kEventsSource, __LINE__, "read fail");
  return content;
}

}  // namespace

HRESULT ReadXmlWithoutDtd(std::vector<std::uint8_t> content) {
  std::unique_ptr<platform::xml::XmlLiteReader> reader;
  HRESULT hr = platform::xml::CreateXmlReader(&reader);
  if (hr < 0) return hr;
  // The prohibition has to be in place before the first Read, because a document type declaration
  // stands ahead of the root element.
  hr = reader->SetProperty(platform::xml::XmlReaderProperty_DtdProcessing,
                           platform::xml::DtdProcessing_Prohibit);
  if (hr < 0) return hr;
  hr = reader->SetInput(std::make_shared<const platform::xml::MemoryStream>(std::move(content)),
                        L"utf-8");
  if (hr < 0) return hr;
  platform::xml::XmlNodeType type{};
  // Read answers 0 for each node, 1 (S_FALSE) at the end of the input and a negative code on an
  // error. The loop stops at the first non-zero answer, so a good document yields 1, not 0.
  // Callers must test the sign and not compare with S_OK.
  do {
    hr = reader->Read(&type);
  } while (hr == 0);
  return hr;
}

// Cuts the content right after the first occurrence of the tag and parses what is left. An element
// still open at the cut makes the parse fail, so the tag has to be the one that closes the root.
// An empty file, a missing tag and a read error are thrown and end in the handler as false.
bool ValidateXmlUpTo(const std::wstring& path, const std::wstring& closing_tag) {
  try {
    std::vector<std::uint8_t> content = ReadFileUpTo(path, kMaxValidatedXml);
    if (content.empty()) error::throw_win32_error(87, kEventsSource, __LINE__, "file fize is zero");
    // The tag is ASCII: compare byte-wise without regard to case.
    const std::string tag = platform::WideToUtf8(closing_tag);
    // std::tolower is defined for values of unsigned char and EOF, so bytes above 127 must arrive
    // unsigned.
    auto lower = [](std::uint8_t c) { return static_cast<char>(std::tolower(c)); };
    std::size_t end = std::string::npos;
    // The 25-byte tag "</UpdaterSettingsSection>" in 30 bytes of content is tried at offsets 0 to
    // 5. A match at 5 gives end = 30. The bound keeps content[i + k] inside the buffer, also when
    // the content is shorter than the tag.
    for (std::size_t i = 0; tag.size() <= content.size() && i + tag.size() <= content.size(); ++i) {
      std::size_t k = 0;
      while (k < tag.size() && lower(content[i + k]) == lower(static_cast<std::uint8_t>(tag[k])))
        ++k;
      if (k == tag.size()) {
        end = i + tag.size();
        break;
      }
    }
    if (end == std::string::npos)
      error::throw_win32_error(1168, kEventsSource, __LINE__,
                               "xml tag '" + tag + "' was not found");
    content.resize(end);
    const HRESULT hr = ReadXmlWithoutDtd(std::move(content));
    VELTA_BL_LOG(400) << "Validate XML '" << EventsNarrow(path) << "': result=0x"
                      << EventsHex(static_cast<std::uint32_t>(hr));
    return hr >= 0;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Validate XML '" << EventsNarrow(path) << "' failed: " << e.what();
    return false;
  }
}

bool ValidateFerrow(const std::wstring& path, const std::wstring& schema) {
  try {
    // A filter document declares no document type: its entities would be
    // what the product reads as rules.
    if (const HRESULT hr = ReadXmlWithoutDtd(ReadFileUpTo(path, kMaxValidatedXml)); hr < 0) {
      VELTA_BL_LOG(200) << "ValidateFERROW failed: filter '" << EventsNarrow(path)
                        << "' is no XML document without a document type: 0x"
                        << EventsHex(static_cast<std::uint32_t>(hr));
      return false;
    }
    // The second load applies the schema. A null document means it was refused, and a thrown error
    // is logged below; both give false.
    return VELTA::xmldom::LoadValidated(path, schema, false) != nullptr;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "ValidateFERROW failed: unable to load or parse filter '"
                      << EventsNarrow(path) << "', " << e.what();
    return false;
  }
}

bool ValidateScoVersion(const std::wstring& path) {
  DWORD handle = 0;
  const DWORD size = platform::pe::GetFileVersionInfoSizeW(path, &handle);
  if (size == 0) return false;
  std::vector<std::uint8_t> block(size);
  if (!platform::pe::GetFileVersionInfoW(path, handle, size, block.data())) return false;
  // VerQueryValueW returns a pointer into `block`, so the block has to outlive the copy below. The
  // length is compared with the structure's size first so that the copy can't run past the value.
  const void* value = nullptr;
  UINT length = 0;
  if (!platform::pe::VerQueryValueW(block.data(), L"\\", &value, &length) ||
      length < sizeof(platform::pe::VS_FIXEDFILEINFO))
    return false;
  platform::pe::VS_FIXEDFILEINFO fixed;
  // Copying avoids reading the structure through a pointer into a byte buffer that need not be
  // aligned for it.
  std::memcpy(&fixed, value, sizeof fixed);
  if (fixed.dwSignature != platform::pe::VS_FFI_SIGNATURE) return false;
  // Each 32-bit half packs two 16-bit parts, the more significant one on top. With dwFileVersionMS
  // 0x00020004 and dwFileVersionLS 0x00010007 the version is 2.4.1.7. The revision is logged but
  // takes no part in the decision.
  const std::uint32_t major = fixed.dwFileVersionMS >> 16, minor = fixed.dwFileVersionMS & 0xFFFF;
  const std::uint32_t build = fixed.dwFileVersionLS >> 16,
                      revision = fixed.dwFileVersionLS & 0xFFFF;
  VELTA_BL_LOG(500) << "ValidateScoVersion: version: " << major << "." << minor << "." << build
                    << "." << revision;
  return IsScoVersionSupported(major, minor, build);
}

bool IsScoVersionSupported(std::uint32_t major, std::uint32_t minor, std::uint32_t build) {
  // One version, compared from its most significant part: 3.0.0 is newer
  // than 2.4.1 although its minor part is smaller.
  constexpr std::uint32_t kMinimum[] = {2, 4, 1};
  const std::uint32_t version[] = {major, minor, build};
  // "Not less than the minimum" lets equality through: 2.4.1 passes, 2.4.0 fails on its last part,
  // and 2.10.0 passes because 10 exceeds 4 before the build is looked at.
  return !std::lexicographical_compare(std::begin(version), std::end(version), std::begin(kMinimum),
                                       std::end(kMinimum));
}

// Builds a private service environment for one check and takes it down again. `valid` turns true
// only after CheckCrl has answered without failure, so an exception at any step leaves it false.
bool ValidateVxsCrl(const std::wstring& name, const std::wstring& folder) {
  // Declared outside the try block so that the shutdown below is reached after success and failure
  // alike. By then the provider, checker and storage have left their scope and given up their
  // references.
  ozu::objptr<ozu::IServiceLocator> locator;
  bool valid = false;
  try {
    locator = qel_env::CreateServiceLocator();
    // The provider is requested from this locator next, so its dependencies have to be registered
    // first.
    updater_helper::RegisterVxsDependencies(locator.get(), GetDataFolder(), GetUpdateFolder());
    ozu::objptr<crypto::vxs::IVxsCrlProvider> provider;
    if (const auto code = locator->GetService(crypto::vxs::IVxsCrlProvider::kIid, 0,
                                              reinterpret_cast<void**>(provider.Receive()));
        ozu::Failed(code))
      throw ozu::GetInterfaceException(kEventsSource, __LINE__, code,
                                       crypto::vxs::IVxsCrlProvider::kIid);
    auto checker = provider.Query<crypto::vxs::IVxsCrlChecker>();
    if (!checker)
      throw ozu::BadQueryInterfaceException(kEventsSource, __LINE__,
                                            crypto::vxs::IVxsCrlChecker::kIid);
    auto storage = ozu::objptr<updater_helper::VxsDataStorage>::Attach(
        new updater_helper::VxsDataStorage(folder));
    const std::u16string file = platform::ToUtf16(name);
    // The list file is named twice: as the file to check and as the sole entry of the list that
    // goes with it.
    const auto result = checker->CheckCrl(storage.get(), {file, {file}});
    VELTA_BL_LOG(500) << "ValidateVxsCrl end with result: " << static_cast<std::int32_t>(result);
    valid = !ozu::Failed(result);
  } catch (const ozu::Exception& e) {
    VELTA_BL_LOG(200) << "ValidateVxsCrl failed: unable to load or parse filter '"
                      << EventsNarrow(name) << "', " << ozu::FormatExceptionChain(e);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "ValidateVxsCrl failed: unable to load or parse filter '"
                      << EventsNarrow(name) << "', " << e.what();
  }
  // The locator is null if its creation threw. Otherwise it is shut down explicitly if it offers
  // IShutdown, before the last reference goes.
  if (locator) {
    if (auto shutdown = locator.Query<ozu_utils::IShutdown>()) shutdown->Shutdown();
  }
  return valid;
}

}  // namespace VELTA::BL
