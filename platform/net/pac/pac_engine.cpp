#include "platform/net/pac/pac_engine.h"

#include <duktape.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/net/addrinfo.h"

namespace platform::net::pac {
namespace {

// The helper functions every configuration script may call, in the script's
// own language. dnsResolve and myIpAddress are native (below).
constexpr const char kHelpers[] = R"JS(
function isPlainHostName(host) { return String(host).indexOf('.') < 0; }
function dnsDomainIs(host, domain) {
  host = String(host); domain = String(domain);
  return host.length >= domain.length && host.substring(host.length - domain.length) === domain;
}
function localHostOrDomainIs(host, hostdom) {
  host = String(host); hostdom = String(hostdom);
  return host === hostdom || (host.indexOf('.') < 0 && hostdom.indexOf(host + '.') === 0);
}
function isResolvable(host) { return dnsResolve(host) !== null; }
function dnsDomainLevels(host) { return String(host).split('.').length - 1; }
function __ipv4(text) {
  var parts = String(text).split('.');
  if (parts.length !== 4) return null;
  var value = 0;
  for (var i = 0; i < 4; i++) {
    if (!/^[0-9]{1,3}$/.test(parts[i])) return null;
    var n = parseInt(parts[i], 10);
    if (n > 255) return null;
    value = value * 256 + n;
  }
  return value;
}
function isInNet(host, pattern, mask) {
  var address = __ipv4(host);
  if (address === null) {
    var resolved = dnsResolve(host);
    if (resolved === null) return false;
    address = __ipv4(resolved);
    if (address === null) return false;
  }
  var p = __ipv4(pattern), m = __ipv4(mask);
  if (p === null || m === null) return false;
  return ((address & m) >>> 0) === ((p & m) >>> 0);
}
function shExpMatch(text, pattern) {
  pattern = String(pattern);
  var expression = '^';
  for (var i = 0; i < pattern.length; i++) {
    var c = pattern.charAt(i);
    if (c === '*') expression += '.*';
    else if (c === '?') expression += '.';
    else if ('\\^$+.()|{}[]/'.indexOf(c) >= 0) expression += '\\' + c;
    else expression += c;
  }
  return new RegExp(expression + '$').test(String(text));
}
var __days = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
var __months = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
// The arguments without a trailing "GMT", and whether it was there.
function __split(args) {
  var list = Array.prototype.slice.call(args);
  var gmt = list.length > 0 && list[list.length - 1] === 'GMT';
  if (gmt) list.pop();
  return { list: list, gmt: gmt };
}
function __inRange(value, low, high) {
  return low <= high ? (value >= low && value <= high) : (value >= low || value <= high);
}
function weekdayRange() {
  var a = __split(arguments), now = new Date();
  var day = a.gmt ? now.getUTCDay() : now.getDay();
  if (a.list.length < 1 || a.list.length > 2) return false;
  var first = __days.indexOf(String(a.list[0]).toUpperCase());
  if (first < 0) return false;
  if (a.list.length === 1) return day === first;
  var last = __days.indexOf(String(a.list[1]).toUpperCase());
  return last >= 0 && __inRange(day, first, last);
}
function timeRange() {
  var a = __split(arguments), now = new Date(), l = a.list;
  var h = a.gmt ? now.getUTCHours() : now.getHours();
  var m = a.gmt ? now.getUTCMinutes() : now.getMinutes();
  var s = a.gmt ? now.getUTCSeconds() : now.getSeconds();
  var at = h * 3600 + m * 60 + s;
  for (var i = 0; i < l.length; i++) { l[i] = Number(l[i]); if (isNaN(l[i])) return false; }
  if (l.length === 1) return h === l[0];
  if (l.length === 2) return __inRange(h, l[0], l[1]);
  if (l.length === 4) return __inRange(at, l[0] * 3600 + l[1] * 60, l[2] * 3600 + l[3] * 60 + 59);
  if (l.length === 6)
    return __inRange(at, l[0] * 3600 + l[1] * 60 + l[2], l[3] * 3600 + l[4] * 60 + l[5]);
  return false;
}
// dateRange's arguments are days (1-31), month names and years (four
// digits): one of them, a range of one kind, or ranges of day and month,
// month and year, or day, month and year.
function dateRange() {
  var a = __split(arguments), now = new Date(), l = a.list;
  var today = {
    d: a.gmt ? now.getUTCDate() : now.getDate(),
    m: a.gmt ? now.getUTCMonth() : now.getMonth(),
    y: a.gmt ? now.getUTCFullYear() : now.getFullYear()
  };
  var kinds = [], values = [];
  for (var i = 0; i < l.length; i++) {
    var month = __months.indexOf(String(l[i]).toUpperCase());
    if (month >= 0) { kinds.push('m'); values.push(month); continue; }
    var n = Number(l[i]);
    if (isNaN(n)) return false;
    if (n >= 1 && n <= 31) { kinds.push('d'); values.push(n); }
    else if (n >= 1000) { kinds.push('y'); values.push(n); }
    else return false;
  }
  if (l.length === 1) return today[kinds[0]] === values[0];
  if (l.length % 2 !== 0 || l.length > 6) return false;
  var half = l.length / 2;
  var order = { y: 0, m: 1, d: 2 };
  // The two ends name the same fields; compare as (year, month, day) tuples
  // of those fields.
  for (var k = 0; k < half; k++) if (kinds[k] !== kinds[k + half]) return false;
  var fields = kinds.slice(0, half).sort(function (x, y) { return order[x] - order[y]; });
  function key(offset) {
    var v = 0;
    for (var f = 0; f < fields.length; f++) {
      var idx = kinds.indexOf(fields[f], offset);
      v = v * 10000 + values[idx];
    }
    return v;
  }
  var now_key = 0;
  for (var f = 0; f < fields.length; f++) now_key = now_key * 10000 + today[fields[f]];
  var low = key(0), high = key(half);
  return fields[0] === 'y' ? (now_key >= low && now_key <= high) : __inRange(now_key, low, high);
}
)JS";

// A heap whose total size is bounded. Each block carries its size in front.
struct Heap {
  std::size_t used = 0;
  std::size_t limit = 0;
  bool refused = false;
};

constexpr std::size_t kHeader = alignof(std::max_align_t);

void* Allocate(void* data, duk_size_t size) {
  auto* heap = static_cast<Heap*>(data);
  if (size > heap->limit - heap->used) {
    heap->refused = true;
    return nullptr;
  }
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (block == nullptr) {
    heap->refused = true;
    return nullptr;
  }
  std::memcpy(block, &size, sizeof size);
  heap->used += size;
  return block + kHeader;
}

void Release(void* data, void* pointer) {
  if (pointer == nullptr) return;
  auto* heap = static_cast<Heap*>(data);
  unsigned char* block = static_cast<unsigned char*>(pointer) - kHeader;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  heap->used -= size;
  std::free(block);
}

void* Reallocate(void* data, void* pointer, duk_size_t size) {
  if (pointer == nullptr) return Allocate(data, size);
  if (size == 0) {
    Release(data, pointer);
    return nullptr;
  }
  auto* heap = static_cast<Heap*>(data);
  unsigned char* block = static_cast<unsigned char*>(pointer) - kHeader;
  std::size_t old = 0;
  std::memcpy(&old, block, sizeof old);
  if (size > old && size - old > heap->limit - heap->used) {
    heap->refused = true;
    return nullptr;
  }
  auto* grown = static_cast<unsigned char*>(std::realloc(block, size + kHeader));
  if (grown == nullptr) {
    heap->refused = true;
    return nullptr;
  }
  std::memcpy(grown, &size, sizeof size);
  heap->used = heap->used - old + size;
  return grown + kHeader;
}

// Reached only for an error outside every protected call, which the calls
// below never leave: the engine's state is lost, so is the process.
[[noreturn]] void Fatal(void*, const char* message) {
  std::fprintf(stderr, "script engine: fatal error: %s\n", message != nullptr ? message : "");
  std::abort();
}

// The first IPv4 address of a name, as dotted text.
std::string ResolveIpv4(std::string_view name) {
  if (name.empty() || name.size() > 255) return {};
  std::vector<AddrInfo> answers;
  AddrInfoHints hints;
  hints.family = AF_INET_W;
  if (GetAddrInfoW(Utf8ToWide(name), hints, &answers) != 0) return {};
  for (const AddrInfo& answer : answers)
    if (answer.family == AF_INET_W && answer.address.size() == 4)
      return WideToUtf8(AddressToString(answer));
  return {};
}

duk_ret_t DnsResolve(duk_context* ctx) {
  if (!duk_is_string(ctx, 0)) {
    duk_push_null(ctx);
    return 1;
  }
  duk_size_t length = 0;
  const char* name = duk_get_lstring(ctx, 0, &length);
  const std::string address = ResolveIpv4(std::string_view(name, length));
  if (address.empty())
    duk_push_null(ctx);
  else
    duk_push_lstring(ctx, address.data(), address.size());
  return 1;
}

duk_ret_t MyIpAddress(duk_context* ctx) {
  std::string address = ResolveIpv4("..localmachine");
  if (address.empty()) address = "127.0.0.1";
  duk_push_lstring(ctx, address.data(), address.size());
  return 1;
}

std::string ErrorText(duk_context* ctx) {
  duk_size_t length = 0;
  const char* text = duk_safe_to_lstring(ctx, -1, &length);
  return std::string(text, length > 1024 ? 1024 : length);
}

struct Context {
  Heap heap;
  duk_context* ctx = nullptr;
  ~Context() {
    if (ctx != nullptr) duk_destroy_heap(ctx);
  }
};

Result Failure(Result::Status status, const Heap& heap, std::string error) {
  Result result;
  result.status = heap.refused ? Result::Status::kOutOfMemory : status;
  result.error = std::move(error);
  return result;
}

}  // namespace

const char* StatusText(Result::Status status) {
  switch (status) {
    case Result::Status::kAnswer:
      return "answered";
    case Result::Status::kBadScript:
      return "the script does not load";
    case Result::Status::kNoFunction:
      return "the script defines no FindProxyForURL";
    case Result::Status::kFailed:
      return "FindProxyForURL gave no answer";
    case Result::Status::kOutOfMemory:
      return "the script's memory bound was reached";
    case Result::Status::kTooLong:
      return "the script or its answer is too long";
  }
  return "unknown";
}

Result Evaluate(std::string_view script, std::string_view url, std::string_view host,
                const Limits& limits) {
  Context context;
  context.heap.limit = limits.max_heap_bytes;
  if (script.size() > limits.max_script_bytes)
    return Failure(Result::Status::kTooLong, context.heap, "script of " + std::to_string(script.size()) + " bytes");
  context.ctx = duk_create_heap(Allocate, Reallocate, Release, &context.heap, Fatal);
  duk_context* ctx = context.ctx;
  if (ctx == nullptr) return Failure(Result::Status::kOutOfMemory, context.heap, "no heap");

  duk_push_c_function(ctx, DnsResolve, 1);
  duk_put_global_string(ctx, "dnsResolve");
  duk_push_c_function(ctx, MyIpAddress, 0);
  duk_put_global_string(ctx, "myIpAddress");
  if (duk_peval_lstring_noresult(ctx, kHelpers, sizeof kHelpers - 1) != 0)
    return Failure(Result::Status::kBadScript, context.heap, "helpers: " + ErrorText(ctx));

  duk_push_lstring(ctx, script.data(), script.size());
  duk_push_string(ctx, "proxy.pac");
  if (duk_pcompile(ctx, 0) != 0 || duk_pcall(ctx, 0) != 0)
    return Failure(Result::Status::kBadScript, context.heap, ErrorText(ctx));
  duk_pop(ctx);

  duk_get_global_string(ctx, "FindProxyForURL");
  if (!duk_is_function(ctx, -1)) return Failure(Result::Status::kNoFunction, context.heap, {});
  duk_push_lstring(ctx, url.data(), url.size());
  duk_push_lstring(ctx, host.data(), host.size());
  if (duk_pcall(ctx, 2) != 0) return Failure(Result::Status::kFailed, context.heap, ErrorText(ctx));
  if (!duk_is_string(ctx, -1))
    return Failure(Result::Status::kFailed, context.heap, "the answer is not a string");
  duk_size_t length = 0;
  const char* answer = duk_get_lstring(ctx, -1, &length);
  if (length > limits.max_answer_bytes)
    return Failure(Result::Status::kTooLong, context.heap, "answer of " + std::to_string(length) + " bytes");
  Result result;
  result.status = Result::Status::kAnswer;
  result.answer.assign(answer, length);
  return result;
}

}  // namespace platform::net::pac
