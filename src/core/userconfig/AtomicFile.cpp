/*
 * Reads whole files, and replaces them so that a reader of the target path meets the old content
 * or the new, not a half-written mix. The write goes to a temporary file in the target's own
 * folder, is synced and closed, and then takes the target's name through rename() or link().
 * Syncing before the renaming matters: otherwise a crash could leave the new name on content that
 * had not reached the disk. Failures come back as a result plus a message built from errno.
 */
#include "AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace userconfig {
namespace fs = std::filesystem;

namespace {

std::string Why(const std::string& what, const fs::path& path, int err)
{
    return what + " " + path.string() + "：" + std::strerror(err);
}

// Owns one file descriptor and closes it on every way out. A negative one, from a failed open, is
// allowed and left alone. Copying is barred because two owners would close the same number twice.
class Descriptor
{
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }
    // close() reports late write errors on some file systems, so its result counts.
    int Close()
    {
        const int result = ::close(fd_);
        // Cleared even when close() failed, so that the destructor doesn't close a number that may
        // by then belong to another file.
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

// mkdir -p with 0700 for each folder it makes: config folders hold nothing for other users.
bool MakeFolders(const fs::path& folder, std::string& error)
{
    struct stat st
    {
    };
    // stat() follows links, so a link to a folder counts as a folder.
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        error = Why("无法建立文件夹", folder, ENOTDIR);
        return false;
    }
    if (errno != ENOENT) {
        error = Why("无法建立文件夹", folder, errno);
        return false;
    }
    const fs::path parent = folder.parent_path();
    // Parents come first: for /a/b/c with just /a present, b is made and then c. The recursion
    // ends at a folder that exists, at the empty parent of a relative path, or at the root, which
    // is its own parent.
    if (!parent.empty() && parent != folder && !MakeFolders(parent, error))
        return false;
    // EEXIST is accepted because another process may make the folder between the stat() and this
    // call.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = Why("无法建立文件夹", folder, errno);
        return false;
    }
    return true;
}

// write() may take fewer bytes than offered, so the rest is offered again. On failure errno is
// left for the caller to report.
bool WriteAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// So that the rename itself survives a crash too; not every file system allows it, which is
// harmless.
void SyncFolder(const fs::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

// A missing file is an outcome of its own and leaves error untouched. An empty file counts as
// Read, with bytes empty.
ReadOutcome ReadWholeFile(const fs::path& path, std::string& bytes, std::string& error)
{
    bytes.clear();
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        if (errno == ENOENT)
            return ReadOutcome::Missing;
        error = Why("无法读取", path, errno);
        return ReadOutcome::Failed;
    }
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
        if (got == 0)
            return ReadOutcome::Read;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            error = Why("无法读取", path, errno);
            // Drops what was read so far, so a failure doesn't hand out part of a file.
            bytes.clear();
            return ReadOutcome::Failed;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

bool WriteFileAtomically(const fs::path& path, std::string_view bytes, std::string& error,
                         Replace replace, bool* existed)
{
    if (existed)
        *existed = false;
    fs::path target = path;
    std::error_code ec;
    if (fs::is_symlink(path, ec)) {
        // rename() on the link's own path would replace the link and leave the file behind it
        // unchanged.
        target = fs::weakly_canonical(path, ec);
        if (ec) {
            error = Why("无法解析链接", path, ec.value());
            return false;
        }
    }
    // The temporary file goes in this folder because rename() and link() don't work across file
    // systems. A bare file name has no parent path, hence ".".
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    if (!MakeFolders(folder, error))
        return false;

    // A name no other writer picks; O_EXCL makes sure no file of that name is reused.
    std::random_device random;
    fs::path temporary;
    int rawFd = -1;
    // Another name is tried just when the picked one is taken; other errors would come back with
    // any name.
    for (int attempt = 0; attempt < 16 && rawFd < 0; ++attempt) {
        char suffix[16];
        // A dot, eight hex digits and ".tmp" make 13 characters, which fit with the terminator.
        std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(random()));
        temporary = folder / ("." + target.filename().string() + suffix);
        rawFd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (rawFd < 0 && errno != EEXIST)
            break;
    }
    if (rawFd < 0) {
        error = Why("无法写入", target, errno);
        return false;
    }
    Descriptor fd(rawFd);
    // The error number is passed by value, so it is fixed before unlink() can change errno.
    const auto fail = [&](int err) {
        ::unlink(temporary.c_str());
        error = Why("无法写入", target, err);
        return false;
    };
    // The umask may have taken bits away, never added any; this only makes sure of 0600.
    if (::fchmod(fd.Get(), 0600) != 0 || !WriteAll(fd.Get(), bytes) || ::fsync(fd.Get()) != 0 ||
        fd.Close() != 0)
        return fail(errno);

    // link() gives the finished file a second name and the unlink() after it takes the temporary
    // one away. If the target exists, link() fails with EEXIST, which is how existed becomes true.
    if (replace == Replace::OnlyIfMissing) {
        // link() never replaces what is there, unlike rename().
        if (::link(temporary.c_str(), target.c_str()) != 0) {
            const int err = errno;
            if (err == EEXIST && existed)
                *existed = true;
            return fail(err);
        }
        ::unlink(temporary.c_str());
    } else if (::rename(temporary.c_str(), target.c_str()) != 0) {
        return fail(errno);
    }
    // The new content already has its name here, so a failed folder sync doesn't turn the result
    // into a failure.
    SyncFolder(folder);
    return true;
}

} // namespace userconfig
