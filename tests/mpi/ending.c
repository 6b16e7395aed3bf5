/* A four-rank job whose rank 2 ends it: it logs COUNT messages "@n<n>" (default 150), then
 * calls MPI_Abort with code 3 ("abort") or dies of a segmentation fault ("crash"), each from a
 * function of its own that its stack names. The other ranks wait in a barrier meanwhile. */
#include <mpi.h>
#include <quenz/quenz.h>
#include <stdlib.h>
#include <string.h>

__attribute__((noinline)) void quenz_ending_gives_up(void) {
  MPI_Abort(MPI_COMM_WORLD, 3);
  __asm__ volatile("");
}

__attribute__((noinline)) void quenz_ending_crashes(volatile int* nowhere) {
  *nowhere = 1;
  __asm__ volatile("");
}

int main(int argc, char** argv) {
  int rank = 0;
  const char* mode = argc > 1 ? argv[1] : "abort";
  const int count = argc > 2 ? atoi(argv[2]) : 150;
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  if (rank == 2) {
    int n;
    for (n = 0; n < count; ++n) QUENZ_LOG(n % 2 == 0 ? QUENZ_WARN : QUENZ_INFO, "job", "@n%d", n);
    if (strcmp(mode, "crash") == 0) quenz_ending_crashes((volatile int*)(argc > 99 ? argv : 0));
    quenz_ending_gives_up();
  }
  MPI_Barrier(MPI_COMM_WORLD);
  MPI_Finalize();
  return 0;
}
