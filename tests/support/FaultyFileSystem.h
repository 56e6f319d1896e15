#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/util/FileIO.h"

namespace velmora::test {

// The real file system, with two ways of going wrong.
//
// Failures: one chosen operation fails with a chosen errno, the way a full disk (ENOSPC), a
// failing one (EIO) or a rename across file systems (EXDEV) does. `skip` lets that many calls of
// the operation through first.
//
// Crashes: it keeps what is durable (see fileio::FileSystem) of every file and folder the code
// under test touched through it: per file the content it had at its last sync (or when first
// touched, for a file that was already there), per folder the names it held at its last
// syncDirectory (or when first touched). simulateCrash() then puts the disk back to that: bytes
// written since a file's sync are lost, names made or renamed in since the folder's sync are
// gone, names renamed away or removed since are back. Call it once the component under test is
// stopped or destroyed. Folders themselves count as durable once made. A file written by other
// means (an ofstream) counts as durable as it is when the model first sees it. freezeAfter() makes
// the crash happen in the middle of an operation.
//
// Thread-safe; meant for small files (it copies contents to remember them).
class FaultyFileSystem final : public fileio::FileSystem {
public:
    enum class Operation { none, createTemporary, open, write, truncate, sync, rename, link, syncDirectory };

    void fail(Operation operation, int error, int skip = 0) {
        std::lock_guard lock(mutex_);
        operation_ = operation;
        error_ = error;
        skip_ = skip;
    }
    // Once the failure set with fail() has happened, `operation` fails next (as a copy after a
    // rename across file systems may).
    void thenFail(Operation operation, int error) {
        std::lock_guard lock(mutex_);
        nextOperation_ = operation;
        nextError_ = error;
    }
    void heal() {
        fail(Operation::none, 0);
        thenFail(Operation::none, 0);
    }

    // The machine stops after `changes` more operations that change the disk: every later one
    // fails with EIO and changes nothing, until simulateCrash().
    void freezeAfter(int changes) {
        std::lock_guard lock(mutex_);
        changesLeft_ = changes;
    }
    // Whether freezeAfter() stopped an operation since it was called.
    bool frozen() {
        std::lock_guard lock(mutex_);
        return changesLeft_ && *changesLeft_ < 0;
    }

    // Drops everything that was not made durable (see above) and forgets what it knew.
    void simulateCrash() {
        std::lock_guard lock(model_);
        for (const auto& [folder, durable] : names_) {
            std::error_code ec;
            if (!std::filesystem::is_directory(folder, ec)) continue;  // its removal counts as durable
            for (const auto& [name, id] : filesIn(folder)) {
                auto kept = durable.find(name);
                if (kept == durable.end() || kept->second != id) ::unlink((folder / name).c_str());
            }
            for (const auto& [name, id] : durable) {
                int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (fd < 0) continue;
                const std::string& content = contents_[id];
                (void)FileSystem::write(fd, content.data(), content.size());
                ::close(fd);
            }
        }
        names_.clear();
        contents_.clear();
        std::lock_guard faults(mutex_);
        changesLeft_.reset();
    }

    Result<fileio::TemporaryFile> createTemporary(const std::filesystem::path& d, const std::string& p) override {
        if (auto e = due(Operation::createTemporary, true)) return *e;
        std::lock_guard lock(model_);
        knowFolder(d);
        auto made = FileSystem::createTemporary(d, p);
        if (made.ok()) contents_[idOf(made->fd)] = "";
        return made;
    }
    Result<int> open(const std::filesystem::path& path, int flags, unsigned mode) override {
        const bool changes = (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
        if (auto e = due(Operation::open, changes)) return *e;
        std::lock_guard lock(model_);
        if (!changes) return FileSystem::open(path, flags, mode);
        knowFolder(parentOf(path));
        struct stat info {};
        const bool made = ::lstat(path.c_str(), &info) != 0;
        auto fd = FileSystem::open(path, flags & ~O_TRUNC, mode);
        if (!fd.ok()) return fd;
        if (made) contents_[idOf(*fd)] = "";
        knowFile(*fd);
        if ((flags & O_TRUNC) && ::ftruncate(*fd, 0) != 0) {
            Error error = fileio::errnoError("truncate");
            ::close(*fd);
            return error;
        }
        return fd;
    }
    Status write(int fd, const void* data, std::size_t size) override {
        if (auto e = due(Operation::write, true)) return *e;
        std::lock_guard lock(model_);
        knowFile(fd);
        return FileSystem::write(fd, data, size);
    }
    Status truncate(int fd, std::uint64_t size) override {
        if (auto e = due(Operation::truncate, true)) return *e;
        std::lock_guard lock(model_);
        knowFile(fd);
        return FileSystem::truncate(fd, size);
    }
    Status sync(int fd) override {
        if (auto e = due(Operation::sync, true)) return *e;
        std::lock_guard lock(model_);
        Status synced = FileSystem::sync(fd);
        if (synced.ok()) contents_[idOf(fd)] = contentOf(fd);
        return synced;
    }
    Status createDirectories(const std::filesystem::path& directory) override {
        if (auto e = due(Operation::none, true)) return *e;
        return FileSystem::createDirectories(directory);
    }
    Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        if (auto e = due(Operation::rename, true)) return *e;
        std::lock_guard lock(model_);
        knowFolder(parentOf(from));
        knowFolder(parentOf(to));
        return FileSystem::rename(from, to);
    }
    Status link(const std::filesystem::path& from, const std::filesystem::path& to) override {
        if (auto e = due(Operation::link, true)) return *e;
        std::lock_guard lock(model_);
        knowFolder(parentOf(from));
        knowFolder(parentOf(to));
        return FileSystem::link(from, to);
    }
    Status remove(const std::filesystem::path& path) override {
        if (auto e = due(Operation::none, true)) return *e;
        std::lock_guard lock(model_);
        knowFolder(parentOf(path));
        return FileSystem::remove(path);
    }
    Status removeAll(const std::filesystem::path& path) override {
        if (auto e = due(Operation::none, true)) return *e;
        std::lock_guard lock(model_);
        knowFolder(parentOf(path));
        return FileSystem::removeAll(path);
    }
    Status syncDirectory(const std::filesystem::path& directory) override {
        if (auto e = due(Operation::syncDirectory, true)) return *e;
        std::lock_guard lock(model_);
        knowFolder(directory);
        Status synced = FileSystem::syncDirectory(directory);
        if (synced.ok()) {
            const auto folder = folderOf(directory);
            auto& durable = names_[folder];
            durable = filesIn(folder);
            for (const auto& [name, id] : durable)
                if (!contents_.contains(id)) contents_[id] = contentOf(folder / name);
        }
        return synced;
    }

private:
    using FileId = std::pair<dev_t, ino_t>;

    static std::filesystem::path parentOf(const std::filesystem::path& path) {
        return folderOf(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
    }
    // One spelling per folder.
    static std::filesystem::path folderOf(const std::filesystem::path& folder) {
        auto normal = folder.lexically_normal();
        return normal.has_filename() ? normal : normal.parent_path();
    }
    static FileId idOf(int fd) {
        struct stat info {};
        ::fstat(fd, &info);
        return {info.st_dev, info.st_ino};
    }
    static std::string contentOf(int fd) {
        std::string content;
        char buffer[65536];
        for (off_t offset = 0;;) {
            ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
            if (n <= 0) break;
            content.append(buffer, static_cast<std::size_t>(n));
            offset += n;
        }
        return content;
    }
    static std::string contentOf(const std::filesystem::path& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return {};
        std::string content = contentOf(fd);
        ::close(fd);
        return content;
    }
    // The regular files in a folder, by name.
    static std::map<std::string, FileId> filesIn(const std::filesystem::path& folder) {
        std::map<std::string, FileId> files;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            struct stat info {};
            if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode))
                files[it->path().filename().string()] = {info.st_dev, info.st_ino};
        }
        return files;
    }
    // The first time a folder is touched, what it holds counts as durable.
    void knowFolder(const std::filesystem::path& path) {
        const auto folder = folderOf(path);
        if (names_.contains(folder)) return;
        auto& durable = names_[folder];
        durable = filesIn(folder);
        for (const auto& [name, id] : durable)
            if (!contents_.contains(id)) contents_[id] = contentOf(folder / name);
    }
    // The same for a file the model has not seen being made.
    void knowFile(int fd) {
        auto id = idOf(fd);
        if (!contents_.contains(id)) contents_[id] = contentOf(fd);
    }

    std::optional<Error> due(Operation operation, bool changes) {
        std::lock_guard lock(mutex_);
        if (changes && changesLeft_ && --*changesLeft_ < 0) return Error{"POSIX", EIO, "the machine stopped"};
        if (operation == Operation::none || operation != operation_) return std::nullopt;
        if (skip_ > 0) {
            --skip_;
            return std::nullopt;
        }
        Error error{"POSIX", error_, "injected failure"};
        operation_ = nextOperation_;
        error_ = nextError_;
        nextOperation_ = Operation::none;
        return error;
    }

    std::mutex mutex_;  // the failures
    Operation operation_ = Operation::none;
    int error_ = 0;
    int skip_ = 0;
    Operation nextOperation_ = Operation::none;
    int nextError_ = 0;
    std::optional<int> changesLeft_;

    std::mutex model_;  // what is durable
    std::map<std::filesystem::path, std::map<std::string, FileId>> names_;  // by folder
    std::map<FileId, std::string> contents_;
};

}  // namespace velmora::test
