// Local data protection of the management SDK: what the agent keeps of a
// password. The protected form is bound to this machine (the data
// protection substitute's machine key) and checked on unprotection.
#pragma once

#include <cstddef>

namespace QVCSPWD {

// 0 on success: *out (freed with Free) holds *out_size bytes.
int ProtectDataLocally(const void* data, std::size_t size, void** out, std::size_t* out_size);
int UnprotectData(const void* data, std::size_t size, void** out, std::size_t* out_size);
void Free(void* buffer);

}  // namespace QVCSPWD
