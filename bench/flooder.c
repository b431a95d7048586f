/* A flood of requests to the transaction server, for bench/forgers: it
 * opens a connection to 127.0.0.1:8000 every 10 us and closes each 2 ms
 * later; "silent" writes nothing on them, "nonly" writes the one byte N, a
 * rating begun and never ended. At most 512 are open at once. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define HELD 512

static long long now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

int main(int argc, char **argv)
{
    int begun = argc > 1 && strcmp(argv[1], "nonly") == 0;
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(8000);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    static int fds[HELD];
    static long long opened[HELD];
    int first = 0, count = 0;
    struct timespec pause = {0, 10000};
    for (;;) {
        long long now = now_us();
        while (count > 0 && (count == HELD || now - opened[first] >= 2000)) {
            close(fds[first]);
            first = (first + 1) % HELD;
            count--;
        }
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (s >= 0) {
            connect(s, (struct sockaddr *)&address, sizeof address);
            if (begun) {
                /* Sent once the connection is made: on the loopback, at once. */
                int flags = fcntl(s, F_GETFL);
                fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
                send(s, "N", 1, MSG_NOSIGNAL);
            }
            int at = (first + count) % HELD;
            fds[at] = s;
            opened[at] = now;
            count++;
        }
        nanosleep(&pause, NULL);
    }
}
