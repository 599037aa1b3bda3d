// The credential prompt's RPC interface: the service asks the prompt program,
// running as the user at the console, for a user name and password for a
// proxy host. Both ends marshal procedure 0's records through these functions.
//
// Parameter bytes (platform/rpc/marshal.h rules):
//   request: u32 host length in UTF-16 units; u8 present; when present, u32
//            count (equal to the length) and the units; u16 reserved (0).
//   answer:  u32 user length; u8 present; [u32 count, units]; u32 password
//            length; u8 present; [u32 count, units]; then the procedure's
//            32-bit return value.
// A pointer left out carries length 0; every count must match its length and
// nothing may follow the last field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rpc/rpc.h"

namespace platform::askcred {

// 7DEEFA40-CFD6-4B75-A695-D2B3916D93DA version 1.0.
rpc::InterfaceId CredentialPromptInterface();
inline constexpr std::uint16_t kAskCredentialsProcedure = 0;
// The longest host name a request may carry, in UTF-16 units.
inline constexpr std::uint32_t kMaxHostUnits = 2048;
// The longest user name or password an answer may carry, in UTF-16 units.
inline constexpr std::uint32_t kMaxCredentialUnits = 1024;

struct CredentialAnswer {
  std::u16string user;
  std::u16string password;
  std::int32_t result = 0;  // the procedure's return value
};

std::vector<std::uint8_t> EncodeCredentialRequest(std::u16string_view host);
// False for bytes that do not follow the layout or a host over kMaxHostUnits.
bool DecodeCredentialRequest(const std::vector<std::uint8_t>& bytes, std::u16string* host);

std::vector<std::uint8_t> EncodeCredentialAnswer(const CredentialAnswer& answer);
// False for bytes that do not follow the layout or a text over
// kMaxCredentialUnits.
bool DecodeCredentialAnswer(const std::vector<std::uint8_t>& bytes, CredentialAnswer* answer);

// Overwrites the text's units before it is emptied, so a password leaves no
// copy in freed memory.
void WipeText(std::u16string* text);

}  // namespace platform::askcred
