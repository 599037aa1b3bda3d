/*
 * Keeps crypto key records in memory and reads and writes them as a key file: a four-byte tag,
 * then chunks led by a 32-bit length, most significant byte first, and closed by a zero length.
 * Load and LoadFrom run ReadChunks, Save runs WriteChunks, and the locator's serializer turns
 * chunks into records and back. On these paths failures travel as exceptions, which Caught turns
 * into result codes at the public methods. No lock is taken around keys_, so callers must keep
 * concurrent calls apart.
 */
#include "qel/qel_env/keystore.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "component/ozu/exception.h"
#include "component/ozu/trace.h"
#include "platform/base/text.h"
#include "qel/interfaces/serializer.h"

namespace qel::secman {

namespace {

namespace result = ozu::result;
using qel_env::objptr;

constexpr char kKeyStoreSource[] = "qel\\qel_env\\keystore";
// Four characters with no terminating zero, so sizeof gives the exact count to compare and write.
constexpr char kTag[4] = {'V', 'K', '1', '0'};
constexpr std::uint32_t kKeyTraceLevel = 800;
constexpr const char* kChunkRefused = "Can not read chunk data from keyfile";

// `line` is a fixed number naming the throw site; callers pass it as a literal.
[[noreturn]] void ThrowKeyStore(int line, result_t code, const wchar_t* text) {
  ozu::throw_system_exception(kKeyStoreSource, line, code, text);
}

// Exactly `size` bytes, or false (a read error gives its code).
bool ReadAll(ozu::IIO* stream, void* buffer, std::uint32_t size, result_t* code) {
  std::uint32_t got = 0;
  *code = stream->Read(buffer, size, &got);
  // A short read gives false while *code still says success, so false alone does not mean that
  // *code holds an error.
  return ozu::Succeeded(*code) && got == size;
}

void WriteAll(ozu::IIO* stream, const void* data, std::uint32_t size, int line,
              const wchar_t* text) {
  std::uint32_t written = 0;
  result_t code = stream->Write(data, size, &written);
  // A short write reported as success becomes kUnexpected, so a truncated chunk is not taken for a
  // saved one.
  if (ozu::Succeeded(code) && written != size) code = result::kUnexpected;
  if (ozu::Failed(code)) ThrowKeyStore(line, code, text);
}

objptr<ozu::IBinarySerializer> Serializer(ozu::IServiceLocator* locator, int line) {
  objptr<ozu::IBinarySerializer> serializer;
  const result_t code = locator->GetService(ozu::IBinarySerializer::kIid, 0,
                                            reinterpret_cast<void**>(serializer.Receive()));
  // Success with a null pointer counts as failure too, and is reported as kNotFound.
  if (ozu::Failed(code) || !serializer) {
    ThrowKeyStore(line, ozu::Failed(code) ? code : result::kNotFound,
                  L"GetInterface ozu::IBinarySerializer");
  }
  return serializer;
}

// A block of the locator's allocator, given back on every path.
struct Block {
  // Must be the allocator `data` came from. A Block is not to be copied, since both copies would
  // free the same memory.
  ozu::IAllocator* allocator;
  void* data = nullptr;
  ~Block() {
    if (data) allocator->Free(data);
  }
};

// What Load and Save return for the exception in flight, traced at 300.
result_t Caught(ozu::ITracer* tracer, const char* unknown) {
  try {
    // Rethrows the exception being handled, so Caught may be called only from inside a catch
    // block; elsewhere this ends the process.
    throw;
  } catch (const ozu::SystemException& e) {
    ozu::trace::TraceStream(tracer, 300)
        << "secman\t"
        << platform::WideToUtf8(platform::FromUtf16(ozu::GetExceptionDisplayText(e).view()));
    // Only this type carries a result code to pass on; the other two cases both become
    // kUnspecified.
    return e.GetResultCode();
  } catch (const std::exception& e) {
    ozu::trace::TraceStream(tracer, 300) << "secman\t" << e.what();
    return result::kUnspecified;
  } catch (...) {
    ozu::trace::TraceStream(tracer, 300) << "secman\t" << unknown;
    return result::kUnspecified;
  }
}

}  // namespace

// *out points into keys_ and is no copy, so removing, adding or loading keys can leave it
// dangling. It is untouched when the key is not found.
result_t KeyStoreImpl::FindKey(std::uint32_t key_id, const CryptoKeyInfo** out) {
  if (out == nullptr) return result::kInvalidArgument;
  // Loading appends without comparing ids, so an id may occur twice; the first record wins.
  const auto it = std::find_if(keys_.begin(), keys_.end(),
                               [key_id](const CryptoKeyInfo& key) { return key.keyId == key_id; });
  if (it == keys_.end()) return result::kNotFound;
  *out = &*it;
  return result::kOk;
}

result_t KeyStoreImpl::EnumKeys(IKeyVisitor* visitor) {
  if (visitor == nullptr) return result::kInvalidArgument;
  for (const CryptoKeyInfo& key : keys_) {
    // Any non-zero code stops the walk and is returned, whether or not Failed counts it as an
    // error. The visitor must not add or remove keys meanwhile, as that upsets the loop.
    if (const result_t code = visitor->Visit(key); code != 0) return code;
  }
  return result::kOk;
}

// Adds to the keys already held instead of replacing them. After a failure, the records read
// before it stay.
result_t KeyStoreImpl::Load(const ozu::types::wstring_t& path) {
  try {
    auto io = objptr<ozu::detail::FileIO>::Attach(new ozu::detail::FileIO);
    if (const result_t code =
            io->Open(platform::FromUtf16(path.view()), ozu::io::kRead, ozu::io::kOpenExisting, 0);
        ozu::Failed(code)) {
      ThrowKeyStore(106, code, L"IKeyStore::Load can not open input file");
    }
    ReadChunks(io.get());
    io->Close();
    return result::kOk;
  } catch (...) {
    return Caught(tracer(), "Unknown exception in TesmarImpl::Verify");
  }
}

// Reads from the stream's current position, which must be at the tag, and leaves the stream open.
result_t KeyStoreImpl::LoadFrom(ozu::IIO* stream) {
  try {
    ReadChunks(stream);
    return result::kOk;
  } catch (...) {
    return Caught(tracer(), "Unknown exception in TesmarImpl::Verify");
  }
}

void KeyStoreImpl::ReadChunks(ozu::IIO* stream) {
  auto serializer = Serializer(locator(), 108);
  char tag[4];
  std::uint32_t got = 0;
  if (const result_t code = stream->Read(tag, sizeof tag, &got); ozu::Failed(code)) {
    ThrowKeyStore(112, code, L"Can not read file header");
  }
  // The count is tested first, so the tag is compared only when all four bytes arrived; an empty
  // file ends up here.
  if (got != sizeof tag || std::memcmp(tag, kTag, sizeof tag) != 0) {
    throw std::runtime_error("Bad key file format or version");
  }
  std::uint64_t size = 0, position = 0;
  if (ozu::Failed(stream->GetSize(&size)) || ozu::Failed(stream->GetPosition(&position))) {
    throw std::runtime_error(kChunkRefused);
  }
  for (;;) {
    std::uint8_t header[4];
    result_t code = result::kOk;
    // A read error or fewer than four remaining bytes ends the load without an error, just as the
    // zero length does.
    if (!ReadAll(stream, header, sizeof header, &code)) break;
    position += sizeof header;
    // The bytes 00 00 01 2C give 300.
    const std::uint32_t n = std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 |
                            std::uint32_t{header[2]} << 8 | header[3];
    if (n == 0) break;
    // The length comes from the file: nothing is allocated for more than it
    // still holds, nor for more than a key record can need.
    if (n > kMaxKeyChunk || position > size || n > size - position) {
      // `position > size` is tested before the subtraction, which is unsigned and would wrap to a
      // huge number. With size 100 and position 90, a length of 10 passes and 11 is refused.
      throw std::runtime_error(kChunkRefused);
    }
    Block block{allocator()};
    if (ozu::Failed(allocator()->Alloc(n, &block.data)) || block.data == nullptr) {
      throw std::bad_alloc();
    }
    // Once a length has been read, its data must be complete; here a short read is an error.
    if (!ReadAll(stream, block.data, n, &code)) throw std::runtime_error(kChunkRefused);
    position += n;
    CryptoKeyInfo key;
    if (const result_t decoded =
            serializer->Deserialize(block.data, n, ozu::GetSerObjDescriptor<CryptoKeyInfo>(), &key);
        ozu::Failed(decoded)) {
      ThrowKeyStore(160, decoded, L"Deserialize chunk data");
    }
    // Reached only after decoding succeeded, so a half-decoded record never joins the list.
    keys_.push_back(std::move(key));
  }
}

result_t KeyStoreImpl::Save(const ozu::types::wstring_t& path) {
  try {
    auto io = objptr<ozu::detail::FileIO>::Attach(new ozu::detail::FileIO);
    if (const result_t code =
            io->Open(platform::FromUtf16(path.view()), ozu::io::kWrite, ozu::io::kCreateAlways, 0);
        ozu::Failed(code)) {
      ThrowKeyStore(177, code, L"IKeyStoreWriter::Save can not create output file");
    }
    WriteChunks(io.get());
    io->Close();
    return result::kOk;
  } catch (...) {
    return Caught(tracer(), "Unknown exception");
  }
}

// An empty list still gives a loadable file of eight bytes: the tag and the zero length.
void KeyStoreImpl::WriteChunks(ozu::IIO* stream) {
  auto serializer = Serializer(locator(), 179);
  WriteAll(stream, kTag, sizeof kTag, 182, L"Can not write chunk header info to keyfile");
  for (const CryptoKeyInfo& key : keys_) {
    // Traces the id only, never the key's contents.
    ozu::trace::TraceStream(tracer(), kKeyTraceLevel) << "secman:\tSaving key:" << key.keyId;
    Block block{allocator()};
    std::uint32_t n = 0;
    // The serializer allocates from the same allocator that Block frees to; the two must stay
    // matched.
    if (const result_t code = serializer->Serialize(&key, ozu::GetSerObjDescriptor<CryptoKeyInfo>(),
                                                    allocator(), &block.data, &n);
        ozu::Failed(code)) {
      ThrowKeyStore(217, code, L"Serialize Chunk");
    }
    // The reverse of the decoding in ReadChunks: 300 is written as 00 00 01 2C.
    const std::uint8_t header[4] = {
        static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
        static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    WriteAll(stream, header, sizeof header, 221, L"Can not write chunk header info to keyfile");
    WriteAll(stream, block.data, n, 222, L"Can not write chunk data info to keyfile");
  }
  // Zero marks the end, so a record has to serialize to at least one byte.
  const std::uint8_t end[4] = {0, 0, 0, 0};
  WriteAll(stream, end, sizeof end, 231, L"Can not write final chunk header info to keyfile");
}

// Takes out every record with the id and keeps the others in order: removing 7 from 7, 3, 7 leaves
// 3 and returns 2.
std::size_t KeyStoreImpl::Remove(std::uint32_t key_id) {
  const auto before = keys_.size();
  keys_.erase(std::remove_if(keys_.begin(), keys_.end(),
                             [key_id](const CryptoKeyInfo& key) { return key.keyId == key_id; }),
              keys_.end());
  return before - keys_.size();
}

result_t KeyStoreImpl::RemoveKey(std::uint32_t key_id) {
  ozu::trace::TraceStream(tracer(), kKeyTraceLevel) << "secman:\tRemoveKey " << key_id;
  const std::size_t removed = Remove(key_id);
  if (removed == 0) return result::kNotFound;
  ozu::trace::TraceStream(tracer(), kKeyTraceLevel)
      << "secman:\tKeys found: " << static_cast<std::uint64_t>(removed);
  return result::kOk;
}

result_t KeyStoreImpl::AddKey(const CryptoKeyInfo& key) {
  try {
    // Copied before the removal because `key` may refer to a record inside keys_, which RemoveKey
    // would destroy.
    CryptoKeyInfo copy = key;
    // The result is ignored, as kNotFound is normal for a new id. A replaced key moves to the end
    // of the list.
    RemoveKey(key.keyId);
    keys_.push_back(std::move(copy));
    return result::kOk;
  } catch (const std::exception& e) {
    ozu::trace::TraceStream(tracer(), 300) << "secman\t"
                                           << "AddKey failed " << e.what();
  } catch (...) {
    ozu::trace::TraceStream(tracer(), 300) << "secman:\tAddKey failed "
                                           << "Unknown exception in TesmarImpl::Verify";
  }
  return result::kUnspecified;
}

}  // namespace qel::secman

namespace qel_env {

// Without a path the store comes back empty; with one, a failed load releases the store and leaves
// *out null.
result_t CreateKeyStore(ozu::IServiceLocator* locator,
                        const std::optional<ozu::types::wstring_t>& path,
                        qel::secman::IKeyStore** out) {
  if (out == nullptr) return ozu::result::kInvalidArgument;
  *out = nullptr;
  qel::secman::KeyStoreImpl* made = nullptr;
  if (const result_t code = CreateOverLocator(locator, &made); ozu::Failed(code)) return code;
  auto store = objptr<qel::secman::KeyStoreImpl>::Attach(made);
  if (path) {
    if (const result_t code = store->Load(*path); ozu::Failed(code)) return code;
  }
  // The query adds the caller's reference; the one in `store` is dropped on return.
  return store->QueryInterface(qel::secman::IKeyStore::kIid, reinterpret_cast<void**>(out));
}

}  // namespace qel_env
