// A registry key opened, and created where absent, as the driver's own code
// opens its keys; the caller closes it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/kernel/registry.h"

namespace tavsen::testing {

inline HANDLE CreateKernelKey(const std::u16string& path) {
  namespace k = platform::kernel;
  UNICODE_STRING name;
  k::RtlInitUnicodeString(&name, path.c_str());
  k::OBJECT_ATTRIBUTES attributes;
  k::InitializeObjectAttributes(&attributes, &name, k::OBJ_KERNEL_HANDLE | k::OBJ_CASE_INSENSITIVE,
                                nullptr, nullptr);
  HANDLE key = nullptr;
  ULONG disposition = 0;
  EXPECT_EQ(k::ZwCreateKey(&key, k::KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, &disposition),
            STATUS_SUCCESS);
  return key;
}

}  // namespace tavsen::testing
