/*
 * Makes GIO's socket class while the pointer through which GIO calls signal() leads to
 * KeepDisposition. FindSignalSlot, run by dl_iterate_phdr, searches libgio's relocations for that
 * pointer; its page is made writable where needed, the class is made, then pointer, page
 * protection and SIGPIPE's disposition are put back in that order. g_keptOut, compared before and
 * after, shows whether KeepDisposition was really called.
 */
#include "acquisition/linux/geoclue/sigpipe_guard.h"

#include <gio/gio.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace orvane::geoclue {

// Walking a loaded object's relocations turns addresses into pointers.
// NOLINTBEGIN(performance-no-int-to-ptr)
namespace {

std::atomic<int> g_keptOut{0};

// Stands in for signal() while GIO's socket class is made.
sighandler_t KeepDisposition(int /*signal*/, sighandler_t /*handler*/) noexcept {
  g_keptOut.fetch_add(1);
  return SIG_IGN;
}

struct Slot {
  void** address = nullptr;
};

// Whether the mapping holding `address` is writable, from /proc/self/maps;
// false when that cannot be told.
bool IsWritable(const void* address, bool& known) noexcept {
  // Keeps a read-only page apart from an unreadable maps file: known turns true only once the
  // mapping is found.
  known = false;
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) {
    return false;
  }
  const auto target = reinterpret_cast<std::uintptr_t>(address);
  bool writable = false;
  unsigned long start = 0;
  unsigned long end = 0;
  char perms[8] = {};
  char rest[512];
  while (std::fscanf(maps, "%lx-%lx %7s", &start, &end, perms) == 3) {
    // The end address lies outside the mapping. In perms such as "rw-p", index 1 is the write
    // flag.
    if (target >= start && target < end) {
      known = true;
      writable = perms[1] == 'w';
      break;
    }
    if (std::fgets(rest, sizeof rest, maps) == nullptr) {
      break;
    }
  }
  std::fclose(maps);
  return writable;
}

// GIO's relocated slot for signal(), among its PLT and its other relocations.
int FindSignalSlot(dl_phdr_info* info, std::size_t /*size*/, void* data) noexcept {
  if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "libgio-2.0.so") == nullptr) {
    // Zero lets dl_iterate_phdr go on to the next object; the returns of 1 below stop it, slot
    // found or not.
    return 0;
  }
  const ElfW(Addr) base = info->dlpi_addr;
  // glibc relocates the pointers of a loaded dynamic section; others may not.
  const auto absolute = [base](ElfW(Addr) pointer) {
    // With base 0x7000, 0x300 becomes 0x7300, while 0x7300 is taken as relocated already.
    return pointer < base ? pointer + base : pointer;
  };
  const ElfW(Dyn)* dynamic = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC) {
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(base + info->dlpi_phdr[i].p_vaddr);
    }
  }
  if (dynamic == nullptr) {
    return 1;
  }
  const ElfW(Sym)* symbols = nullptr;
  const char* strings = nullptr;
  const ElfW(Rela) * tables[2] = {nullptr, nullptr};
  std::size_t sizes[2] = {0, 0};
  for (const ElfW(Dyn)* entry = dynamic; entry->d_tag != DT_NULL; ++entry) {
    switch (entry->d_tag) {
      case DT_SYMTAB:
        symbols = reinterpret_cast<const ElfW(Sym)*>(absolute(entry->d_un.d_ptr));
        break;
      case DT_STRTAB:
        strings = reinterpret_cast<const char*>(absolute(entry->d_un.d_ptr));
        break;
      case DT_JMPREL:
        tables[0] = reinterpret_cast<const ElfW(Rela)*>(absolute(entry->d_un.d_ptr));
        break;
      case DT_PLTRELSZ:
        sizes[0] = entry->d_un.d_val;
        break;
      case DT_RELA:
        tables[1] = reinterpret_cast<const ElfW(Rela)*>(absolute(entry->d_un.d_ptr));
        break;
      case DT_RELASZ:
        sizes[1] = entry->d_un.d_val;
        break;
      case DT_PLTREL:
        if (entry->d_un.d_val != DT_RELA) {
          return 1;  // REL relocations: not on the platforms we build for
        }
        break;
      default:
        break;
    }
  }
  if (symbols == nullptr || strings == nullptr) {
    return 1;
  }
  for (int t = 0; t < 2; ++t) {
    // Sizes are in bytes: 48 bytes of 24-byte entries make two.
    for (std::size_t i = 0; tables[t] != nullptr && i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
#if __SIZEOF_POINTER__ == 8
      const auto symbol = ELF64_R_SYM(tables[t][i].r_info);
#else
      const auto symbol = ELF32_R_SYM(tables[t][i].r_info);
#endif
      // Symbol 0 means the entry names none. The whole name must match, so "signalfd" is passed
      // over.
      if (symbol == 0 || std::strcmp(strings + symbols[symbol].st_name, "signal") != 0) {
        continue;
      }
      static_cast<Slot*>(data)->address = reinterpret_cast<void**>(base + tables[t][i].r_offset);
      return 1;
    }
  }
  return 1;
}

}  // namespace

bool InitializeSocketsKeepingSigpipe() noexcept {
  struct sigaction saved {};
  const bool haveSaved = sigaction(SIGPIPE, nullptr, &saved) == 0;
  Slot slot;
  dl_iterate_phdr(&FindSignalSlot, &slot);

  const auto pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // Rounds down to the page start that mprotect needs: with 4096-byte pages, 0x5ff8 gives 0x5000.
  auto* page =
      reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(slot.address) & ~(pageSize - 1));
  bool redirected = false;
  bool known = false;
  const bool wasWritable = slot.address != nullptr && IsWritable(slot.address, known);
  void* original = nullptr;
  // Without a known protection nothing is redirected, since the page could not be put back as it
  // was. A null slot leaves known false too.
  if (known && (wasWritable || mprotect(page, pageSize, PROT_READ | PROT_WRITE) == 0)) {
    original = __atomic_load_n(slot.address, __ATOMIC_SEQ_CST);
    __atomic_store_n(slot.address, reinterpret_cast<void*>(&KeepDisposition), __ATOMIC_SEQ_CST);
    redirected = true;
  }
  const int keptBefore = g_keptOut.load();
  // The class initializer runs only when the class is first made; if it exists already, the
  // counter stays put and the result is false.
  g_type_class_unref(g_type_class_ref(G_TYPE_SOCKET));
  const bool keptOut = redirected && g_keptOut.load() > keptBefore;
  if (redirected) {
    // The pointer goes back before the page turns read-only, or this store would fault.
    __atomic_store_n(slot.address, original, __ATOMIC_SEQ_CST);
    if (!wasWritable) {
      mprotect(page, pageSize, PROT_READ);
    }
  }
  // Also covers the case without a redirect, where GIO's own call may have changed the
  // disposition.
  if (haveSaved) {
    sigaction(SIGPIPE, &saved, nullptr);
  }
  return keptOut;
}
// NOLINTEND(performance-no-int-to-ptr)

}  // namespace orvane::geoclue
