#include "qel/qel_env/offline_base.h"

#include "component/ozu/io.h"

namespace vrd::detail {

namespace result = ozu::result;

offline_base::offline_base(const std::wstring& path) {
  auto io = ozu::objptr<ozu::detail::FileIO>::Attach(new ozu::detail::FileIO);
  if (const ozu::result_t code =
          io->Open(path, ozu::io::kRead | ozu::io::kShareRead, ozu::io::kOpenExisting, 0);
      ozu::Failed(code)) {
    throw vrd_exception(code, "Can not open Offline DB file");
  }
  std::uint64_t size = 0;
  if (const ozu::result_t code = io->GetSize(&size); ozu::Failed(code)) {
    throw vrd_exception(code, "Can not get size of Offline DB file");
  }
  if (size >= (std::uint64_t{1} << 32)) throw vrd_exception(result::kUnexpected, "");
  if (size < kOfflineHeader)
    throw vrd_exception(result::kUnexpected, "Offline DB file size too small");
  if (size > kMaxOfflineBaseSize) throw vrd_exception(result::kUnexpected, "");
  bytes_.resize(static_cast<std::size_t>(size));
  std::uint32_t got = 0;
  const ozu::result_t code = io->Read(bytes_.data(), static_cast<std::uint32_t>(size), &got);
  if (ozu::Failed(code)) throw vrd_exception(code, "");
  if (got != size) throw vrd_exception(result::kUnexpected, "");
  Check();
  io->Close();
}

}  // namespace vrd::detail
