#pragma once

// One running Korvane per application folder: two instances would drive one game at once.
// The claim lasts as long as the returned lock lives and ends with the process, however it
// ends. One implementation per system (posix/instance_lock.cpp: a lock file in the folder;
// win32/instance_lock.cpp: a named mutex); standard library only here.

#include <filesystem>
#include <memory>
#include <string>

namespace korvane::platform {

class InstanceLock {
  public:
    virtual ~InstanceLock() = default;
};

enum class InstanceClaimState {
    kClaimed,      // this process is the folder's instance
    kHeldByOther,  // another process (or another claim in this one) holds the folder
    kUnavailable,  // the system refused the lock object itself (the error says why)
};

struct InstanceClaim {
    InstanceClaimState state = InstanceClaimState::kUnavailable;
    std::unique_ptr<InstanceLock> lock;  // set when claimed
    std::string error;                   // set when unavailable
};

// Claims `app_dir` for this process. Paths that name the same folder (relative or absolute,
// other letter case on Windows, trailing separators) are one claim.
[[nodiscard]] InstanceClaim claim_instance(const std::filesystem::path& app_dir);

}  // namespace korvane::platform
