// Decorated SDDL: an SDDL text whose accounts may be written
// "<" + stored SID + "|" + account name + ">", so that a text made on one
// computer names the account as this computer knows it. Undecoration looks
// each name up and puts its SID here in place of the decoration; a name that
// cannot be found keeps its stored SID.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace VELTA::BL {

// (stored SID, account name) of each decoration whose name was not found.
using UnresolvedNames = std::vector<std::pair<std::wstring, std::wstring>>;

// Every distinct decoration, in text order of its inside, replaced as plain
// text by the SID of its name (or its stored SID, the pair then listed). True
// when every name was found. A decoration without exactly one "|" throws
// std::runtime_error "wrong decorated sddl format".
bool UndecorateSddlNames(const std::wstring& decorated, std::wstring& undecorated,
                         UnresolvedNames& unresolved);

// The line of the unresolved pairs: "undecorate user rights failed: unknown
// names: " followed by "<sid|name>," for each.
std::wstring UnresolvedNamesText(const UnresolvedNames& unresolved);

// The access manager's form over the ANSI code page: widens the text,
// undecorates it, logs the unresolved names at level 200, and writes the
// narrowed result back in every case.
bool UndecorateSddl(std::string& sddl);
// The same from wide text, so that names outside the code page still resolve:
// the result (SIDs and SDDL letters) is narrowed once undecorated.
bool UndecorateSddl(const std::wstring& decorated, std::string& undecorated);

}  // namespace VELTA::BL
