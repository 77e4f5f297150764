// What another local account meets on this host: a process of a different
// user (a bare uid, no account entry needed), and folders outside the host
// folder as an administrator may give a store or a mount point.
#pragma once

#include <cstdint>
#include <string>

namespace qvn::test {

// A uid and gid no account of the machine or the system uses.
inline constexpr uint32_t kOtherAccountId = 64321;

// Opens |path| for reading in a child process that has taken uid and gid |id|
// for real (no supplementary groups), as any process of that user would run.
// Returns 0 when the open succeeds, else the errno of the refusal (EACCES ...).
// Needs root.
[[nodiscard]] int OpenAsOtherAccount(const std::string& path, uint32_t id = kOtherAccountId);

// A folder beside (not inside) the host folder, open to everyone to pass
// through and list (0755), removed with everything below it when it goes.
class FolderOutsideHost {
 public:
  // |host_root| + "-" + |name|.
  FolderOutsideHost(const std::string& host_root, const std::string& name);
  ~FolderOutsideHost();
  FolderOutsideHost(const FolderOutsideHost&) = delete;
  FolderOutsideHost& operator=(const FolderOutsideHost&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace qvn::test
