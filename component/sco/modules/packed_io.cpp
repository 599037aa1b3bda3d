// The packed I/O module: base files in the plain form are read as they are;
// a stream in a packed form ("VPK" and a form digit) is refused until a packed
// form is in use, so a packed file is never mistaken for plain data.
#include <cstring>

#include "component/sco/interfaces.h"
#include "component/sco/modules/module_object.h"
#include "platform/pe/elf_version_note.h"

VELTA_MODULE_VERSION(1, 0, 0, 0);

namespace {

using ozu::result_t;

class PackedIOFactory : public sco_module::ModuleObject<PackedIOFactory, sco::IPackedIOFactory> {
 public:
  explicit PackedIOFactory(ozu::IServiceLocator*) {}

  result_t QueryInterface(ozu::iid_t iid, void** out) override {
    if (iid == sco::IPackedIOFactory::kCloudIid ||
        iid == sco::IPackedIOFactory::kCloudObjectModelIid)
      iid = sco::IPackedIOFactory::kIid;
    return ModuleObject::QueryInterface(iid, out);
  }

  result_t OpenPacked(ozu::IIO* packed, ozu::IIO** out) override {
    if (packed == nullptr || out == nullptr) return ozu::result::kInvalidArgument;
    char signature[4] = {};
    std::uint32_t got = 0;
    if (const result_t code = packed->Read(signature, sizeof signature, &got); ozu::Failed(code))
      return code;
    if (got == sizeof signature && std::memcmp(signature, "VPK", 3) == 0)
      return ozu::result::kNotSupported;
    std::uint64_t position = 0;
    if (const result_t code = packed->Seek(0, 0, &position); ozu::Failed(code)) return code;
    packed->AddRef();
    *out = packed;
    return ozu::result::kOk;
  }
};

}  // namespace

SCO_MODULE_EXPORT_FACTORY(PackedIOFactory, sco::kPackedIoClass)
