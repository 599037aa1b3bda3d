// Windows numeric types, result codes and the helpers that build and test them.
// Product code is written against these names so that every code it returns is
// the one Windows would return.
#pragma once

#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using INT = std::int32_t;
using USHORT = std::uint16_t;
using UCHAR = std::uint8_t;
using BOOL = std::int32_t;
using BOOLEAN = std::uint8_t;
using DWORD64 = std::uint64_t;
using ULONGLONG = std::uint64_t;
using LONGLONG = std::int64_t;
using ULONG_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using SIZE_T = std::size_t;
using HRESULT = std::int32_t;
using NTSTATUS = std::int32_t;
using WCHAR = wchar_t;

// ---- Win32 error codes -------------------------------------------------------------------
inline constexpr DWORD ERROR_SUCCESS = 0;
// Same value as ERROR_SUCCESS, so a test against either name gives the same answer.
// HRESULT_FROM_WIN32 maps both to S_OK, since 0 passes through it unchanged.
inline constexpr DWORD NO_ERROR = 0;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
// HRESULT_FROM_WIN32 turns this 5 into 0x80070005, which is exactly E_ACCESSDENIED. The NTSTATUS
// for the same condition, STATUS_ACCESS_DENIED, is a different number (0xC0000022), so the three
// forms must not be compared with each other unconverted.
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
// The list is not sorted by value: 1359 stands between 8 and 10, and later entries jump as well.
// Search for both the name and the number before adding a code, because a second name for an
// existing value compiles without complaint.
inline constexpr DWORD ERROR_INTERNAL_ERROR = 1359;
inline constexpr DWORD ERROR_BAD_ENVIRONMENT = 10;
inline constexpr DWORD ERROR_BAD_FORMAT = 11;
inline constexpr DWORD ERROR_INVALID_ACCESS = 12;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
// A separate code from ERROR_NOT_ENOUGH_MEMORY (8). Only this one converts to E_OUTOFMEMORY: 14 is
// 0x0E and gives 0x8007000E, while 8 gives 0x80070008. A caller that tests for memory exhaustion
// has to consider both.
inline constexpr DWORD ERROR_OUTOFMEMORY = 14;
inline constexpr DWORD ERROR_INVALID_DRIVE = 15;
inline constexpr DWORD ERROR_CURRENT_DIRECTORY = 16;
inline constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
inline constexpr DWORD ERROR_NO_MORE_FILES = 18;
inline constexpr DWORD ERROR_WRITE_PROTECT = 19;
inline constexpr DWORD ERROR_NOT_READY = 21;
inline constexpr DWORD ERROR_CRC = 23;
inline constexpr DWORD ERROR_BAD_LENGTH = 24;
inline constexpr DWORD ERROR_WRITE_FAULT = 29;
inline constexpr DWORD ERROR_READ_FAULT = 30;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_LOCK_VIOLATION = 33;
inline constexpr DWORD ERROR_HANDLE_EOF = 38;
inline constexpr DWORD ERROR_HANDLE_DISK_FULL = 39;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_BAD_NETPATH = 53;
inline constexpr DWORD ERROR_NETWORK_ACCESS_DENIED = 65;
inline constexpr DWORD ERROR_BAD_NET_NAME = 67;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_CANNOT_MAKE = 82;
inline constexpr DWORD ERROR_INVALID_PASSWORD = 86;
// 87 is 0x57, so HRESULT_FROM_WIN32 gives 0x80070057, the value of E_INVALIDARG.
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_BROKEN_PIPE = 109;
inline constexpr DWORD ERROR_OPEN_FAILED = 110;
inline constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr DWORD ERROR_SEM_TIMEOUT = 121;
// Not interchangeable with ERROR_BUFFER_OVERFLOW (111) or ERROR_MORE_DATA (234). Callers that grow
// a buffer and retry compare against one exact code, so returning a neighbour would end their loop
// as a plain failure.
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_INVALID_LEVEL = 124;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
inline constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
inline constexpr DWORD ERROR_BUSY = 170;
inline constexpr DWORD ERROR_BAD_ARGUMENTS = 160;
inline constexpr DWORD ERROR_BAD_PATHNAME = 161;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
inline constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
inline constexpr DWORD ERROR_PIPE_BUSY = 231;
inline constexpr DWORD ERROR_NO_DATA = 232;
inline constexpr DWORD ERROR_PIPE_NOT_CONNECTED = 233;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_WAIT_TIMEOUT = 258;
// Equal to ERROR_WAIT_TIMEOUT, so a switch cannot have a case for both names. ERROR_SEM_TIMEOUT
// (121) and ERROR_TIMEOUT (1460) are different values, which a test against 258 does not catch.
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_DIRECTORY = 267;
inline constexpr DWORD ERROR_NOT_OWNER = 288;
inline constexpr DWORD ERROR_PARTIAL_COPY = 299;
inline constexpr DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;
inline constexpr DWORD ERROR_INVALID_ADDRESS = 487;
inline constexpr DWORD ERROR_ARITHMETIC_OVERFLOW = 534;
inline constexpr DWORD ERROR_PIPE_CONNECTED = 535;
// This code and the next two have the same numbers as WSA_OPERATION_ABORTED, WSA_IO_INCOMPLETE and
// WSA_IO_PENDING in wsa_error.h, so the outcome of overlapped I/O reads the same through either
// set of names.
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_IO_INCOMPLETE = 996;
inline constexpr DWORD ERROR_IO_PENDING = 997;
inline constexpr DWORD ERROR_NOACCESS = 998;
inline constexpr DWORD ERROR_INVALID_FLAGS = 1004;
inline constexpr DWORD ERROR_BADDB = 1009;
inline constexpr DWORD ERROR_BADKEY = 1010;
inline constexpr DWORD ERROR_CANTOPEN = 1011;
inline constexpr DWORD ERROR_CANTREAD = 1012;
inline constexpr DWORD ERROR_CANTWRITE = 1013;
inline constexpr DWORD ERROR_REGISTRY_CORRUPT = 1015;
inline constexpr DWORD ERROR_KEY_DELETED = 1018;
inline constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr DWORD ERROR_SERVICE_DATABASE_LOCKED = 1055;
inline constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
inline constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr DWORD ERROR_EXCEPTION_IN_SERVICE = 1064;
inline constexpr DWORD ERROR_SERVICE_SPECIFIC_ERROR = 1066;
inline constexpr DWORD ERROR_PROCESS_ABORTED = 1067;
inline constexpr DWORD ERROR_SERVICE_DEPENDENCY_FAIL = 1068;
inline constexpr DWORD ERROR_CIRCULAR_DEPENDENCY = 1059;
inline constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
inline constexpr DWORD ERROR_SERVICE_DEPENDENCY_DELETED = 1075;
inline constexpr DWORD ERROR_SERVICE_NEVER_STARTED = 1077;
inline constexpr DWORD ERROR_SERVICE_NOT_IN_EXE = 1083;
inline constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr DWORD ERROR_DLL_INIT_FAILED = 1114;
inline constexpr DWORD ERROR_NOT_FOUND = 1168;
inline constexpr DWORD ERROR_NO_MATCH = 1169;
inline constexpr DWORD ERROR_CANCELLED = 1223;
inline constexpr DWORD ERROR_CONNECTION_REFUSED = 1225;
inline constexpr DWORD ERROR_NOT_AUTHENTICATED = 1244;
inline constexpr DWORD ERROR_INVALID_OWNER = 1307;
inline constexpr DWORD ERROR_NOT_ALL_ASSIGNED = 1300;
inline constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;
inline constexpr DWORD ERROR_PRIVILEGE_NOT_HELD = 1314;
inline constexpr DWORD ERROR_INVALID_ACL = 1336;
inline constexpr DWORD ERROR_INVALID_SID = 1337;
inline constexpr DWORD ERROR_INVALID_SECURITY_DESCR = 1338;
inline constexpr DWORD ERROR_NONE_MAPPED = 1332;
inline constexpr DWORD ERROR_LOGON_FAILURE = 1326;
inline constexpr DWORD ERROR_NO_TOKEN = 1008;
inline constexpr DWORD ERROR_BAD_TOKEN_TYPE = 1349;
inline constexpr DWORD ERROR_TIMEOUT = 1460;
inline constexpr DWORD ERROR_INVALID_DATATYPE = 1804;
inline constexpr DWORD ERROR_KEY_HAS_CHILDREN = 1020;
inline constexpr DWORD ERROR_UNABLE_TO_REMOVE_REPLACED = 1175;
inline constexpr DWORD ERROR_UNABLE_TO_MOVE_REPLACEMENT = 1176;
inline constexpr DWORD ERROR_UNSUPPORTED_TYPE = 1630;
inline constexpr DWORD ERROR_INVALID_TRANSACTION = 6700;
inline constexpr DWORD ERROR_TRANSACTION_NOT_ACTIVE = 6701;
inline constexpr DWORD ERROR_TRANSACTION_ALREADY_ABORTED = 6704;
inline constexpr DWORD ERROR_TRANSACTION_ALREADY_COMMITTED = 6705;
// Windows Installer.
inline constexpr DWORD ERROR_UNKNOWN_PRODUCT = 1605;
inline constexpr DWORD ERROR_UNKNOWN_PROPERTY = 1608;
inline constexpr DWORD ERROR_BAD_CONFIGURATION = 1610;
inline constexpr DWORD ERROR_UNKNOWN_PATCH = 1647;
// The RPC codes share the Win32 number space and the DWORD type. HRESULT_FROM_WIN32 therefore
// files them under FACILITY_WIN32, not FACILITY_RPC: RPC_S_SERVER_UNAVAILABLE, 1722 or 0x6BA,
// becomes 0x800706BA.
inline constexpr DWORD RPC_S_INVALID_BINDING = 1702;
inline constexpr DWORD RPC_S_PROTSEQ_NOT_SUPPORTED = 1703;
inline constexpr DWORD RPC_S_OUT_OF_RESOURCES = 1721;
inline constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;
inline constexpr DWORD RPC_S_SERVER_TOO_BUSY = 1723;
inline constexpr DWORD RPC_S_CALL_FAILED = 1726;
inline constexpr DWORD RPC_S_CALL_FAILED_DNE = 1727;
inline constexpr DWORD RPC_S_PROTOCOL_ERROR = 1728;
inline constexpr DWORD RPC_S_UNKNOWN_IF = 1717;
inline constexpr DWORD RPC_S_PROCNUM_OUT_OF_RANGE = 1745;
inline constexpr DWORD RPC_S_CALL_CANCELLED = 1818;
inline constexpr DWORD RPC_X_BAD_STUB_DATA = 1783;
inline constexpr DWORD RPC_X_SS_IN_NULL_CONTEXT = 1775;
inline constexpr DWORD RPC_X_SS_CONTEXT_DAMAGED = 1777;
inline constexpr DWORD RPC_S_ALREADY_LISTENING = 1713;
inline constexpr DWORD RPC_S_NO_ENDPOINT_FOUND = 1708;
inline constexpr DWORD EPT_S_NOT_REGISTERED = 1753;
inline constexpr DWORD ERROR_INVALID_STATE = 5023;
// Even the largest codes in this list fit in 16 bits, so the mask in HRESULT_FROM_WIN32 loses
// nothing: 15007 is 0x3A9F and becomes 0x80073A9F.
inline constexpr DWORD ERROR_EVT_CHANNEL_NOT_FOUND = 15007;
inline constexpr DWORD ERROR_EVT_INVALID_QUERY = 15001;
inline constexpr DWORD ERROR_EVT_MESSAGE_NOT_FOUND = 15027;

// ---- HRESULT -----------------------------------------------------------------------------
inline constexpr HRESULT S_OK = 0;
// A success code that is not zero: SUCCEEDED(S_FALSE) is true, while a comparison with S_OK is
// false. Code that cares about the difference must compare explicitly. Do not pass it to
// HRESULT_FROM_WIN32, which takes 1 for ERROR_INVALID_FUNCTION and returns the failure 0x80070001.
inline constexpr HRESULT S_FALSE = 1;
// The failure values are written as unsigned literals because they do not fit a positive 32-bit
// signed integer. The cast keeps the bits and makes the value negative, which is what SUCCEEDED
// and FAILED test.
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
// From here to E_INVALIDARG the values are those HRESULT_FROM_WIN32 builds from 5, 6, 14 and 87. A
// converted Win32 error therefore compares equal to the named HRESULT, and changing one side would
// break that.
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

// Facilities are unshifted numbers: MAKE_HRESULT moves them up 16 bits and HRESULT_FACILITY moves
// them back down, so its result can be compared with these names directly.
inline constexpr int FACILITY_NULL = 0;
inline constexpr int FACILITY_RPC = 1;
inline constexpr int FACILITY_ITF = 4;
inline constexpr int FACILITY_WIN32 = 7;
inline constexpr int FACILITY_WINDOWS = 8;
inline constexpr int FACILITY_SECURITY = 9;
inline constexpr int FACILITY_CERT = 11;
// Same value as FACILITY_WIN32, so HRESULT_FACILITY cannot tell the two apart.
inline constexpr int FACILITY_NTWIN32 = 0x7;
inline constexpr int SEVERITY_SUCCESS = 0;
inline constexpr int SEVERITY_ERROR = 1;

// Looks at the sign alone, so it is meant for HRESULTs only. A raw Win32 error such as
// ERROR_ACCESS_DENIED (5) is positive and would count as success; convert it with
// HRESULT_FROM_WIN32 first.
constexpr bool SUCCEEDED(HRESULT hr) {
  return hr >= 0;
}
constexpr bool FAILED(HRESULT hr) {
  return hr < 0;
}
// Keeps the low 16 bits without looking at the facility. E_ACCESSDENIED gives back Win32 code 5,
// but E_FAIL (0x80004005) gives 0x4005, which is no Win32 error. Check for FACILITY_WIN32 before
// treating the result as one.
constexpr int HRESULT_CODE(HRESULT hr) {
  return static_cast<int>(static_cast<std::uint32_t>(hr) & 0xFFFFu);
}
// The value goes through an unsigned type so that the shift brings in zeros, not copies of the
// sign. The mask then drops the severity bit and the two below it: 0x80070057 becomes 0x8007, then
// 7.
constexpr int HRESULT_FACILITY(HRESULT hr) {
  return static_cast<int>((static_cast<std::uint32_t>(hr) >> 16) & 0x1FFFu);
}
// Gives 1 for every failure and 0 for every success, matching SEVERITY_ERROR and SEVERITY_SUCCESS.
constexpr int HRESULT_SEVERITY(HRESULT hr) {
  return static_cast<int>((static_cast<std::uint32_t>(hr) >> 31) & 1u);
}
// The parts are combined without masking, so each must already fit its field: severity 0 or 1,
// code at most 0xFFFF. A larger code would set bits of the facility. Example: severity 1, facility
// 7 and code 5 give 0x80070005.
constexpr HRESULT MAKE_HRESULT(int severity, int facility, int code) {
  return static_cast<HRESULT>((static_cast<std::uint32_t>(severity) << 31) |
                              (static_cast<std::uint32_t>(facility) << 16) |
                              static_cast<std::uint32_t>(code));
}
// Codes that are already HRESULTs (0 or negative) pass unchanged, as on Windows.
constexpr HRESULT HRESULT_FROM_WIN32(DWORD code) {
  // The signed comparison recognises a finished failure HRESULT by its top bit, so converting
  // twice is harmless: 5 becomes 0x80070005, which is negative and comes back as it is the second
  // time.
  return static_cast<HRESULT>(code) <= 0
             ? static_cast<HRESULT>(code)
             : static_cast<HRESULT>((code & 0x0000FFFFu) |
                                    (static_cast<std::uint32_t>(FACILITY_WIN32) << 16) |
                                    0x80000000u);
}

// ---- NTSTATUS ----------------------------------------------------------------------------
inline constexpr NTSTATUS STATUS_SUCCESS = 0;
// Positive, so NT_SUCCESS accepts it although the operation has not finished; test for it before
// taking success to mean completion. Its number, 259, is also that of ERROR_NO_MORE_ITEMS, so the
// type of a code has to be known to read it.
inline constexpr NTSTATUS STATUS_PENDING = 0x00000103;
inline constexpr NTSTATUS STATUS_REPARSE = 0x00000104;
// NT_SUCCESS is true for this as well, so a wait that timed out is noticed only by comparing with
// this value.
inline constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
// The top two bits are 10, which makes this and STATUS_NO_MORE_ENTRIES warnings: NT_SUCCESS and
// NT_ERROR are both false for them. STATUS_BUFFER_TOO_SMALL, by contrast, is a full error.
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005u);
inline constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = static_cast<NTSTATUS>(0x8000001Au);
// The codes from here on start with 0xC, both top bits set, so NT_SUCCESS is false and NT_ERROR
// true for each of them.
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002u);
inline constexpr NTSTATUS STATUS_INVALID_INFO_CLASS = static_cast<NTSTATUS>(0xC0000003u);
inline constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = static_cast<NTSTATUS>(0xC0000004u);
inline constexpr NTSTATUS STATUS_ACCESS_VIOLATION = static_cast<NTSTATUS>(0xC0000005u);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
inline constexpr NTSTATUS STATUS_NO_SUCH_FILE = static_cast<NTSTATUS>(0xC000000Fu);
inline constexpr NTSTATUS STATUS_END_OF_FILE = static_cast<NTSTATUS>(0xC0000011u);
inline constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017u);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022u);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023u);
inline constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = static_cast<NTSTATUS>(0xC0000024u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = static_cast<NTSTATUS>(0xC0000033u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035u);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003Au);
inline constexpr NTSTATUS STATUS_SHARING_VIOLATION = static_cast<NTSTATUS>(0xC0000043u);
inline constexpr NTSTATUS STATUS_DELETE_PENDING = static_cast<NTSTATUS>(0xC0000056u);
inline constexpr NTSTATUS STATUS_PRIVILEGE_NOT_HELD = static_cast<NTSTATUS>(0xC0000061u);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009Au);
inline constexpr NTSTATUS STATUS_INVALID_IMAGE_FORMAT = static_cast<NTSTATUS>(0xC000007Bu);
inline constexpr NTSTATUS STATUS_DISK_FULL = static_cast<NTSTATUS>(0xC000007Fu);
inline constexpr NTSTATUS STATUS_DATA_ERROR = static_cast<NTSTATUS>(0xC000003Eu);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BBu);
inline constexpr NTSTATUS STATUS_INTERNAL_ERROR = static_cast<NTSTATUS>(0xC00000E5u);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = static_cast<NTSTATUS>(0xC0000010u);
inline constexpr NTSTATUS STATUS_CANCELLED = static_cast<NTSTATUS>(0xC0000120u);
inline constexpr NTSTATUS STATUS_NOT_FOUND = static_cast<NTSTATUS>(0xC0000225u);
inline constexpr NTSTATUS STATUS_INVALID_SIGNATURE = static_cast<NTSTATUS>(0xC000A000u);
inline constexpr NTSTATUS STATUS_INVALID_IMAGE_HASH = static_cast<NTSTATUS>(0xC0000428u);
inline constexpr NTSTATUS STATUS_PORT_DISCONNECTED = static_cast<NTSTATUS>(0xC0000037u);
inline constexpr NTSTATUS STATUS_FLT_DO_NOT_ATTACH = static_cast<NTSTATUS>(0xC01C000Fu);
inline constexpr NTSTATUS STATUS_ARRAY_BOUNDS_EXCEEDED = static_cast<NTSTATUS>(0xC000008Cu);
inline constexpr NTSTATUS STATUS_INTEGER_OVERFLOW = static_cast<NTSTATUS>(0xC0000095u);
inline constexpr NTSTATUS STATUS_INVALID_SECURITY_DESCR = static_cast<NTSTATUS>(0xC0000079u);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = static_cast<NTSTATUS>(0xC0000184u);
inline constexpr NTSTATUS STATUS_INVALID_BUFFER_SIZE = static_cast<NTSTATUS>(0xC0000206u);
inline constexpr NTSTATUS STATUS_FAIL_CHECK = static_cast<NTSTATUS>(0xC0000229u);
inline constexpr NTSTATUS STATUS_FLT_NOT_INITIALIZED = static_cast<NTSTATUS>(0xC01C0007u);

// True for success and informational codes alike, since both have a clear top bit. It is the test
// for carrying on; equality with STATUS_SUCCESS is stricter.
constexpr bool NT_SUCCESS(NTSTATUS status) {
  return status >= 0;
}
// Compares the top two bits with 11, so it is not the negation of NT_SUCCESS: 0x80000005 shifted
// right by 30 gives 2, and the answer is false. Use !NT_SUCCESS where warnings should count as
// failures too.
constexpr bool NT_ERROR(NTSTATUS status) {
  return (static_cast<std::uint32_t>(status) >> 30) == 3u;
}
// Marks the status with bit 28 and does not translate it: STATUS_ACCESS_DENIED becomes 0xD0000022,
// not E_ACCESSDENIED. The sign survives, so SUCCEEDED agrees with NT_SUCCESS. STATUS_SUCCESS
// becomes 0x10000000, which succeeds but is not equal to S_OK.
constexpr HRESULT HRESULT_FROM_NT(NTSTATUS status) {
  return static_cast<HRESULT>(static_cast<std::uint32_t>(status) | 0x10000000u);
}
