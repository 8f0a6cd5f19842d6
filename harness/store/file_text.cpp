/*
 * Gives the text of a file as one view, either over a private mapping or over a string it owns.
 * OpenAt maps a large file and registers the range with TakeSlot; OnBus looks a faulting address
 * up in those slots, patches the view and sets the flag that Truncated returns. The slots are
 * shared by the whole process and use atomics, since a signal handler must not wait for a lock. A
 * range must be registered before its view is handed out and released before it is unmapped.
 */
#include "harness/store/file_text.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "base/files.h"

namespace qx::store {
namespace {

// A file of exactly 1048576 bytes is mapped, one byte less is read. Empty files thus never reach
// mmap, which rejects a length of 0.
constexpr off_t kMapFrom = off_t{1} << 20;

// One guarded view: [begin, end) while begin is not 0. Written by the
// owning thread, read by the SIGBUS handler on whatever thread faults.
struct Slot {
  std::atomic<bool> taken{false};
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> lost{false};
};
static_assert(std::atomic<uintptr_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

constexpr int kSlots = 16;
Slot g_slots[kSlots];
struct sigaction g_previous;
std::once_flag g_installed;
bool g_guarding = false;  // the handler is in place
uintptr_t g_page_mask = 0;

void OnBus(int sig, siginfo_t* info, void* context) {
  const auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
  for (Slot& s : g_slots) {
    // Acquire pairs with the release store in TakeSlot: whoever sees begin also sees the end
    // stored before it.
    const uintptr_t begin = s.begin.load(std::memory_order_acquire);
    if (begin == 0 || addr < begin) continue;
    const uintptr_t end = s.end.load(std::memory_order_acquire);
    if (addr >= end) continue;
    // With 4096-byte pages a fault at 0x5234 gives 0x5000. Everything from there to the end is
    // replaced at the same addresses, so pointers into the view stay valid and earlier pages are
    // left alone.
    const uintptr_t page = addr & g_page_mask;
    void* zeros = ::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros != MAP_FAILED) {
      s.lost.store(true, std::memory_order_release);
      return;  // the read is tried again and sees zeros
    }
  }
  // Not a guarded view: as if this handler were not there.
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction != nullptr) g_previous.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  ::sigaction(SIGBUS, &g_previous, nullptr);
  // A fault repeats when the handler returns and now takes the default
  // action; a signal sent by another process is sent again.
  if (info->si_code <= 0) ::raise(SIGBUS);
}

void Install() {
  // Set before sigaction, because OnBus may run as soon as it is installed. For 4096 the mask
  // clears the low 12 bits.
  g_page_mask = ~(static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE)) - 1);
  struct sigaction sa {};
  sa.sa_sigaction = OnBus;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  g_guarding = ::sigaction(SIGBUS, &sa, &g_previous) == 0;
}

int TakeSlot(uintptr_t begin, uintptr_t end) {
  std::call_once(g_installed, Install);
  if (!g_guarding) return -1;
  for (int i = 0; i < kSlots; i++) {
    bool expected = false;
    if (!g_slots[i].taken.compare_exchange_strong(expected, true)) continue;
    g_slots[i].lost.store(false, std::memory_order_relaxed);
    g_slots[i].end.store(end, std::memory_order_release);
    // Stored last, as a nonzero begin is what makes the slot count for the handler; FreeSlot
    // clears it first for the same reason.
    g_slots[i].begin.store(begin, std::memory_order_release);
    return i;
  }
  return -1;
}

void FreeSlot(int i) {
  g_slots[i].begin.store(0, std::memory_order_release);
  g_slots[i].end.store(0, std::memory_order_release);
  g_slots[i].taken.store(false, std::memory_order_release);
}

}  // namespace

base::Result<FileText> FileText::Read(const std::string& path) {
  return ReadAt(AT_FDCWD, path, path);
}

base::Result<FileText> FileText::Open(const std::string& path) {
  return OpenAt(AT_FDCWD, path, path);
}

base::Result<FileText> FileText::ReadFd(int fd, const std::string& shown) {
  auto text = base::ReadAllFd(fd, shown, kMaxFileText);
  if (!text) return base::Fail(text.error());
  FileText t;
  t.read_ = std::move(*text);
  t.view_ = t.read_;
  return t;
}

base::Result<FileText> FileText::ReadAt(int dir, const std::string& name,
                                        const std::string& shown) {
  auto fd = base::OpenRegularAt(dir, name, shown, /*follow=*/true, kMaxFileText, nullptr);
  if (!fd) return base::Fail(fd.error());
  return ReadFd(fd->get(), shown);
}

base::Result<FileText> FileText::OpenAt(int dir, const std::string& name,
                                        const std::string& shown) {
  struct stat st;
  auto fd = base::OpenRegularAt(dir, name, shown, /*follow=*/true, kMaxFileText, &st);
  if (!fd) return base::Fail(fd.error());
  auto read_it = [&] { return ReadFd(fd->get(), shown); };
  if (st.st_size < kMapFrom) return read_it();
  const auto len = static_cast<size_t>(st.st_size);
  // The mapping stays valid after fd is closed on return.
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd->get(), 0);
  if (p == MAP_FAILED) return read_it();
  const auto begin = reinterpret_cast<uintptr_t>(p);
  const int slot = TakeSlot(begin, begin + len);
  if (slot < 0) {
    ::munmap(p, len);
    return read_it();
  }
  FileText t;
  t.map_ = p;
  t.map_len_ = len;
  t.slot_ = slot;
  t.view_ = std::string_view(static_cast<const char*>(p), len);
  return t;
}

// A short string may keep its characters inside the object, so the view is pointed at the new
// read_ rather than copied. A mapped view stays where it is, and the source loses map_ so that its
// destructor unmaps nothing.
FileText::FileText(FileText&& o) noexcept
    : read_(std::move(o.read_)),
      map_(std::exchange(o.map_, nullptr)),
      map_len_(o.map_len_),
      slot_(std::exchange(o.slot_, -1)),
      view_(map_ != nullptr ? o.view_ : std::string_view(read_)) {}

FileText::~FileText() {
  if (map_ == nullptr) return;
  // The slot goes first: once the range is unmapped its addresses may be
  // handed out again.
  FreeSlot(slot_);
  ::munmap(map_, map_len_);
}

bool FileText::Truncated() const {
  return slot_ >= 0 && g_slots[slot_].lost.load(std::memory_order_acquire);
}

}  // namespace qx::store
