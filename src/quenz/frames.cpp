// Where an address lies: the mapped file that holds it, from /proc/self/maps, and the function
// that holds it, from the file's ELF symbol tables (the full one where the object keeps it, else
// the dynamic one).
//
// Invariant: async-signal-safe throughout (frames.h); a file that cannot be read describes
// the frame by its address alone.
#include "quenz/frames.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>  // process_vm_readv
#include <ucontext.h>
#include <unistd.h>

#include <initializer_list>

namespace quenz {

namespace {

// ==== Where an address lies ====================================================================

struct Place {
  char path[512];
  size_t path_size = 0;
  uintptr_t base = 0;  // where the object's first byte (file offset 0) is mapped
};

uint64_t parse_hex(const char*& at) {
  uint64_t value = 0;
  for (;; ++at) {
    const char c = *at;
    if (c >= '0' && c <= '9') {
      value = value * 16 + static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value = value * 16 + static_cast<uint64_t>(c - 'a' + 10);
    } else {
      return value;
    }
  }
}

void skip_field(const char*& at) {
  while (*at == ' ') ++at;
  while (*at != ' ' && *at != '\0') ++at;
}

// The mapped file that holds `address`, from /proc/self/maps: "start-end perms offset dev inode
// path". A file's mapping at offset 0 comes before its others, and gives its base.
bool find_place(uintptr_t address, Place& place) {
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1536];  // a line longer than this (a path past a kilobyte) is skipped
  size_t kept = 0;
  uintptr_t base_of_last = 0;
  char last_path[512] = "";
  bool found = false;
  for (;;) {
    const ssize_t got = read(fd, buffer + kept, sizeof buffer - 1 - kept);
    if (got <= 0) break;
    kept += static_cast<size_t>(got);
    buffer[kept] = '\0';
    char* line = buffer;
    for (;;) {
      const auto left = static_cast<size_t>(buffer + kept - line);
      char* const newline = static_cast<char*>(memchr(line, '\n', left));
      if (newline == nullptr) break;
      *newline = '\0';
      const char* at = line;
      const uintptr_t start = parse_hex(at);
      ++at;  // '-'
      const uintptr_t end = parse_hex(at);
      skip_field(at);  // permissions
      while (*at == ' ') ++at;
      const uint64_t offset = parse_hex(at);
      skip_field(at);  // device
      skip_field(at);  // inode
      while (*at == ' ') ++at;
      const char* path = at;
      const size_t path_size = strlen(path);
      if (path_size != 0 && path_size < sizeof last_path &&
          (offset == 0 || strcmp(path, last_path) != 0)) {
        memcpy(last_path, path, path_size + 1);
        base_of_last = start - offset;
      }
      if (address >= start && address < end && !found) {
        found = true;
        place.path_size = path_size < sizeof place.path ? path_size : sizeof place.path - 1;
        memcpy(place.path, path, place.path_size);
        place.path[place.path_size] = '\0';
        place.base = strcmp(path, last_path) == 0 ? base_of_last : start - offset;
      }
      line = newline + 1;
    }
    kept -= static_cast<size_t>(line - buffer);
    memmove(buffer, line, kept);
    if (kept == sizeof buffer - 1) kept = 0;  // a line longer than the buffer: skip it
  }
  close(fd);
  return found;
}

// ==== What an object's symbol tables say ========================================================

bool read_at(int fd, void* to, size_t size, uint64_t offset) {
  return pread(fd, to, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

struct Symbol {
  char name[256];
  size_t name_size = 0;
  uint64_t offset = 0;  // of the address in the function
};

// The function of `vaddr` (an address in the object's own numbering) in one symbol table.
bool find_in_table(int fd, const Elf64_Shdr& table, const Elf64_Shdr& strings, uint64_t vaddr,
                   Symbol& symbol) {
  if (table.sh_entsize != sizeof(Elf64_Sym)) return false;
  // Read a few at a time: a crash report may run on a small stack.
  constexpr uint64_t kChunk = 32;
  Elf64_Sym chunk[kChunk];
  const uint64_t count = table.sh_size / sizeof(Elf64_Sym);
  for (uint64_t first = 0; first < count; first += kChunk) {
    const uint64_t taken = count - first < kChunk ? count - first : kChunk;
    if (!read_at(fd, chunk, taken * sizeof(Elf64_Sym), table.sh_offset + first * sizeof(Elf64_Sym)))
      return false;
    for (uint64_t i = 0; i < taken; ++i) {
      const Elf64_Sym& s = chunk[i];
      const int type = ELF64_ST_TYPE(s.st_info);
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_size == 0) continue;
      if (vaddr < s.st_value || vaddr >= s.st_value + s.st_size) continue;
      const ssize_t got = pread(fd, symbol.name, sizeof symbol.name - 1,
                                static_cast<off_t>(strings.sh_offset + s.st_name));
      if (got <= 0) return false;
      symbol.name[got] = '\0';
      symbol.name_size = strlen(symbol.name);
      symbol.offset = vaddr - s.st_value;
      return true;
    }
  }
  return false;
}

// Turns an address into the object's own numbering (what addr2line takes), and finds its
// function in the full symbol table where the object has one, else in the dynamic one.
bool describe_in_object(const Place& place, uintptr_t address, uint64_t& vaddr, Symbol& symbol) {
  const int fd = open(place.path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool named = false;
  Elf64_Ehdr header;
  if (read_at(fd, &header, sizeof header, 0) && memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
      header.e_ident[EI_CLASS] == ELFCLASS64) {
    // The object's numbering: where the segment that holds file offset 0 is meant to lie.
    uint64_t first_vaddr = 0;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
      Elf64_Phdr segment;
      if (!read_at(fd, &segment, sizeof segment, header.e_phoff + i * sizeof segment)) break;
      if (segment.p_type == PT_LOAD && segment.p_offset == 0) {
        first_vaddr = segment.p_vaddr;
        break;
      }
    }
    vaddr = address - place.base + first_vaddr;
    for (const Elf64_Word wanted : {SHT_SYMTAB, SHT_DYNSYM}) {
      for (unsigned i = 0; i < header.e_shnum && !named; ++i) {
        Elf64_Shdr table;
        Elf64_Shdr strings;
        if (!read_at(fd, &table, sizeof table, header.e_shoff + i * sizeof table)) break;
        if (table.sh_type != wanted || table.sh_link >= header.e_shnum) continue;
        if (!read_at(fd, &strings, sizeof strings, header.e_shoff + table.sh_link * sizeof strings))
          break;
        named = find_in_table(fd, table, strings, vaddr, symbol);
      }
      if (named) break;
    }
  }
  close(fd);
  return named;
}

}  // namespace

void describe_frame(Line& line, int index, uintptr_t address, uintptr_t lookup) {
  line.text("#").decimal(index).text(" ").hex(address);
  Place place;
  if (!find_place(lookup, place)) {
    line.text(" (not in a mapped file)");
    return;
  }
  uint64_t vaddr = lookup - place.base;
  Symbol symbol;
  if (describe_in_object(place, lookup, vaddr, symbol)) {
    line.text(" ").quoted(symbol.name, symbol.name_size).text("+").hex(symbol.offset);
  }
  line.text(" (").quoted(place.path, place.path_size).text("+").hex(vaddr).text(")");
}

uintptr_t interrupted_address(const void* context) {
  const auto* state = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(state->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(state->uc_mcontext.pc);
#else
  (void)state;
  return 0;
#endif
}

uintptr_t interrupted_stack_pointer(const void* context) {
  const auto* state = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(state->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(state->uc_mcontext.sp);
#else
  (void)state;
  return 0;
#endif
}

// The kernel reads the bytes for us: an address that is not readable gives EFAULT, not a fault.
bool readable(uintptr_t address, size_t size) {
  char copy[64];
  if (size > sizeof copy) size = sizeof copy;
  iovec local{copy, size};
  iovec remote{reinterpret_cast<void*>(address), size};  // NOLINT(performance-no-int-to-ptr)
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

void describe_frame_place(Line& line, int index, uintptr_t address, uintptr_t lookup) {
  line.text("#").decimal(index).text(" ").hex(address);
  Place place;
  if (find_place(lookup, place)) {
    line.text(" (").quoted(place.path, place.path_size).text("+").hex(lookup - place.base);
    line.text(")");
  }
}

int describe_frame_group(Line& line, void* const* frames, int count, int index,
                         bool first_interrupted) {
  const auto address = reinterpret_cast<uintptr_t>(frames[index]);
  int same = 0;
  while (index > 0 && index + same + 1 < count && frames[index + same + 1] == frames[index]) ++same;
  line.text("\n  ");
  describe_frame(line, index, address, index == 0 && first_interrupted ? address : address - 1);
  if (same > 0) line.text("\n  (the same frame ").decimal(same).text(" more times)");
  return index + same + 1;
}

void describe_frames(Line& line, void* const* frames, int count, bool first_interrupted) {
  for (int i = 0; i < count;) i = describe_frame_group(line, frames, count, i, first_interrupted);
}

void describe_this_thread(Line& line) {
  char name[17] = "";
  prctl(PR_GET_NAME, name);  // NOLINT(cppcoreguidelines-pro-type-vararg)
  line.text(", thread ").decimal(syscall(SYS_gettid)).text(" \"").quoted(name, strlen(name));
  line.text("\"");
}

}  // namespace quenz
