// The offline reputation database "qvsrl.dat": verdict bytes by file digest,
// read whole into memory (at most 10 MiB) and searched in place.
//
// File (little-endian): "QLRL", u16 version 1, u16 unread, u32 offset of the
// record table, u32 record count; records of 9 bytes, an 8-byte key and the
// verdict byte, sorted by the key read as a little-endian u64. Bytes 5 to 8 of
// a record are stored XOR-ed with the plain bytes 0 to 3 in the pairing of
// kRecordScramble (peers/cloud_server/fixtures.py uses the same).
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "component/ozu/result_code.h"

namespace vrd::detail {

inline constexpr std::uint64_t kMaxOfflineBaseSize = 0xA00000;
inline constexpr std::size_t kOfflineRecordSize = 9;
inline constexpr std::size_t kOfflineHeader = 16;
// Byte 5 + i of a record is XOR-ed with byte kRecordScramble[i].
inline constexpr std::array<std::uint8_t, 4> kRecordScramble = {2, 0, 3, 1};

class vrd_exception : public std::exception {
 public:
  vrd_exception(ozu::result_t code, std::string message)
      : code_(code), message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  ozu::result_t code() const { return code_; }

 private:
  ozu::result_t code_;
  std::string message_;
};

class offline_base {
 public:
  // Opens, reads and checks the file; throws vrd_exception.
  explicit offline_base(const std::wstring& path);
  // The checks of a file's bytes read whole; throws vrd_exception.
  static offline_base FromBytes(std::vector<std::uint8_t> bytes);

  // The verdict of the digest's key; false when the table lacks it.
  bool Lookup(const std::uint8_t (&digest)[16], std::uint8_t* verdict) const;
  std::uint32_t Count() const { return count_; }

 private:
  offline_base() = default;
  void Check();
  std::uint64_t KeyAt(std::size_t index) const;

  std::vector<std::uint8_t> bytes_;
  std::uint32_t offset_ = 0;
  std::uint32_t count_ = 0;
};

}  // namespace vrd::detail

namespace qel_env {

// The offline reputation file opened and checked by path (the update
// integration's check of a downloaded copy); throws vrd::detail::vrd_exception.
class OfflineReputationFile {
 public:
  explicit OfflineReputationFile(const std::wstring& path) : base_(path) {}
  bool Lookup(const std::uint8_t (&digest)[16], std::uint8_t* verdict) const {
    return base_.Lookup(digest, verdict);
  }

 private:
  vrd::detail::offline_base base_;
};

}  // namespace qel_env
