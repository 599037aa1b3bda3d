// The self-relative security descriptor layout, kept apart from the access
// check so that libraries below platform_security (the registry) can write
// and read descriptors.
#include <cstring>

#include "platform/security/security_descriptor.h"

namespace platform::security {

namespace {

// Revision at byte 0, control at 2, then four offsets at 4, 8, 12 and 16.
constexpr std::size_t kHeaderSize = 20;
// The ACL's revision is at byte 0, its total size at 2 and its entry count at 4.
constexpr std::size_t kAclHeaderSize = 8;

// Overwrites bytes that must already exist; callers resize the buffer first.
void PutWord(std::vector<BYTE>& out, std::size_t at, WORD value) {
  out[at] = static_cast<BYTE>(value);
  out[at + 1] = static_cast<BYTE>(value >> 8);
}
void PutDword(std::vector<BYTE>& out, std::size_t at, DWORD value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<BYTE>(value >> (8 * i));
}
WORD GetWord(const BYTE* p) {
  return static_cast<WORD>(p[0] | (p[1] << 8));
}
// The bytes are widened before shifting, since a top byte of 0x80 or more shifted by 24 would not
// fit a signed int.
DWORD GetDword(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) |
         (static_cast<DWORD>(p[2]) << 16) | (static_cast<DWORD>(p[3]) << 24);
}

void Append(std::vector<BYTE>& out, const std::vector<BYTE>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// A SID's binary length from its header, or 0 when it cannot fit.
std::size_t SidLength(const BYTE* data, std::size_t size) {
  // The fixed part is 8 bytes and byte 1 counts the sub-authorities, 4 bytes each: a count of 2
  // gives 16.
  if (size < 8) return 0;
  std::size_t length = 8 + 4 * static_cast<std::size_t>(data[1]);
  return length <= size ? length : 0;
}

// Offset 0 means the part is absent: that succeeds and leaves the optional empty.
DWORD ReadSid(const BYTE* data, std::size_t size, DWORD offset, std::optional<Sid>* sid) {
  if (offset == 0) return ERROR_SUCCESS;
  // Must come before the subtraction below, which would wrap for an offset past the end.
  if (offset >= size) return ERROR_INVALID_SECURITY_DESCR;
  std::size_t length = SidLength(data + offset, size - offset);
  Sid parsed;
  if (length == 0 || SidFromBinary(data + offset, length, &parsed) != ERROR_SUCCESS)
    return ERROR_INVALID_SECURITY_DESCR;
  *sid = std::move(parsed);
  return ERROR_SUCCESS;
}

// Appends entries as it goes, so a failure can leave some in the list; FromSelfRelative passes a
// local one and drops it.
DWORD ReadAcl(const BYTE* data, std::size_t size, std::vector<Ace>* aces) {
  if (size < kAclHeaderSize) return ERROR_INVALID_ACL;
  std::size_t acl_size = GetWord(data + 2);
  std::size_t count = GetWord(data + 4);
  // From here the ACL's own size is the limit, not the larger buffer around it.
  if (acl_size < kAclHeaderSize || acl_size > size) return ERROR_INVALID_ACL;
  std::size_t at = kAclHeaderSize;
  for (std::size_t i = 0; i < count; ++i) {
    // The position never passes acl_size, because each entry is checked against the remaining
    // bytes, so this cannot wrap.
    if (acl_size - at < 8) return ERROR_INVALID_ACL;
    Ace ace;
    ace.type = data[at];
    ace.flags = data[at + 1];
    std::size_t ace_size = GetWord(data + at + 2);
    // 16 is 4 bytes of entry header, 4 of mask and the shortest SID of 8.
    if (ace_size < 16 || ace_size > acl_size - at || ace_size % 4 != 0) return ERROR_INVALID_ACL;
    if (ace.type != ACCESS_ALLOWED_ACE_TYPE && ace.type != ACCESS_DENIED_ACE_TYPE)
      return ERROR_INVALID_ACL;
    ace.mask = GetDword(data + at + 4);
    std::size_t sid_length = SidLength(data + at + 8, ace_size - 8);
    if (sid_length == 0 || SidFromBinary(data + at + 8, sid_length, &ace.sid) != ERROR_SUCCESS)
      return ERROR_INVALID_ACL;
    aces->push_back(std::move(ace));
    // Steps by the stated entry size, so padding after the SID is skipped.
    at += ace_size;
  }
  return ERROR_SUCCESS;
}

}  // namespace

// Each part is appended at the current end and that position is written back into the header. With
// a 12-byte owner SID the owner lands at 20 and the group at 32. Parts that are not set keep
// offset 0, which ReadSid takes as absent.
std::vector<BYTE> ToSelfRelative(const SecurityDescriptor& descriptor) {
  std::vector<BYTE> out(kHeaderSize, 0);
  out[0] = 1;
  WORD control = SE_SELF_RELATIVE;
  if (descriptor.owner) {
    PutDword(out, 4, static_cast<DWORD>(out.size()));
    Append(out, SidToBinary(*descriptor.owner));
  }
  if (descriptor.group) {
    PutDword(out, 8, static_cast<DWORD>(out.size()));
    Append(out, SidToBinary(*descriptor.group));
  }
  if (descriptor.dacl) {
    control |= SE_DACL_PRESENT;
    // Kept as an index because the appends below may reallocate the buffer.
    std::size_t acl_at = out.size();
    PutDword(out, 16, static_cast<DWORD>(acl_at));
    out.resize(acl_at + kAclHeaderSize, 0);
    out[acl_at] = 2;  // ACL_REVISION
    for (const Ace& ace : *descriptor.dacl) {
      std::vector<BYTE> sid = SidToBinary(ace.sid);
      std::size_t at = out.size();
      out.resize(at + 8, 0);
      out[at] = ace.type;
      out[at + 1] = ace.flags;
      // The size covers the 8 bytes before the SID: a 16-byte SID gives 24.
      PutWord(out, at + 2, static_cast<WORD>(8 + sid.size()));
      PutDword(out, at + 4, ace.mask);
      Append(out, sid);
    }
    // The ACL's size is known only after its last entry has been appended.
    PutWord(out, acl_at + 2, static_cast<WORD>(out.size() - acl_at));
    PutWord(out, acl_at + 4, static_cast<WORD>(descriptor.dacl->size()));
  }
  PutWord(out, 2, control);
  return out;
}

DWORD FromSelfRelative(const BYTE* data, std::size_t size, SecurityDescriptor* descriptor) {
  if (data == nullptr || size < kHeaderSize || data[0] != 1) return ERROR_INVALID_SECURITY_DESCR;
  WORD control = GetWord(data + 2);
  if (!(control & SE_SELF_RELATIVE)) return ERROR_INVALID_SECURITY_DESCR;
  // Filled locally and moved out at the end, so the caller's descriptor is unchanged on any error.
  SecurityDescriptor parsed;
  if (DWORD rc = ReadSid(data, size, GetDword(data + 4), &parsed.owner); rc != ERROR_SUCCESS)
    return rc;
  if (DWORD rc = ReadSid(data, size, GetDword(data + 8), &parsed.group); rc != ERROR_SUCCESS)
    return rc;
  DWORD dacl_at = GetDword(data + 16);
  if (control & SE_DACL_PRESENT) {
    parsed.dacl.emplace();
    // A present DACL at offset 0 is a NULL DACL, which grants everything.
    if (dacl_at == 0) {
      parsed.dacl.reset();
    } else {
      // As in ReadSid, this keeps the length passed to ReadAcl from wrapping.
      if (dacl_at >= size) return ERROR_INVALID_SECURITY_DESCR;
      if (DWORD rc = ReadAcl(data + dacl_at, size - dacl_at, &*parsed.dacl); rc != ERROR_SUCCESS)
        return rc;
    }
  }
  *descriptor = std::move(parsed);
  return ERROR_SUCCESS;
}

// No buffer size is passed in, so the offsets and the lengths inside the parts are taken as given.
// The block must be complete and well formed; FromSelfRelative is the reader that checks bounds.
DWORD SelfRelativeLength(const void* descriptor) {
  if (descriptor == nullptr) return 0;
  const auto* bytes = static_cast<const BYTE*>(descriptor);
  WORD control = 0;
  // Copied with memcpy because the block need not be aligned for a WORD or DWORD.
  std::memcpy(&control, bytes + 2, sizeof control);
  if (!(control & SE_SELF_RELATIVE)) return 0;
  // A descriptor with no parts is just its header.
  DWORD end = 20;
  DWORD offsets[4];
  std::memcpy(offsets, bytes + 4, sizeof offsets);
  for (int part = 0; part < 4; ++part) {
    const DWORD at = offsets[part];
    if (at == 0) continue;
    DWORD size = 0;
    // The offsets run owner, group, SACL, DACL: the first two lead to SIDs, the last two to ACLs.
    if (part < 2) {
      size = 8 + 4 * static_cast<DWORD>(bytes[at + 1]);  // a SID
    } else {
      WORD acl_size = 0;
      std::memcpy(&acl_size, bytes + at + 2, sizeof acl_size);  // an ACL
      size = acl_size;
    }
    // The furthest end counts, since the parts may lie in any order. An owner at 20 with one
    // sub-authority ends at 32.
    end = std::max(end, at + size);
  }
  return end;
}

}  // namespace platform::security
