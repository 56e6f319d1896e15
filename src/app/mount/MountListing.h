#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::mount {

// Readers of the outputs of the mount tools. Pure functions: any thread.

// The drive's mount point in the output of macOS /sbin/mount, whose lines read
// "<source> on <mount point> (<options>)". The first line that contains "127.0.0.1", "localhost"
// or "Velmora" and has a " on " gives the text between its first and second " on ", cut at the
// first " (" and trimmed of spaces and tabs. Lines without " on ", or that leave nothing, are
// passed over. Output that is not UTF-8 counts as empty. Absent when no line gives a path.
std::optional<std::string> findDriveInMountListing(std::string_view output);

// The volume URLs ("dav://host:port/Velmora") of the GVfs mounts in the output of `gio mount -l`
// that can be the drive: the "Mount(n): <name> -> <uri>" lines whose URI is dav:// or davs:// on
// 127.0.0.1, localhost, ::1 or `hostAlias`, at the drive's base path /Velmora or at the server's
// root (GVfs lists the drive's mount there: it mounts the highest folder that speaks WebDAV),
// and, when `port` is given, on exactly that port (a URL without a port has its scheme's: 80, or
// 443 for davs). A mount of a folder inside the drive or of another path is not the drive. A
// root mount gives the same URL as one of the Velmora folder. In listing order, without repeats.
std::vector<std::string> findDriveUrlsInGioMountList(std::string_view output, std::string_view hostAlias,
                                                     std::optional<std::uint16_t> port = std::nullopt);

// The FUSE path from the "local path: " line of `gio info`, or absent.
std::optional<std::string> findLocalPathInGioInfo(std::string_view output);

// The message of a failed gio command from its standard error: the last "gio: " line without
// that prefix and without the location it names ("gio: dav://h:1/Velmora: Connection refused"
// gives "Connection refused"). The last non-empty line when no line starts with "gio: ".
std::string gioErrorMessage(std::string_view standardError);

// Whether a failed gio command's message says the location is busy.
bool saysBusy(std::string_view standardError);

}  // namespace velmora::mount
