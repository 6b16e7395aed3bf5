/* A small training job that goes wrong, for `python3 -m quenz view`: start it with a launcher,
 *
 *   QUENZ_TIME=$(date +%s%3N) QUENZ_CRASH=ON QUENZ_FILE=logs/rank-%r.log \
 *     mpirun -np 16 ./quenz_train_job
 *   python3 -m quenz view logs/rank-*.log -o job.html
 *
 * Every rank logs its steps; data loading warns now and then; rank 5 meets an error it lives
 * through; rank 11 crashes at step 40 (the crash report names where) and the launcher then ends
 * the job. The picture in docs/view.png is this job. */
#include <quenz/quenz.h>
#include <stddef.h>
#include <stdlib.h>
#include <time.h>

static void pause_ms(long ms) {
  struct timespec pause = {0, ms * 1000000L};
  nanosleep(&pause, NULL);
}

/* Reads through a pointer the caller got wrong; kept out of line so the report names it. */
__attribute__((noinline)) static float read_gradient(const float* gradient) { return gradient[7]; }

int main(void) {
  const int rank = quenz_dist_global_rank();
  const float* gradients = NULL;
  unsigned seed = (unsigned)rank * 7919u + 1u;
  int step;
  QUENZ_LOG_INFO("train", "rank %d of %d starts", rank, quenz_dist_global_size());
  for (step = 0; step < 60; ++step) {
    pause_ms(20 + (long)(rand_r(&seed) % 15));
    if (rand_r(&seed) % 9 == 0) QUENZ_LOG_WARN("data", "batch %d: slow read", step);
    if (rank == 5 && step == 25) QUENZ_LOG_ERROR("nccl", "all-reduce timed out, retrying");
    if (rank == 11 && step == 40) QUENZ_LOG_INFO("train", "%f", (double)read_gradient(gradients));
    QUENZ_LOG_INFO("train", "step %d loss %.4f", step, 2.0 / (1.0 + step * 0.1));
  }
  QUENZ_LOG_INFO("train", "done");
  return 0;
}
