/* A host whose memory runs out for anything larger than a few kilobytes while it calls
 * quenz_log_stack: the call must return (nothing may throw through the C interface) and the
 * message still be logged. It prints "returned" once the call is back.
 * Not for sanitized builds: it replaces malloc, which the sanitizers replace themselves. */
#define _GNU_SOURCE
#include <quenz/quenz.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>

extern void* __libc_malloc(size_t size);

static atomic_int short_of_memory = 0;

/* Every allocation of the process comes here, the library's and the C++ runtime's too. */
void* malloc(size_t size) {
  if (atomic_load(&short_of_memory) && size > 4096) return NULL;
  return __libc_malloc(size);
}

int main(void) {
  quenz_log(QUENZ_WARN, "host", "no_memory_host.c", 1, "@before");
  atomic_store(&short_of_memory, 1);
  quenz_log_stack(QUENZ_ERROR, "host", "no_memory_host.c", 2, "@stack %d", 5);
  atomic_store(&short_of_memory, 0);
  puts("returned");
  return 0;
}
