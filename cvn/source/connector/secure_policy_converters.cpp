/*
 * Tells the shared policy converter where each policy type keeps its passwords. An accessor
 * returns one password by reference, a table pairs accessors with failure texts, and each
 * constructor passes its table to the base class along with the logger, policy manager and key
 * provider. A further secret in one of these policies needs an accessor and a table row.
 */
#include "connector/secure_policy_converters.h"

namespace VELTA::CVN::Facade {
namespace {

namespace S = Settings;

constexpr char kSandboxFailure[] = "SandboxPolicyObjectConverter: unable to process secure data";
constexpr char kConnectionFailure[] =
    "ConnectionPolicyObjectConverter: unable to process secure data";
constexpr char kOrsaPolicyFailure[] =
    "MessageBrockerPolicyObjectConverter: unable to process orsa secure data";
constexpr char kJorvPolicyFailure[] =
    "MessageBrockerPolicyObjectConverter: unable to process jorv secure data";

// Returns a reference, not a copy, so that a converted password can be written back in place.
// Policies keep the password under Value, whereas the settings accessors go through Local.
std::vector<std::uint8_t>& SandBoxPolicyPassword(S::SandBoxServerPolicy& t) {
  return t.CvnAuth.Value.CvnPassword;
}
std::vector<std::uint8_t>& ProxyPolicyPassword(S::ConnectionPolicy& t) {
  return t.Options.Value.ProxySettings.Authentication.Password;
}
std::vector<std::uint8_t>& OrsaPolicyPassword(S::MessageBrokerPolicy& t) {
  return t.OrsaServer.Value.ClientPKCS12Password;
}
std::vector<std::uint8_t>& JorvPolicyPassword(S::MessageBrokerPolicy& t) {
  return t.JorvServer.Value.ClientPKCS12Password;
}

// The tables have static storage, so they stay valid for as long as any converter exists. In these
// policy tables both text slots of a row hold the same string.
const SecureField<S::SandBoxServerPolicy> kSandBoxPolicyFields[] = {
    {&SandBoxPolicyPassword, kSandboxFailure, kSandboxFailure}};
const SecureField<S::ConnectionPolicy> kConnectionPolicyFields[] = {
    {&ProxyPolicyPassword, kConnectionFailure, kConnectionFailure}};
// This policy holds two independent secrets, each with its own row and text, so a failure message
// tells which of the two could not be processed.
const SecureField<S::MessageBrokerPolicy> kMessageBrokerPolicyFields[] = {
    {&OrsaPolicyPassword, kOrsaPolicyFailure, kOrsaPolicyFailure},
    {&JorvPolicyPassword, kJorvPolicyFailure, kJorvPolicyFailure}};

}  // namespace

SandboxPolicyObjectConverter::SandboxPolicyObjectConverter(std::shared_ptr<logging::logger> logger,
                                                           std::shared_ptr<PolicyManager> policies,
                                                           std::shared_ptr<CryptoKeyProvider> keys)
    : SecurePolicyObjectConverter(std::move(logger), std::move(policies), std::move(keys),
                                  kSandBoxPolicyFields) {}

ConnectionPolicyObjectConverter::ConnectionPolicyObjectConverter(
    std::shared_ptr<logging::logger> logger, std::shared_ptr<PolicyManager> policies,
    std::shared_ptr<CryptoKeyProvider> keys)
    : SecurePolicyObjectConverter(std::move(logger), std::move(policies), std::move(keys),
                                  kConnectionPolicyFields) {}

MessageBrockerPolicyObjectConverter::MessageBrockerPolicyObjectConverter(
    std::shared_ptr<logging::logger> logger, std::shared_ptr<PolicyManager> policies,
    std::shared_ptr<CryptoKeyProvider> keys)
    : SecurePolicyObjectConverter(std::move(logger), std::move(policies), std::move(keys),
                                  kMessageBrokerPolicyFields) {}

}  // namespace VELTA::CVN::Facade
