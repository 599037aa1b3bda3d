// The checks and the lookup of the offline reputation database's bytes. It
// links nothing: the host's loader and our "vrd" module both use it.
#include <cstring>

#include "qel/qel_env/offline_base.h"

namespace vrd::detail {

namespace {

namespace result = ozu::result;

constexpr char kOfflineTag[4] = {'Q', 'L', 'R', 'L'};

std::uint32_t U32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// The plain record: bytes 5 to 8 XOR-ed back with their partners.
std::array<std::uint8_t, kOfflineRecordSize> Unscramble(const std::uint8_t* record) {
  std::array<std::uint8_t, kOfflineRecordSize> plain;
  std::memcpy(plain.data(), record, plain.size());
  for (std::size_t i = 0; i < kRecordScramble.size(); ++i)
    plain[5 + i] ^= plain[kRecordScramble[i]];
  return plain;
}

std::uint64_t KeyOf(const std::array<std::uint8_t, kOfflineRecordSize>& plain) {
  std::uint64_t key = 0;
  for (int i = 7; i >= 0; --i) key = key << 8 | plain[i];
  return key;
}

}  // namespace

offline_base offline_base::FromBytes(std::vector<std::uint8_t> bytes) {
  if (bytes.size() < kOfflineHeader) {
    throw vrd_exception(result::kUnexpected, "Offline DB file size too small");
  }
  if (bytes.size() > kMaxOfflineBaseSize) throw vrd_exception(result::kUnexpected, "");
  offline_base base;
  base.bytes_ = std::move(bytes);
  base.Check();
  return base;
}

void offline_base::Check() {
  const std::uint8_t* p = bytes_.data();
  if (std::memcmp(p, kOfflineTag, sizeof kOfflineTag) != 0) {
    throw vrd_exception(result::kUnexpected, "Offline DB format invalid");
  }
  if ((p[4] | p[5] << 8) != 1)
    throw vrd_exception(result::kUnexpected, "Offline DB version invalid");
  offset_ = U32(p + 8);
  count_ = U32(p + 12);
  // 64-bit sums of 32-bit values: no overflow.
  const std::uint64_t table = std::uint64_t{count_} * kOfflineRecordSize;
  if (bytes_.size() < kOfflineHeader + table || std::uint64_t{offset_} + table > bytes_.size()) {
    throw vrd_exception(result::kUnexpected, "Offline DB file size invalid");
  }
}

std::uint64_t offline_base::KeyAt(std::size_t index) const {
  return KeyOf(Unscramble(bytes_.data() + offset_ + index * kOfflineRecordSize));
}

bool offline_base::Lookup(const std::uint8_t (&digest)[16], std::uint8_t* verdict) const {
  if (count_ == 0) return false;
  std::uint64_t probe = 0;
  for (int i = 7; i >= 0; --i)
    probe = probe << 8 | static_cast<std::uint8_t>(digest[i] ^ digest[i + 8]);
  // Lower bound over the table, one record unscrambled at a time.
  std::size_t first = 0, count = count_;
  while (count > 0) {
    const std::size_t half = count / 2;
    if (KeyAt(first + half) < probe) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  if (first >= count_) return false;
  const auto plain = Unscramble(bytes_.data() + offset_ + first * kOfflineRecordSize);
  if (KeyOf(plain) != probe) return false;
  if (verdict) *verdict = plain[8];
  return true;
}

}  // namespace vrd::detail
