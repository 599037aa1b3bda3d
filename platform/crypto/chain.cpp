/*
 * Builds a certificate chain with OpenSSL and hands it out as a flat, reference-counted chain
 * context, then judges such a context against a policy. The verification callback records faults
 * per depth instead of stopping the walk; these are merged with usage and Disallowed-store checks
 * and folded into one status for the whole chain. The policy check works from that folded status
 * and parses the end certificate again for its usage and name. A bad chain is no failed call:
 * trust faults travel in the status fields, while FALSE means the request itself could not be
 * handled. Contexts handed out are registered by address, and later calls look them up there
 * before reading them.
 */
#include "platform/crypto/chain.h"

#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/crypto/der_detail.h"
#include "platform/crypto/wintrust.h"
#include "platform/crypto/x509_detail.h"

namespace platform::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

using detail::FromDer;
using detail::StackFree;
using detail::StoreCtxFree;
using detail::StoreFree;
using detail::Thumbprint;
using detail::ToDer;
using detail::X509Ptr;

// The braced pair forms a single span argument, so this reaches the detail overload and does not
// call itself.
X509Ptr FromDer(const BYTE* data, std::size_t size) {
  return FromDer({data, size});
}

// The chain context and everything its flat structures point to.
struct ChainNode : CERT_CHAIN_CONTEXT {
  // Starts at 1 for the reference CertGetCertificateChain gives its caller.
  std::atomic<int> refs{1};
  CERT_SIMPLE_CHAIN simple;
  PCERT_SIMPLE_CHAIN simple_list[1] = {};
  // `element_list` points into this vector, so it must keep its size once Assemble has taken the
  // addresses.
  std::vector<CERT_CHAIN_ELEMENT> elements;
  std::vector<PCERT_CHAIN_ELEMENT> element_list;
};

// Guards `g_live` only; the reference counts are atomic and change outside it.
std::mutex g_mutex;
// Holds ChainNode addresses, while lookups pass the CERT_CHAIN_CONTEXT pointer. The two compare
// equal because that base is the only one and sits at offset zero; a change to ChainNode's layout
// must keep it so.
std::set<const void*> g_live;

// Compares the address without reading through it, so a pointer that was never handed out here
// gives false.
bool IsLive(const void* p) {
  std::lock_guard lock(g_mutex);
  return g_live.count(p) == 1;
}

// Per-depth error bits collected while OpenSSL walks the chain; the callback
// keeps the walk going so the whole chain is built, as the chain engine
// always returns the chain it found.
struct Collected {
  // Indexed by depth, with the end certificate at 0. It grows only as far as the deepest fault, so
  // it may be shorter than the chain; a depth beyond its end has no fault.
  std::vector<DWORD> errors;
  // Faults that belong to the chain and not to one certificate; CERT_TRUST_IS_PARTIAL_CHAIN is the
  // only bit stored here.
  DWORD chain_errors = 0;
};

int g_collected_index = -1;
std::once_flag g_index_once;

int CollectedIndex() {
  // Each registration takes a new process-wide slot, so it happens once and all verifications
  // share the index.
  std::call_once(g_index_once, [] {
    g_collected_index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  });
  return g_collected_index;
}

// Maps many OpenSSL codes to few trust bits. A code without a case of its own lands on the
// signature bit, which no policy flag waives, so an unfamiliar fault makes the chain fail.
DWORD ErrorBits(int error) {
  switch (error) {
    case X509_V_OK:
      return 0;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return CERT_TRUST_IS_UNTRUSTED_ROOT;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    // Grouped with the missing-issuer codes: the leaf's signature could not be checked for want of
    // an issuer, which is not the same as a wrong signature.
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return CERT_TRUST_IS_PARTIAL_CHAIN;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
      return CERT_TRUST_INVALID_EXTENSION;
    case X509_V_ERR_INVALID_PURPOSE:
      return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    default:
      // Signature failures and anything not understood: the certificate
      // cannot be vouched for.
      return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
  }
}

int CollectCallback(int ok, X509_STORE_CTX* ctx) {
  if (ok == 1) return 1;
  auto* collected = static_cast<Collected*>(X509_STORE_CTX_get_ex_data(ctx, CollectedIndex()));
  const int error = X509_STORE_CTX_get_error(ctx);
  const DWORD bits = ErrorBits(error);
  // A missing issuer is no fault of the certificate where the walk stopped, so it goes to the
  // chain. The policy check then finds no element carrying the bit and leaves its indexes at -1.
  if (bits == CERT_TRUST_IS_PARTIAL_CHAIN) {
    collected->chain_errors |= bits;
  } else {
    // A negative depth is raised to 0 before the cast, which would otherwise turn it into a huge
    // index.
    const auto depth = static_cast<std::size_t>(std::max(0, X509_STORE_CTX_get_error_depth(ctx)));
    // A first fault at depth 2 grows the empty vector to three entries, with depths 0 and 1 left
    // at 0. Further faults at the same depth are ORed in.
    if (collected->errors.size() <= depth) collected->errors.resize(depth + 1, 0);
    collected->errors[depth] |= bits;
  }
  return 1;
}

// Whether a certificate may serve every requested usage (AND) or one of
// them (OR). A certificate without the extension serves any usage; so does
// one naming anyExtendedKeyUsage.
bool ServesUsage(X509* cert, const CERT_USAGE_MATCH& wanted) {
  if (wanted.Usage.cUsageIdentifier == 0) return true;
  auto* eku =
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
  if (eku == nullptr) return true;
  std::set<std::string> held;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
    held.insert(detail::ObjText(sk_ASN1_OBJECT_value(eku, i)));
  }
  // Frees the stack and its objects; `held` has its own copies of the texts.
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  if (held.count("2.5.29.37.0") != 0) return true;
  // Every match type other than OR is treated as AND.
  const bool any = wanted.dwType == USAGE_MATCH_TYPE_OR;
  for (DWORD i = 0; i < wanted.Usage.cUsageIdentifier; ++i) {
    const char* oid = wanted.Usage.rgpszUsageIdentifier[i];
    // A null identifier counts as not held, so it fails an AND request and is passed over in an OR
    // request.
    const bool has = oid != nullptr && held.count(oid) != 0;
    if (any && has) return true;
    if (!any && !has) return false;
  }
  // Reached under AND when nothing was missing, and under OR when nothing was found. With only
  // server authentication held and server plus client wanted, OR returns true at the first
  // identifier and AND returns false at the second.
  return !any;
}

std::vector<Bytes> StoreCertificates(HCERTSTORE store) {
  std::vector<Bytes> out;
  if (store == nullptr) return out;
  PCCERT_CONTEXT context = nullptr;
  // Each call frees the context passed as previous, including the last one at the end of the
  // store, so the loop has nothing to free. The bytes are copied out before the next call for the
  // same reason.
  while ((context = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr,
                                               context)) != nullptr) {
    out.emplace_back(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded);
  }
  return out;
}

// Fills the chain's elements (contexts of a store of their own) and folds
// their statuses into the simple chain and the context.
void Assemble(ChainNode* node, const std::vector<Bytes>& ders, std::vector<CERT_TRUST_STATUS> st,
              DWORD chain_errors) {
  // The loop pairs the i-th certificate found with `st[i]`, so it depends on the store enumerating
  // in the order of `ders`.
  HCERTSTORE store = detail::NewMemoryStore(ders);
  node->elements.resize(ders.size());
  PCCERT_CONTEXT context = nullptr;
  for (std::size_t i = 0; i < ders.size(); ++i) {
    context =
        CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, context);
    // The element needs a reference of its own, because the next find call frees `context`.
    node->elements[i].pCertContext = CertDuplicateCertificateContext(context);
    node->elements[i].TrustStatus = st[i];
  }
  CertFreeCertificateContext(context);
  // The elements' contexts keep the store alive after this close, until CertFreeCertificateChain
  // releases them.
  CertCloseStore(store, 0);
  for (auto& element : node->elements) node->element_list.push_back(&element);
  node->simple.cElement = static_cast<DWORD>(node->element_list.size());
  node->simple.rgpElement = node->element_list.data();
  // The chain's status is the union of all faults: an expired leaf under a revoked issuer gives
  // both bits. The information bits come from the topmost element alone.
  DWORD errors = chain_errors;
  for (const auto& s : st) errors |= s.dwErrorStatus;
  node->simple.TrustStatus.dwErrorStatus = errors;
  node->simple.TrustStatus.dwInfoStatus = st.empty() ? 0 : st.back().dwInfoStatus;
  node->TrustStatus = node->simple.TrustStatus;
  node->simple_list[0] = &node->simple;
  node->cChain = 1;
  node->rgpChain = node->simple_list;
}

}  // namespace

BOOL CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT certificate,
                             const FILETIME* time, HCERTSTORE additional_store,
                             const CERT_CHAIN_PARA* para, DWORD /*flags*/, void* reserved,
                             PCCERT_CHAIN_CONTEXT* chain) {
  // Cleared before the checks, so a failed call leaves null in the caller's pointer.
  if (chain != nullptr) *chain = nullptr;
  // Only the default engine, a null handle, is accepted.
  if (engine != nullptr || certificate == nullptr || chain == nullptr || reserved != nullptr ||
      certificate->pbCertEncoded == nullptr) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return 0;
  }
  X509Ptr leaf = FromDer(certificate->pbCertEncoded, certificate->cbCertEncoded);
  if (!leaf) {
    SetLastError(CRYPT_E_ASN1_BADTAG);
    return 0;
  }

  // Trust comes from the ROOT store alone. The caller's additional store and the CA store below
  // only offer candidates for building the path, so a root passed there does not become trusted.
  // Entries that do not parse are skipped.
  std::unique_ptr<X509_STORE, StoreFree> roots(X509_STORE_new());
  for (const auto& der : ReadStoreCertificates(L"ROOT")) {
    if (auto c = FromDer(der)) X509_STORE_add_cert(roots.get(), c.get());
  }
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  auto add_untrusted = [&](const std::vector<Bytes>& ders) {
    for (const auto& der : ders) {
      // Pushing takes no reference, so ownership moves to the stack with release().
      // X509_STORE_add_cert above takes its own, and there `c` still frees the local one.
      if (auto c = FromDer(der)) sk_X509_push(untrusted.get(), c.release());
    }
  };
  add_untrusted(StoreCertificates(additional_store));
  add_untrusted(ReadStoreCertificates(L"CA"));

  const std::uint64_t when = time != nullptr ? ToUint64(*time) : CurrentClock()->NowFileTime();
  Collected collected;
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  // Must precede the setters below, since initialising the context resets its extra data, callback
  // and parameters.
  X509_STORE_CTX_init(ctx.get(), roots.get(), leaf.get(), untrusted.get());
  X509_STORE_CTX_set_ex_data(ctx.get(), CollectedIndex(), &collected);
  X509_STORE_CTX_set_verify_cb(ctx.get(), CollectCallback);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, FileTimeToUnixSeconds(when));
  X509_VERIFY_PARAM_set_depth(param, 16);
  // The outcome is read from `collected` and the built chain, not from the return value.
  X509_verify_cert(ctx.get());

  std::vector<Bytes> ders;
  std::vector<CERT_TRUST_STATUS> statuses;
  std::vector<Bytes> revoked;
  for (const auto& der : ReadStoreCertificates(L"Disallowed")) {
    if (auto c = FromDer(der)) revoked.push_back(Thumbprint(c.get()));
  }
  const CERT_USAGE_MATCH no_usage{};
  const CERT_USAGE_MATCH& usage = para != nullptr ? para->RequestedUsage : no_usage;
  // Borrowed from `ctx`, so the certificates are copied out as DER below.
  STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx.get());
  const int count = built != nullptr ? sk_X509_num(built) : 0;
  // Runs at least once: when OpenSSL built no chain, the leaf stands alone as the only element.
  for (int i = 0; i < std::max(count, 1); ++i) {
    X509* cert = count > 0 ? sk_X509_value(built, i) : leaf.get();
    CERT_TRUST_STATUS s;
    if (static_cast<std::size_t>(i) < collected.errors.size())
      s.dwErrorStatus = collected.errors[i];
    // The requested usage is tested on every element, so an issuer whose extended key usage
    // excludes it is marked too.
    if (!ServesUsage(cert, usage)) s.dwErrorStatus |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    if (std::find(revoked.begin(), revoked.end(), Thumbprint(cert)) != revoked.end()) {
      s.dwErrorStatus |= CERT_TRUST_IS_REVOKED;
    }
    const bool self_signed = (X509_get_extension_flags(cert) & EXFLAG_SS) != 0;
    if (self_signed) s.dwInfoStatus |= CERT_TRUST_IS_SELF_SIGNED;
    // In a chain of leaf, intermediate and root, the first two have their issuer as the next
    // element and the root is its own. Without the root, the intermediate gets neither information
    // bit, and the check after the loop marks the chain as partial.
    if (self_signed || i + 1 < count) s.dwInfoStatus |= CERT_TRUST_HAS_NAME_MATCH_ISSUER;
    ders.push_back(ToDer(cert));
    statuses.push_back(s);
  }
  // A chain that stops short of a self-signed certificate has no root.
  if (!statuses.empty() && (statuses.back().dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED) == 0) {
    collected.chain_errors |= CERT_TRUST_IS_PARTIAL_CHAIN;
  }
  // Done before Assemble folds the statuses, so the policy check reports CERT_E_CHAINING, which
  // has no waiver, and not CERT_E_UNTRUSTEDROOT, which a caller may waive.
  if (collected.chain_errors & CERT_TRUST_IS_PARTIAL_CHAIN) {
    // Untrusted-root marks of OpenSSL on a partial chain say the same thing.
    for (auto& s : statuses) s.dwErrorStatus &= ~CERT_TRUST_IS_UNTRUSTED_ROOT;
  }

  auto node = std::make_unique<ChainNode>();
  Assemble(node.get(), ders, std::move(statuses), collected.chain_errors);
  {
    std::lock_guard lock(g_mutex);
    g_live.insert(node.get());
  }
  *chain = node.release();
  return 1;
}

// Returns the same pointer with its count raised; every duplicate needs a CertFreeCertificateChain
// of its own.
PCCERT_CHAIN_CONTEXT CertDuplicateCertificateChain(PCCERT_CHAIN_CONTEXT chain) {
  if (chain == nullptr || !IsLive(chain)) return nullptr;
  ++const_cast<ChainNode*>(static_cast<const ChainNode*>(chain))->refs;
  return chain;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain) {
  if (chain == nullptr || !IsLive(chain)) return;
  auto* node = const_cast<ChainNode*>(static_cast<const ChainNode*>(chain));
  // With two references the first call stops here with 1 left, and the second goes on to destroy
  // the node.
  if (--node->refs != 0) return;
  {
    // The address leaves the registry before the memory is released, so a lookup cannot find a
    // node that is already deleted.
    std::lock_guard lock(g_mutex);
    g_live.erase(node);
  }
  // ChainNode has no destructor that releases these contexts, so deleting the node alone would
  // leak them and their store.
  for (auto& element : node->elements) CertFreeCertificateContext(element.pCertContext);
  delete node;
}

namespace {

// The chain's end certificate; null when the chain has none.
X509Ptr EndCertificate(PCCERT_CHAIN_CONTEXT chain) {
  if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) return nullptr;
  const auto* end = chain->rgpChain[0]->rgpElement[0]->pCertContext;
  return FromDer(end->pbCertEncoded, end->cbCertEncoded);
}

// Whether the chain's end certificate may serve `oid`, whatever usage the
// chain was built for.
bool EndCertificateServes(PCCERT_CHAIN_CONTEXT chain, const char* oid) {
  X509Ptr cert = EndCertificate(chain);
  char* ids[] = {const_cast<char*>(oid)};  // only read
  CERT_USAGE_MATCH wanted;
  // With a single identifier AND and OR give the same answer, so the match type need not be set.
  wanted.Usage.cUsageIdentifier = 1;
  wanted.Usage.rgpszUsageIdentifier = ids;
  return cert && ServesUsage(cert.get(), wanted);
}

// The end certificate is issued to `name`: an IP address text must be one
// of its IP addresses, a host name one of its DNS names (or its common name
// when it has none), compared as OpenSSL does for TLS peers.
bool EndCertificateNamed(PCCERT_CHAIN_CONTEXT chain, const wchar_t* name) {
  X509Ptr cert = EndCertificate(chain);
  if (!cert) return false;
  std::string host;
  for (const wchar_t* c = name; *c != 0; ++c) {
    // Host names are ASCII (IDNs travel as punycode); anything else matches nothing.
    if (*c > 0x7E || *c < 0x21) return false;
    host.push_back(static_cast<char>(*c));
  }
  if (host.empty()) return false;
  // Text that is no IP address does not give 1 here and goes on to the host name check. Both calls
  // are compared with 1 because OpenSSL reports errors as negative values.
  if (X509_check_ip_asc(cert.get(), host.c_str(), 0) == 1) return true;
  return X509_check_host(cert.get(), host.data(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                         nullptr) == 1;
}

}  // namespace

BOOL CertVerifyCertificateChainPolicy(const char* policy, PCCERT_CHAIN_CONTEXT chain,
                                      const CERT_CHAIN_POLICY_PARA* para,
                                      CERT_CHAIN_POLICY_STATUS* status) {
  // Policies are compared as pointers, so only these constants are recognised, not other strings
  // with equal text.
  if (policy != CERT_CHAIN_POLICY_BASE && policy != CERT_CHAIN_POLICY_AUTHENTICODE &&
      policy != CERT_CHAIN_POLICY_SSL) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  if (chain == nullptr || status == nullptr || !IsLive(chain)) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return 0;
  }
  DWORD flags = para != nullptr ? para->dwFlags : 0;
  if (policy == CERT_CHAIN_POLICY_AUTHENTICODE && para != nullptr &&
      para->pvExtraPolicyPara != nullptr) {
    const auto* extra =
        static_cast<const AUTHENTICODE_EXTRA_CERT_CHAIN_POLICY_PARA*>(para->pvExtraPolicyPara);
    if (extra->dwRegPolicySettings & WTPF_IGNOREEXPIRATION) {
      flags |= CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG;
    }
    // Only an unknown revocation state can be waived; a certificate the
    // Disallowed store lists stays refused.
    if (extra->dwRegPolicySettings & WTPF_IGNOREREVOKATION) {
      flags |= CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
    }
  }
  const SSL_EXTRA_CERT_CHAIN_POLICY_PARA* ssl = nullptr;
  if (policy == CERT_CHAIN_POLICY_SSL && para != nullptr && para->pvExtraPolicyPara != nullptr) {
    ssl = static_cast<const SSL_EXTRA_CERT_CHAIN_POLICY_PARA*>(para->pvExtraPolicyPara);
    // The size is checked before the other fields are read; a larger structure is accepted.
    if (ssl->cbSize < sizeof(SSL_EXTRA_CERT_CHAIN_POLICY_PARA) ||
        (ssl->dwAuthType != AUTHTYPE_CLIENT && ssl->dwAuthType != AUTHTYPE_SERVER)) {
      SetLastError(static_cast<DWORD>(E_INVALIDARG));
      return 0;
    }
    // `fdwChecks` uses different bits from the policy flags, so each SSL waiver is translated and
    // the rules below need to know one set only.
    const std::pair<DWORD, DWORD> waivers[] = {
        {SECURITY_FLAG_IGNORE_UNKNOWN_CA, CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG},
        {SECURITY_FLAG_IGNORE_CERT_DATE_INVALID, CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG},
        {SECURITY_FLAG_IGNORE_WRONG_USAGE, CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG},
        {SECURITY_FLAG_IGNORE_REVOCATION, CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS},
    };
    for (const auto& [check, flag] : waivers) {
      if (ssl->fdwChecks & check) flags |= flag;
    }
  }

  // The faults in the order they are reported, each with what waives it.
  struct Rule {
    DWORD bits;
    // Zero marks a fault that no flag can waive.
    DWORD waived_by;
    LONG error;
  };
  // The order decides the answer when several faults are present: a chain both revoked and expired
  // gives CERT_E_REVOKED. If a fault is waived the search goes on, so an expired chain with a
  // wrong usage gives CERT_E_WRONG_USAGE once expiry is ignored.
  const Rule rules[] = {
      {CERT_TRUST_IS_NOT_SIGNATURE_VALID, 0, TRUST_E_CERT_SIGNATURE},
      {CERT_TRUST_IS_REVOKED, 0, CERT_E_REVOKED},
      {CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG, CERT_E_UNTRUSTEDROOT},
      {CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_CYCLIC, 0, CERT_E_CHAINING},
      {CERT_TRUST_INVALID_BASIC_CONSTRAINTS,
       CERT_CHAIN_POLICY_IGNORE_INVALID_BASIC_CONSTRAINTS_FLAG, TRUST_E_BASIC_CONSTRAINTS},
      {CERT_TRUST_INVALID_EXTENSION, 0, CERT_E_CRITICAL},
      {CERT_TRUST_IS_NOT_TIME_VALID, CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG, CERT_E_EXPIRED},
      {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG,
       CERT_E_WRONG_USAGE},
      {CERT_TRUST_REVOCATION_STATUS_UNKNOWN, CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS,
       CRYPT_E_REVOCATION_OFFLINE},
  };
  status->dwError = 0;
  // Stays -1 when the fault lies in the chain as a whole and not in one element.
  status->lChainIndex = -1;
  status->lElementIndex = -1;
  const DWORD errors = chain->TrustStatus.dwErrorStatus;
  for (const Rule& rule : rules) {
    if ((errors & rule.bits) == 0 || (rule.waived_by != 0 && (flags & rule.waived_by) != 0)) {
      continue;
    }
    status->dwError = static_cast<DWORD>(rule.error);
    // The inner break leaves one simple chain only; the index test in this condition ends the
    // outer loop at the first element found.
    for (DWORD c = 0; c < chain->cChain && status->lChainIndex < 0; ++c) {
      const auto* simple = chain->rgpChain[c];
      for (DWORD e = 0; e < simple->cElement; ++e) {
        if (simple->rgpElement[e]->TrustStatus.dwErrorStatus & rule.bits) {
          status->lChainIndex = static_cast<LONG>(c);
          status->lElementIndex = static_cast<LONG>(e);
          break;
        }
      }
    }
    break;
  }
  auto fail_end = [status](LONG error) {
    status->dwError = static_cast<DWORD>(error);
    status->lChainIndex = 0;
    status->lElementIndex = 0;
  };
  // Authenticode wants the end certificate fit for code signing, SSL for
  // the side it authenticates (a server unless the caller says client).
  const char* end_usage = nullptr;
  if (policy == CERT_CHAIN_POLICY_AUTHENTICODE) end_usage = szOID_PKIX_KP_CODE_SIGNING;
  if (policy == CERT_CHAIN_POLICY_SSL) {
    end_usage = ssl != nullptr && ssl->dwAuthType == AUTHTYPE_CLIENT ? szOID_PKIX_KP_CLIENT_AUTH
                                                                     : szOID_PKIX_KP_SERVER_AUTH;
  }
  // The chain may have been built with no requested usage, so its status alone does not show that
  // the end certificate fits. This runs only when no rule above reported a fault, so it never
  // replaces an earlier error.
  if (status->dwError == 0 && end_usage != nullptr &&
      (flags & CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG) == 0 &&
      !EndCertificateServes(chain, end_usage)) {
    fail_end(CERT_E_WRONG_USAGE);
  }
  // The name is compared only when the caller passes SSL parameters for a server with a name;
  // otherwise success says nothing about whom the certificate was issued to.
  if (status->dwError == 0 && ssl != nullptr && ssl->dwAuthType == AUTHTYPE_SERVER &&
      ssl->pwszServerName != nullptr &&
      (ssl->fdwChecks & SECURITY_FLAG_IGNORE_CERT_CN_INVALID) == 0 &&
      !EndCertificateNamed(chain, ssl->pwszServerName)) {
    fail_end(CERT_E_CN_NO_MATCH);
  }
  if (policy == CERT_CHAIN_POLICY_AUTHENTICODE && status->pvExtraPolicyStatus != nullptr) {
    static_cast<AUTHENTICODE_EXTRA_CERT_CHAIN_POLICY_STATUS*>(status->pvExtraPolicyStatus)
        ->fCommercial = 0;
  }
  return 1;
}

namespace crypto_testing {
// Counts contexts and not references: a chain duplicated twice still counts as one.
std::size_t LiveChainCount() {
  std::lock_guard lock(g_mutex);
  return g_live.size();
}
}  // namespace crypto_testing

}  // namespace platform::crypto
