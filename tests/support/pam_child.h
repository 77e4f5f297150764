// Logons in tests: the test program started again under pam_wrapper
// (LD_PRELOAD at exec time) with a private service folder, whose services are
// pam_matrix over password files of the test's own; the machine's real
// accounts are never asked. The child runs one disabled test and ends with
// kPamChildPassed.
#pragma once

#include <cstdint>
#include <string>

namespace qvn::test {

inline constexpr int kPamChildPassed = 7;

// What a child test ends with: kPamChildPassed unless something failed.
int PamChildResult();

class PamChild {
 public:
  // |host_root|: the test host, which gets the service folder "pam" and the
  // program "<program>" in its program folder (this test program).
  PamChild(const std::string& host_root, std::string program);
  // False when pam_wrapper is not installed or cannot run here (the caller skips).
  [[nodiscard]] bool available() const { return available_; }
  [[nodiscard]] const std::string& why_not() const { return why_not_; }

  // Service |name|: auth and account through pam_matrix over the password
  // file |passdb| (lines "user:password:service") written with |lines|.
  void AddService(const std::string& name, const std::string& passdb, const std::string& lines);
  // Runs the disabled test |suite|.DISABLED_|name| of this program under
  // pam_wrapper; its exit code (0 when it could not be started).
  uint32_t Run(const std::string& suite, const std::string& name);
  // Runs |command_line| (a program of the host, QVNBackup ...) under
  // pam_wrapper the same way; its exit code.
  uint32_t RunCommand(const std::string& command_line);

 private:
  std::string program_, services_, wrapper_, matrix_, why_not_;
  bool available_ = false;
};

}  // namespace qvn::test
