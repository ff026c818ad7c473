#pragma once
// The connection-target filter that the first configuration reading after
// an upgrade applies: a list that mixes Teredo addresses with others loses
// its Teredo targets. Stand-in home, replaced when the post-upgrade step is
// built (agent program III), which also gives the target list its member
// form; the post-upgrade step itself (TaskExecuter::DoPostUpgrade, in
// PostUpgrade.cpp) finds nothing to finish until then.
#include "Provision.Client.Lib/interim/ConnectionTargets.h"
#include "core/base/types.h"

bool IsTeredoAddress(const utf_string& address);
bool IsTeredoTarget(const ProvisionClientLib::ConnectionInfo_t& target);
// Removes the Teredo targets in place, keeping the order of the others,
// only when the list holds both kinds.
void RemoveTeredoTargets(ProvisionClientLib::ConnectionsList_t& targets);
