#pragma once

#include <filesystem>
#include <string>

namespace velmora::paths {

// Per-user folders of the running process, from the XDG variables and HOME (macOS: the Library
// folders). Each call reads the environment again, so tests can point them at temporary folders.
// None of these creates anything; use ensurePrivateDirectory for that.

std::filesystem::path homeDirectory();
std::filesystem::path configDirectory();  // .../Velmora (config.json, preferences)
std::filesystem::path cacheDirectory();   // .../Velmora/FileCache
std::filesystem::path stateDirectory();   // .../Velmora (spool/, uploads/)
std::filesystem::path dataDirectory();    // .../Velmora (demo bucket)
std::filesystem::path runtimeDirectory(); // .../velmora (instance lock, status file)

// Creates `dir` and missing parents; sets mode 700 on `dir` itself. Returns false on failure.
bool ensurePrivateDirectory(const std::filesystem::path& dir);

// This computer's name without its domain, or `fallback` when the system gives none.
std::string shortHostName(const std::string& fallback);

}  // namespace velmora::paths
