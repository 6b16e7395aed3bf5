/* libquenz_mpi: an MPI profiling layer that keeps a job's ending in its log. Linked into an MPI
 * program (before the MPI library), or preloaded into one that cannot be relinked
 * (LD_PRELOAD=libquenz_mpi.so), it wraps four calls and hands each on to the MPI library:
 *
 *   MPI_Abort      logs at ERROR, under the tag "mpi", that it was called, with the
 *                  communicator, the code and the caller's stack; writes out every sink; then
 *                  aborts as the MPI library does.
 *   MPI_Init,      after the MPI library's own start: puts the crash report's handlers back in
 *   MPI_Init_thread  front of any the MPI library installed (over UCX it takes the fault
 *                  signals), handing a fault on to them after the report.
 *   MPI_Finalize   writes out every sink before the MPI library ends.
 *
 * Invariant: every wrapped call returns what the MPI library's own returns and changes nothing
 * the MPI library sees. It is built against one MPI's header: one build per MPI library. */
#include <mpi.h>
#include <quenz/quenz.h>
#include <stdio.h>

int MPI_Init(int* argc, char*** argv) {
  const int result = PMPI_Init(argc, argv);
  quenz_reclaim_crash_handlers();
  return result;
}

int MPI_Init_thread(int* argc, char*** argv, int required, int* provided) {
  const int result = PMPI_Init_thread(argc, argv, required, provided);
  quenz_reclaim_crash_handlers();
  return result;
}

int MPI_Finalize(void) {
  quenz_flush();
  return PMPI_Finalize();
}

int MPI_Abort(MPI_Comm comm, int errorcode) {
  /* The communicator's name, where it can be asked for: not before MPI_Init or after
   * MPI_Finalize. */
  char name[MPI_MAX_OBJECT_NAME] = "";
  int initialized = 0;
  int finalized = 0;
  PMPI_Initialized(&initialized);
  PMPI_Finalized(&finalized);
  if (initialized && !finalized) {
    int length = 0;
    if (PMPI_Comm_get_name(comm, name, &length) != MPI_SUCCESS) name[0] = '\0';
  }
  quenz_log_stack(QUENZ_ERROR, "mpi", "", 0, "MPI_Abort(%s, %d) called: the job ends",
                  name[0] != '\0' ? name : "a communicator", errorcode);
  quenz_flush();
  return PMPI_Abort(comm, errorcode);
}
