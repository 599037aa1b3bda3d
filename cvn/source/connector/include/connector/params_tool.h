// Tools on the network agent's parameter containers shared by the
// converters and synchronisers: the tree text for the logs, child containers,
// the policy value wrapper and a task's display name.
#pragma once

#include <string>

#include "platform/mgmtsdk/qvpar.h"

namespace VELTA::CVN {

inline constexpr wchar_t kPolicyValueName[] = L"QVPRSS_Val";
inline constexpr wchar_t kPolicyMandatoryName[] = L"QVPRSS_Mnd";

// "(NULL)" for no container; the empty text when the SDK fails meanwhile.
std::wstring ParamsToString(const QVPAR::Params* params);

// Stores the child (null: a container value without container) under the name.
void SetChildParams(QVPAR::Params* child, QVPAR::Params* parent, const wchar_t* name);
// The child stored under the name with a reference of the caller's, or null.
// A value of another type under the name counts as none.
QVSTD::AutoPtr<QVPAR::Params> GetChildParams(const QVPAR::Params* parent, const wchar_t* name);

// The "QVPRSS_Val" child of a policy field; raises QVSTD 1192 when missing.
QVSTD::AutoPtr<QVPAR::Params> GetPolicyValue(const QVPAR::Params* policy);
// A policy field holding the value and "QVPRSS_Mnd" false.
QVSTD::AutoPtr<QVPAR::Params> MakePolicyValue(QVPAR::Params* value);

// The "DisplayName" text; empty when missing or unreadable.
std::wstring GetDisplayName(const QVPAR::Params* params);

}  // namespace VELTA::CVN
