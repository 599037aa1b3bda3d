// Key files come from downloaded bases: any bytes load or are refused, with
// every record read kept and no chunk allocated beyond the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "component/ozu/io.h"
#include "component/ozu_utils/services.h"
#include "qel/interfaces/ids.h"
#include "qel/interfaces/serializer.h"
#include "qel/modules/binary_codec.h"
#include "qel/qel_env/keystore.h"
#include "qel/qel_env/service_locator.h"

namespace {

// The module's serializer, in process.
class Serializer : public ozu::Object<Serializer, ozu::IBinarySerializer> {
 public:
  ozu::result_t Serialize(const void*, const ozu::SerObjDescriptor*, ozu::IAllocator*, void**,
                          std::uint32_t*) override {
    return ozu::result::kNotImplemented;
  }
  ozu::result_t Deserialize(const void* data, std::uint32_t size,
                            const ozu::SerObjDescriptor* descriptor, void* record) override {
    return qel::codec::Decode(static_cast<const std::uint8_t*>(data), size, descriptor, record);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto locator = ozu::objptr<ozu_utils::SLocImpl>::Attach(new ozu_utils::SLocImpl);
  auto* sl = static_cast<ozu::IServiceLocator*>(locator.get());
  auto serializer = ozu::objptr<Serializer>::Attach(new Serializer);
  ozu_utils::AddServices(sl, qel::ids::kSerializerClass, {ozu::IBinarySerializer::kIid},
                         serializer.get(), 0, false, "");
  qel::secman::KeyStoreImpl* store = nullptr;
  if (qel_env::CreateOverLocator(sl, &store) != ozu::result::kOk) std::abort();
  auto held = ozu::objptr<qel::secman::KeyStoreImpl>::Attach(store);
  auto io = ozu::objptr<ozu::detail::MemoryIO>::Attach(new ozu::detail::MemoryIO);
  std::uint32_t written = 0;
  io->Write(data, static_cast<std::uint32_t>(size), &written);
  io->Seek(0, 0, nullptr);
  store->LoadFrom(io.get());
  // Every record kept came out of a chunk of at least its encoded size.
  if (store->Keys().size() * 24 > size) std::abort();
  return 0;
}
