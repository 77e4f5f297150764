// Size texts, the volumes the lists may offer, and the restore's progress.
#include "client/core/volume_utils.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/text.h"
#include "tests/support/ntfs_volume.h"
#include "tests/support/temp_host.h"

namespace qvn {
namespace {

TEST(SizeTextTest, FormatTruncatesAndSwitchesToGbAboveOneGib) {
  // Digits are dropped, not rounded: 500107862016 bytes are about 465.76 GiB and give 465.7.
  // Exactly 1 GiB still counts in MB; one byte more switches the unit.
  const struct {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0.0 MB"},
      {1, "0.0 MB"},
      {1048575, "0.9 MB"},
      {123456789, "117.7 MB"},
      {1073741824, "1024.0 MB"},
      {1073741825, "1.0 GB"},
      {1610612736, "1.5 GB"},
      {1099511627776, "1024.0 GB"},
      {500107862016, "465.7 GB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::ToUtf8(FormatSize(c.bytes)), c.text) << c.bytes;
  }
}

TEST(SizeTextTest, ParseGivesTenthsOfAMibSoMbAndGbCompare) {
  // The digits are read without the point, and an upper-case G multiplies them by 1024: "1.5 GB"
  // gives 15 * 1024 = 15360, "117.7 MB" gives 1177.
  const struct {
    const char16_t* text;
    uint64_t tenths;
  } cases[] = {
      {u"117.7 MB", 1177}, {u"1.5 GB", 15360}, {u"0.0 MB", 0}, {u"1024.0 MB", 10240},
      {u"1.0 GB", 10240},  {u"1.0 gb", 10},  // a lower-case g multiplies nothing
      {u"no digits", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseSizeText(c.text), c.tenths) << platform::ToUtf8(c.text);
  }
  // On both sides of the unit switch, "1024.0 MB" and "1.0 GB" yield 10240, so sizes compare equal
  // across it.
  EXPECT_EQ(ParseSizeText(FormatSize(1073741824)), ParseSizeText(FormatSize(1073741825)));
}

class UsableVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::NtfsVolumeOptions ntfs;
    ntfs.size = 16 << 20;
    ntfs.label = u"Data";
    raw_ = test::AddNtfsVolume(host_, u'F', ntfs);
    // The options struct is reused, so a setting lasts until it is changed; I: has to set the type
    // back to fixed after H:.
    ntfs.label = u"";
    (void)test::AddNtfsVolume(host_, u'G', ntfs);
    ntfs.label = u"Stick";
    ntfs.type = platform::DriveType::kRemovable;
    (void)test::AddNtfsVolume(host_, u'H', ntfs);
    ntfs.label = u"OnDisk";
    ntfs.type = platform::DriveType::kFixed;
    ntfs.offset = 2 << 20;  // a real volume at 2 MiB of its disk
    (void)test::AddNtfsVolume(host_, u'I', ntfs);
  }
  std::string raw_;
  test::TempHost host_;
};

TEST_F(UsableVolumeTest, TypesFileSystemsLabelsAndAttachedImages) {
  // A copy of F: entered as the volume of an attached image.
  platform::DriveEntry attached = *platform::FindDrive(u'F');
  // Only the letter, label, mount and GUID differ from F:, so a refusal of J: comes from these and
  // not from its file system.
  attached.letter = u'J';
  attached.label = u"Attached";
  attached.mount = std::string(platform::kAttachedMount);
  attached.volume_guid.clear();
  ASSERT_TRUE(platform::SetDrive(attached));
  // An empty label is shown as "Local Disk". H: passes only when removable drives are allowed,
  // while J: is refused even then.
  const struct {
    const char16_t* root;
    bool removable, ntfs;
    bool usable;
    const char* label;
  } cases[] = {
      {u"F:\\", false, true, true, "Data"},   {u"G:\\", false, true, true, "Local Disk"},
      {u"H:\\", false, false, false, ""},     {u"H:\\", true, true, true, "Stick"},
      {u"I:\\", false, true, true, "OnDisk"}, {u"J:\\", true, false, false, ""},
      {u"C:\\", false, true, false, ""},   // a folder drive: not NTFS
      {u"C:\\", false, false, false, ""},  // and no raw volume to open
      {u"Q:\\", true, false, false, ""},   // no such drive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.root) + (c.removable ? " removable" : "") +
                 (c.ntfs ? " ntfs" : ""));
    // Starts with old text to prove that a refusal empties the label.
    std::u16string label = u"stale";
    EXPECT_EQ(GetUsableVolumeLabel(&label, c.root, c.removable, c.ntfs), c.usable);
    EXPECT_EQ(platform::ToUtf8(label), c.label);
  }
}

// Records the calls in order, so the test can check their sequence as well as their values.
class RecordingView : public ProgressView {
 public:
  void SetRange(int32_t maximum) override { calls.push_back("range " + std::to_string(maximum)); }
  void SetPosition(int32_t position) override {
    calls.push_back("pos " + std::to_string(position));
  }
  std::vector<std::string> calls;
};

TEST(ProgressTest, StepsGoToTheViewWhileItLives) {
  ReportProgress(-5);  // no view yet: nothing happens
  auto view = std::make_shared<RecordingView>();
  SetProgressTarget(view);
  // A negative step sets the range to its absolute value and the position to 0; later steps are
  // plain positions. The second "pos 0" below comes from the step 0.
  ReportProgress(-12);
  ReportProgress(0);
  ReportProgress(7);
  EXPECT_EQ(view->calls, (std::vector<std::string>{"range 12", "pos 0", "pos 0", "pos 7"}));
  std::weak_ptr<RecordingView> gone = view;
  // Drops the last owner. If the progress target held an owning pointer, the view would survive
  // and the expired() check would fail.
  view.reset();  // the dialog went
  ReportProgress(8);
  EXPECT_TRUE(gone.expired());
  // The target outlives this test, so it is cleared for those that follow.
  SetProgressTarget({});
}

}  // namespace
}  // namespace qvn
