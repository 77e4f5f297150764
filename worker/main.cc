// QVNBackup: the backup worker the service starts, one job per process
// (worker/worker.h). The engine is libQVNDll.so.
#include <iostream>
#include <string>
#include <vector>

#include "engine/exports.h"
#include "worker/worker.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  qvn::worker::WorkerEngine engine;
  engine.DoBackup = &DoBackup;
  engine.SetBackupStatus = &SetBackupStatus;
  engine.GetBackupStatus = &GetBackupStatus;
  engine.Prune = &Prune;
  engine.Update = &Update;
  return qvn::worker::RunWorker(args, engine, std::cout, std::cerr);
}
