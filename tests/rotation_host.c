/* A host that rotates its log file from a SIGHUP handler, the signal arriving while quenz is
 * writing that file: the host stands in for write(2) and raises SIGHUP in the middle of every
 * tenth write to a descriptor of 3 or above (the log file's).
 *
 *   rotation_host A B N    log N ERROR messages "@m<m>" (each written out at once); the
 *                          handler switches the log file to A or B in turn; print the file
 *                          and the number of switches to stderr at the end
 */
#define _GNU_SOURCE
#include <quenz/quenz.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

static const char* paths[2];
static volatile sig_atomic_t switches = 0;
static int writes = 0;

static void switch_file(int signal_number) {
  (void)signal_number;
  quenz_set_file(paths[switches++ % 2]);
}

/* Found before the C library's by the dynamic linker, for the library's calls too. */
ssize_t write(int fd, const void* bytes, size_t count) {
  if (fd >= 3 && ++writes % 10 == 0) raise(SIGHUP);
  return syscall(SYS_write, fd, bytes, count);
}

int main(int argc, char** argv) {
  int count, m;
  if (argc < 4) return 2;
  paths[0] = argv[1];
  paths[1] = argv[2];
  count = atoi(argv[3]);
  signal(SIGHUP, switch_file);
  for (m = 0; m < count; ++m) quenz_log(QUENZ_ERROR, "main", "rotation_host.c", 1, "@m%d", m);
  quenz_log(QUENZ_ERROR, "main", "rotation_host.c", 1, "@last");
  fprintf(stderr, "file=%s switches=%d\n", quenz_get_file(), (int)switches);
  return 0;
}
