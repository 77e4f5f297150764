// A folder browser without a window (platform/shell.h) for headless runs of
// the commands that browse: each browse follows the next step of a script
// (items selected one after the other, then OK or Cancel) and records what
// the browse's callback made of the window: caption, place, selection,
// expansion and the OK button after every step. It runs the protocol as the
// real browser does: BFFM_INITIALIZED first, BFFM_SELCHANGED after every
// selection (a BFFM_SETSELECTIONW of the callback's included), and OK chooses
// only while it is enabled; a script that presses a disabled OK is recorded
// as refused and the browse ends as cancelled.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/shell.h"
#include "platform/text.h"

namespace qvn::test {

class ScriptedBrowser : public platform::FolderBrowserUi, public platform::BrowseWindow {
 public:
  // One browse: the paths the user selects in turn, then OK (or Cancel).
  struct Step {
    std::vector<std::u16string> select;
    bool cancel = false;
  };
  // What one browse showed.
  struct Shown {
    platform::HWND owner = nullptr;
    std::u16string title;  // the instruction
    uint32_t flags = 0;
    platform::ItemIdList root;
    // The window once the callback's BFFM_INITIALIZED returned.
    std::u16string caption;
    platform::RECT rect;
    std::u16string selected;  // the selection's path ("" My Computer)
    std::vector<std::u16string> expanded;
    bool ok_at_open = false;
    std::vector<bool> ok_after_select;  // OK after each scripted selection
    bool ok_refused = false;            // the script pressed a disabled OK
    std::optional<std::u16string> chosen;
  };

  ScriptedBrowser() { previous_ = platform::SetFolderBrowserUi(this); }
  ~ScriptedBrowser() override {
    platform::SetFolderBrowserUi(previous_);
    EXPECT_TRUE(script.empty()) << script.size() << " scripted browse(s) never opened";
  }
  ScriptedBrowser(const ScriptedBrowser&) = delete;
  ScriptedBrowser& operator=(const ScriptedBrowser&) = delete;

  std::deque<Step> script;
  std::vector<Shown> shown;
  // The window's rectangle before the callback moves it.
  platform::RECT initial_rect{200, 150, 520, 570};

  std::optional<platform::ItemIdList> Browse(const platform::BrowseInfo& info) override {
    if (script.empty()) {
      ADD_FAILURE() << "a browse that the script does not expect: " << platform::ToUtf8(info.title);
      return std::nullopt;
    }
    const Step step = script.front();
    script.pop_front();
    info_ = &info;
    shown.emplace_back();
    Shown& s = shown.back();
    s.owner = info.owner;
    s.title = info.title;
    s.flags = info.flags;
    s.root = info.root;
    rect_ = initial_rect;
    caption_ = u"Browse For Folder";
    current_ = info.root;
    ok_ = true;
    expanded_.clear();
    if (info.callback) (void)info.callback(*this, platform::BFFM_INITIALIZED, nullptr);
    s.caption = caption_;
    s.rect = rect_;
    s.selected = current_.path;
    s.expanded = expanded_;
    s.ok_at_open = ok_;
    for (const std::u16string& path : step.select) {
      if (!Select(path)) ADD_FAILURE() << "the browse offers no " << platform::ToUtf8(path);
      s.ok_after_select.push_back(ok_);
    }
    info_ = nullptr;
    if (step.cancel) return std::nullopt;
    if (!ok_) {
      s.ok_refused = true;
      return std::nullopt;
    }
    s.chosen = current_.path;
    return current_;
  }

  // BrowseWindow.
  platform::RECT GetWindowRect() override { return rect_; }
  void MoveWindow(int32_t left, int32_t top, int32_t width, int32_t height, bool) override {
    rect_ = {left, top, left + width, top + height};
  }
  void SetWindowText(std::u16string_view caption) override { caption_ = caption; }
  void SetSelection(std::u16string_view path) override { (void)Select(path); }
  void SetExpanded(std::u16string_view path) override {
    if (Offered(path)) expanded_.emplace_back(path);
  }
  void EnableOk(bool enable) override { ok_ = enable; }

 private:
  // Whether the browse lists |path|: it exists, is not hidden and, unless
  // the browse includes files, is a drive or a folder.
  bool Offered(std::u16string_view path) const {
    const auto items = platform::ShellItemsDownTo(path);
    if (!items) return false;
    for (size_t i = 2; i < items->size(); ++i) {
      const uint32_t a = platform::GetFileAttributes((*items)[i].path);
      if (a == platform::INVALID_FILE_ATTRIBUTES || (a & platform::FILE_ATTRIBUTE_HIDDEN) != 0) {
        return false;
      }
      if ((a & platform::FILE_ATTRIBUTE_DIRECTORY) == 0 &&
          (info_->flags & platform::BIF_BROWSEINCLUDEFILES) == 0) {
        return false;
      }
    }
    return true;
  }

  bool Select(std::u16string_view path) {
    if (!Offered(path)) return false;
    current_ = {platform::ShellItemsDownTo(path)->back()};
    if (info_->callback) (void)info_->callback(*this, platform::BFFM_SELCHANGED, &current_);
    return true;
  }

  platform::FolderBrowserUi* previous_ = nullptr;
  const platform::BrowseInfo* info_ = nullptr;
  platform::RECT rect_;
  std::u16string caption_;
  platform::ItemIdList current_;
  bool ok_ = true;
  std::vector<std::u16string> expanded_;
};

}  // namespace qvn::test
