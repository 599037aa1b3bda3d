// What the module tests share: a locator shut down and released, a file group
// of an update and a reputation request by a digest in hexadecimal.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "component/ozu/object.h"
#include "component/ozu_utils/services.h"
#include "qel/interfaces/cloud.h"

namespace qel_module::testing {

// Shuts the locator down (its services end first) and releases it.
inline void ShutDown(ozu::objptr<ozu::IServiceLocator>& locator) {
  if (!locator) return;
  ozu::objptr<ozu_utils::IShutdown> shutdown;
  ASSERT_EQ(locator->QueryInterface(ozu_utils::IShutdown::kIid,
                                    reinterpret_cast<void**>(shutdown.Receive())),
            ozu::result::kOk);
  shutdown->Shutdown();
  locator.reset();
}

// The group "QEL" of one file, as updates name it.
inline esm::FileGroupList OneFileGroup(const char16_t* file) {
  esm::FileGroupList groups;
  esm::FileGroup group;
  group.name = u"QEL";
  group.files.push_back({file, file});
  groups.push_back(group);
  return groups;
}

// The result code and, when answered, the status byte.
inline std::pair<ozu::result_t, int> Ask(vrd::IHipsRequester* requester, const char* hex) {
  std::uint8_t digest[16];
  for (int i = 0; i < 16; ++i) digest[i] = std::stoi(std::string(hex + 2 * i, 2), nullptr, 16);
  vrd::HipsRequest request;
  request.digest = digest;
  vrd::HipsReply reply;
  const ozu::result_t code = requester->SyncRequest(&request, &reply, 20000);
  return {code, reply.answered ? static_cast<int>(reply.status[1] & 0xFF) : -1};
}

}  // namespace qel_module::testing
