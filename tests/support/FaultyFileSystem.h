#pragma once

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

#include "core/util/FileIO.h"

namespace velmora::test {

// The real file system, except that one chosen operation fails with a chosen errno, the way a full
// disk (ENOSPC), a failing one (EIO) or a rename across file systems (EXDEV) does. `skip` lets
// that many calls of the operation through first.
class FaultyFileSystem final : public fileio::FileSystem {
public:
    enum class Operation { none, createTemporary, write, sync, rename, link, syncDirectory };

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

    Result<fileio::TemporaryFile> createTemporary(const std::filesystem::path& d, const std::string& p) override {
        if (auto e = due(Operation::createTemporary)) return *e;
        return FileSystem::createTemporary(d, p);
    }
    Status write(int fd, const void* data, std::size_t size) override {
        if (auto e = due(Operation::write)) return *e;
        return FileSystem::write(fd, data, size);
    }
    Status sync(int fd) override {
        if (auto e = due(Operation::sync)) return *e;
        return FileSystem::sync(fd);
    }
    Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        if (auto e = due(Operation::rename)) return *e;
        return FileSystem::rename(from, to);
    }
    Status link(const std::filesystem::path& from, const std::filesystem::path& to) override {
        if (auto e = due(Operation::link)) return *e;
        return FileSystem::link(from, to);
    }
    Status syncDirectory(const std::filesystem::path& directory) override {
        if (auto e = due(Operation::syncDirectory)) return *e;
        return FileSystem::syncDirectory(directory);
    }

private:
    std::optional<Error> due(Operation operation) {
        std::lock_guard lock(mutex_);
        if (operation != operation_) return std::nullopt;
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

    std::mutex mutex_;
    Operation operation_ = Operation::none;
    int error_ = 0;
    int skip_ = 0;
    Operation nextOperation_ = Operation::none;
    int nextError_ = 0;
};

}  // namespace velmora::test
