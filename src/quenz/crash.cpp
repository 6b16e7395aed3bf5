// The crash report, turned on by QUENZ_CRASH=ON: handlers for the signals that end a process.
// A fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS, an abort of the host's own) writes
// out what the sinks hold and logs one ERROR message: the signal, its code and address, the
// thread, and the stack, a frame a line, each with the object file and the offset in it that
// addr2line takes. A termination signal (SIGTERM, SIGINT, SIGHUP, SIGXCPU) writes out the sinks
// and logs which signal ended the process. Either way the process then dies of the same signal
// as it would have without quenz.
//
// Invariant: the handlers take no lock the interrupted code may hold, allocate nothing and call
// no stdio: the stack walker was loaded at install, the frames are described from
// /proc/self/maps and the objects' ELF symbol tables read with open and pread, and the message
// goes through the re-entrant path. A handler is installed only where the disposition at load
// is the default one, and removed again at unload.
#include <elf.h>
#include <execinfo.h>  // backtrace
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <initializer_list>

#include "quenz/internal.h"

namespace quenz {

std::atomic<bool> s_quenz_aborting{false};

namespace {

struct Watched {  // NOLINT(clang-analyzer-optin.performance.Padding): a table of ten
  int number;
  const char* name;
  const char* meaning;
  bool fatal;  // else a termination signal
};

// SIGQUIT is left alone: it asks for a core dump, and debuggers and runtimes use it.
constexpr Watched kWatched[] = {
    {SIGSEGV, "SIGSEGV", "segmentation fault", true},
    {SIGBUS, "SIGBUS", "bus error", true},
    {SIGFPE, "SIGFPE", "arithmetic error", true},
    {SIGILL, "SIGILL", "illegal instruction", true},
    {SIGABRT, "SIGABRT", "aborted", true},
    {SIGSYS, "SIGSYS", "bad system call", true},
    {SIGTERM, "SIGTERM", "terminated", false},
    {SIGINT, "SIGINT", "interrupted", false},
    {SIGHUP, "SIGHUP", "hangup", false},
    {SIGXCPU, "SIGXCPU", "CPU time limit exceeded", false},
};

struct sigaction s_quenz_previous[NSIG];  // what each installed handler replaced
bool s_quenz_installed[NSIG];
std::atomic<long> s_quenz_reporter{0};  // the thread writing a report, 0 for none

// ==== Text into a fixed buffer ===================================================================

// A line of the report being made; what does not fit is left out.
class Line {
 public:
  Line(char* storage, size_t room) : at_(storage), end_(storage + room) {}
  Line& text(const char* text) {
    for (; *text != '\0' && at_ != end_; ++text) *at_++ = *text;
    return *this;
  }
  // The report is the message's format, so that each of its lines gets the header: every '%'
  // of a name or a path is doubled.
  Line& quoted(const char* text, size_t count) {
    for (size_t i = 0; i < count && at_ + 2 <= end_; ++i) {
      *at_++ = text[i];
      if (text[i] == '%') *at_++ = '%';
    }
    return *this;
  }
  Line& decimal(int64_t value) {
    char digits[24];
    return bytes(digits, static_cast<size_t>(write_decimal(digits, value) - digits));
  }
  Line& hex(uint64_t value) {
    char digits[16];
    char* at = digits + sizeof digits;
    do {
      *--at = "0123456789abcdef"[value & 15];
      value >>= 4;
    } while (value != 0);
    bytes("0x", 2);
    return bytes(at, static_cast<size_t>(digits + sizeof digits - at));
  }
  [[nodiscard]] char* end() const { return at_; }

 private:
  Line& bytes(const char* bytes, size_t count) {
    // NOLINTNEXTLINE(clang-analyzer-core.uninitialized.Assign): the digits are written first
    for (size_t i = 0; i < count && at_ != end_; ++i) *at_++ = bytes[i];
    return *this;
  }
  char* at_;
  char* const end_;
};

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
  char buffer[4096 + 1024];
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
  Elf64_Sym chunk[128];
  const uint64_t count = table.sh_size / sizeof(Elf64_Sym);
  for (uint64_t first = 0; first < count; first += 128) {
    const uint64_t taken = count - first < 128 ? count - first : 128;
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

// "#3 0x7f2a9c41b2d5 train_step+0x45 (/opt/app/libtrain.so+0x12d5)": the address, the function
// and the offset in it where a symbol table knows them, and always the object and the address
// in its own numbering. `lookup` is the address to describe: a return address less one, so that
// the call's own line is found.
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

// ==== The report ================================================================================

const char* code_meaning(int number, int code) {
  switch (number) {
    case SIGSEGV:
      return code == SEGV_MAPERR   ? "SEGV_MAPERR (address not mapped)"
             : code == SEGV_ACCERR ? "SEGV_ACCERR (access not permitted)"
                                   : nullptr;
    case SIGBUS:
      return code == BUS_ADRALN   ? "BUS_ADRALN (misaligned address)"
             : code == BUS_ADRERR ? "BUS_ADRERR (no such physical address)"
             : code == BUS_OBJERR ? "BUS_OBJERR (object-specific hardware error)"
                                  : nullptr;
    case SIGFPE:
      return code == FPE_INTDIV   ? "FPE_INTDIV (integer divide by zero)"
             : code == FPE_INTOVF ? "FPE_INTOVF (integer overflow)"
             : code == FPE_FLTDIV ? "FPE_FLTDIV (floating-point divide by zero)"
             : code == FPE_FLTOVF ? "FPE_FLTOVF (floating-point overflow)"
             : code == FPE_FLTINV ? "FPE_FLTINV (invalid floating-point operation)"
                                  : nullptr;
    case SIGILL:
      return code == ILL_ILLOPC   ? "ILL_ILLOPC (illegal opcode)"
             : code == ILL_ILLOPN ? "ILL_ILLOPN (illegal operand)"
             : code == ILL_PRVOPC ? "ILL_PRVOPC (privileged opcode)"
                                  : nullptr;
    default:
      return nullptr;
  }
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

// One report at a time; only the reporting thread touches these.
char s_quenz_report[32768];
char s_quenz_report_text[32768];

// The sinks were written out just before: once is enough.
void report_variadic(const HeaderLayout& layout, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const Message message{QUENZ_ERROR, "crash", "",      0,       &layout,
                        nullptr,     nullptr, nullptr, nullptr, true};
  log_direct(message, format, args, 0, true, s_quenz_report_text, sizeof s_quenz_report_text, true);
  va_end(args);
}

void report(int number, const Watched& watched, const siginfo_t* info, const void* context,
            unsigned skipped) {
  Line line(s_quenz_report, sizeof s_quenz_report - 1);
  const bool sent = info->si_code <= 0;  // kill, tgkill, sigqueue: from a process, not a fault
  if (watched.fatal) {
    line.text(watched.name).text(" (").text(watched.meaning).text(")");
    if (!sent && number != SIGABRT) {
      line.text(" at address ").hex(reinterpret_cast<uintptr_t>(info->si_addr)).text(", code ");
      if (const char* meaning = code_meaning(number, info->si_code)) {
        line.text(meaning);
      } else {
        line.decimal(info->si_code);
      }
    }
  } else {
    line.text("terminated by ").text(watched.name).text(" (").text(watched.meaning).text(")");
  }
  if (sent && number != SIGABRT) {
    line.text(", sent by process ").decimal(info->si_pid);
  }
  char name[17] = "";
  prctl(PR_GET_NAME, name);  // NOLINT(cppcoreguidelines-pro-type-vararg)
  line.text(", thread ").decimal(syscall(SYS_gettid)).text(" \"").quoted(name, strlen(name));
  line.text("\"");
  if ((skipped & (1u << kLogFileRow)) != 0) {
    line.text("; the log file could not be written out first");
  }
  if ((skipped & (1u << kJsonFileRow)) != 0) {
    line.text("; the JSON file could not be written out first");
  }
  if ((skipped & (1u << kTerminalRow)) != 0) {
    line.text("; standard output could not be written out first");
  }
  if (watched.fatal) {
    // The frames from the interrupted one on; the handler's own and the signal's are left out.
    void* frames[64];
    const int count = backtrace(frames, 64);
    const uintptr_t interrupted = interrupted_address(context);
    int first = 0;
    while (first < count && reinterpret_cast<uintptr_t>(frames[first]) != interrupted) ++first;
    if (first == count) first = 0;
    for (int i = first; i < count; ++i) {
      const auto address = reinterpret_cast<uintptr_t>(frames[i]);
      // A recursion that ran out of stack: its frames once, and how many more there were.
      int same = 0;
      while (i > first && i + same + 1 < count && frames[i + same + 1] == frames[i]) ++same;
      line.text("\n  ");
      describe_frame(line, i - first, address, i == first ? address : address - 1);
      if (same > 0) line.text("\n  (the same frame ").decimal(same).text(" more times)");
      i += same;
    }
  }
  *line.end() = '\0';

  HeaderLayout layout;
  quenz_format(QUENZ_ERROR, {"crash", 5}, {"", 0}, 0, layout);
  report_variadic(layout, s_quenz_report);
}

// Gives the signal back to the disposition it had, to end the process as it would have: the
// signal is blocked while its handler runs, so it is delivered as the handler returns.
void die_as_without_quenz(int number) {
  sigaction(number, &s_quenz_previous[number], nullptr);
  raise(number);
}

void on_signal(int number, siginfo_t* info, void* context) {
  const Watched* watched = nullptr;
  for (const Watched& w : kWatched) {
    if (w.number == number) watched = &w;
  }
  // The library's own fatal path has reported already; an abort is how it ends.
  if (watched == nullptr || (number == SIGABRT && s_quenz_aborting.load())) {
    die_as_without_quenz(number);
    return;
  }
  // One report: a second thread that gets a signal meanwhile waits for the first to end the
  // process, and ends it itself if that takes more than a few seconds.
  const long thread = syscall(SYS_gettid);
  long none = 0;
  if (!s_quenz_reporter.compare_exchange_strong(none, thread) && none != thread) {
    for (int waited = 0; waited < 5000; ++waited) {
      const timespec pause{0, 1000L * 1000};
      nanosleep(&pause, nullptr);
    }
    die_as_without_quenz(number);
    return;
  }
  if (is_active(QUENZ_ERROR)) {
    report(number, *watched, info, context, write_out_without_waiting(true));
  } else {
    write_out_without_waiting(true);
  }
  die_as_without_quenz(number);
}

// A stack overflow leaves no stack to run a handler on: the thread that loads the library
// (usually the main thread) gets one of its own, unless the host gave it one.
constexpr size_t kAlternateStack = size_t{64} * 1024;

void give_this_thread_an_alternate_stack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  void* memory =
      mmap(nullptr, kAlternateStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  const stack_t stack{memory, 0, kAlternateStack};
  // Kept mapped for good: a thread may still be running on it when the library goes.
  sigaltstack(&stack, nullptr);
}

}  // namespace

void install_crash_report() {
  void* warm[2];
  backtrace(warm, 2);  // its first call loads the unwinder, which allocates
  give_this_thread_an_alternate_stack();
  sigset_t watched_signals;
  sigemptyset(&watched_signals);
  for (const Watched& w : kWatched) sigaddset(&watched_signals, w.number);
  for (const Watched& w : kWatched) {
    struct sigaction previous {};
    if (sigaction(w.number, nullptr, &previous) != 0) continue;
    // Never in place of a host's own handler, nor of a signal the host ignores.
    if ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    action.sa_mask = watched_signals;  // one report is not interrupted by another signal
    if (sigaction(w.number, &action, nullptr) == 0) {
      s_quenz_previous[w.number] = previous;
      s_quenz_installed[w.number] = true;
    }
  }
}

void remove_crash_report() {
  for (const Watched& w : kWatched) {
    if (!s_quenz_installed[w.number]) continue;
    struct sigaction current {};
    // A handler the host put in place of ours since stays.
    if (sigaction(w.number, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
        current.sa_sigaction == on_signal) {
      sigaction(w.number, &s_quenz_previous[w.number], nullptr);
    }
    s_quenz_installed[w.number] = false;
  }
}

}  // namespace quenz
