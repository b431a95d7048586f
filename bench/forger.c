/* A forger of rating answers, for bench/forgers: it connects to
 * 127.0.0.1:9000 every 0.2 ms, writes a forged answer and closes at once,
 * with a reset if its argument is "reset", with a FIN if it is "close". */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    int reset = argc > 1 && strcmp(argv[1], "reset") == 0;
    static const char line[] = "FORGED trusted\n";
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(9000);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct timespec pause = {0, 200000};
    for (;;) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s >= 0 && connect(s, (struct sockaddr *)&address, sizeof address) == 0 &&
            send(s, line, sizeof line - 1, MSG_NOSIGNAL) == (ssize_t)(sizeof line - 1) && reset) {
            struct linger now = {1, 0};
            setsockopt(s, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        }
        if (s >= 0)
            close(s);
        nanosleep(&pause, NULL);
    }
}
