/*
 * Supplies the signature checks with their data: a folder's revocation list, served as a stream,
 * and the root certificates that signers and lists may chain to. VxsDataStorage copies the list
 * into memory when it is built and throws if it cannot, so an existing storage has a list to
 * serve. VxsTrustedRootProvider reads its root file on first demand and keeps the bytes, while
 * test roots are set from outside. Each kind of root has its own mutex.
 */
#include "updater_helper/vxs_data_storage.h"

#include "component/ozu/exception.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"

namespace VELTA::updater_helper {

namespace {

constexpr const char* kStorageSource = "updater_helper\\vxs_data_storage";
constexpr const char* kRootSource = "updater_helper\\vxs_trusted_root_provider";
constexpr char16_t kCrlName[] = u"vxscrl.rdb";

[[noreturn]] void Fail(int line, ozu::result_t code, const wchar_t* text) {
  throw ozu::SystemException(kStorageSource, line, code, std::wstring_view(text));
}

}  // namespace

VxsDataStorage::VxsDataStorage(const std::wstring& folder) {
  std::wstring path = folder;
  // A separator is added only when missing, so "data" and "data\" both lead to "data\vxscrl.rdb";
  // an empty folder gives the bare file name.
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
  path += L"vxscrl.rdb";
  ozu::detail::FileIO* file_made = nullptr;
  ozu::result_t result = ozu::CreateFileIO(nullptr, &file_made);
  if (ozu::Failed(result)) Fail(__LINE__, result, L"Can't open VXS CRL file");
  // Owned from here on, so the file is released when a later Fail throws.
  auto file = ozu::objptr<ozu::detail::FileIO>::Attach(file_made);
  result = file->Open(path, ozu::io::kRead | ozu::io::kShareRead, ozu::io::kOpenExisting, 0);
  if (ozu::Failed(result)) Fail(__LINE__, result, L"Can't open VXS CRL file");
  ozu::detail::MemoryIO* memory_made = nullptr;
  result = ozu::CreateMemoryIO(nullptr, &memory_made);
  if (ozu::Failed(result)) Fail(__LINE__, result, L"Can't create memory VXS CRL file");
  crl_ = ozu::objptr<ozu::detail::MemoryIO>::Attach(memory_made);
  std::uint8_t buffer[65536];
  std::uint64_t total = 0;
  for (;;) {
    std::uint32_t read = 0;
    result = file->Read(buffer, sizeof buffer, &read);
    if (ozu::Failed(result)) Fail(__LINE__, result, L"Can't copy VXS CRL to memory io");
    if (read == 0) break;
    // No revocation list is that large: the copy stops before memory does.
    total += read;
    if (total > kMaxCrlFile) Fail(__LINE__, 0x8000005Cu, L"Can't copy VXS CRL to memory io");
    std::uint32_t written = 0;
    result = crl_->Write(buffer, read, &written);
    // A short write has no failing code of its own, so 0x8000004B is reported for it.
    if (ozu::Failed(result) || written != read)
      Fail(__LINE__, ozu::Failed(result) ? result : 0x8000004Bu,
           L"Can't copy VXS CRL to memory io");
  }
}

ozu::result_t VxsDataStorage::OpenStream(const ozu::types::wstring_t& name, bool write,
                                         ozu::IIO** out) {
  if (out == nullptr) return 0x80000046u;
  if (write) return kAccessDenied;
  if (std::u16string_view(name) != kCrlName) return kNotFound;
  // One stream for every open, each starting at the beginning.
  const ozu::result_t result = crl_->Seek(0, 0, nullptr);
  if (ozu::Failed(result)) return result;
  // The caller receives a reference of its own and has to release it; the stream can then outlive
  // the storage.
  crl_->AddRef();
  *out = crl_.get();
  return 0;
}

VxsTrustedRootProvider::VxsTrustedRootProvider(std::wstring data_folder)
    : data_folder_(std::move(data_folder)) {}

// Appends to *roots and keeps what is there. The bytes are not parsed here; AnchorStore and
// LoadChecked skip a root that is no certificate.
ozu::result_t VxsTrustedRootProvider::GetTrustedRoots(std::vector<Blob>* roots) {
  if (roots == nullptr) return 0x80000046u;
  try {
    std::lock_guard lock(root_mutex_);
    if (!root_) {
      // Read on each request until it succeeds once.
      DWORD error = 0;
      // The name is joined on directly, so data_folder_ has to end with a separator already.
      auto file = platform::fs::File::Open(data_folder_ + L"3520p1.cer", platform::fs::GENERIC_READ,
                                           platform::fs::OPEN_EXISTING, &error);
      if (!file)
        throw ozu::CheckResultFailedException(kRootSource, 153,
                                              ozu::ResultCodeFromWin32Error(error));
      std::uint64_t size = 0;
      if (const DWORD e = file.Size(&size); e != 0 || size > 1024 * 1024)
        throw ozu::CheckResultFailedException(kRootSource, 156,
                                              e ? ozu::ResultCodeFromWin32Error(e) : 0x80000065u);
      Blob bytes(static_cast<std::size_t>(size));
      std::size_t read = 0;
      if (const DWORD e = file.Read(bytes.data(), bytes.size(), &read);
          e != 0 || read != bytes.size())
        throw ozu::CheckResultFailedException(kRootSource, 160,
                                              e ? ozu::ResultCodeFromWin32Error(e) : 0x8000004Bu);
      // Set only after a complete read, so a failed attempt leaves nothing behind and the next
      // call opens the file again.
      root_ = std::move(bytes);
    }
    roots->push_back(*root_);
    return 0;
  } catch (const ozu::ResultCodeException& e) {
    return e.GetResultCode();
  }
}

ozu::result_t VxsTrustedRootProvider::GetTestRoots(std::vector<Blob>* roots, std::uint32_t* found) {
  if (roots == nullptr || found == nullptr) return 0x80000046u;
  std::lock_guard lock(test_mutex_);
  // With no test roots the call still succeeds but writes neither output. Callers have to preset
  // *found to a nonzero value, as CollectTrustAnchors does. When there are roots, they replace the
  // contents of *roots.
  if (!test_roots_.empty()) {
    *roots = test_roots_;
    *found = 0;
  }
  return 0;
}

void VxsTrustedRootProvider::SetTestRoots(std::vector<Blob> roots) {
  std::lock_guard lock(test_mutex_);
  // Replaces the earlier set, and an empty vector withdraws it. Checks that collect their anchors
  // afterwards see the change.
  test_roots_ = std::move(roots);
}

}  // namespace VELTA::updater_helper
