#include "platform/objects.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/fault.h"
#include "platform/object_store.h"

namespace platform {
namespace {

using internal::ObjectFile;

// Every named mutex and event file starts with this header; mutexes and
// events share one namespace, as on Windows.
constexpr uint32_t kObjectMagic = 0x4B4E5651;  // "QVNK"
constexpr uint32_t kObjectVersion = 1;
enum class Kind : uint32_t { kMutex = 1, kEvent = 2 };

struct ObjectHeader {
  uint32_t magic;
  uint32_t version;
  Kind kind;
  uint32_t reserved;
};

struct MutexRecord {
  ObjectHeader header;
  pthread_mutex_t mutex;
};

struct EventRecord {
  ObjectHeader header;
  // 1 signalled, 0 not. Written by SetEvent, ResetEvent and the waiter that
  // consumes an auto-reset signal; futex-waited on by every waiter.
  std::atomic<uint32_t> state;
  uint32_t manual_reset;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

// One page per object.
constexpr size_t kObjectSize = 4096;
static_assert(sizeof(MutexRecord) <= kObjectSize && sizeof(EventRecord) <= kObjectSize);

void InitHeader(ObjectHeader* header, Kind kind) {
  header->magic = kObjectMagic;
  header->version = kObjectVersion;
  header->kind = kind;
  header->reserved = 0;
}

bool HeaderIs(const void* base, Kind kind) {
  const auto* header = static_cast<const ObjectHeader*>(base);
  return header->magic == kObjectMagic && header->version == kObjectVersion && header->kind == kind;
}

void InitMutex(void* base) {
  auto* record = static_cast<MutexRecord*>(base);
  InitHeader(&record->header, Kind::kMutex);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&record->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

// A mutex's mapping, one per object per process, shared by the process's
// handles to it. A robust mutex that a thread owns is linked into that
// thread's robust list through the mutex's own bytes, so the mapping must not
// go away while a thread of this process owns it: when the last handle closes
// with the mutex still owned here (a handle closed by its owner, as after an
// abandoned wait), the mapping and that handle's descriptor stay ("parked")
// until the mutex is no longer owned here. The parked descriptor also keeps
// the object from being started again under its owner's feet.
struct MutexMapping {
  internal::FileIdentity identity;
  bool named = false;
  void* base = nullptr;
  int handles = 0;
  int parked_fd = -1;
  [[nodiscard]] pthread_mutex_t* mutex() const { return &static_cast<MutexRecord*>(base)->mutex; }
};

struct MutexRegistry {
  std::mutex lock;
  std::map<internal::FileIdentity, MutexMapping*> named;
};

MutexRegistry& Registry() {
  static auto* registry = new MutexRegistry;
  return *registry;
}

// Whether a live thread of this process owns the mutex. The futex word of a
// robust mutex holds its owner's thread id (the kernel's robust-futex
// protocol; the kernel clears it when the owner dies).
bool OwnedHere(const MutexMapping* m) {
  const int word = __atomic_load_n(&m->mutex()->__data.__lock, __ATOMIC_ACQUIRE);
  const pid_t tid = word & FUTEX_TID_MASK;
  return tid != 0 && ::syscall(SYS_tgkill, ::getpid(), tid, 0) == 0;
}

// Drops a mapping nobody here uses or owns any more. Registry lock held.
void ReleaseMapping(MutexRegistry& registry, MutexMapping* m) {
  if (m->named) registry.named.erase(m->identity);
  ::munmap(m->base, kObjectSize);
  if (m->parked_fd >= 0) ::close(m->parked_fd);
  delete m;
}

// Releases parked mappings whose owner has let go or died. Registry lock held.
void SweepParked(MutexRegistry& registry) {
  for (auto it = registry.named.begin(); it != registry.named.end();) {
    MutexMapping* m = (it++)->second;
    if (m->handles == 0 && !OwnedHere(m)) ReleaseMapping(registry, m);
  }
}

uint64_t MonotonicNanoseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

timespec ToTimespec(uint64_t nanoseconds) {
  return timespec{static_cast<time_t>(nanoseconds / 1000000000ULL),
                  static_cast<long>(nanoseconds % 1000000000ULL)};
}

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
  // Not FUTEX_PRIVATE_FLAG: the word lives in a mapping shared between processes.
  return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

}  // namespace

// ---------------------------------------------------------------- Mutex

struct Mutex::State {
  int fd = -1;
  MutexMapping* mapping = nullptr;
  std::u16string name;
};

Mutex::Mutex() = default;
Mutex::Mutex(std::unique_ptr<State> state) : state_(std::move(state)) {}
Mutex::~Mutex() { Close(); }
Mutex::Mutex(Mutex&& other) noexcept : state_(std::move(other.state_)) {}
Mutex& Mutex::operator=(Mutex&& other) noexcept {
  if (this != &other) {
    Close();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Mutex::Close() {
  if (!state_) return;
  std::unique_ptr<State> state = std::move(state_);
  MutexMapping* m = state->mapping;
  MutexRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.lock);
  if (--m->handles == 0 && OwnedHere(m)) {
    if (!m->named) return;  // unnamed: nothing to hold, the mapping just stays
    if (m->parked_fd < 0) {
      m->parked_fd = std::exchange(state->fd, -1);
    }
  } else if (m->handles == 0) {
    if (state->fd >= 0) ::close(std::exchange(state->fd, -1));
    ReleaseMapping(registry, m);
  }
  if (state->fd >= 0) ::close(state->fd);
  SweepParked(registry);
}

Mutex CreateMutex(bool initially_owned, std::u16string_view name) {
  if (FaultHit(FaultCall::kCreateMutex, name)) return Mutex();
  auto state = std::make_unique<Mutex::State>();
  state->name = std::u16string(name);
  // A new mutex asked for owned is taken before any other process can see it.
  auto init = [&](void* base) {
    InitMutex(base);
    if (initially_owned) pthread_mutex_lock(&static_cast<MutexRecord*>(base)->mutex);
  };
  bool fresh = true;
  MutexRegistry& registry = Registry();
  if (name.empty()) {
    // An unnamed mutex: this process (and children it forks) only.
    void* base =
        ::mmap(nullptr, kObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
      FailErrno();
      return Mutex();
    }
    init(base);
    auto* m = new MutexMapping;
    m->base = base;
    m->handles = 1;
    state->mapping = m;
  } else {
    ObjectFile file;
    if (!internal::OpenObjectFile(internal::ObjectFileName("object", name), true, kObjectSize, init,
                                  &file)) {
      return Mutex();
    }
    if (!HeaderIs(file.base, Kind::kMutex)) {
      internal::CloseObjectFile(&file);
      SetLastError(ERROR_INVALID_HANDLE);  // the name belongs to an event
      return Mutex();
    }
    fresh = file.fresh;
    const internal::FileIdentity identity = internal::IdentityOf(file.fd);
    std::lock_guard<std::mutex> guard(registry.lock);
    auto it = registry.named.find(identity);
    if (it != registry.named.end()) {
      // Another handle of this process maps it already (never so when fresh):
      // use that mapping.
      ::munmap(file.base, file.size);
      state->mapping = it->second;
    } else {
      auto* m = new MutexMapping;
      m->identity = identity;
      m->named = true;
      m->base = file.base;
      registry.named.emplace(identity, m);
      state->mapping = m;
    }
    ++state->mapping->handles;
    state->fd = file.fd;
    SweepParked(registry);
  }
  SetLastError(fresh ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
  return Mutex(std::move(state));
}

uint32_t WaitForSingleObject(const Mutex& mutex, uint32_t milliseconds) {
  if (!mutex.valid()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  Mutex::State* state = mutex.state();
  if (FaultHit(FaultCall::kWaitMutex, state->name)) return WAIT_FAILED;
  MutexMapping* m = state->mapping;
  int rc;
  if (milliseconds == 0) {
    rc = pthread_mutex_trylock(m->mutex());
  } else if (milliseconds == INFINITE) {
    rc = pthread_mutex_lock(m->mutex());
  } else {
    // Real time, not the layer's clock: a wait between processes is not
    // scaled by a test.
    const timespec deadline =
        ToTimespec(MonotonicNanoseconds() + uint64_t{milliseconds} * 1000000ULL);
    rc = pthread_mutex_clocklock(m->mutex(), CLOCK_MONOTONIC, &deadline);
  }
  switch (rc) {
    case 0:
      return WAIT_OBJECT_0;
    case EOWNERDEAD:
      // The owner died holding it: we own it now and make it usable again.
      pthread_mutex_consistent(m->mutex());
      return WAIT_ABANDONED;
    case EBUSY:
    case ETIMEDOUT:
      return WAIT_TIMEOUT;
    default:
      SetLastError(ErrorFromErrno(rc));
      return WAIT_FAILED;
  }
}

bool ReleaseMutex(const Mutex& mutex) {
  if (!mutex.valid()) return Fail(ERROR_INVALID_HANDLE);
  MutexMapping* m = mutex.state()->mapping;
  const int rc = pthread_mutex_unlock(m->mutex());
  if (rc == EPERM) return Fail(ERROR_NOT_OWNER);
  if (rc != 0) return FailErrno(rc);
  return true;
}

// ---------------------------------------------------------------- Event

struct Event::State {
  ObjectFile file;
  std::u16string name;
  [[nodiscard]] EventRecord* record() const { return static_cast<EventRecord*>(file.base); }
};

Event::Event() = default;
Event::Event(std::unique_ptr<State> state) : state_(std::move(state)) {}
Event::~Event() { Close(); }
Event::Event(Event&& other) noexcept : state_(std::move(other.state_)) {}
Event& Event::operator=(Event&& other) noexcept {
  if (this != &other) {
    Close();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Event::Close() {
  if (!state_) return;
  internal::CloseObjectFile(&state_->file);
  state_.reset();
}

namespace {

Event OpenEventFile(bool create, bool manual_reset, bool initial_state, std::u16string_view name) {
  auto state = std::make_unique<Event::State>();
  state->name = std::u16string(name);
  auto init = [&](void* base) {
    auto* record = static_cast<EventRecord*>(base);
    InitHeader(&record->header, Kind::kEvent);
    new (&record->state) std::atomic<uint32_t>(initial_state ? 1 : 0);
    record->manual_reset = manual_reset ? 1 : 0;
  };
  if (name.empty()) {
    void* base =
        ::mmap(nullptr, kObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
      FailErrno();
      return Event();
    }
    init(base);
    state->file.base = base;
    state->file.size = kObjectSize;
    state->file.fresh = true;
  } else if (!internal::OpenObjectFile(internal::ObjectFileName("object", name), create,
                                       kObjectSize, init, &state->file)) {
    return Event();
  } else if (!HeaderIs(state->file.base, Kind::kEvent)) {
    internal::CloseObjectFile(&state->file);
    SetLastError(ERROR_INVALID_HANDLE);  // the name belongs to a mutex
    return Event();
  }
  const bool fresh = state->file.fresh;
  Event event(std::move(state));
  SetLastError(fresh || !create ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
  return event;
}

}  // namespace

Event CreateEvent(bool manual_reset, bool initial_state, std::u16string_view name) {
  if (FaultHit(FaultCall::kCreateEvent, name)) return Event();
  return OpenEventFile(true, manual_reset, initial_state, name);
}

Event OpenEvent(std::u16string_view name) {
  if (FaultHit(FaultCall::kCreateEvent, name)) return Event();
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return Event();
  }
  return OpenEventFile(false, false, false, name);
}

bool SetEvent(const Event& event) {
  if (!event.valid()) return Fail(ERROR_INVALID_HANDLE);
  EventRecord* record = event.state()->record();
  record->state.store(1, std::memory_order_release);
  Futex(&record->state, FUTEX_WAKE, INT_MAX, nullptr);
  return true;
}

bool ResetEvent(const Event& event) {
  if (!event.valid()) return Fail(ERROR_INVALID_HANDLE);
  event.state()->record()->state.store(0, std::memory_order_release);
  return true;
}

uint32_t WaitForSingleObject(const Event& event, uint32_t milliseconds) {
  if (!event.valid()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  EventRecord* record = event.state()->record();
  const bool manual = record->manual_reset != 0;
  const uint64_t deadline =
      milliseconds == INFINITE ? 0 : MonotonicNanoseconds() + uint64_t{milliseconds} * 1000000ULL;
  for (;;) {
    if (manual) {
      if (record->state.load(std::memory_order_acquire) == 1) return WAIT_OBJECT_0;
    } else {
      // Several waiters may be woken by one SetEvent; one of them takes it.
      uint32_t expected = 1;
      if (record->state.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
        return WAIT_OBJECT_0;
      }
    }
    timespec timeout{};
    const timespec* timeout_ptr = nullptr;
    if (milliseconds != INFINITE) {
      const uint64_t now = MonotonicNanoseconds();
      if (now >= deadline) return WAIT_TIMEOUT;
      timeout = ToTimespec(deadline - now);
      timeout_ptr = &timeout;
    }
    if (Futex(&record->state, FUTEX_WAIT, 0, timeout_ptr) != 0 && errno != EAGAIN &&
        errno != EINTR && errno != ETIMEDOUT) {
      SetLastError(ErrorFromErrno(errno));
      return WAIT_FAILED;
    }
  }
}

}  // namespace platform
