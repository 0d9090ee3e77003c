/* A data race on purpose, for the harness's test of mox_harness.tsan: two threads write one
   counter unguarded. Built by that test with -fsanitize=thread; it stays running after the
   race, so that the report it wrote outlives it only if the plugin keeps it when the server
   is killed. */
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

static int counter;

static void* bump(void* arg) {
    (void)arg;
    ++counter;
    return NULL;
}

int main(void) {
    pthread_t a, b;
    if (pthread_create(&a, NULL, bump, NULL) != 0 || pthread_create(&b, NULL, bump, NULL) != 0)
        return 1;
    pthread_join(a, NULL);
    pthread_join(b, NULL);
    printf("raced %d\n", counter);
    fflush(stdout);
    for (;;) pause();
}
