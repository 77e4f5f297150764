/*
 * Exercises named mutexes, events and shared sections that behave like their Windows counterparts
 * and are backed by files in the host's objects folder. Tests create an object by name, read
 * GetLastError to learn whether it was new, and then act on it through other handles or threads to
 * show that state belongs to the name and not to one handle. Mutex ownership belongs to a thread,
 * so a non-owner's view is taken through OnOtherThread. An object's state ends once nothing holds
 * it, which makes scopes and Close calls part of what is tested. GetLastError has to be read
 * before another call can change it.
 */
#include "platform/objects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/error.h"
#include "platform/fault.h"
#include "platform/host.h"
#include "platform/object_store.h"
#include "platform/shared_section.h"
#include "platform/text.h"
#include "tests/support/temp_host.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class ObjectsTest : public ::testing::Test {
 protected:
  // gtest builds the fixture anew for each test, so names used in several tests, such as
  // $$QVNWriteLog$$, begin without an object behind them.
  qvn::test::TempHost host_{false};

  // Runs |body| on another thread and waits for it.
  template <typename F>
  static auto OnOtherThread(F body) {
    // The result is created before the thread fills it, so the return type of |body| needs a
    // default value and assignment. Reading it after join is what makes the access free of a race.
    decltype(body()) result{};
    std::thread t([&] { result = body(); });
    t.join();
    return result;
  }
};

TEST_F(ObjectsTest, NamesMapToSafeFileNames) {
  struct Case {
    const char16_t* name;
    const char* file;
  };
  // Each UTF-16 unit outside the plain letters, digits and underscore becomes % and four hex
  // digits: $ is 0x24, hence %0024, and U+1F600 takes two units, hence %D83D%DE00. Escaping dots
  // and slashes keeps a name from reaching another folder.
  const Case cases[] = {
      {u"$$QVNSINGLE$$", "object-%0024%0024QVNSINGLE%0024%0024"},
      {u"$$QVNEXITEVENT$", "object-%0024%0024QVNEXITEVENT%0024"},
      {u"QVNClient_Mutex_19760122", "object-QVNClient_Mutex_19760122"},
      {u"..", "object-%002E%002E"},
      {u"a/b\\c", "object-a%002Fb%005Cc"},
      {u"x.gate", "object-x%002Egate"},  // never another object's gate file
      {u"\u00e9\U0001F600", "object-%00E9%D83D%DE00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(internal::ObjectFileName("object", c.name), c.file);
  }
  // Case is kept: Windows object names are case-sensitive.
  EXPECT_NE(internal::ObjectFileName("object", u"Name"),
            internal::ObjectFileName("object", u"name"));
  // A long name stays a valid file name and distinct from its neighbours.
  const std::u16string long_a(300, u'$');
  // At five characters for each $, 300 of them would escape to 1500, far over the 255 that Linux
  // allows in a file name. The two names differ only in their last character, so merely cutting
  // them short would make them collide.
  std::u16string long_b = long_a;
  long_b.back() = u'#';
  const std::string a = internal::ObjectFileName("object", long_a);
  EXPECT_LE(a.size(), 255u);
  EXPECT_NE(a, internal::ObjectFileName("object", long_b));

  // The files: root-only, in the objects folder.
  Mutex m = CreateMutex(false, u"$$QVNSINGLE$$");
  ASSERT_TRUE(m.valid());
  // The file checked below exists because |m| was just created under that name.
  const fs::path folder = HostPath("objects");
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(
      fs::status(folder / "object-%0024%0024QVNSINGLE%0024%0024").permissions() & fs::perms::all,
      fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ObjectsTest, MutexIsRecursiveForItsOwnerThread) {
  Mutex m = CreateMutex(false, u"$$QVNWriteLog$$");
  ASSERT_TRUE(m.valid());
  // Creation reports through the last error even on success: ERROR_SUCCESS for a new object,
  // ERROR_ALREADY_EXISTS for an opened one. Both give a valid handle.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // A second handle in the same process names the same mutex.
  Mutex again = CreateMutex(false, u"$$QVNWriteLog$$");
  ASSERT_TRUE(again.valid());
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  // INFINITE returns at once, since this thread already owns the mutex through |m|. The count
  // belongs to the mutex and not to the handle: it is 2 here, 1 after releasing |m|, 0 after
  // releasing |again|, and a third release is refused.
  EXPECT_EQ(WaitForSingleObject(again, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(OnOtherThread([&] { return WaitForSingleObject(m, 0); }), WAIT_TIMEOUT);
  EXPECT_EQ(OnOtherThread([&] { return WaitForSingleObject(again, 20); }), WAIT_TIMEOUT);
  // Not the owner: refused, and the ownership is untouched.
  EXPECT_EQ(OnOtherThread([&] {
              const bool released = ReleaseMutex(m);
              // The error is fetched inside the body, on the thread whose call failed.
              return released ? ERROR_SUCCESS : GetLastError();
            }),
            ERROR_NOT_OWNER);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(OnOtherThread([&] { return WaitForSingleObject(m, 0); }), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(again));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  EXPECT_EQ(OnOtherThread([&] {
              const uint32_t r = WaitForSingleObject(m, 0);
              // Without this release the helper thread would end as owner and leave the mutex
              // abandoned.
              if (r == WAIT_OBJECT_0) ReleaseMutex(m);
              return r;
            }),
            WAIT_OBJECT_0);
}

TEST_F(ObjectsTest, InitiallyOwnedOnlyWhenNew) {
  Mutex m = CreateMutex(true, u"QVNClient_Mutex_19760122");
  ASSERT_TRUE(m.valid());
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // An existing mutex ignores |initially_owned|.
  EXPECT_EQ(OnOtherThread([&] {
              // Asking for ownership while another thread has it neither blocks nor fails; the
              // caller just gets a handle without ownership, as the wait that follows shows.
              Mutex other = CreateMutex(true, u"QVNClient_Mutex_19760122");
              EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
              return WaitForSingleObject(other, 0);
            }),
            WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(m));
  // Creation gave exactly one ownership, so the one release above used it up.
  EXPECT_FALSE(ReleaseMutex(m));
}

TEST_F(ObjectsTest, AbandonedMutexGoesToTheNextWaiter) {
  Mutex m = CreateMutex(false, u"$$QVNSINGLE$$");
  ASSERT_TRUE(m.valid());
  // A thread that ends owning it (twice) abandons it.
  std::thread([&] {
    EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
  }).join();
  // WAIT_ABANDONED still hands over the mutex. The ended thread's count of two is not inherited:
  // the new owner holds it once, so the second release below fails.
  EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_ABANDONED);
  // Owned once now, and a sound mutex again.
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  // The next taker gets a plain WAIT_OBJECT_0: abandonment is reported to one waiter and then
  // cleared.
  EXPECT_EQ(OnOtherThread([&] {
              const uint32_t r = WaitForSingleObject(m, 0);
              if (r == WAIT_OBJECT_0) ReleaseMutex(m);
              return r;
            }),
            WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
}

TEST_F(ObjectsTest, ObjectStartsAgainAfterTheLastHandleCloses) {
  {
    // A manual-reset event, so the waits below can look at the signal without using it up.
    Event e = CreateEvent(true, false, u"$$QVNEXITEVENT$");
    ASSERT_TRUE(e.valid());
    EXPECT_TRUE(SetEvent(e));
    // Opened while held: the state is kept and the initial state ignored.
    Event second = CreateEvent(true, false, u"$$QVNEXITEVENT$");
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    // Closing the creating handle does not end the event, because |second| still holds it; |third|
    // therefore finds it signalled.
    e.Close();
    Event third = CreateEvent(true, false, u"$$QVNEXITEVENT$");
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForSingleObject(third, 0), WAIT_OBJECT_0);
  }
  // Every handle closed: the next creation starts from the initial state.
  Event e = CreateEvent(true, false, u"$$QVNEXITEVENT$");
  ASSERT_TRUE(e.valid());
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);

  // A mutex left owned by a thread that ended is sound again once all close.
  {
    Mutex m = CreateMutex(false, u"$$QVNMOUNTSINGLE$$");
    // The thread ends as owner, and then the scope closes the last handle. The wait below must
    // give WAIT_OBJECT_0 and not WAIT_ABANDONED, so the old ownership left no trace.
    std::thread([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();
  }
  Mutex m = CreateMutex(false, u"$$QVNMOUNTSINGLE$$");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
}

TEST_F(ObjectsTest, HandleClosedByItsOwnerKeepsTheMutexOwned) {
  // WriteLog closes its handle after an abandoned wait without releasing: the
  // mutex stays with the thread, which may still take it again.
  Mutex m = CreateMutex(false, u"$$QVNWriteLog$$");
  ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  // Closing is not releasing. No handle is open after this line, yet the next creation reports
  // ERROR_ALREADY_EXISTS: a living owner keeps the mutex in being. In the test before, the owner
  // had ended.
  m.Close();
  Mutex again = CreateMutex(false, u"$$QVNWriteLog$$");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(OnOtherThread([&] { return WaitForSingleObject(again, 0); }), WAIT_TIMEOUT);
  // The count goes from 1, kept from before the Close, to 2, which is why two releases follow.
  EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(again));
  EXPECT_TRUE(ReleaseMutex(again));
  EXPECT_EQ(OnOtherThread([&] {
              const uint32_t r = WaitForSingleObject(again, 0);
              if (r == WAIT_OBJECT_0) ReleaseMutex(again);
              return r;
            }),
            WAIT_OBJECT_0);
}

TEST_F(ObjectsTest, ManualAndAutoResetEvents) {
  // The first flag selects manual reset, the second the initial state. So |manual| starts
  // unsignalled and |automatic| starts signalled.
  Event manual = CreateEvent(true, false, u"manual");
  Event automatic = CreateEvent(false, true, u"auto");
  ASSERT_TRUE(manual.valid() && automatic.valid());

  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  // A zero timeout only polls while 20 ms really waits, so both ways of timing out are covered.
  EXPECT_EQ(WaitForSingleObject(manual, 20), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, INFINITE), WAIT_OBJECT_0);  // stays signalled
  EXPECT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);

  // Initially signalled; a wait consumes the signal.
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 20), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(automatic));
  // The event is already signalled, so this changes nothing: one wait succeeds and the next times
  // out.
  EXPECT_TRUE(SetEvent(automatic));  // not counted
  EXPECT_EQ(WaitForSingleObject(automatic, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
}

TEST_F(ObjectsTest, SetEventWakesBlockedWaiters) {
  Event manual = CreateEvent(true, false, u"go");
  Event automatic = CreateEvent(false, false, u"one");
  std::atomic<int> manual_woken{0};
  std::atomic<int> auto_woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      // Opening by name works here because the main thread keeps |manual| open until the threads
      // are joined.
      Event mine = OpenEvent(u"go");  // a handle of its own
      if (WaitForSingleObject(mine, INFINITE) == WAIT_OBJECT_0) ++manual_woken;
    });
  }
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      if (WaitForSingleObject(automatic, INFINITE) == WAIT_OBJECT_0) ++auto_woken;
    });
  }
  // Some threads may not have reached their wait yet. The event stays signalled, so latecomers
  // pass as well.
  EXPECT_TRUE(SetEvent(manual));
  // Each SetEvent of the auto-reset event lets exactly one waiter through.
  EXPECT_TRUE(SetEvent(automatic));
  while (auto_woken.load() == 0) std::this_thread::yield();
  // The loop before this line matters: polling earlier could take the signal meant for a waiter.
  // Once one waiter is through, the signal is spent and the poll times out.
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
  // Set only after the first signal was consumed. Two sets in a row would count as one, leaving a
  // waiter blocked and the join below hanging.
  EXPECT_TRUE(SetEvent(automatic));
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(manual_woken.load(), 3);
  EXPECT_EQ(auto_woken.load(), 2);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
}

TEST_F(ObjectsTest, OpenEventFindsOnlyAHeldEvent) {
  Event missing = OpenEvent(u"$$QVNEXITEVENT$");
  EXPECT_FALSE(missing.valid());
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  {
    Event created = CreateEvent(true, false, u"$$QVNEXITEVENT$");
    Event opened = OpenEvent(u"$$QVNEXITEVENT$");
    ASSERT_TRUE(opened.valid());
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // Set through the opened handle and seen through the creating one: both refer to the same
    // event.
    EXPECT_TRUE(SetEvent(opened));
    EXPECT_EQ(WaitForSingleObject(created, 0), WAIT_OBJECT_0);
  }
  // Its file is left behind, but nobody holds it any more.
  EXPECT_FALSE(OpenEvent(u"$$QVNEXITEVENT$").valid());
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(ObjectsTest, MutexesAndEventsShareOneNamespace) {
  Mutex m = CreateMutex(false, u"$$QVNSINGLE$$");
  ASSERT_TRUE(m.valid());
  EXPECT_FALSE(CreateEvent(true, false, u"$$QVNSINGLE$$").valid());
  // The name is taken by an object of the other kind, which is reported differently from a name
  // nobody holds (ERROR_FILE_NOT_FOUND).
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(OpenEvent(u"$$QVNSINGLE$$").valid());
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  Event e = CreateEvent(true, false, u"$$qvnsingle$$");  // another name
  EXPECT_TRUE(e.valid());
  // The same clash the other way round: here the event came first and the mutex is refused.
  EXPECT_FALSE(CreateMutex(false, u"$$qvnsingle$$").valid());
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ObjectsTest, FaultsAndInvalidHandles) {
  {
    // The fault is tied to this name and, with no count given, fires once; the second creation
    // goes through.
    ScopedFault fault(FaultCall::kCreateMutex, u"$$QVNWriteLog$$", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(CreateMutex(false, u"$$QVNWriteLog$$").valid());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(CreateMutex(false, u"$$QVNWriteLog$$").valid());  // once only
  }
  {
    Mutex m = CreateMutex(false, u"$$QVNWriteLog$$");
    ScopedFault fault(FaultCall::kWaitMutex, u"*", ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_FAILED);
    EXPECT_FALSE(ReleaseMutex(m));  // the failed wait gave nothing
    // The fault is spent, so the same handle works again: an injected failure does no harm to the
    // mutex.
    EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
  }
  {
    ScopedFault fault(FaultCall::kCreateEvent, u"$$QVNEXITEVENT$", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(CreateEvent(true, false, u"$$QVNEXITEVENT$").valid());
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  }
  // Default-constructed handles refer to no object. Waiting on them must return WAIT_FAILED at
  // once instead of blocking.
  Mutex no_mutex;
  Event no_event;
  EXPECT_EQ(WaitForSingleObject(no_mutex, 0), WAIT_FAILED);
  EXPECT_FALSE(ReleaseMutex(no_mutex));
  EXPECT_EQ(WaitForSingleObject(no_event, 0), WAIT_FAILED);
  EXPECT_FALSE(SetEvent(no_event));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ObjectsTest, SharedSectionStartsFromItsInitialBytesWhenFirstAttached) {
  // The elements not listed are zero, so byte 4 starts as 0. The test later writes 7 there to tell
  // kept contents from a fresh start.
  const std::byte initial[16] = {std::byte{10}, std::byte{0}, std::byte{0}, std::byte{0}};
  SharedSection first = SharedSection::Attach("QVNDll", initial);
  ASSERT_TRUE(first.valid());
  EXPECT_TRUE(first.fresh());
  EXPECT_EQ(first.size(), sizeof(initial));
  EXPECT_EQ(std::memcmp(first.data(), initial, sizeof(initial)), 0);
  static_cast<uint8_t*>(first.data())[4] = 7;

  SharedSection second = SharedSection::Attach("QVNDll", initial);
  ASSERT_TRUE(second.valid());
  EXPECT_FALSE(second.fresh());
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Each attachment has its own address, yet the 7 written through |first| is visible through
  // |second|: two mappings of the same memory.
  EXPECT_NE(second.data(), first.data());
  EXPECT_EQ(static_cast<uint8_t*>(second.data())[4], 7);

  // A moved section keeps the process attached.
  SharedSection moved = std::move(first);
  EXPECT_FALSE(first.valid());
  second.Detach();
  EXPECT_FALSE(second.valid());
  // This temporary detaches at the end of the statement. It is not fresh because |moved| still
  // holds the section, and it must be gone before |moved| detaches, or |again| would not start
  // anew.
  EXPECT_FALSE(SharedSection::Attach("QVNDll", initial).fresh());
  moved.Detach();

  SharedSection again = SharedSection::Attach("QVNDll", initial);
  ASSERT_TRUE(again.valid());
  EXPECT_TRUE(again.fresh());
  // The 7 is gone: a fresh section is filled from the initial bytes again, even though its file
  // may remain.
  EXPECT_EQ(static_cast<uint8_t*>(again.data())[4], 0);
  EXPECT_EQ(
      fs::status(fs::path(HostPath("objects")) / "section-QVNDll").permissions() & fs::perms::all,
      fs::perms::owner_read | fs::perms::owner_write);

  // Both an empty name and an empty block of initial bytes are refused; the size of a section
  // comes from that block.
  EXPECT_FALSE(SharedSection::Attach("", initial).valid());
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SharedSection::Attach("empty", {}).valid());
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace platform
