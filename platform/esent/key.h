// Normalized index keys: byte strings whose plain (memcmp) order is the
// index order, so SQLite can keep and compare them as BLOBs.
//
// Per segment a header byte (0x00 NULL, 0x7F value), then the value: signed
// integers big-endian with the sign bit flipped, unsigned big-endian; binary
// and text with every 0x00 escaped as 0x00 0xFF and ended by 0x00 0x00, text
// upper-cased in ASCII first. A descending segment is inverted whole. Keys are
// cut at 255 bytes. Because every segment delimits itself, a key of fewer
// segments is a byte prefix of each key it matches.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/esent/jet.h"

namespace platform::esent {

inline constexpr std::size_t kMaxKeySize = 255;

// The size of a fixed column type, 0 for variable and long types, nullopt for
// a type we do not store.
std::optional<std::size_t> FixedSize(JET_COLTYP type);

// Appends one segment for `value` (nullopt is NULL). Fails with
// JET_errInvalidBufferSize when a fixed-size value has the wrong length; a
// failure leaves the key as it was.
JET_ERR AppendKeySegment(std::string& key, JET_COLTYP type, bool descending,
                         std::optional<std::string_view> value);

// Applies the 255-byte cut.
void CutKey(std::string& key);

// The least byte string greater than every string that starts with `prefix`;
// nullopt when there is none (the prefix is all 0xFF).
std::optional<std::string> PrefixSuccessor(std::string_view prefix);

}  // namespace platform::esent
