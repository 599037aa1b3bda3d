#include "velta/control/irpcsystemmonitoragentcontrol_impl.h"

#include <array>

#include "velta/control/control_frame.h"

namespace VELTA::BL {

namespace rpc = platform::rpc;
namespace cr = ControlRpc;

namespace {

constexpr rpc::RPC_STATUS kProcedureOutOfRange = 1745;  // RPC_S_PROCNUM_OUT_OF_RANGE

using Handler = rpc::RPC_STATUS (*)(ControlCall&, const std::vector<std::uint8_t>&,
                                    std::vector<std::uint8_t>*);

// Decodes the in record, runs the routine and encodes its out record and result.
template <std::uint16_t N, Routine<N> F>
rpc::RPC_STATUS Run(ControlCall& call, const std::vector<std::uint8_t>& in,
                    std::vector<std::uint8_t>* out) {
  cr::In<N> args;
  if (!cr::Decode(in, args)) return rpc::RPC_X_BAD_STUB_DATA;
  cr::Out<N> reply{};
  const std::int16_t result = F(call, args, reply);
  *out = cr::EncodeReply<N>(reply, result);
  return rpc::RPC_S_OK;
}

struct Entry {
  ProcedureRow row;
  Handler handler;
};

constexpr Rights kAll = Rights::kAll;
constexpr Rights kAny = Rights::kAny;
constexpr RunsAs kService = RunsAs::kService;
constexpr RunsAs kCaller = RunsAs::kCaller;

// The procedures served so far, with the rights, context and runs-as columns
// of the interface's procedure table.
const Entry kEntries[] = {
    {{0, "GetPublicCryptoKeyForSettings", kAny, 0, 0, true, kService, Clauses::kKeys},
     &Run<0, IRpcSystemMonitorAgentControl_GetPublicCryptoKeyForSettings>},
    {{1, "GetPrivateCryptoKeyForSettingsProtected", kAll, 0x4, 0, true, kService, Clauses::kKeys},
     &Run<1, IRpcSystemMonitorAgentControl_GetPrivateCryptoKeyForSettingsProtected>},
    {{2, "RegisterClient", kAny, 0, 0, false, kService, Clauses::kRegistration},
     &Run<2, IRpcSystemMonitorAgentControl_RegisterClient>},
    {{3, "RegisterClientWithCredential", kAny, 0, 0, false, kService, Clauses::kRegistration},
     &Run<3, IRpcSystemMonitorAgentControl_RegisterClientWithCredential>},
    {{4, "RegisterTrustedClient", kAny, 0, 0, false, kService, Clauses::kRegistration},
     &Run<4, IRpcSystemMonitorAgentControl_RegisterTrustedClient>},
    {{5, "IsNeedCredential", kAny, 0, 0, false, kService, Clauses::kRegistration},
     &Run<5, IRpcSystemMonitorAgentControl_IsNeedCredential>},
    {{6, "UnregisterClient", kAny, 0, 0, false, kService, Clauses::kRegistration},
     &Run<6, IRpcSystemMonitorAgentControl_UnregisterClient>},
    {{7, "MakeServiceStoppable", kAll, 0x4, 0, false, kService, Clauses::kRegistration},
     &Run<7, IRpcSystemMonitorAgentControl_MakeServiceStoppable>},
    {{24, "GetSettings", kAll, 0x8, 0x20000, true, kCaller, Clauses::kSettings},
     &Run<24, IRpcSystemMonitorAgentControl_GetSettings>},
    {{25, "SetSettings", kAll, 0x4, 0x60000, true, kCaller, Clauses::kSettings},
     &Run<25, IRpcSystemMonitorAgentControl_SetSettings>},
    {{26, "GetPolicy", kAll, 0x8, 0x20000, true, kCaller, Clauses::kGetPolicy},
     &Run<26, IRpcSystemMonitorAgentControl_GetPolicy>},
    {{27, "SetPolicy", kAll, 0x4, 0x60000, true, kCaller, Clauses::kSetPolicy},
     &Run<27, IRpcSystemMonitorAgentControl_SetPolicy>},
    {{28, "RemovePolicy", kAll, 0x4, 0, true, kCaller, Clauses::kRemovePolicy},
     &Run<28, IRpcSystemMonitorAgentControl_RemovePolicy>},
    {{59, "GetProductAggregatedStatus", kAll, 0x8, 0, true, kService, Clauses::kStatus},
     &Run<59, IRpcSystemMonitorAgentControl_GetProductAggregatedStatus>},
    {{68, "GetMessageBrokerStatistics", kAll, 0x8, 0, true, kService, Clauses::kStatus},
     &Run<68, IRpcSystemMonitorAgentControl_GetMessageBrokerStatistics>},
};

constexpr std::size_t kNumbers = 71;

// The entry of each procedure number, null for none.
const std::array<const Entry*, kNumbers>& Table() {
  static const std::array<const Entry*, kNumbers> table = [] {
    std::array<const Entry*, kNumbers> t{};
    for (const Entry& entry : kEntries) t[entry.row.number] = &entry;
    return t;
  }();
  return table;
}

}  // namespace

rpc::RPC_MGR_EPV ControlInterfaceManager(ControlAgent& agent) {
  rpc::RPC_MGR_EPV epv;
  epv.routines = [&agent](const rpc::CallContext& context, const std::vector<std::uint8_t>& in,
                          std::vector<std::uint8_t>* out) -> rpc::RPC_STATUS {
    if (context.procedure >= kNumbers || Table()[context.procedure] == nullptr)
      return kProcedureOutOfRange;
    const Entry& entry = *Table()[context.procedure];
    // Forged or foreign handle bytes reach the routine as no context at all.
    ControlCall call{context, entry.row, agent, FindSecurityContext(context.context_object)};
    return entry.handler(call, in, out);
  };
  return epv;
}

}  // namespace VELTA::BL
