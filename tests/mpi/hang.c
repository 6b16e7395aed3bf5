/* A four-rank job that hangs for a while: every rank but the last waits in a barrier that the
 * last rank reaches only after HANG_SECONDS (default 8) in a function of its own, so that a
 * stack report taken meanwhile shows the odd rank apart. */
#include <mpi.h>
#include <quenz/quenz.h>
#include <stdlib.h>
#include <time.h>

__attribute__((noinline)) void quenz_hang_skips_the_barrier(double seconds) {
  struct timespec left = {(time_t)seconds, (long)((seconds - (time_t)seconds) * 1e9)};
  while (nanosleep(&left, &left) != 0) {
  }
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
