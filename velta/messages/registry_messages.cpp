#include "velta/messages/registry_messages.h"

#include <iterator>

namespace VELTA::Messages {

WindowsRegistryOperation::WindowsRegistryOperation(std::uint64_t time, ProcessPtr process,
                                                   const RegistryOperationInfo& info)
    : Event(time), process_(std::move(process)), info_(info) {}

const char* RegistryValueTypeName(std::uint32_t type) {
  static const char* const kNames[] = {"REG_NONE",
                                       "REG_SZ",
                                       "REG_EXPAND_SZ",
                                       "REG_BINARY",
                                       "REG_DWORD",
                                       "REG_DWORD_BIG_ENDIAN",
                                       "REG_LINK",
                                       "REG_MULTI_SZ",
                                       "REG_RESOURCE_LIST",
                                       "REG_FULL_RESOURCE_DESCRIPTOR",
                                       "REG_RESOURCE_REQUIREMENTS_LIST",
                                       "REG_QWORD"};
  return type < std::size(kNames) ? kNames[type] : "REG_NONE";
}

}  // namespace VELTA::Messages
