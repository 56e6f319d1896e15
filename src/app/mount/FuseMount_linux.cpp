// Turns the kernel's file requests into calls on the drive: libfuse calls an op* function, which
// makes a key of the path and passes it to the Session that mount() gave libfuse as private data.
// Session methods return 0 or a positive errno that the op* functions negate; read and write
// return a byte count or an already negative errno. Programs writing to one path share an OpenFile
// from the session's table, whose working copy commit() saves to the drive on close or sync. Where
// a table lock and a file lock are both needed, the table's comes first. FuseMount runs the loop
// on its own thread, and unmount() detaches the mount, journals what is still open and then
// destroys the session.
#define FUSE_USE_VERSION 312
#include "app/mount/FuseMount.h"

#include <fcntl.h>
#include <fuse3/fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <thread>
#include <vector>

#include "app/process/PosixProcessRunner.h"
#include "core/drive/DriveState.h"
#include "core/r2/R2Client.h"
#include "core/util/FileIO.h"
#include "core/util/Log.h"
#include "core/util/Mutex.h"
#include "core/util/Text.h"
#include "core/webdav/WebDAVDispatcher.h"

namespace velmora::mount {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kMountDomain = "VelmoraMount";
// The kernel lists a FUSE mount as "fuse." followed by its subtype, so this must match the
// subtype=velmora option in mount(). If they differed, neither a stale nor a live mount would be
// found in the system's list.
constexpr const char* kFileSystemType = "fuse.velmora";

// What the drive's errors mean to a program.
int errnoFor(const Error& error) {
    // Here the code is an errno already and passes through. Zero or less is not let through,
    // because 0 would read as success once it is returned.
    if (error.domain == "POSIX" && error.code > 0) return static_cast<int>(error.code);
    if (fileio::isDiskFull(error)) return ENOSPC;
    // The codes below have their meaning only within the drive's own domain, so an error from
    // anywhere else becomes a plain EIO before its number is compared.
    if (error.domain != drive::kDriveErrorDomain) return EIO;
    switch (error.code) {
    case drive::kBadPath: return EINVAL;
    case drive::kForbidden: return EPERM;
    case drive::kNotFound: return ENOENT;
    case drive::kMethodNotAllowed: return EEXIST;
    case drive::kConflict: return ENOENT;
    case drive::kPreconditionFailed: return EEXIST;
    case drive::kLocked: return EBUSY;
    case drive::kInsufficientStorage: return ENOSPC;
    default: return EIO;
    }
}

// "/a/b" -> "a/b"; "/" -> "".
std::string keyOf(const char* path) {
    // A null path gives the empty key, which stands for the root everywhere in this code. All
    // leading slashes go, so "//a" also becomes "a".
    std::string key = path ? path : "";
    while (!key.empty() && key.front() == '/') key.erase(0, 1);
    return key;
}

// Whether the bucket can hold a file or folder of this name.
bool storableName(const std::string& key) {
    // The root has no name to store, and a key the drive uses for its properties must not be taken
    // by a program's file. Creating, mkdir and the target of a rename all pass through here.
    if (key.empty() || drive::isPropertiesKey(key)) return false;
    // Tested in its folder form, with the slash added, so one answer serves for both files and
    // folders; rename() asks before it knows which of the two it moves.
    return webdav::isStorableKey(key + "/");
}

timespec toTimespec(std::chrono::system_clock::time_point when) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    timespec result{};
    result.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    result.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    // Division rounds toward zero, so a time before 1970 leaves a negative remainder, while
    // tv_nsec must lie in 0 to 999,999,999. For -1.5 s the lines above give -1 and -500,000,000;
    // this turns them into -2 and 500,000,000, the same moment.
    if (result.tv_nsec < 0) {
        result.tv_nsec += 1'000'000'000;
        result.tv_sec -= 1;
    }
    return result;
}

// The inverse of toTimespec. Anything finer than the system clock's own tick is cut off by the
// cast.
std::chrono::system_clock::time_point fromTimespec(const timespec& given) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(given.tv_sec) + std::chrono::nanoseconds(given.tv_nsec)));
}

// Copies all of `from` into `to` (both open), from the start.
Status copyDescriptor(int from, int to) {
    struct stat info {};
    if (::fstat(from, &info) != 0) return fileio::errnoError("stat the working copy");
    // With explicit offsets the source descriptor's own position does not move. That matters
    // because the source may be a cached or journaled file that others read at the same time.
    off_t in = 0;
    off_t out = 0;
    // The size is taken once, at the start. Bytes appended to the source during the copy are not
    // followed.
    auto left = static_cast<std::size_t>(info.st_size);
    while (left > 0) {
        // The kernel may copy less than asked for, so the loop goes on until nothing is left.
        ssize_t copied = ::copy_file_range(from, &in, to, &out, left, 0);
        if (copied < 0 && errno == EINTR) continue;
        // These errors mean that this pair of files cannot be copied inside the kernel, for
        // example because they lie on different file systems. The copy is then made through a
        // buffer of 1 MiB (1 << 20 bytes).
        if (copied < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
            std::vector<char> buffer(1 << 20);
            while (left > 0) {
                ssize_t got = ::pread(from, buffer.data(), std::min(buffer.size(), left), in);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) return fileio::errnoError("read for a working copy");
                // The source ended before the size fstat gave. The copy is then as long as what
                // could be read, and that counts as success.
                if (got == 0) break;
                if (auto written = fileio::writeAll(to, buffer.data(), static_cast<std::size_t>(got)); !written.ok())
                    return written;
                in += got;
                left -= static_cast<std::size_t>(got);
            }
            break;
        }
        if (copied < 0) return fileio::errnoError("copy into a working copy");
        if (copied == 0) break;
        left -= static_cast<std::size_t>(copied);
    }
    return {};
}

// The mount points of this kind in the system's list: /proc/self/mountinfo escapes blanks as octal.
std::set<fs::path> velmoraMountPoints() {
    // Paths are kept as the kernel writes them, absolute and without a trailing slash, so callers
    // must normalise a path before they look it up here.
    std::set<fs::path> points;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    auto unescape = [](const std::string& text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // A backslash and three octal digits stand for one byte: in "/home/My\040Drive" the
            // digits 040 are octal for 32, a space, and the path becomes "/home/My Drive". The
            // index then skips the three digits.
            if (text[i] == '\\' && i + 3 < text.size() + 0 && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
                out += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                out += text[i];
            }
        }
        return out;
    };
    while (std::getline(in, line)) {
        // id parent major:minor root mountpoint options [optional fields] - fstype source ...
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        // The number of optional fields varies, so the type cannot be found by counting from the
        // left. Blanks within paths are escaped, which makes the first " - " the separator.
        auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream rest(line.substr(dash + 3));
        std::string type;
        rest >> type;
        if (type == kFileSystemType) points.insert(fs::path(unescape(point)));
    }
    return points;
}

// Detaches the mount at `point`: the plain unmount when `lazy` is false (fails while busy).
Status detach(const fs::path& point, bool lazy) {
    // Root may call umount2 itself. Any other user needs fusermount3, the helper that is allowed
    // to unmount that user's own FUSE mounts.
    if (::geteuid() == 0) {
        if (::umount2(point.c_str(), lazy ? MNT_DETACH : 0) == 0) return {};
        return fileio::errnoError("unmount");
    }
    process::PosixProcessRunner runner;
    std::vector<std::string> arguments{"-u"};
    if (lazy) arguments.push_back("-z");
    arguments.push_back(point.string());
    // The time limit keeps a hanging helper from blocking unmount(), which calls this repeatedly.
    auto ran = runner.run("fusermount3", arguments, {.timeout = 10s});
    if (!ran.ok()) return ran.error();
    // The helper's own words become the description, put on one line for the log; a fixed text
    // stands in when it printed nothing.
    if (ran->exitStatus != 0)
        return Error{kMountDomain, 1, text::oneLine(ran->standardError.empty() ? "fusermount3 failed" : ran->standardError)};
    return {};
}

}  // namespace

// One file some program has open for writing, shared by every handle on its path. Its content is a
// working copy beside the journal until it is journaled as a save; from then on the same
// descriptor reads the journaled bytes, and a later write first copies them into a new working
// copy, so what was journaled is never changed.
struct OpenFile {
    // Guards the content and its state, and is held across a whole commit, so a write from another
    // handle waits until the save is done. Code that holds it must not take the session's table
    // mutex.
    util::Mutex mutex;
    // renamed() changes this when the file moves, so the next commit saves under the present name
    // and not the one it was opened with.
    std::string key GUARDED_BY(mutex);
    // Stays -1 until the first writer's open() has given the file content; until then attributes
    // come from the drive.
    int fd GUARDED_BY(mutex) = -1;
    fs::path workingPath GUARDED_BY(mutex);  // until journaled
    bool dirty GUARDED_BY(mutex) = false;      // holds writes not journaled yet
    bool journaled GUARDED_BY(mutex) = false;  // `fd` is the journal's file now
    // While this is set the drive does not know the name, so entryOf() vouches for it, readdir()
    // adds it from the table and unlink() has nothing to remove in the drive.
    bool created GUARDED_BY(mutex) = false;    // made by create(), never journaled: listed from here
    bool removed GUARDED_BY(mutex) = false;    // deleted or replaced while open: never journaled
    // A write failed (the disk full): what the working copy holds is not what the program wrote,
    // and is never journaled; its close gives the error again.
    int failedWith GUARDED_BY(mutex) = 0;
    // A time set by utimens() while writes are pending. commit() passes it to the drive after the
    // save and clears it.
    std::optional<std::chrono::system_clock::time_point> givenTime GUARDED_BY(mutex);
    // Counts the open handles of readers and writers alike. At zero the entry leaves the table.
    int handles = 0;  // under the session's table mutex

    ~OpenFile() {
        // Runs when the last shared pointer goes, which may be after the name was deleted. A
        // working copy that was never journaled is removed with it; a journaled file belongs to
        // the drive and stays.
        if (fd >= 0) ::close(fd);
        std::error_code ec;
        if (!journaled && !workingPath.empty()) fs::remove(workingPath, ec);
    }
};

// One open() of a file.
struct Handle {
    // A handle has one source of content, chosen in open(): this shared file, the local copy in
    // `read`, or the bucket when `direct` is set.
    std::shared_ptr<OpenFile> file;         // writers, and readers of a file open for writing
    std::optional<cache::CachedFile> read;  // other readers: the pending save or the cached copy
    std::string key;                        // readers served straight from the bucket
    bool direct = false;
    // Only a writable handle commits on close or sync, so a reader of a shared file never journals
    // another program's unfinished writes.
    bool writable = false;
};

// The state of one mount. Several libfuse threads call its methods at once, while the thread that
// owns the FuseMount sets it up and takes it down.
class FuseMount::Session {
public:
    explicit Session(Options options) : options_(std::move(options)), mountedAt_(std::chrono::system_clock::now()) {}

    Options options_;
    // Shown as the time of every folder, so a folder's time stays the same for as long as the
    // mount lasts.
    const std::chrono::system_clock::time_point mountedAt_;
    fuse* fuse_ = nullptr;
    std::thread loop_;
    std::atomic<bool> serving_{false};
    // Lets unmount() wait for the loop with a time limit, which joining a std::thread cannot do.
    std::promise<void> loopEnded_;
    // Needs no lock, since only the thread that owns the FuseMount reads or writes it.
    bool unmounted_ = false;

    util::Mutex tableMutex_;
    // Being sorted by key, it has everything under a folder in one run that starts at lower_bound
    // of the folder's prefix; readdir() and rmdir() rely on this.
    std::map<std::string, std::shared_ptr<OpenFile>> open_ GUARDED_BY(tableMutex_);

    // Valid only on a thread that is handling a request, where libfuse has set the context.
    static Session& current() { return *static_cast<Session*>(fuse_get_context()->private_data); }

    // Callers keep the returned pointer until they are done, so a drive replaced in the middle of
    // a request stays alive for it. A null result becomes EIO in nearly all callers; statfs()
    // reports zero sizes instead.
    std::shared_ptr<drive::DriveState> drive() const { return options_.drive ? options_.drive() : nullptr; }

    // The returned pointer keeps the object alive without counting as a handle, so its entry may
    // leave the table while the caller still uses it.
    std::shared_ptr<OpenFile> openFile(const std::string& key) {
        util::LockGuard lock(tableMutex_);
        auto found = open_.find(key);
        return found == open_.end() ? nullptr : found->second;
    }

    // ---- working copies ----

    // Gives `file` a working copy of its own: empty when `empty`, else a copy of what `source`
    // holds (an open descriptor) or nothing.
    static Status makeWorkingCopy(drive::DriveState& drive, OpenFile& file, int source, bool empty)
        REQUIRES(file.mutex) {
        fs::path path = drive.newContentPath();
        // O_EXCL makes the call fail rather than reuse a file that is already there, and mode 0600
        // keeps the content readable by this user alone.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return fileio::errnoError("create a working copy");
        if (!empty && source >= 0) {
            // A failed copy is deleted and `file` keeps its old descriptor and flags, because
            // nothing in it changes until the new copy is complete.
            if (auto copied = copyDescriptor(source, fd); !copied.ok()) {
                ::close(fd);
                std::error_code ec;
                fs::remove(path, ec);
                return copied;
            }
        }
        // Closed only now because `source` may be this very descriptor, as it is when
        // prepareChange() calls.
        if (file.fd >= 0) ::close(file.fd);
        // Only a working copy is deleted here. A journaled path is left in place, as the drive now
        // owns those bytes.
        if (!file.journaled && !file.workingPath.empty() && file.workingPath != path) {
            std::error_code ec;
            fs::remove(file.workingPath, ec);
        }
        file.fd = fd;
        file.workingPath = path;
        // `dirty` is left as it is: a copy alone changes nothing, so a file opened for writing and
        // closed without a write is not saved again.
        file.journaled = false;
        return {};
    }

    // Before a change of the content: a journaled file gets a working copy again.
    static int prepareChange(drive::DriveState& drive, OpenFile& file) REQUIRES(file.mutex) {
        // A working copy may be changed in place. Only a journaled file, or one without content,
        // goes on to get a new one; the latter starts empty.
        if (file.fd >= 0 && !file.journaled) return 0;
        Status made = makeWorkingCopy(drive, file, file.fd, false);
        return made.ok() ? 0 : errnoFor(made.error());
    }

    // Journals the file's writes as a save of its key: durable before this returns 0.
    int commit(OpenFile& file) REQUIRES(file.mutex) {
        // Nothing to save counts as success. That covers a second commit after a close, and a file
        // deleted while open, whose save would bring the deleted name back.
        if (!file.dirty || file.removed || file.fd < 0) return 0;
        // The error stays for as long as this OpenFile lives, so every later close or sync of its
        // pending writes reports it again.
        if (file.failedWith != 0) return file.failedWith;
        auto state = drive();
        if (!state) return EIO;
        // The bytes must be on the disk before the journal names the file, otherwise a power cut
        // could leave a journaled save with missing content.
        if (::fsync(file.fd) != 0) return errno;
        auto saved = state->save(file.key, file.workingPath);
        if (!saved.ok()) {
            log::warning("A save of " + file.key + " could not be journaled: " + text::oneLine(saved.error().description));
            return errnoFor(saved.error());
        }
        // The flags change only once the save has succeeded. After a failure the file is still
        // dirty, and the next close, sync or unmount tries again.
        file.journaled = true;
        file.dirty = false;
        file.created = false;
        // Sent after the save, so the time is attached to the version it was meant for.
        if (file.givenTime) {
            state->changePropertiesSoon(file.key, false,
                                        {{drive::kModifiedProperty, drive::modifiedPropertyValue(*file.givenTime)}});
            file.givenTime.reset();
        }
        return 0;
    }

    // ---- attributes ----

    void fillFolder(struct stat* st) const {
        // Clears the structure first, so fields not set below, such as the inode number, are zero
        // and not left over from another entry.
        std::memset(st, 0, sizeof *st);
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        st->st_uid = ::getuid();
        st->st_gid = ::getgid();
        st->st_blksize = 128 * 1024;
        st->st_mtim = st->st_ctim = st->st_atim = toTimespec(mountedAt_);
    }

    static void fillFile(struct stat* st, std::uint64_t size, std::chrono::system_clock::time_point modified) {
        std::memset(st, 0, sizeof *st);
        st->st_mode = S_IFREG | 0644;
        st->st_nlink = 1;
        st->st_uid = ::getuid();
        st->st_gid = ::getgid();
        st->st_size = static_cast<off_t>(size);
        // st_blocks counts units of 512 bytes, rounded up: 1000 bytes give (1000 + 511) / 512 = 2.
        // Tools such as du add these up.
        st->st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
        st->st_blksize = 128 * 1024;
        st->st_mtim = st->st_ctim = st->st_atim = toTimespec(modified);
    }

    static std::uint64_t contentSize(const drive::DriveState& state, std::int64_t stored) {
        if (!state.isEncrypting()) return static_cast<std::uint64_t>(std::max<std::int64_t>(0, stored));
        // Encryption makes the stored object longer than its content, and programs must be shown
        // the length they can read. The floor at 0 matters because the result is unsigned: a
        // stored size one byte below the overhead would give -1 and be shown as an enormous file.
        return static_cast<std::uint64_t>(std::max<std::int64_t>(0, stored - drive::kEncryptionOverhead));
    }

    static std::chrono::system_clock::time_point shownTime(const drive::PropertyMap& properties,
                                                           std::chrono::system_clock::time_point listed) {
        // A time that a program set wins over the listing's. When there is none, or it cannot be
        // parsed, the listing's time is shown.
        auto given = properties.find(drive::kModifiedProperty);
        if (given == properties.end()) return listed;
        return drive::parseModifiedProperty(given->second).value_or(listed);
    }

    // What an open file shows; false when `file` has no content of its own yet.
    static bool fillOpen(OpenFile& file, struct stat* st) {
        util::LockGuard lock(file.mutex);
        // False sends the caller on to the drive's own answer. That is also right for a removed
        // file, whose name may by now belong to something else.
        if (file.fd < 0 || file.removed) return false;
        struct stat own {};
        if (::fstat(file.fd, &own) != 0) return false;
        // The given time comes first, so a program that sets a time before closing reads the same
        // time back.
        fillFile(st, static_cast<std::uint64_t>(own.st_size), file.givenTime.value_or(fromTimespec(own.st_mtim)));
        return true;
    }

    int getattr(const std::string& key, struct stat* st, Handle* handle) {
        if (key.empty()) {
            fillFolder(st);
            return 0;
        }
        // The order matters: the handle's own file, then a file another program has open at this
        // key, and the drive last. So a growing file shows its present size before any save.
        if (handle && handle->file && fillOpen(*handle->file, st)) return 0;
        if (auto file = openFile(key); file && fillOpen(*file, st)) return 0;
        auto state = drive();
        if (!state) return EIO;
        auto entry = state->stat(key);
        if (!entry.ok()) return errnoFor(entry.error());
        // The drive reports a missing name as a successful answer of its own kind, so this test is
        // needed besides the error check above.
        if (entry->kind == drive::Entry::Kind::missing) return ENOENT;
        if (entry->kind == drive::Entry::Kind::folder) {
            fillFolder(st);
            return 0;
        }
        // Properties that cannot be read do not fail the request; the file then shows the
        // listing's time.
        auto properties = state->properties(key, false);
        fillFile(st, contentSize(*state, entry->file.size),
                 shownTime(properties.ok() ? *properties : drive::PropertyMap{}, entry->file.lastModified));
        return 0;
    }

    int readdir(const std::string& key, void* buffer, fuse_fill_dir_t fill) {
        auto state = drive();
        if (!state) return EIO;
        // The root lists with an empty prefix, any other folder with a trailing slash: "docs"
        // becomes "docs/", which keeps "docs-old" out.
        const std::string prefix = key.empty() ? std::string() : key + "/";
        auto listing = state->list(prefix);
        if (!listing.ok()) return errnoFor(listing.error());
        auto properties = state->folderProperties(prefix);
        const auto none = drive::PropertyMap{};
        // Every fill passes offset 0, which tells libfuse to collect the whole listing and hand it
        // out in pieces itself.
        fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
        fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
        // Names already given out. Folders come first, so a folder hides a file of the same name
        // and no name appears twice.
        std::set<std::string> names;
        struct stat st {};
        for (const auto& folder : (*listing)->folders) {
            if (!drive::keys::startsWith(folder, prefix) || folder.size() <= prefix.size() + 1) continue;
            // Folder keys end in a slash, which is cut off with the prefix: "docs/a/" under
            // "docs/" is 7 - 5 - 1 = 1 character long and gives "a". The test above has already
            // dropped keys that would leave an empty name.
            std::string name = folder.substr(prefix.size(), folder.size() - prefix.size() - 1);
            if (name.find('/') != std::string::npos || !names.insert(name).second) continue;
            fillFolder(&st);
            // The attributes go along with the name, so the kernel need not ask for each entry
            // separately. A nonzero answer means no more can be taken, and the listing ends there.
            if (fill(buffer, name.c_str(), &st, 0, FUSE_FILL_DIR_PLUS)) return 0;
        }
        for (const auto& file : (*listing)->files) {
            if (!drive::keys::startsWith(file.key, prefix) || file.key.size() <= prefix.size()) continue;
            std::string name = file.key.substr(prefix.size());
            if (name.find('/') != std::string::npos || !names.insert(name).second) continue;
            const drive::PropertyMap* own = &none;
            if (properties.ok()) {
                if (auto found = properties->find(name); found != properties->end()) own = &found->second;
            }
            // A file open for writing shows its working copy's size and time here too, in
            // agreement with getattr().
            if (auto open = openFile(file.key); !open || !fillOpen(*open, &st))
                fillFile(&st, contentSize(*state, file.size), shownTime(*own, file.lastModified));
            if (fill(buffer, name.c_str(), &st, 0, FUSE_FILL_DIR_PLUS)) return 0;
        }
        // Files created here and still open before their first save.
        std::vector<std::pair<std::string, std::shared_ptr<OpenFile>>> created;
        {
            // The pointers are copied out and the table is unlocked before fillOpen() takes each
            // file's lock. A save in progress on one of them then delays this listing, but not
            // every other request that needs the table.
            util::LockGuard lock(tableMutex_);
            for (auto it = open_.lower_bound(prefix); it != open_.end() && drive::keys::startsWith(it->first, prefix); ++it)
                created.emplace_back(it->first, it->second);
        }
        for (auto& [path, file] : created) {
            std::string name = path.substr(prefix.size());
            if (name.empty() || name.find('/') != std::string::npos || names.contains(name)) continue;
            if (!fillOpen(*file, &st)) continue;
            names.insert(name);
            if (fill(buffer, name.c_str(), &st, 0, FUSE_FILL_DIR_PLUS)) return 0;
        }
        return 0;
    }

    // ---- opening and closing ----

    std::shared_ptr<OpenFile> attach(const std::string& key) {
        // The first writer of a path adds an entry without content, which open() then fills. Each
        // call counts one handle that detachHandle() must take back, also when the open fails.
        util::LockGuard lock(tableMutex_);
        auto& slot = open_[key];
        if (!slot) {
            slot = std::make_shared<OpenFile>();
            util::LockGuard fileLock(slot->mutex);
            slot->key = key;
        }
        ++slot->handles;
        return slot;
    }

    void detachHandle(const std::shared_ptr<OpenFile>& file) {
        util::LockGuard lock(tableMutex_);
        if (--file->handles > 0) return;
        // Looked up by object and not by key, because the file may have been renamed since it was
        // opened. A deleted or replaced file is no longer in the table, and then there is nothing
        // to erase.
        for (auto it = open_.begin(); it != open_.end(); ++it) {
            if (it->second == file) {
                open_.erase(it);
                break;
            }
        }
    }

    int open(const std::string& key, fuse_file_info* fi, bool create) {
        if (key.empty()) return EISDIR;
        auto state = drive();
        if (!state) return EIO;
        const int access = fi->flags & O_ACCMODE;
        // Creating counts as writing whatever the access mode says, since the new, empty file must
        // be saved when it is closed.
        const bool writable = create || access != O_RDONLY;
        auto handle = std::make_unique<Handle>();
        handle->writable = writable;
        handle->key = key;
        // Checked only when a name is made; a name that exists already can be opened as it is.
        if (create && !storableName(key)) return EINVAL;

        if (!writable) {
            if (auto file = openFile(key)) {
                // Open for writing by another program: read what it has written.
                attachExisting(file);
                handle->file = std::move(file);
            } else {
                // Asked without a range, the drive answers with a local file, so later reads need
                // only a pread on its descriptor.
                auto read = state->read(key, std::nullopt, nullptr);
                if (!read.ok()) {
                    // A disk that cannot take the download: served from the bucket as asked for.
                    if (!fileio::isDiskFull(read.error()) &&
                        !(read.error().domain == drive::kDriveErrorDomain && read.error().code == drive::kInsufficientStorage))
                        return errnoFor(read.error());
                    handle->direct = true;
                } else if (read->kind == drive::ReadResult::Kind::missing) {
                    return ENOENT;
                } else if (!read->file) {
                    return EIO;
                } else {
                    handle->read = std::move(read->file);
                }
            }
            // The handle now belongs to libfuse's file info. release() takes it back and frees it;
            // libfuse calls that once for each successful open.
            fi->fh = reinterpret_cast<std::uint64_t>(handle.release());
            return 0;
        }

        // Entered in the table before the content exists, so two programs opening the same path
        // share one object. The second waits on its mutex and then finds the content the first has
        // made.
        auto file = attach(key);
        int result = 0;
        {
            util::LockGuard lock(file->mutex);
            const bool truncate = create || (fi->flags & O_TRUNC);
            if (file->removed) {
                result = ENOENT;
            } else if (file->fd < 0) {
                // The first writer provides the content. Truncating skips the read altogether, so
                // a large file is not fetched only to be emptied.
                if (truncate) {
                    Status made = makeWorkingCopy(*state, *file, -1, true);
                    if (!made.ok()) result = errnoFor(made.error());
                    // Set although nothing has been written: an empty file is content too, and
                    // must be journaled even if the program closes it at once.
                    file->dirty = true;
                    file->created = create;
                } else {
                    auto read = state->read(key, std::nullopt, nullptr);
                    if (!read.ok()) {
                        result = errnoFor(read.error());
                    } else if (read->kind == drive::ReadResult::Kind::missing || !read->file) {
                        result = ENOENT;
                    } else {
                        // The cached or pending file is copied and never written to. `dirty` stays
                        // false until the first change.
                        Status made = makeWorkingCopy(*state, *file, read->file->fd(), false);
                        if (!made.ok()) result = errnoFor(made.error());
                    }
                }
            } else if (truncate) {
                // Another handle already has content here. If that has been journaled, a fresh
                // copy is needed, because ftruncate would otherwise cut the journaled bytes.
                result = prepareChange(*state, *file);
                if (result == 0 && ::ftruncate(file->fd, 0) != 0) result = errno;
                if (result == 0) file->dirty = true;
            }
        }
        if (result != 0) {
            // Takes back the handle counted by attach(), once the file's lock has been dropped,
            // since this takes the table's.
            detachHandle(file);
            return result;
        }
        handle->file = std::move(file);
        fi->fh = reinterpret_cast<std::uint64_t>(handle.release());
        return 0;
    }

    // Unlike attach(), never makes an entry. It counts a reader, so the entry stays in the table
    // until that reader closes, even when the writers are gone.
    void attachExisting(const std::shared_ptr<OpenFile>& file) {
        util::LockGuard lock(tableMutex_);
        ++file->handles;
    }

    int release(Handle* handle) {
        // Frees the handle on every way out, also when the save fails.
        std::unique_ptr<Handle> owned(handle);
        if (!handle->file) return 0;
        if (handle->writable) {
            util::LockGuard lock(handle->file->mutex);
            // Normally finds nothing to do, because the flush at close() has already committed.
            // FUSE does not pass an error from release on to the program, so it can only be logged
            // here.
            if (int failed = commit(*handle->file); failed != 0)
                log::warning("A file closed with writes that could not be journaled (error " + std::to_string(failed) + ")");
        }
        detachHandle(handle->file);
        return 0;
    }

    // ---- content ----

    int read(Handle* handle, char* buffer, std::size_t size, off_t offset) {
        if (handle->file) {
            util::LockGuard lock(handle->file->mutex);
            // No content yet reads as the end of the file.
            if (handle->file->fd < 0) return 0;
            ssize_t got = ::pread(handle->file->fd, buffer, size, offset);
            return got < 0 ? -errno : static_cast<int>(got);
        }
        if (handle->read) {
            ssize_t got = ::pread(handle->read->fd(), buffer, size, offset);
            return got < 0 ? -errno : static_cast<int>(got);
        }
        // Straight from the bucket: the range asked for, never cached.
        auto state = drive();
        if (!state) return -EIO;
        std::string body;
        r2::DownloadObserver observer;
        observer.partial = [](const std::string&, std::uint64_t, const std::string&) { return Status::success(); };
        // The pieces are gathered in memory, which is enough because a single request asks only
        // for as much as the kernel's read size.
        observer.data = [&body](std::span<const std::uint8_t> piece) {
            body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
            return Status::success();
        };
        // Both ends of an HTTP range are included, hence the -1: 4096 bytes at offset 8192 become
        // "bytes=8192-12287".
        const std::string range =
            "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + static_cast<off_t>(size) - 1);
        auto read = state->read(handle->key, range, &observer);
        if (!read.ok()) {
            // A range beyond the end is the end of the file.
            if (r2::isR2Status(read.error(), 416)) return 0;
            return -errnoFor(read.error());
        }
        if (read->kind == drive::ReadResult::Kind::missing) return -ENOENT;
        if (read->file) {
            // The drive may still answer with a local file. A partial one holds only the requested
            // range and is read from its start; a whole one is read at the program's offset.
            ssize_t got = ::pread(read->file->fd(), buffer, size, read->partial ? 0 : offset);
            return got < 0 ? -errno : static_cast<int>(got);
        }
        // Never more than the buffer can take, even if the answer was longer than the range asked
        // for.
        const std::size_t n = std::min(size, body.size());
        std::memcpy(buffer, body.data(), n);
        return static_cast<int>(n);
    }

    int write(Handle* handle, const char* data, std::size_t size, off_t offset) {
        if (!handle->file || !handle->writable) return -EBADF;
        auto state = drive();
        if (!state) return -EIO;
        OpenFile& file = *handle->file;
        util::LockGuard lock(file.mutex);
        // A program may go on writing after a sync has journaled the file. The first such write
        // makes a new working copy, so the journaled save keeps its bytes.
        if (int prepared = prepareChange(*state, file); prepared != 0) return -prepared;
        std::size_t done = 0;
        while (done < size) {
            // A short write goes on where it stopped: if 4096 of 10,000 bytes were taken, the next
            // call writes the other 5904 at offset + 4096.
            ssize_t wrote = ::pwrite(file.fd, data + done, size - done, offset + static_cast<off_t>(done));
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote < 0) {
                file.failedWith = errno;
                // Needed for the error to come up again: commit() returns 0 for a file that is not
                // dirty, before it looks at failedWith.
                file.dirty = true;
                return -file.failedWith;
            }
            done += static_cast<std::size_t>(wrote);
        }
        file.dirty = true;
        return static_cast<int>(done);
    }

    int truncate(const std::string& key, off_t size, Handle* handle) {
        auto state = drive();
        if (!state) return EIO;
        std::shared_ptr<OpenFile> file = handle && handle->file ? handle->file : nullptr;
        // A handle without a shared file, such as one opened for reading, is treated like a bare
        // path.
        const bool ownOpen = !file;
        if (ownOpen) {
            // truncate(2) of a path: opened, changed and journaled here.
            fuse_file_info fi{};
            // For size 0, O_TRUNC lets open() start from an empty copy instead of reading the old
            // content. Any other size needs that content first.
            fi.flags = size == 0 ? (O_WRONLY | O_TRUNC) : O_WRONLY;
            if (int opened = open(key, &fi, false); opened != 0) return opened;
            auto* own = reinterpret_cast<Handle*>(fi.fh);
            int result = 0;
            {
                util::LockGuard lock(own->file->mutex);
                result = prepareChange(*state, *own->file);
                // Also lengthens: when `size` is beyond the end, the gap reads as zeros.
                if (result == 0 && ::ftruncate(own->file->fd, size) != 0) result = errno;
                if (result == 0) {
                    own->file->dirty = true;
                    // Committed here and not left to release(), which would only log a failure. No
                    // close by the caller follows that could report it.
                    result = commit(*own->file);
                }
            }
            (void)release(own);
            return result;
        }
        util::LockGuard lock(file->mutex);
        if (int prepared = prepareChange(*state, *file); prepared != 0) return prepared;
        if (::ftruncate(file->fd, size) != 0) return errno;
        // With a handle open, the change waits for that program's close or sync, together with its
        // other writes.
        file->dirty = true;
        return 0;
    }

    // Serves both flush and fsync. Flush runs at every close of a descriptor, duplicates included,
    // so this may be called several times; a call with no new writes returns 0.
    int sync(Handle* handle) {
        if (!handle->file || !handle->writable) return 0;
        util::LockGuard lock(handle->file->mutex);
        return commit(*handle->file);
    }

    // ---- names ----

    // Journals every open file at or under `key` that has writes, so a move or delete sees them.
    int commitUnder(const std::string& key) {
        std::vector<std::shared_ptr<OpenFile>> files;
        {
            // Only the pointers are gathered under the table lock. The saves below wait for the
            // disk, and other requests should not have to wait with them.
            util::LockGuard lock(tableMutex_);
            for (auto& [path, file] : open_)
                if (path == key || drive::keys::startsWith(path, key + "/")) files.push_back(file);
        }
        for (auto& file : files) {
            util::LockGuard lock(file->mutex);
            // Stops at the first failure, which makes rename() give up before anything has moved.
            // Files committed before that stay saved under their old names.
            if (int failed = commit(*file); failed != 0) return failed;
        }
        return 0;
    }

    // Open files at or under `from` now live under `to`; one open at `to` itself was replaced.
    void renamed(const std::string& from, const std::string& to) {
        util::LockGuard lock(tableMutex_);
        if (auto replaced = open_.find(to); replaced != open_.end()) {
            util::LockGuard fileLock(replaced->second->mutex);
            // Its later close must not save, or the replaced content would overwrite the file that
            // has just moved here.
            replaced->second->removed = true;
            open_.erase(replaced);
        }
        // Moved entries are taken out first and put back after the loop. Inserting during the walk
        // could place a new key ahead of the iterator and have it visited again.
        std::vector<std::pair<std::string, std::shared_ptr<OpenFile>>> moved;
        for (auto it = open_.begin(); it != open_.end();) {
            if (it->first == from || drive::keys::startsWith(it->first, from + "/")) {
                // Keeps what follows the old name: moving "docs" to "old" turns "docs/a" into
                // "old" plus "/a". The file itself has nothing after it and becomes just `to`.
                moved.emplace_back(to + it->first.substr(from.size()), it->second);
                it = open_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& [path, file] : moved) {
            {
                util::LockGuard fileLock(file->mutex);
                file->key = path;
            }
            open_[path] = file;
        }
    }

    void removedOpen(const std::string& key) {
        util::LockGuard lock(tableMutex_);
        for (auto it = open_.begin(); it != open_.end();) {
            if (it->first == key || drive::keys::startsWith(it->first, key + "/")) {
                util::LockGuard fileLock(it->second->mutex);
                // Programs holding the file can go on reading and writing their copy, as on a
                // local disk. With its entry gone, a new file of the same name starts with an
                // OpenFile of its own.
                it->second->removed = true;
                it = open_.erase(it);
            } else {
                ++it;
            }
        }
    }

    Result<drive::Entry> entryOf(drive::DriveState& state, const std::string& key) {
        if (auto file = openFile(key)) {
            util::LockGuard lock(file->mutex);
            // The drive would call such a file missing. The entry made here carries only the kind
            // and the key, so callers must not rely on its size or time.
            if (file->created && !file->removed) {
                drive::Entry entry;
                entry.kind = drive::Entry::Kind::file;
                entry.file.key = key;
                return entry;
            }
        }
        return state.stat(key);
    }

    int unlink(const std::string& key) {
        auto state = drive();
        if (!state) return EIO;
        auto entry = entryOf(*state, key);
        if (!entry.ok()) return errnoFor(entry.error());
        if (entry->kind == drive::Entry::Kind::missing) return ENOENT;
        if (entry->kind == drive::Entry::Kind::folder) return EISDIR;
        bool neverSaved = false;
        if (auto file = openFile(key)) {
            util::LockGuard lock(file->mutex);
            neverSaved = file->created;
        }
        // A file that was never journaled exists only in the table, so there is nothing to ask the
        // drive to remove.
        if (!neverSaved) {
            if (auto removed = state->remove(key); !removed.ok()) {
                // Already gone is what the caller wanted, so it counts as success; any other error
                // leaves the open files untouched.
                if (removed.error().code != drive::kNotFound || removed.error().domain != drive::kDriveErrorDomain)
                    return errnoFor(removed.error());
            }
        }
        // Comes after the drive's removal, so that a refused delete does not cost a program its
        // unsaved writes.
        removedOpen(key);
        return 0;
    }

    int mkdir(const std::string& key) {
        if (!storableName(key)) return EINVAL;
        auto state = drive();
        if (!state) return EIO;
        // The trailing slash makes the key a folder's, here and in the other calls to the drive.
        if (auto made = state->makeFolder(key + "/"); !made.ok()) return errnoFor(made.error());
        return 0;
    }

    int rmdir(const std::string& key) {
        if (key.empty()) return EBUSY;
        auto state = drive();
        if (!state) return EIO;
        // Named as a folder, it is found in its own listing, which the program that removes it has
        // just read; only what is no folder is looked up as a file.
        auto entry = state->stat(key + "/");
        if (entry.ok() && entry->kind != drive::Entry::Kind::folder) entry = state->stat(key);
        if (!entry.ok()) return errnoFor(entry.error());
        if (entry->kind == drive::Entry::Kind::missing) return ENOENT;
        if (entry->kind != drive::Entry::Kind::folder) return ENOTDIR;
        // The drive is asked to remove the folder only when it lists nothing in it, as rmdir(2)
        // requires.
        auto listing = state->list(key + "/");
        if (!listing.ok()) return errnoFor(listing.error());
        if (!(*listing)->files.empty() || !(*listing)->folders.empty()) return ENOTEMPTY;
        {
            util::LockGuard lock(tableMutex_);
            // A file created but not yet saved is missing from the drive's listing. The first key
            // at or after "name/" shows whether such a file is open in the folder.
            auto under = open_.lower_bound(key + "/");
            if (under != open_.end() && drive::keys::startsWith(under->first, key + "/")) return ENOTEMPTY;
        }
        if (auto removed = state->remove(key + "/"); !removed.ok()) {
            if (removed.error().code != drive::kNotFound || removed.error().domain != drive::kDriveErrorDomain)
                return errnoFor(removed.error());
        }
        return 0;
    }

    int rename(const std::string& from, const std::string& to, unsigned flags) {
        // Swapping two names is not supported, and programs that try it get the errno rename(2)
        // gives for an unsupported flag.
        if (flags & RENAME_EXCHANGE) return EINVAL;
        if (from.empty() || to.empty()) return EBUSY;
        if (!storableName(to)) return EINVAL;
        if (from == to) return 0;
        // A folder cannot move into itself, as from "a" to "a/b".
        if (drive::keys::startsWith(to, from + "/")) return EINVAL;
        auto state = drive();
        if (!state) return EIO;
        // What programs wrote and have not closed goes along.
        if (int failed = commitUnder(from); failed != 0) return failed;
        // Asked only after the commit above, so a file created and still open is known to the
        // drive by now and is not taken for missing.
        auto source = state->stat(from);
        if (!source.ok()) return errnoFor(source.error());
        if (source->kind == drive::Entry::Kind::missing) return ENOENT;
        auto target = state->stat(to);
        if (!target.ok()) return errnoFor(target.error());
        const bool exists = target->kind != drive::Entry::Kind::missing;
        if (exists && (flags & RENAME_NOREPLACE)) return EEXIST;
        if (exists) {
            const bool sourceFolder = source->kind == drive::Entry::Kind::folder;
            const bool targetFolder = target->kind == drive::Entry::Kind::folder;
            // The same rules as rename(2): a folder may replace only an empty folder, and a file
            // only a file.
            if (sourceFolder && !targetFolder) return ENOTDIR;
            if (!sourceFolder && targetFolder) return EISDIR;
            if (targetFolder) {
                auto listing = state->list(to + "/");
                if (!listing.ok()) return errnoFor(listing.error());
                if (!(*listing)->files.empty() || !(*listing)->folders.empty()) return ENOTEMPTY;
            }
        }
        const bool folder = source->kind == drive::Entry::Kind::folder;
        // RENAME_NOREPLACE is passed on as well as tested above, because the target may come to
        // exist between the two calls.
        auto moved = state->transfer(folder ? from + "/" : from, folder ? to + "/" : to, false, !(flags & RENAME_NOREPLACE), false);
        if (!moved.ok()) return errnoFor(moved.error());
        // Only once the drive has moved the names; after a failure the open files keep their old
        // keys, which are still right.
        renamed(from, to);
        return 0;
    }

    int utimens(const std::string& key, const timespec times[2], Handle* handle) {
        auto state = drive();
        if (!state) return EIO;
        // times[0], the access time, is not kept. getattr() shows the modification time in its
        // place.
        const timespec& modified = times[1];
        if (modified.tv_nsec == UTIME_OMIT) return 0;
        const auto when = modified.tv_nsec == UTIME_NOW ? std::chrono::system_clock::now() : fromTimespec(modified);
        std::shared_ptr<OpenFile> file = handle && handle->file ? handle->file : openFile(key);
        if (file) {
            util::LockGuard lock(file->mutex);
            // With writes pending, the save still to come would be newer than a property set now,
            // so the time waits and goes out with it.
            if (file->dirty) {
                // Kept with the save when the file is closed.
                file->givenTime = when;
                return 0;
            }
        }
        auto entry = entryOf(*state, key);
        if (!entry.ok()) return errnoFor(entry.error());
        if (entry->kind == drive::Entry::Kind::missing) return ENOENT;
        // A folder's time is not kept: the bucket has no folders of its own, only names under them.
        if (entry->kind == drive::Entry::Kind::folder) return 0;
        state->changePropertiesSoon(key, false, {{drive::kModifiedProperty, drive::modifiedPropertyValue(when)}});
        if (file) {
            // Drops an older waiting time, which a later commit would otherwise set over this one.
            util::LockGuard lock(file->mutex);
            file->givenTime.reset();
        }
        return 0;
    }

    int statfs(struct statvfs* st) {
        auto state = drive();
        std::memset(st, 0, sizeof *st);
        if (state) {
            // The space shown is that of the disk holding the journal, because working copies are
            // written there and that disk limits what a program can write. A bucket has no such
            // figure.
            const fs::path journal = state->newContentPath().parent_path();
            if (::statvfs(journal.c_str(), st) != 0) std::memset(st, 0, sizeof *st);
        }
        st->f_namemax = 255;
        return 0;
    }

    // Journals what open files still hold, before the session ends.
    void commitAll() {
        std::vector<std::shared_ptr<OpenFile>> files;
        {
            util::LockGuard lock(tableMutex_);
            for (auto& [path, file] : open_) files.push_back(file);
        }
        for (auto& file : files) {
            util::LockGuard lock(file->mutex);
            // Files that are only being read, or whose writes are already saved, are passed over
            // without a log line.
            if (!file->dirty) continue;
            if (int failed = commit(*file); failed != 0) {
                log::warning("A file open at the unmount kept writes that could not be journaled: " + file->key);
            } else {
                log::info("A file still open at the unmount was journaled as it stood: " + file->key);
            }
        }
    }
};

namespace {

using Session = FuseMount::Session;

// Null when libfuse gives no file info, as for a stat or truncate by path. Session methods then
// work from the key alone.
Handle* handleOf(fuse_file_info* fi) { return fi ? reinterpret_cast<Handle*>(fi->fh) : nullptr; }

void* opInit(fuse_conn_info* connection, fuse_config* config) {
    // Attributes and names are cached by the kernel as long as the drive keeps a listing fresh;
    // a missing name is asked again each time (another device may have made it).
    const double lifetime = std::chrono::duration<double>(cache::ListingCache::kLifetime).count();
    // A change made by another device may therefore stay unseen by programs for up to this long.
    config->entry_timeout = lifetime;
    config->attr_timeout = lifetime;
    config->negative_timeout = 0;
    config->use_ino = 0;
    config->hard_remove = 1;  // a deleted open file is never renamed to a hidden name in the bucket
    config->auto_cache = 1;   // cached pages stay while the size and time are unchanged
    config->nullpath_ok = 0;
    connection->want |= FUSE_CAP_READDIRPLUS;
    // Without the AUTO bit the kernel always asks for names together with attributes, which
    // readdir() has at hand anyway, instead of choosing each time.
    connection->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS_AUTO);
    // What init returns becomes the private data of all later requests. It must be the Session
    // again, or current() would return something else.
    return fuse_get_context()->private_data;
}

int opGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
    return -Session::current().getattr(keyOf(path), st, handleOf(fi));
}

int opReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    return -Session::current().readdir(keyOf(path), buffer, fill);
}

int opOpen(const char* path, fuse_file_info* fi) { return -Session::current().open(keyOf(path), fi, false); }

int opCreate(const char* path, mode_t mode, fuse_file_info* fi) {
    // A mode without type bits means a regular file and is accepted.
    if (!S_ISREG(mode) && (mode & S_IFMT) != 0) return -EPERM;
    return -Session::current().open(keyOf(path), fi, true);
}

int opMknod(const char* path, mode_t mode, dev_t) {
    if (!S_ISREG(mode)) return -EPERM;
    fuse_file_info fi{};
    fi.flags = O_WRONLY | O_CREAT | O_EXCL;
    auto& session = Session::current();
    if (int made = session.open(keyOf(path), &fi, true); made != 0) return -made;
    // open() has marked the new file dirty, so closing it straight away journals an empty file.
    return -session.release(handleOf(&fi));
}

int opRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    return Session::current().read(handleOf(fi), buffer, size, offset);
}

int opWrite(const char*, const char* data, size_t size, off_t offset, fuse_file_info* fi) {
    return Session::current().write(handleOf(fi), data, size, offset);
}

// The one place where a failed save reaches the program's close(), because flush runs before
// close() returns.
int opFlush(const char*, fuse_file_info* fi) { return -Session::current().sync(handleOf(fi)); }
// The data-only flag is ignored; fdatasync journals just as fully as fsync.
int opFsync(const char*, int, fuse_file_info* fi) { return -Session::current().sync(handleOf(fi)); }
int opRelease(const char*, fuse_file_info* fi) { return -Session::current().release(handleOf(fi)); }

int opTruncate(const char* path, off_t size, fuse_file_info* fi) {
    if (size < 0) return -EINVAL;
    return -Session::current().truncate(keyOf(path), size, handleOf(fi));
}

int opUnlink(const char* path) { return -Session::current().unlink(keyOf(path)); }
int opMkdir(const char* path, mode_t) { return -Session::current().mkdir(keyOf(path)); }
int opRmdir(const char* path) { return -Session::current().rmdir(keyOf(path)); }

int opRename(const char* from, const char* to, unsigned int flags) {
    return -Session::current().rename(keyOf(from), keyOf(to), flags);
}

int opUtimens(const char* path, const timespec times[2], fuse_file_info* fi) {
    return -Session::current().utimens(keyOf(path), times, handleOf(fi));
}

// Permissions and owners are not kept: every file is the mounting user's. Accepted, so programs
// that set them as they copy (cp -a, tar, rsync, git) go on.
int opChmod(const char*, mode_t, fuse_file_info*) { return 0; }
int opChown(const char*, uid_t, gid_t, fuse_file_info*) { return 0; }

int opSymlink(const char*, const char*) { return -EPERM; }
int opLink(const char*, const char*) { return -EPERM; }
int opReadlink(const char*, char*, size_t) { return -EINVAL; }

int opStatfs(const char*, struct statvfs* st) { return -Session::current().statfs(st); }

// Listing a folder needs no state between calls, as opReaddir works from the path, so opening and
// closing one only has to succeed.
int opOpendir(const char*, fuse_file_info*) { return 0; }
int opReleasedir(const char*, fuse_file_info*) { return 0; }
int opFsyncdir(const char*, int, fuse_file_info*) { return 0; }

fuse_operations operations() {
    // Operations not named below stay null, and libfuse answers those itself.
    fuse_operations ops{};
    ops.init = opInit;
    ops.getattr = opGetattr;
    ops.readdir = opReaddir;
    ops.opendir = opOpendir;
    ops.releasedir = opReleasedir;
    ops.fsyncdir = opFsyncdir;
    ops.open = opOpen;
    ops.create = opCreate;
    ops.mknod = opMknod;
    ops.read = opRead;
    ops.write = opWrite;
    ops.flush = opFlush;
    ops.fsync = opFsync;
    ops.release = opRelease;
    ops.truncate = opTruncate;
    ops.unlink = opUnlink;
    ops.mkdir = opMkdir;
    ops.rmdir = opRmdir;
    ops.rename = opRename;
    ops.utimens = opUtimens;
    ops.chmod = opChmod;
    ops.chown = opChown;
    ops.symlink = opSymlink;
    ops.link = opLink;
    ops.readlink = opReadlink;
    ops.statfs = opStatfs;
    return ops;
}

// All mount failures carry code 1, so only the description tells them apart.
Error mountError(std::string description) { return Error{kMountDomain, 1, std::move(description)}; }

}  // namespace

FuseMount::FuseMount(std::unique_ptr<Session> session) : session_(std::move(session)) {}

FuseMount::~FuseMount() { unmount(); }

const fs::path& FuseMount::mountPoint() const { return session_->options_.mountPoint; }

// session_ is null after unmount() had to leave a loop running, hence the first test. The flag
// also turns false when the mount is removed from outside, since the loop then ends.
bool FuseMount::isMounted() const { return session_ && session_->serving_.load(); }

bool FuseMount::removeStaleMount(const fs::path& mountPoint) {
    std::error_code ec;
    const fs::path point = fs::absolute(mountPoint, ec).lexically_normal();
    if (!velmoraMountPoints().contains(point)) return false;
    struct stat info {};
    // Only ENOTCONN proves that no process serves the mount. If stat succeeds, a running drive
    // answers there, and any other error leaves the question open; both are left alone.
    if (::stat(point.c_str(), &info) == 0 || errno != ENOTCONN) return false;
    // Lazy, so that programs still standing in the dead mount cannot keep it there.
    Status detached = detach(point, true);
    if (!detached.ok()) {
        log::warning("A mount of an earlier run at " + point.string() + " could not be removed: " + detached.error().description);
        return false;
    }
    log::info("Removed the mount an earlier run left at " + point.string());
    return true;
}

Result<std::unique_ptr<FuseMount>> FuseMount::mount(Options options) {
    std::error_code ec;
    options.mountPoint = fs::absolute(options.mountPoint, ec).lexically_normal();
    // Normalising keeps a trailing slash: "/home/x/Drive/" has no file name and becomes
    // "/home/x/Drive" here, the form in which the system's list has it.
    if (options.mountPoint.has_filename() == false) options.mountPoint = options.mountPoint.parent_path();
    const fs::path point = options.mountPoint;
    (void)removeStaleMount(point);
    // Stale mounts have been dealt with by now. That had to come before the folder checks below,
    // which would fail on a mount nobody serves.
    if (velmoraMountPoints().contains(point))
        return mountError("The drive is already mounted at " + point.string() + " by another process");
    fs::create_directories(point, ec);
    if (ec) return mountError("Could not make the folder " + point.string() + ": " + ec.message());
    if (!fs::is_directory(point, ec)) return mountError(point.string() + " is not a folder");
    // Mounting over a folder hides what is in it, so the user's own files would seem to vanish.
    if (!fs::is_empty(point, ec) || ec)
        return mountError(point.string() + " is not empty; the drive mounts only on an empty folder");

    auto session = std::make_unique<Session>(std::move(options));
    std::vector<std::string> argv{"velmora", "-o", "fsname=velmora,subtype=velmora"};
    std::vector<char*> raw;
    // These pointers lead into the strings of `argv`, which must stay unchanged until fuse_new has
    // read them.
    for (auto& a : argv) raw.push_back(a.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(raw.size()), raw.data());
    const fuse_operations ops = operations();
    // libfuse keeps this Session pointer for every request. It stays valid when the unique_ptr is
    // moved below, because the object itself does not move.
    session->fuse_ = fuse_new(&args, &ops, sizeof ops, session.get());
    fuse_opt_free_args(&args);
    if (!session->fuse_) return mountError("The file system could not be set up (libfuse refused its options)");
    if (fuse_mount(session->fuse_, point.c_str()) != 0) {
        // There is no mount to undo yet, so destroying the handle is enough.
        fuse_destroy(session->fuse_);
        session->fuse_ = nullptr;
        return mountError("The kernel refused the mount at " + point.string() +
                          " (is /dev/fuse there, and fusermount3 from the fuse3 package installed?)");
    }
    // Set before the thread starts. Afterwards it could overwrite the false of a loop that ended
    // at once.
    session->serving_ = true;
    // The thread needs a plain pointer, since `session` is moved into the FuseMount while the loop
    // runs. unmount() keeps the object alive until the loop has ended.
    Session* raw_session = session.get();
    session->loop_ = std::thread([raw_session] {
        fuse_loop_config* config = fuse_loop_cfg_create();
        // Up to 16 requests run at a time, which is why the session's shared state is locked.
        fuse_loop_cfg_set_max_threads(config, 16);
        fuse_loop_cfg_set_idle_threads(config, 4);
        (void)fuse_loop_mt(raw_session->fuse_, config);
        fuse_loop_cfg_destroy(config);
        // Cleared before the promise is fulfilled, so whoever is woken by it already sees the
        // mount as ended.
        raw_session->serving_ = false;
        raw_session->loopEnded_.set_value();
    });
    log::info("Mounted the drive at " + point.string());
    // The constructor is private, which std::make_unique cannot reach.
    return std::unique_ptr<FuseMount>(new FuseMount(std::move(session)));
}

void FuseMount::unmount() {
    if (!session_ || session_->unmounted_) return;
    Session& session = *session_;
    // Set before any work, so the destructor's call after an explicit unmount() does nothing. This
    // also guards the line below: a promise gives out its future only once.
    session.unmounted_ = true;
    const fs::path& point = session.options_.mountPoint;
    auto ended = session.loopEnded_.get_future();
    // Also a mount whose session ended without it (its connection aborted) leaves the system's list.
    if (session.serving_ || velmoraMountPoints().contains(point)) {
        // The plain unmount, while programs still hold files open; then, as the last resort, the
        // lazy one: the mount leaves the folder at once and ends when the last file closes.
        auto deadline = std::chrono::steady_clock::now() + session.options_.unmountWait;
        Status detached = detach(point, false);
        // Tried again about every 100 ms until the wait is over, so some 30 times at most with the
        // default of 3000 ms. A program that closes its files in that time gets a clean unmount.
        while (!detached.ok() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
            detached = detach(point, false);
        }
        if (!detached.ok()) {
            log::warning("The drive at " + point.string() + " was still in use (" + detached.error().description +
                         "); detached it lazily: it goes once the programs holding it close their files");
            if (Status lazy = detach(point, true); !lazy.ok())
                log::warning("The lazy unmount failed too: " + lazy.error().description);
        }
    }
    // A successful plain unmount ends the loop by itself, normally well within this time.
    if (ended.wait_for(2s) != std::future_status::ready) {
        // Programs still hold the detached mount: end the session's loop from here.
        fuse_exit(session.fuse_);
    }
    // Done while the session and its table still exist, since the writes of open files are found
    // only there.
    session.commitAll();
    if (ended.wait_for(2s) == std::future_status::ready) {
        // The loop's thread must be finished before the handle it works on is destroyed.
        session.loop_.join();
        fuse_unmount(session.fuse_);
        fuse_destroy(session.fuse_);
        session.fuse_ = nullptr;
        log::info("Unmounted the drive from " + point.string());
    } else {
        // A session thread still waits on the kernel; it ends with the process.
        session.loop_.detach();
        (void)session_.release();
        // The Session is not freed on this path, because the loop's threads may still be using it
        // and its libfuse handle. session_ is null from here on.
        log::warning("The file system's session did not end; it ends with the process");
    }
}

}  // namespace velmora::mount
