// The environment objects the cloud-client components ask of their host, the
// factory entry points the cloud service registers them with, and the
// environment object the locator's ExpandString forwards to.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "component/ozu/io.h"
#include "platform/security/token.h"
#include "qel/interfaces/client_services.h"
#include "qel/interfaces/environment.h"
#include "qel/interfaces/ids.h"
#include "qel/qel_env/locator_object.h"
#include "qel/qel_env/rw_lock.h"

namespace REZI::QEL {

// Text macros: each variable's first occurrence replaced, in name order. It
// also lends the cloud-client modules the host's connections and key store.
class Environment
    : public qel_env::LocatorObject<Environment, ozu::IEnvironment, qel::host::IClientServices> {
 public:
  // The base keeps the locator, which OpenKeyStore builds over. The variable map starts empty, so
  // ExpandString answers kNotImplemented until an inserted name occurs in the text.
  explicit Environment(ozu::IServiceLocator* locator) : LocatorObject(locator) {}
  // A name already present keeps its first value.
  void Insert(std::u16string name, std::u16string value);
  // *out is written in both outcomes: kOk means at least one name was replaced, kNotImplemented
  // that the text was copied over unchanged. A null `out` is refused with kInvalidArgument.
  qel_env::result_t ExpandString(const ozu::types::wstring_t& text,
                                 ozu::types::wstring_t* out) override;
  // Passes its arguments on as they are; variables are not expanded in `host`, so callers give the
  // final name.
  qel_env::result_t OpenTls(const char* host, std::uint16_t port,
                            const ozu::types::vector_t<std::uint8_t>* pins, std::uint32_t pin_count,
                            std::uint32_t timeout_ms, qel::host::IChannel** out) override;
  qel_env::result_t OpenDatagram(const char* host, std::uint16_t port,
                                 qel::host::IChannel** out) override;
  // `path` is required here, so the store comes back with its file loaded; if loading fails, the
  // caller gets the load's code and a null *out.
  qel_env::result_t OpenKeyStore(const ozu::types::wstring_t& path,
                                 qel::secman::IKeyStore** out) override;

 private:
  // Name order decides which replacement runs first, so a name that begins another one wins: with
  // %A = x and %AB = y, the text %AB becomes xB. CreateEnvironment fills the map before it hands
  // the object out; inserts belong there, since ExpandString walks the map without a lock.
  std::map<std::u16string, std::u16string> variables_;
};

// Pairs an IToken with the platform token it was built around, in contrast to
// RevertToSelfUserToken, which carries none. Holders of either see an IToken, so they call
// Impersonate without having to know which kind they were given.
class UserToken : public qel_env::LocatorObject<UserToken, token::IToken> {
 public:
  UserToken(ozu::IServiceLocator* locator, platform::security::Token handle);
  qel_env::result_t Impersonate() override;

 private:
  // Held by value, so it goes when this object goes; whoever needs it longer must keep a reference
  // on the object.
  platform::security::Token handle_;
};

class RevertToSelfUserToken : public qel_env::LocatorObject<RevertToSelfUserToken, token::IToken> {
 public:
  explicit RevertToSelfUserToken(ozu::IServiceLocator* locator) : LocatorObject(locator) {}
  qel_env::result_t Impersonate() override;
};

// Adds no fields, so no token is remembered between calls: each method delivers its token through
// `out` and reports failure in the result code.
class UserTokenProvider : public qel_env::LocatorObject<UserTokenProvider, token::ITokenProvider> {
 public:
  explicit UserTokenProvider(ozu::IServiceLocator* locator) : LocatorObject(locator) {}
  qel_env::result_t GetCurrentToken(token::IToken** out) override;
  qel_env::result_t LogonUser(const ozu::types::wstring_t& user,
                              const ozu::types::wstring_t& password, token::IToken** out) override;
  qel_env::result_t GetImpersonationToken(token::IToken** out) override;
  qel_env::result_t GetRevertToSelfToken(token::IToken** out) override;
};

class MachineIDProvider
    : public qel_env::LocatorObject<MachineIDProvider, qel::requirements::IMachineIdProvider> {
 public:
  explicit MachineIDProvider(ozu::IServiceLocator* locator);
  // The parameter points to a whole 16-byte array, so a buffer of another size does not compile;
  // with `std::uint8_t id[16]` the call is GetMachineId(&id).
  qel_env::result_t GetMachineId(std::uint8_t (*id)[16]) override;

 private:
  // Zeroed before the constructor's body runs, so the bytes are defined even where the constructor
  // sets none.
  std::uint8_t id_[16] = {};
};

}  // namespace REZI::QEL

namespace qel {

// One object answers to both IIO and IFileDescriptor, so the two interfaces share name_ and io_
// and speak of the same file.
class FileStreamImpl
    : public qel_env::LocatorObject<FileStreamImpl, ozu::IIO, ozu::IFileDescriptor> {
 public:
  explicit FileStreamImpl(ozu::IServiceLocator* locator);
  ~FileStreamImpl() override;
  // Carries no override, unlike the stream methods below: it is called through the concrete class,
  // not through an IIO.
  qel_env::result_t Open(const std::wstring& path, std::uint32_t access_share,
                         std::uint32_t disposition, std::uint32_t attributes);

  // A successful call may still move fewer bytes than asked, so callers compare *read with `size`,
  // as the key store's ReadAll does. Counts are 32-bit while positions are 64-bit, so 4 GiB or
  // more takes several calls.
  qel_env::result_t Read(void* buffer, std::uint32_t size, std::uint32_t* read) override;
  qel_env::result_t Write(const void* buffer, std::uint32_t size, std::uint32_t* written) override;
  // `offset` is signed so that a seek can go backwards; the position it reports is unsigned.
  qel_env::result_t Seek(std::uint32_t origin, std::int64_t offset,
                         std::uint64_t* position) override;
  qel_env::result_t GetPosition(std::uint64_t* position) override;
  qel_env::result_t GetSize(std::uint64_t* size) override;
  qel_env::result_t SetSize(std::uint64_t size) override;
  qel_env::result_t Flush() override;

  qel_env::result_t GetFileName(const wchar_t** name) override;
  qel_env::result_t GetAttributes(std::uint32_t* attributes) override;
  qel_env::result_t GetCreationTime(std::uint64_t* file_time) override;
  qel_env::result_t GetLastAccessTime(std::uint64_t* file_time) override;
  qel_env::result_t GetLastWriteTime(std::uint64_t* file_time) override;
  qel_env::result_t GetFileSize(std::uint64_t* size) override;
  qel_env::result_t SetAttributes(std::uint32_t attributes) override;
  qel_env::result_t SetCreationTime(std::uint64_t file_time) override;
  qel_env::result_t SetLastAccessTime(std::uint64_t file_time) override;
  qel_env::result_t SetLastWriteTime(std::uint64_t file_time) override;

 private:
  std::wstring name_;
  // A counted reference, empty until one is set and dropped with the stream.
  qel_env::objptr<ozu::detail::FileIO> io_;
};

class FileFactoryImpl : public qel_env::LocatorObject<FileFactoryImpl, ozu::IFileFactory> {
 public:
  explicit FileFactoryImpl(ozu::IServiceLocator* locator) : LocatorObject(locator) {}
  // Takes the four arguments of FileStreamImpl::Open in the same order. `out` is typed as IIO, so
  // a caller who wants IFileDescriptor has to query for it.
  qel_env::result_t CreateFile(const std::wstring& path, std::uint32_t access_share,
                               std::uint32_t disposition, std::uint32_t attributes,
                               ozu::IIO** out) override;
};

class ObjectsCacheImpl
    : public qel_env::LocatorObject<ObjectsCacheImpl, data_storage::IObjectsCache> {
 public:
  explicit ObjectsCacheImpl(ozu::IServiceLocator* locator) : LocatorObject(locator) {}
  qel_env::result_t Put(const ozu::ByteVector& key, const ozu::ByteVector& value) override;
  qel_env::result_t Get(const ozu::ByteVector& key, ozu::ByteVector* value) override;
  // A fixed refusal that touches neither the lock nor the map.
  qel_env::result_t Reserved5() override { return ozu::result::kNotImplemented; }

 private:
  // std::map allows lookups side by side but none during an insertion, so entries_ is to be
  // reached under this lock.
  ozu::ReaderWriterLock lock_;
  // Keys are compared byte by byte, length included: {1} and {1, 0} are two entries, and {1} sorts
  // first.
  std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>> entries_;
};

}  // namespace qel

namespace md5_cache {

// Both methods write into the caller's 16-byte array, whose size is part of the parameter type.
// The class adds no fields, so it keeps no digest between calls.
class HashMD5Impl : public qel_env::LocatorObject<HashMD5Impl, IHashMD5> {
 public:
  explicit HashMD5Impl(ozu::IServiceLocator* locator) : LocatorObject(locator) {}
  qel_env::result_t CalcMD5ByIO(ozu::IIO* stream, std::uint32_t flags,
                                std::uint8_t (*digest)[16]) override;
  qel_env::result_t CalcMD5ByPath(const ozu::types::wstring_t& path, std::uint32_t flags,
                                  std::uint8_t (*digest)[16]) override;
};

}  // namespace md5_cache

namespace qel_env {

// Takes over the caller's reference on `locator`; throws ozu::SystemException
// ("qel\qel_env\environmentfactory", lines 11 and 18).
objptr<ozu::IEnvironment> CreateEnvironment(ozu::IServiceLocator* locator,
                                            const std::map<std::wstring, std::wstring>& variables);

// The token provider over the locator, as the update tasks make it; throws
// ozu::SystemException on failure.
objptr<token::ITokenProvider> CreateUserTokenProvider(ozu::IServiceLocator* locator);

// These entry points share one signature, so a single function-pointer type fits them. `out`
// receives a factory rather than the finished object, which is made in a second step.
result_t GetTokenProviderFactory(ozu::IServiceLocator* locator, std::uint32_t class_id,
                                 ozu::IObjectFactory** out);
result_t GetDataCacheFactory(ozu::IServiceLocator* locator, std::uint32_t class_id,
                             ozu::IObjectFactory** out);
result_t GetMachineIdProviderFactory(ozu::IServiceLocator* locator, std::uint32_t class_id,
                                     ozu::IObjectFactory** out);
result_t GetFileFactoryFactory(ozu::IServiceLocator* locator, std::uint32_t class_id,
                               ozu::IObjectFactory** out);
result_t GetHashMD5Factory(ozu::IServiceLocator* locator, std::uint32_t class_id,
                           ozu::IObjectFactory** out);
result_t GetObjectsCacheFactory(ozu::IServiceLocator* locator, std::uint32_t class_id,
                                ozu::IObjectFactory** out);
// Forwards to the update integration's provider (see SetUpdaterStorageFactory).
result_t GetUpdaterStorageFactory(ozu::IServiceLocator* locator, std::uint32_t class_id,
                                  ozu::IObjectFactory** out);

// The update integration's factory function of its storage provider
// (updater_storage::UpdaterStorageProviderImpl), set by the update
// integration when it starts; until then 0x1C756242 answers 0x80000043.
void SetUpdaterStorageFactory(ozu_utils::GetObjectFactoryFn factory);

// The file's size; throws ozu::SystemException ("qel\qel_env\p2p").
std::uint64_t SendFileToP2P(ozu::IServiceLocator* locator, const std::string& utf8_path,
                            const std::string& upload_name);
// Unlike SendFileToP2P, this wants a digest from the caller: a reference to an array of exactly 16
// bytes, so a plain pointer does not compile.
std::uint64_t SendFileToP2PAsync(ozu::IServiceLocator* locator, const std::string& utf8_path,
                                 const std::string& upload_name, const std::uint8_t (&digest)[16]);

}  // namespace qel_env
