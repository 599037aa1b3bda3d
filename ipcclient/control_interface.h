// The main service's control interface IRpcSystemMonitorAgentControl as both
// ends speak it: identity, endpoint, procedure numbers, and the in and out
// records of every procedure. The context handle travels in the call's frame;
// the parameter bytes are the in record, the reply bytes the out record
// followed by the procedure's signed 16-bit result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ipcclient/control_codec.h"
#include "platform/rpc/rpc.h"

namespace VELTA::ControlRpc {

// 1c27c18e-a03b-4f54-83ac-22e5f932410b, version 2.0.
inline const platform::rpc::InterfaceId kInterfaceId{
    {0x1c27c18e, 0xa03b, 0x4f54, {0x83, 0xac, 0x22, 0xe5, 0xf9, 0x32, 0x41, 0x0b}}, 2, 0};
inline constexpr const wchar_t* kProtocolSequence = L"ncalrpc";
inline constexpr const wchar_t* kEndpoint = L"velta";

enum Procedure : std::uint16_t {
  GetPublicCryptoKeyForSettings = 0,
  GetPrivateCryptoKeyForSettingsProtected = 1,
  RegisterClient = 2,
  RegisterClientWithCredential = 3,
  RegisterTrustedClient = 4,
  IsNeedCredential = 5,
  UnregisterClient = 6,
  MakeServiceStoppable = 7,
  Shutdown = 8,
  PreparePersistentTaskStart = 9,
  PrepareTemporaryTaskStart = 10,
  PrepareTemporaryTaskImpersonateStart = 11,
  StartTask = 12,
  StopTask = 13,
  CreatePersistentTask = 14,
  CreatePersistentTaskEx = 15,
  SetPersistentTaskInfo = 16,
  SetPersistentTaskSettings = 17,
  GetPersistentTaskSettings = 18,
  GetPersistentTaskSchedule = 19,
  SetPersistentTaskSchedule = 20,
  GetPersistentTaskRunAsInfo = 21,
  SetPersistentTaskRunAsInfo = 22,
  RemovePersistentTask = 23,
  GetSettings = 24,
  SetSettings = 25,
  GetPolicy = 26,
  SetPolicy = 27,
  RemovePolicy = 28,
  GetTaskInfoByPersistentId = 29,
  GetTaskInfoByRuntimeId = 30,
  GetAllTasksInfo = 31,
  GetTaskRuntimeInfo = 32,
  GetAllTasksRuntimeInfo = 33,
  GetTaskLoginByRuntimeTaskId = 34,
  GetTaskSettingsByRuntimeTaskId = 35,
  GetTaskResultByPersistentId = 36,
  RemoveResultByPersistentId = 37,
  GetQBIdsByFilter = 38,
  GetQBIdsByFilter2 = 39,
  GetQBRowsByIds = 40,
  GetQBRowByUuid = 41,
  AddQBObject = 42,
  GetQBRows = 43,
  ClearQB = 44,
  SizeOfQB = 45,
  RemoveQBObjects = 46,
  RestoreQBObject = 47,
  GetQBPackedFile = 48,
  Procedure49 = 49,
  AddQBObject3 = 50,
  GetQBObjectAttrs = 51,
  GetSandboxConfigJson = 52,
  GetSandboxVerdictByCache = 53,
  GetSandboxVerdictByTaskId = 54,
  SubmitSandboxMultiTask = 55,
  GetSandboxVerdictBySandboxCache = 56,
  PurgeSandboxLocalCache = 57,
  LaunchProtectedAntimalwareLight = 58,
  GetProductAggregatedStatus = 59,
  GetMessageBrokerStatistics = 68,
  CheckImageForSystemCriticaly = 69,
  CheckProcessForSystemCriticaly = 70,
};

// Procedures that carry no context handle; every other one sends the
// client's context, which must not be null.
constexpr bool CarriesContext(std::uint16_t procedure) {
  return procedure != RegisterClient && procedure != RegisterClientWithCredential &&
         procedure != RegisterTrustedClient && procedure != IsNeedCredential &&
         procedure != MakeServiceStoppable;
}

// The lead value every quarantine and backup record opens with.
inline constexpr std::int32_t kQbLead = 1;
// Units of the filter array of QbRpcFilter, its terminating zero included.
inline constexpr std::size_t kQbFilterUnits = 1024;
// A pipe of procedure 38 carries 64-bit ids.
inline constexpr std::size_t kIdSize = sizeof(std::uint64_t);

// ---- Shapes shared by many procedures.

struct None {
  template <class Self, class V>
  static void Fields(Self&, V&) {}
};
struct TextArg {  // RpcWideText
  std::wstring text;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(s.text);
  }
};
struct BytesArg {  // RpcByteBuffer
  Bytes bytes;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(s.bytes);
  }
};
struct LongArg {
  std::int32_t value = 0;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(s.value);
  }
};
struct FlagOut {  // a 32-bit flag, nonzero = true
  std::int32_t flag = 0;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(s.flag);
  }
};
struct TextBytesArgs {
  std::wstring text;
  Bytes bytes;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(s.text);
    v(s.bytes);
  }
};
struct SectionBytesArgs {
  std::int32_t section = 0;
  Bytes bytes;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(s.section);
    v(s.bytes);
  }
};

// ---- Task procedures.

struct TemporaryTaskArgs {  // 10, 11
  std::int32_t type = 0;
  std::int32_t value = 0;
  std::wstring name;
  std::wstring text;
  Bytes settings;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(s.type);
    v(s.value);
    v(s.name);
    v(s.text);
    v(s.settings);
  }
};
struct CreatePersistentTaskArgs {  // 14
  std::int32_t type = 0;
  std::int32_t value = 0;
  std::wstring first;
  std::wstring second;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(s.type);
    v(s.value);
    v(s.first);
    v(s.second);
  }
};
struct CreatePersistentTaskExArgs {  // 15
  std::wstring ptid;
  std::int32_t type = 0;
  std::int32_t category = 0;
  std::wstring name;
  std::wstring fifth;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(s.ptid);
    v(s.type);
    v(s.category);
    v(s.name);
    v(s.fifth);
  }
};
struct SetPersistentTaskInfoArgs {  // 16
  std::wstring ptid;
  std::wstring name;
  std::wstring third;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(s.ptid);
    v(s.name);
    v(s.third);
  }
};
struct SetPersistentTaskSettingsArgs {  // 17
  std::wstring ptid;
  std::int32_t type = 0;
  Bytes settings;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(s.ptid);
    v(s.type);
    v(s.settings);
  }
};
struct GetPersistentTaskSettingsArgs {  // 18
  std::wstring ptid;
  std::int32_t value = 0;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(s.ptid);
    v(s.value);
  }
};
struct FilterPairArgs {  // 31
  std::int32_t type = 0;
  std::int32_t category = 0;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(s.type);
    v(s.category);
  }
};
struct TwoBytesOut {  // 36
  Bytes first;
  Bytes second;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(s.first);
    v(s.second);
  }
};
struct SandboxMultiTaskArgs {  // 55
  std::int32_t value = 0;
  std::wstring first;
  Bytes data;
  std::wstring second;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(s.value);
    v(s.first);
    v(s.data);
    v(s.second);
  }
};
struct ShortFlagArg {  // 58
  std::uint16_t flag = 0;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(s.flag);
  }
};

// ---- Quarantine and backup records. Each record the client sends opens with
// the lead value; the 32-bit NDR layout's pointers and padding are not
// carried, the fields keep their order and widths.

struct QbRpcFilter {  // 38, 39
  std::int32_t lead = kQbLead;
  FixedUnits<kQbFilterUnits> filter;  // ends at the first zero unit
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(s.lead);
    v(s.filter);
  }
};
struct QbRpcObjectRef {  // 42, 47
  std::int32_t lead = kQbLead;
  std::wstring path;
  std::int64_t id = 0;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(s.lead);
    v.Length(s.path);
    v(s.id);
    v.Units(s.path);
  }
};
struct QbRpcIdList {  // 40, 46
  std::int32_t lead = kQbLead;
  std::vector<std::int64_t> ids;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(s.lead);
    v(s.ids);
  }
};
struct QbRpcQuery {  // 43
  std::int32_t lead = kQbLead;
  std::int32_t position = 0;
  std::int32_t limit = 0;
  std::wstring filter;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(s.lead);
    v(s.position);
    v(s.limit);
    v(s.filter);
  }
};
struct QbRpcStorageFilter {  // 44, 45
  std::int32_t lead = kQbLead;
  std::wstring filter;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(s.lead);
    v(s.filter);
  }
};
struct QbRpcObjectEx {  // 50
  std::int32_t lead = kQbLead;
  std::wstring source_path;
  std::wstring origin_path;
  Bytes security;
  std::uint32_t attributes = 0;
  std::int64_t creation_time = 0;
  std::int64_t access_time = 0;
  std::int64_t write_time = 0;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(s.lead);
    v(s.source_path);
    v(s.origin_path);
    v(s.security);
    v(s.attributes);
    v(s.creation_time);
    v(s.access_time);
    v(s.write_time);
  }
};
struct QbRpcRow {  // 40, 41, 43: the fields of qb::object, without its uuid
  std::int64_t id = 0;
  std::wstring path;
  std::wstring name;
  std::wstring virname;
  std::int32_t virtype = 0;
  std::int32_t level = 0;
  std::int64_t time = 0;
  std::uint64_t size = 0;
  std::int32_t status = 0;
  std::int32_t sent = 0;
  std::wstring user;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(s.id);
    v(s.path);
    v(s.name);
    v(s.virname);
    v(s.virtype);
    v(s.level);
    v(s.time);
    v(s.size);
    v(s.status);
    v(s.sent);
    v(s.user);
  }
};
struct QbRpcAttributes {  // 51
  std::uint32_t attributes = 0;
  std::int64_t creation_time = 0;
  std::int64_t access_time = 0;
  std::int64_t write_time = 0;
  std::wstring uuid;
  std::wstring location;  // the folder holding the stored copies
  Bytes rights;
  std::wstring origin_path;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(s.attributes);
    v(s.creation_time);
    v(s.access_time);
    v(s.write_time);
    v(s.uuid);
    v(s.location);
    v(s.rights);
    v(s.origin_path);
  }
};
struct QbRpcRemoveReport {  // 46: the object whose removal failed
  std::int64_t id = 0;
  std::wstring name;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(s.id);
    v(s.name);
  }
};

struct IdArrayOut {  // 39
  std::vector<std::int64_t> ids;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(s.ids);
  }
};
struct RowArrayOut {  // 40, 43
  std::vector<QbRpcRow> rows;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(s.rows);
  }
};
struct RowPointerOut {  // 41: null when no object has the uuid
  std::optional<QbRpcRow> row;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(s.row);
  }
};
struct IdOut {  // 42, 50
  std::int64_t id = 0;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(s.id);
  }
};
struct CountOut {  // 45
  std::uint32_t count = 0;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(s.count);
  }
};
struct RestoreArgs {  // 47
  QbRpcObjectRef target;
  std::int32_t first = 0;
  std::int32_t second = 0;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(s.target);
    v(s.first);
    v(s.second);
  }
};
struct ObjectIdArgs {  // 48, 51
  std::int32_t lead = kQbLead;
  std::int64_t id = 0;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(s.lead);
    v(s.id);
  }
};
struct Procedure49Args {  // 49
  std::int32_t lead = kQbLead;
  std::int32_t value = 0;
  std::wstring text;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v(s.lead);
    v(s.value);
    v(s.text);
  }
};

// ---- The procedure table: the in and out record of each number.

template <std::uint16_t N>
struct Signature;

#define VELTA_CONTROL_PROCEDURE(number, in, out) \
  template <>                                    \
  struct Signature<number> {                     \
    using In = in;                               \
    using Out = out;                             \
  };
VELTA_CONTROL_PROCEDURE(0, None, BytesArg)
VELTA_CONTROL_PROCEDURE(1, None, BytesArg)
VELTA_CONTROL_PROCEDURE(2, None, None)
VELTA_CONTROL_PROCEDURE(3, TextArg, None)
VELTA_CONTROL_PROCEDURE(4, None, None)
VELTA_CONTROL_PROCEDURE(5, None, FlagOut)
VELTA_CONTROL_PROCEDURE(6, None, None)
VELTA_CONTROL_PROCEDURE(7, TextArg, None)
VELTA_CONTROL_PROCEDURE(8, None, None)
VELTA_CONTROL_PROCEDURE(9, TextArg, TextArg)
VELTA_CONTROL_PROCEDURE(10, TemporaryTaskArgs, TextArg)
VELTA_CONTROL_PROCEDURE(11, TemporaryTaskArgs, TextArg)
VELTA_CONTROL_PROCEDURE(12, TextArg, None)
VELTA_CONTROL_PROCEDURE(13, TextArg, None)
VELTA_CONTROL_PROCEDURE(14, CreatePersistentTaskArgs, TextArg)
VELTA_CONTROL_PROCEDURE(15, CreatePersistentTaskExArgs, None)
VELTA_CONTROL_PROCEDURE(16, SetPersistentTaskInfoArgs, None)
VELTA_CONTROL_PROCEDURE(17, SetPersistentTaskSettingsArgs, None)
VELTA_CONTROL_PROCEDURE(18, GetPersistentTaskSettingsArgs, BytesArg)
VELTA_CONTROL_PROCEDURE(19, TextArg, BytesArg)
VELTA_CONTROL_PROCEDURE(20, TextBytesArgs, None)
VELTA_CONTROL_PROCEDURE(21, TextArg, BytesArg)
VELTA_CONTROL_PROCEDURE(22, TextBytesArgs, None)
VELTA_CONTROL_PROCEDURE(23, TextArg, None)
VELTA_CONTROL_PROCEDURE(24, LongArg, BytesArg)
VELTA_CONTROL_PROCEDURE(25, SectionBytesArgs, None)
VELTA_CONTROL_PROCEDURE(26, LongArg, BytesArg)
VELTA_CONTROL_PROCEDURE(27, SectionBytesArgs, None)
VELTA_CONTROL_PROCEDURE(28, LongArg, None)
VELTA_CONTROL_PROCEDURE(29, TextArg, BytesArg)
VELTA_CONTROL_PROCEDURE(30, TextArg, BytesArg)
VELTA_CONTROL_PROCEDURE(31, FilterPairArgs, BytesArg)
VELTA_CONTROL_PROCEDURE(32, TextArg, BytesArg)
VELTA_CONTROL_PROCEDURE(33, None, BytesArg)
VELTA_CONTROL_PROCEDURE(34, TextArg, BytesArg)
VELTA_CONTROL_PROCEDURE(35, TextArg, BytesArg)
VELTA_CONTROL_PROCEDURE(36, TextArg, TwoBytesOut)
VELTA_CONTROL_PROCEDURE(37, TextArg, None)
VELTA_CONTROL_PROCEDURE(38, QbRpcFilter, None)  // ids come through the out pipe
VELTA_CONTROL_PROCEDURE(39, QbRpcFilter, IdArrayOut)
VELTA_CONTROL_PROCEDURE(40, QbRpcIdList, RowArrayOut)
VELTA_CONTROL_PROCEDURE(41, TextArg, RowPointerOut)
VELTA_CONTROL_PROCEDURE(42, QbRpcObjectRef, IdOut)
VELTA_CONTROL_PROCEDURE(43, QbRpcQuery, RowArrayOut)
VELTA_CONTROL_PROCEDURE(44, QbRpcStorageFilter, None)
VELTA_CONTROL_PROCEDURE(45, QbRpcStorageFilter, CountOut)
VELTA_CONTROL_PROCEDURE(46, QbRpcIdList, QbRpcRemoveReport)
VELTA_CONTROL_PROCEDURE(47, RestoreArgs, TextArg)
VELTA_CONTROL_PROCEDURE(48, ObjectIdArgs, TextArg)
VELTA_CONTROL_PROCEDURE(49, Procedure49Args, None)
VELTA_CONTROL_PROCEDURE(50, QbRpcObjectEx, IdOut)
VELTA_CONTROL_PROCEDURE(51, ObjectIdArgs, QbRpcAttributes)
VELTA_CONTROL_PROCEDURE(52, None, BytesArg)
VELTA_CONTROL_PROCEDURE(53, BytesArg, BytesArg)
VELTA_CONTROL_PROCEDURE(54, TextArg, BytesArg)
VELTA_CONTROL_PROCEDURE(55, SandboxMultiTaskArgs, None)
VELTA_CONTROL_PROCEDURE(56, BytesArg, BytesArg)
VELTA_CONTROL_PROCEDURE(57, None, None)
VELTA_CONTROL_PROCEDURE(58, ShortFlagArg, None)
VELTA_CONTROL_PROCEDURE(59, None, BytesArg)
VELTA_CONTROL_PROCEDURE(68, None, BytesArg)
VELTA_CONTROL_PROCEDURE(69, TextArg, FlagOut)
VELTA_CONTROL_PROCEDURE(70, LongArg, FlagOut)
#undef VELTA_CONTROL_PROCEDURE

template <std::uint16_t N>
using In = typename Signature<N>::In;
template <std::uint16_t N>
using Out = typename Signature<N>::Out;

inline constexpr std::uint16_t kProcedures[] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
    21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41,
    42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 68, 69, 70};

// Calls f.template operator()<N>() for the procedure's number; false for a
// number the interface does not have.
template <class F>
bool ForProcedure(std::uint16_t procedure, F&& f) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (
        (procedure == kProcedures[I] ? (f.template operator()<kProcedures[I]>(), true) : false) ||
        ...);
  }
  (std::make_index_sequence<std::size(kProcedures)>());
}

// A reply: the out record, then the result.
template <std::uint16_t N>
std::vector<std::uint8_t> EncodeReply(const Out<N>& out, std::int16_t result) {
  Encoder e;
  e(out);
  e(result);
  return e.take();
}

// False when the bytes are not exactly one out record and a result.
template <std::uint16_t N>
bool DecodeReply(const std::vector<std::uint8_t>& bytes, Out<N>* out, std::int16_t* result) {
  Decoder d(bytes);
  d(*out);
  d(*result);
  return d.Complete();
}

}  // namespace VELTA::ControlRpc
