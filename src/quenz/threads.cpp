// Each thread's place in the library and its message buffers, from its first message to its
// exit, the library's unload or a fork that leaves it behind.
//
// Invariant: a thread's buffers are freed exactly once, by whichever comes first — its exit, the
// unload (only while it is outside the library) or a fork (in the child, where it does not run).
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>  // std::nothrow

#include "quenz/internal.h"

namespace quenz {

__thread ThreadState s_quenz_thread __attribute__((tls_model("initial-exec")));
__thread std::atomic<ThreadTexts*> s_quenz_thread_texts __attribute__((tls_model("initial-exec")));
std::atomic<bool> s_quenz_work_pending{false};

int32_t thread_id() {
  if (s_quenz_thread.tid == 0) s_quenz_thread.tid = static_cast<int32_t>(syscall(SYS_gettid));
  return s_quenz_thread.tid;
}

void do_pending_work() {
  if (!s_quenz_work_pending.exchange(false, std::memory_order_acq_rel)) return;
  enter_library();  // not InsideLibrary: its end would come back here
  for (const SinkRow& sink : kSinks) sink.do_pending_work();
  leave_library();
}

namespace {

// Every thread's buffers, so that unloading the library frees them all.
pthread_mutex_t s_quenz_threads_lock = PTHREAD_MUTEX_INITIALIZER;
ThreadTexts* s_quenz_threads = nullptr;
pthread_key_t s_quenz_texts_key;  // frees a thread's buffers when it exits
bool s_quenz_texts_key_made = false;
bool s_quenz_membarrier = false;  // the unload can tell which threads are outside the library

void unlink_texts(ThreadTexts* texts) {
  if (texts->previous != nullptr) texts->previous->next = texts->next;
  if (texts->next != nullptr) texts->next->previous = texts->previous;
  if (s_quenz_threads == texts) s_quenz_threads = texts->next;
}

// At a thread's exit. Its buffers may already be gone if the library was unloaded meanwhile.
// Marked as inside the library: a signal handler that logs meanwhile must not make new buffers
// (and take the list's lock again).
void free_thread_texts(void* value) {
  auto* texts = static_cast<ThreadTexts*>(value);
  const InsideLibrary inside;
  pthread_mutex_lock(&s_quenz_threads_lock);
  bool listed = false;
  for (ThreadTexts* t = s_quenz_threads; t != nullptr; t = t->next) listed |= t == texts;
  if (listed && pthread_equal(texts->owner, pthread_self()) != 0) {
    unlink_texts(texts);
    s_quenz_thread.exiting = true;
    s_quenz_thread_texts.store(nullptr, std::memory_order_relaxed);
    let_go_of_alternate_stack(texts->alternate_stack);
    delete texts;
  }
  pthread_mutex_unlock(&s_quenz_threads_lock);
}

}  // namespace

ThreadTexts::~ThreadTexts() { delete header; }

ThreadTexts* thread_texts() {
  ThreadTexts* texts = s_quenz_thread_texts.load(std::memory_order_relaxed);
  if (texts != nullptr || s_quenz_thread.exiting) return texts;
  texts = new (std::nothrow) ThreadTexts;
  if (texts == nullptr) return nullptr;
  texts->header = new (std::nothrow) HeaderCache;
  if (texts->header == nullptr) {
    delete texts;
    return nullptr;
  }
  texts->owner = pthread_self();
  texts->alternate_stack = give_thread_an_alternate_stack();
  texts->owner_state = &s_quenz_thread;
  texts->owner_slot = &s_quenz_thread_texts;
  pthread_mutex_lock(&s_quenz_threads_lock);
  texts->next = s_quenz_threads;
  if (s_quenz_threads != nullptr) s_quenz_threads->previous = texts;
  s_quenz_threads = texts;
  pthread_mutex_unlock(&s_quenz_threads_lock);
  s_quenz_thread_texts.store(texts, std::memory_order_relaxed);
  if (s_quenz_texts_key_made) pthread_setspecific(s_quenz_texts_key, texts);
  return texts;
}

void start_threads() {
  s_quenz_texts_key_made = pthread_key_create(&s_quenz_texts_key, free_thread_texts) == 0;
  s_quenz_membarrier =
      syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

// A thread that enters meanwhile sets its depth before it reads its buffers' address, and this
// clears that address before it reads the depth; the process-wide barrier between the two
// makes sure that one of them sees the other: either the thread finds no buffers (and makes new
// ones), or the depth shows that it is inside (and its buffers stay).
void free_all_thread_texts() {
  const InsideLibrary inside;
  // After an unload the key's destructor would point into unmapped code.
  if (s_quenz_texts_key_made) pthread_key_delete(s_quenz_texts_key);
  s_quenz_texts_key_made = false;
  pthread_mutex_lock(&s_quenz_threads_lock);
  if (s_quenz_membarrier) {
    for (ThreadTexts* t = s_quenz_threads; t != nullptr; t = t->next) {
      t->owner_slot->store(nullptr, std::memory_order_relaxed);
    }
    syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    for (ThreadTexts* t = s_quenz_threads; t != nullptr;) {
      ThreadTexts* next = t->next;
      // This thread is inside only to keep its handlers off the list's lock.
      if (t->owner_state == &s_quenz_thread ||
          t->owner_state->depth.load(std::memory_order_acquire) == 0) {
        unlink_texts(t);
        delete t;
      }
      t = next;
    }
  } else if (ThreadTexts* own = s_quenz_thread_texts.load(std::memory_order_relaxed)) {
    unlink_texts(own);  // without the barrier only this thread's are surely unused
    s_quenz_thread_texts.store(nullptr, std::memory_order_relaxed);
    delete own;
  }
  pthread_mutex_unlock(&s_quenz_threads_lock);
}

void threads_before_fork() { pthread_mutex_lock(&s_quenz_threads_lock); }

void threads_after_fork_in_parent() { pthread_mutex_unlock(&s_quenz_threads_lock); }

// Only this thread goes on in the child: the others' buffers are let go, and so is what this
// thread knew of itself that the child has anew.
void threads_after_fork_in_child() {
  for (ThreadTexts* t = s_quenz_threads; t != nullptr;) {
    ThreadTexts* next = t->next;
    if (pthread_equal(t->owner, pthread_self()) == 0) {
      unlink_texts(t);
      delete t;
    }
    t = next;
  }
  pthread_mutex_unlock(&s_quenz_threads_lock);
  s_quenz_thread.tid = 0;
}

}  // namespace quenz
