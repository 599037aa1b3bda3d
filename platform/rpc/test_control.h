// Faults the local RPC runtime's tests make it meet.
#pragma once

namespace platform::rpc::testing {

// Makes every accept of the process's listeners fail with the errno (EMFILE,
// as a full descriptor table does) until called with 0.
void FailAccepts(int error);

}  // namespace platform::rpc::testing
