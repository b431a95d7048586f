/* Runs a program with this process's standard streams and writes its wall
 * time in seconds, its peak resident memory in KiB, its wait status and its
 * minor page faults to file descriptor 3. Linked statically and kept tiny: a child's peak memory
 * as the system reports it includes the image it was forked from, so this
 * image must stay below any program it measures. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = fork();
    if (pid == 0) {
        close(3);
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int status;
    struct rusage usage;
    if (pid < 0 || wait4(pid, &status, 0, &usage) < 0)
        return 1;
    clock_gettime(CLOCK_MONOTONIC, &end);
    double seconds =
        (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
    dprintf(3, "%.9f %ld %d %ld\n", seconds, usage.ru_maxrss, status, usage.ru_minflt);
    return 0;
}
