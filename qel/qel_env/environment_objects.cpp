#include "qel/qel_env/environment_objects.h"

#include <atomic>
#include <exception>
#include <vector>

#include "component/ozu/trace.h"
#include "component/process/environment.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "tool/crypt/encryption.h"
#include "tool/system/winreg.h"

namespace {

using qel_env::objptr;
using qel_env::result_t;
namespace result = ozu::result;

constexpr std::uint32_t kMd5TraceLevel = 700;

// MachineGuid under SOFTWARE\Microsoft\Cryptography in the 64-bit view; the
// all-zero GUID when it cannot be read.
std::u16string MachineGuidText() {
  namespace reg = platform::registry;
  try {
    winapi::scoped_reg_key key(winapi::reg_open_key_checked(HKEY_LOCAL_MACHINE,
                                                            L"SOFTWARE\\Microsoft\\Cryptography",
                                                            reg::KEY_READ | reg::KEY_WOW64_64KEY));
    bool found = false;
    const std::wstring text = winapi::reg_query_value(key, L"MachineGuid", found);
    return platform::ToUtf16(text);
  } catch (const std::exception&) {
    return u"00000000-0000-0000-0000-000000000000";
  }
}

std::atomic<ozu_utils::GetObjectFactoryFn> g_updater_storage_factory{nullptr};

}  // namespace

namespace REZI::QEL {

MachineIDProvider::MachineIDProvider(ozu::IServiceLocator* locator) : LocatorObject(locator) {
  try {
    const std::u16string text = MachineGuidText();
    const auto bytes = ozu_utils::ParseHexGuid(text.data(), text.size());
    std::copy(bytes.begin(), bytes.end(), id_);
  } catch (const std::exception& e) {
    ozu::trace::TraceStream(tracer(), 300)
        << "MachineIDProvider::MachineIDProvider(): " << e.what();
  }
}

result_t MachineIDProvider::GetMachineId(std::uint8_t (*id)[16]) {
  if (id != nullptr) std::copy(std::begin(id_), std::end(id_), *id);
  return result::kOk;
}

}  // namespace REZI::QEL

namespace qel {

FileStreamImpl::FileStreamImpl(ozu::IServiceLocator* locator) : LocatorObject(locator) {}

FileStreamImpl::~FileStreamImpl() = default;

result_t FileStreamImpl::Open(const std::wstring& path, std::uint32_t access_share,
                              std::uint32_t disposition, std::uint32_t attributes) {
  name_ = path;
  if (!io_) io_ = objptr<ozu::detail::FileIO>::Attach(new ozu::detail::FileIO);
  return io_->Open(path, access_share, disposition, attributes);
}

result_t FileStreamImpl::Read(void* buffer, std::uint32_t size, std::uint32_t* read) {
  return io_ ? io_->Read(buffer, size, read) : result::kInvalidHandle;
}
result_t FileStreamImpl::Write(const void* buffer, std::uint32_t size, std::uint32_t* written) {
  return io_ ? io_->Write(buffer, size, written) : result::kInvalidHandle;
}
result_t FileStreamImpl::Seek(std::uint32_t origin, std::int64_t offset, std::uint64_t* position) {
  return io_ ? io_->Seek(origin, offset, position) : result::kInvalidHandle;
}
result_t FileStreamImpl::GetPosition(std::uint64_t* position) {
  return io_ ? io_->GetPosition(position) : result::kInvalidHandle;
}
result_t FileStreamImpl::GetSize(std::uint64_t* size) {
  return io_ ? io_->GetSize(size) : result::kInvalidHandle;
}
result_t FileStreamImpl::SetSize(std::uint64_t size) {
  return io_ ? io_->SetSize(size) : result::kInvalidHandle;
}
result_t FileStreamImpl::Flush() {
  return result::kNotImplemented;
}

result_t FileStreamImpl::GetFileName(const wchar_t** name) {
  if (name == nullptr) return result::kInvalidArgument;
  *name = name_.c_str();
  return result::kOk;
}
result_t FileStreamImpl::GetFileSize(std::uint64_t* size) {
  return GetSize(size);
}
result_t FileStreamImpl::GetAttributes(std::uint32_t*) {
  return result::kNotImplemented;
}
result_t FileStreamImpl::GetCreationTime(std::uint64_t*) {
  return result::kNotImplemented;
}
result_t FileStreamImpl::GetLastAccessTime(std::uint64_t*) {
  return result::kNotImplemented;
}
result_t FileStreamImpl::GetLastWriteTime(std::uint64_t*) {
  return result::kNotImplemented;
}
result_t FileStreamImpl::SetAttributes(std::uint32_t) {
  return result::kNotImplemented;
}
result_t FileStreamImpl::SetCreationTime(std::uint64_t) {
  return result::kNotImplemented;
}
result_t FileStreamImpl::SetLastAccessTime(std::uint64_t) {
  return result::kNotImplemented;
}
result_t FileStreamImpl::SetLastWriteTime(std::uint64_t) {
  return result::kNotImplemented;
}

result_t FileFactoryImpl::CreateFile(const std::wstring& path, std::uint32_t access_share,
                                     std::uint32_t disposition, std::uint32_t attributes,
                                     ozu::IIO** out) {
  if (out == nullptr) return result::kInvalidArgument;
  FileStreamImpl* made = nullptr;
  if (const result_t code = qel_env::CreateOverLocator(locator(), &made); ozu::Failed(code)) {
    return code;
  }
  auto stream = objptr<FileStreamImpl>::Attach(made);
  if (const result_t code = stream->Open(path, access_share, disposition, attributes);
      ozu::Failed(code)) {
    return code;
  }
  return stream->QueryInterface(ozu::IIO::kIid, reinterpret_cast<void**>(out));
}

result_t ObjectsCacheImpl::Put(const ozu::ByteVector& key, const ozu::ByteVector& value) {
  try {
    std::vector<std::uint8_t> k(key.begin(), key.end());
    std::vector<std::uint8_t> v(value.begin(), value.end());
    ozu::ExclusiveLock lock(lock_);
    entries_[std::move(k)] = std::move(v);
    return result::kOk;
  } catch (...) {
    return result::kOutOfMemory;
  }
}

result_t ObjectsCacheImpl::Get(const ozu::ByteVector& key, ozu::ByteVector* value) {
  if (value == nullptr) return result::kInvalidArgument;
  try {
    const std::vector<std::uint8_t> k(key.begin(), key.end());
    ozu::SharedLock lock(lock_);
    const auto it = entries_.find(k);
    if (it == entries_.end()) return result::kNotFound;
    ozu::ByteVector copy(value->get_allocator());
    copy.reserve(it->second.size());
    for (std::uint8_t b : it->second) copy.push_back(b);
    *value = std::move(copy);
    return result::kOk;
  } catch (...) {
    return result::kOutOfMemory;
  }
}

}  // namespace qel

namespace md5_cache {

result_t HashMD5Impl::CalcMD5ByIO(ozu::IIO* stream, std::uint32_t, std::uint8_t (*digest)[16]) {
  if (stream == nullptr || digest == nullptr) return result::kUnexpected;
  if (const result_t code = stream->Seek(0, 0, nullptr); ozu::Failed(code)) {
    ozu::trace::TraceStream(tracer(), kMd5TraceLevel)
        << "CalcMD5ByIOImpl failed on IIO::Seek with code " << code;
    return result::kUnexpected;
  }
  tool::crypt::md5 md5;
  std::vector<std::uint8_t> block(65536);
  std::uint64_t total = 0;
  for (;;) {
    std::uint32_t got = 0;
    if (const result_t code =
            stream->Read(block.data(), static_cast<std::uint32_t>(block.size()), &got);
        ozu::Failed(code)) {
      ozu::trace::TraceStream(tracer(), kMd5TraceLevel)
          << "CalcMD5ByIOImpl failed on IIO::Read with code " << code << ". " << total
          << " bytes was read";
      return result::kUnexpected;
    }
    if (got == 0) break;
    md5.Update(block.data(), got);
    total += got;
  }
  md5.Final(*digest);
  return result::kOk;
}

result_t HashMD5Impl::CalcMD5ByPath(const ozu::types::wstring_t& path, std::uint32_t flags,
                                    std::uint8_t (*digest)[16]) {
  if (flags & 1) return result::kUnspecified;
  objptr<ozu::IFileFactory> files;
  if (ozu::Failed(locator()->GetService(ozu::IFileFactory::kIid, qel::ids::kFileFactoryClass,
                                        reinterpret_cast<void**>(files.Receive()))) ||
      !files) {
    return result::kUnspecified;
  }
  objptr<ozu::IIO> stream;
  if (ozu::Failed(files->CreateFile(platform::FromUtf16(path.view()),
                                    ozu::io::kRead | ozu::io::kShareRead, ozu::io::kOpenExisting, 0,
                                    stream.Receive()))) {
    return result::kUnspecified;
  }
  return CalcMD5ByIO(stream.get(), flags, digest);
}

}  // namespace md5_cache

namespace qel_env {

result_t GetMachineIdProviderFactory(ozu::IServiceLocator* locator, std::uint32_t class_id,
                                     ozu::IObjectFactory** out) {
  return GetFactoryOf<REZI::QEL::MachineIDProvider, qel::ids::kMachineIdProviderClass>(
      locator, class_id, out);
}

result_t GetFileFactoryFactory(ozu::IServiceLocator* locator, std::uint32_t class_id,
                               ozu::IObjectFactory** out) {
  return GetFactoryOf<qel::FileFactoryImpl, qel::ids::kFileFactoryClass>(locator, class_id, out);
}

result_t GetHashMD5Factory(ozu::IServiceLocator* locator, std::uint32_t class_id,
                           ozu::IObjectFactory** out) {
  return GetFactoryOf<md5_cache::HashMD5Impl, qel::ids::kHashMD5Class>(locator, class_id, out);
}

result_t GetObjectsCacheFactory(ozu::IServiceLocator* locator, std::uint32_t class_id,
                                ozu::IObjectFactory** out) {
  return GetFactoryOf<qel::ObjectsCacheImpl, qel::ids::kObjectsCacheClass>(locator, class_id, out);
}

void SetUpdaterStorageFactory(ozu_utils::GetObjectFactoryFn factory) {
  g_updater_storage_factory = factory;
}

result_t GetUpdaterStorageFactory(ozu::IServiceLocator* locator, std::uint32_t class_id,
                                  ozu::IObjectFactory** out) {
  if (out == nullptr) return result::kInvalidArgument;
  *out = nullptr;
  const auto factory = g_updater_storage_factory.load();
  if (class_id != qel::ids::kUpdaterStorageClass || factory == nullptr) {
    return result::kNotImplemented;
  }
  return factory(locator, class_id, out);
}

}  // namespace qel_env
