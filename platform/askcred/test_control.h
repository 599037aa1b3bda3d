// Test control of the credential prompt: what the user at the console answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::askcred::test {

// Writes the answer file (replaced whole) for the prompt running as `reader`:
// the file belongs to that account and only it can read it. Without `reader`,
// the user of the active console session, else this process's account. Both
// texts empty: the user dismissed the prompt. Only root may write for another
// account. Throws std::system_error when the file cannot be written.
void SetAnswer(std::u16string_view user, std::u16string_view password,
               std::optional<std::uint32_t> reader = std::nullopt);
// Removes the answer: calls wait until an answer comes or they are cancelled.
void ClearAnswer();

}  // namespace platform::askcred::test
