# Sourced by the launcher tests. Hydra's mpiexec is at times killed by SIGPIPE when every rank
# ends at once on a busy machine (its proxy exits while mpiexec still writes to it; seen with
# any program, never when the ranks end a moment later). Under Hydra each rank therefore
# lingers half a second after the probe ends, and keeps the probe's exit status.
linger=(sh -c '"$@"; status=$?; sleep 0.5; exit "$status"' linger)
