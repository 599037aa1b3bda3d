// Test control of the filter engine: the committed table as text lines and
// failures of single calls.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/wfp/fwpm.h"

namespace platform::wfp::test {

// One line per committed object in commit order, fields separated by '|':
// kind|name|description|flags|provider|layer|sublayer|weight|action|callout|
// context|conditions|data|service, GUIDs in braces upper case, numbers in
// hexadecimal, an empty GUID as "-", weights as "empty", "u8:N" or "u16:N",
// conditions as "field=match:type:value[-high]" joined by ',' (blobs as
// hexadecimal bytes).
std::string ObjectLine(const WfpObject& object);
std::vector<std::string> DumpTable();

void FailNextCall(const std::string& function, DWORD code);
// The same for the next call in whichever process of the host root makes it
// (the failure is kept under the host root until taken).
bool FailNextCallInAnyProcess(const std::string& function, DWORD code);
std::size_t OpenEngineCount();

// Declares the loopback networks ("127.0.10.0/24", IPv4) that stand for
// remote hosts on the simulated machine, replacing those declared before;
// every process of the host root classifies by them.
bool DeclareRemoteStanding(const std::vector<std::string>& networks);
// Overwrites the stored conditions of a committed filter, as a damaged
// table would hold them.
bool DamageFilterConditions(const GUID& key, const std::vector<UINT8>& bytes);

}  // namespace platform::wfp::test
