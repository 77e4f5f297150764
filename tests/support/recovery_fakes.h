// Stand-ins for the recovery client's seams (recovery/core/recovery_dialog.h):
// the engine's restore path and the command runner. Header only. A test that
// includes it defines no LockedVolume of its own: the fake's volume is this.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "recovery/core/recovery_dialog.h"

struct LockedVolume {
  char16_t letter;
};

namespace qvn::test {

class FakeRecoveryEngine : public RecoveryEngine {
 public:
  int32_t FindDriverLetter(std::u16string_view image, int64_t* length) override {
    lookups.emplace_back(image);
    auto it = images.find(std::u16string(image));
    if (it == images.end()) return -1;
    *length = it->second.second;
    return it->second.first;
  }
  LockedVolume* Lock(std::u16string_view drive) override {
    locked.push_back(std::make_unique<LockedVolume>(LockedVolume{drive[0]}));
    return locked.back().get();
  }
  int32_t Restore(LockedVolume* volume, std::u16string_view image) override {
    std::unique_lock<std::mutex> lock(mutex_);
    restored.emplace_back(image);
    held_ = holding_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !holding_; });
    held_ = false;
    return fail ? -1 : 0;
  }
  // Restores wait from now on until LetGo; WaitUntilHeld returns once one waits.
  void Hold() {
    const std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
  }
  void WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }
  void LetGo() {
    const std::lock_guard<std::mutex> lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  void Release(LockedVolume* volume) override { released.push_back(volume->letter); }

  std::map<std::u16string, std::pair<int32_t, int64_t>> images;  // path: index, length
  std::vector<std::u16string> lookups, restored;
  std::vector<char16_t> released;
  std::vector<std::unique_ptr<LockedVolume>> locked;
  bool fail = false;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool held_ = false;
};

class FakeRunner : public ProgramRunner {
 public:
  void Run(std::u16string_view command_line) override { commands.emplace_back(command_line); }
  std::vector<std::u16string> commands;
};

}  // namespace qvn::test
