#pragma once

#include <string>

namespace velmora::webdav {

// Locks are granted and never kept: every LOCK gets a fresh token and a lock-discovery body,
// and no later request is tested against a lock.

// "urn:uuid:" + a random version-4 UUID, upper-case hexadecimal.
std::string makeLockToken();

// The twelve-line lock-discovery document for `token`, lines joined by LF, no LF at the end.
std::string lockDiscoveryBody(const std::string& token);

}  // namespace velmora::webdav
