/* Whether the arm64 user-mode emulator can start a thread on this machine:
   built for aarch64 and run under it by scripts/emulator-threads.sh. The
   engine starts its first thread right after the hello, so an emulator that
   cannot leaves every arm64 run hanging there. Prints "threads ok". */
#include <pthread.h>
#include <stdio.h>

static void* worker(void* arg) { return arg; }

int main(void) {
  pthread_t t;
  if (pthread_create(&t, NULL, worker, NULL) != 0) return 1;
  if (pthread_join(t, NULL) != 0) return 1;
  puts("threads ok");
  return 0;
}
