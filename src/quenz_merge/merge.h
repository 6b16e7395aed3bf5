/* libquenz_merge: the engine behind `python3 -m quenz merge` for its common case, files of one
 * rank each. A reading tool, not part of logging: it is its own library beside libquenz, which
 * a program that logs never loads. Compiles as C and as C++. */
#ifndef QUENZ_MERGE_H_
#define QUENZ_MERGE_H_

#include <stddef.h> /* size_t */

#define QUENZ_MERGE_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the lines of `count` log files that each hold one rank's lines (a file per rank) to
 * the descriptor `out`, as one log in elapsed-time order: equal times in rank order, then in the
 * order given; a line without a header keeps the time of the line before; a file's own order is
 * kept where its clock steps back. Each input is read with pread from where its descriptor
 * stands, up to the size it has when the call starts; a last line without a line feed gets one.
 * Returns 0 when done; -1 with errno set on a read or write error (EPIPE for a reader that went
 * away, EINTR for a signal handled while a write waited); 1, having written nothing, when an input
 * is not such a file: it holds several ranks, its first line is not a header, or a line has colours
 * or starts with '[' without being a plain header. The caller reads every other shape itself. */
QUENZ_MERGE_API int quenz_merge_rank_files(const int* inputs, size_t count, int out);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUENZ_MERGE_H_ */
