/* A four-rank job that hangs for a while: every rank but the last waits in a barrier that the
 * last rank reaches only after HANG_SECONDS (default 8) computing in a function of its own, so
 * that a stack report taken meanwhile shows the odd rank apart. (A rank asleep in nanosleep
 * would be reported by the call it waits in alone: the report does not cut a sleep short.) */
#include <mpi.h>
#include <quenz/quenz.h>
#include <stdlib.h>
#include <time.h>

__attribute__((noinline)) void quenz_hang_skips_the_barrier(double seconds) {
  struct timespec start;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  do {
    for (volatile int spin = 0; spin < 100000; ++spin) {
    }
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while ((double)(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9 < seconds);
  __asm__ volatile("");
}

int main(int argc, char** argv) {
  int rank = 0;
  int size = 0;
  const char* hang = getenv("HANG_SECONDS");
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  QUENZ_LOG_INFO("job", "rank %d of %d up", rank, size);
  if (rank == size - 1) quenz_hang_skips_the_barrier(hang != NULL ? atof(hang) : 8.0);
  MPI_Barrier(MPI_COMM_WORLD);
  QUENZ_LOG_INFO("job", "rank %d past the barrier", rank);
  MPI_Finalize();
  return 0;
}
