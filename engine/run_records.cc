/*
 * Keeps the process's backup-run state, built on first use and never destroyed.
 */
#include "engine/run_records.h"

namespace qvn {

BackupRunProcess& BackupRun() {
  static BackupRunProcess* state = new BackupRunProcess;
  return *state;
}

}  // namespace qvn
