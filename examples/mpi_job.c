/* An MPI job: start it with the launcher, e.g.
 *
 *   QUENZ_TIME=$(date +%s%3N) mpirun -np 4 ./quenz_mpi_job
 *
 * Every rank's lines carry "[rank/size]", read at load from the variables the launcher sets
 * (Open MPI, Hydra, RANK/WORLD_SIZE and the others), and the exported QUENZ_TIME gives all ranks
 * one time origin. quenz needs no MPI library: a program that calls MPI_Init logs the same way. */
#include <quenz/quenz.h>

int main(void) {
  const int rank = quenz_dist_global_rank();
  QUENZ_LOG_INFO("mpi", "rank %d of %d, local rank %d of %d", rank, quenz_dist_global_size(),
                 quenz_dist_local_rank(), quenz_dist_local_size());
  if (rank == 0) QUENZ_LOG_WARN("mpi", "rank 0 coordinates");
  return 0;
}
