/*
 * Packs and unpacks the request and verdict parameters of the prevention calls, each Encode
 * function writing the layout that its Decode counterpart reads back.
 */
#include "velta/kernel/prevention_interface.h"

#include "platform/rpc/marshal.h"

namespace VELTA::BL::Prevention {

std::vector<std::uint8_t> EncodeRequest(const void* payload, std::uint32_t size) {
  platform::rpc::Writer w;
  w.U32(size).Raw(payload, size);
  return w.take();
}

std::optional<std::vector<std::uint8_t>> DecodeRequest(const std::vector<std::uint8_t>& in) {
  platform::rpc::Reader r(in);
  std::vector<std::uint8_t> payload;
  // A buffer cut short or followed by extra bytes gives nothing, so a partial payload never gets
  // out.
  if (!r.Bytes(&payload) || !r.AtEnd()) return std::nullopt;
  return payload;
}

std::vector<std::uint8_t> EncodeVerdict(std::uint32_t verdict) {
  return platform::rpc::Writer().U32(verdict).take();
}

std::optional<std::uint32_t> DecodeVerdict(const std::vector<std::uint8_t>& out) {
  platform::rpc::Reader r(out);
  std::uint32_t verdict = 0;
  if (!r.U32(&verdict) || !r.AtEnd()) return std::nullopt;
  return verdict;
}

}  // namespace VELTA::BL::Prevention
