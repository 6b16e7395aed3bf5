/* A shared object whose one function faults, so that a crash report has a frame in it. The
 * crash tests load a copy, then put something in its place that cannot be opened. */
__attribute__((noinline)) void quenz_test_object_fault(volatile int* where) { *where = 1; }
