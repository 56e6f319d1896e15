#pragma once

#include <string>

#include "core/drive/LockTable.h"

namespace velmora::webdav {

using drive::LockTable;

// "urn:uuid:" + a random version-4 UUID, upper-case hexadecimal.
std::string makeLockToken();

// The <D:activelock> element of `lock`: its scope, depth, owner, time-out, token and root
// (`rootHref`, the lock root's href as a client writes it, not yet encoded).
std::string activeLockXml(const LockTable::Lock& lock, const std::string& rootHref);

// The body of a LOCK answer: a prop document with the lock discovery of `lock`.
std::string lockDiscoveryBody(const LockTable::Lock& lock, const std::string& rootHref);

// The content of the supportedlock property: exclusive and shared write locks.
std::string supportedLockXml();

}  // namespace velmora::webdav
