// The instance lock on POSIX systems: an advisory lock (flock) on the file .korvane.lock in
// the application folder. The kernel drops it when the process ends, so a crash leaves no
// stale claim; the file itself stays and is reused.

#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvane::platform {

namespace {

class FileLock final : public InstanceLock {
  public:
    explicit FileLock(int fd) : fd_(fd) {}
    ~FileLock() override { close(fd_); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    int fd_;
};

}  // namespace

InstanceClaim claim_instance(const std::filesystem::path& app_dir) {
    InstanceClaim claim;
    const std::filesystem::path file = app_dir / ".korvane.lock";
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        claim.error = file.string() + ": " + std::strerror(errno);
        return claim;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        if (error == EWOULDBLOCK) {
            claim.state = InstanceClaimState::kHeldByOther;
        } else {
            claim.error = file.string() + ": " + std::strerror(error);
        }
        return claim;
    }
    claim.state = InstanceClaimState::kClaimed;
    claim.lock = std::make_unique<FileLock>(fd);
    return claim;
}

}  // namespace korvane::platform
