/* The least a client can do for one transaction: read the six answers, print
 * the prompts, send the line, and for a rating print the first reply line.
 * Only for comparison in the benchmark: no checks beyond what the benchmark's
 * inputs need. Input of any length is read with large reads into a buffer
 * grown with realloc, the request goes out in one writev without copying the
 * answers, and the reply is passed on with large reads. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

static const char *const prompts[] = {
    "Create your transaction: \nID of transaction:\n",
    "Sender:\n",
    "Receiver:\n",
    "Amount:\n",
    "Is it fake?(Y/N):\n",
    "What do you want to do with it? creantTrans or Rate?(C/R):\n",
};

enum { chunk = 1 << 16 };

static void put(int fd, const char *text, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, text, size);
        if (n <= 0)
            return;
        text += n;
        size -= (size_t)n;
    }
}

static struct sockaddr_in loopback(int port)
{
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

static char *read_all(int fd, size_t *size)
{
    size_t capacity = chunk;
    char *data = malloc(capacity);
    *size = 0;
    for (;;) {
        if (data && *size == capacity) {
            char *larger = realloc(data, capacity *= 2);
            if (!larger)
                free(data);
            data = larger;
        }
        if (!data)
            return NULL;
        ssize_t n = read(fd, data + *size, capacity - *size);
        if (n <= 0)
            return data;
        *size += (size_t)n;
    }
}

static void print_reply(int con)
{
    static char buffer[chunk];
    const char *prefix = "Message from server: ";
    put(1, prefix, strlen(prefix));
    for (;;) {
        ssize_t n = read(con, buffer, sizeof buffer);
        if (n <= 0)
            return;
        char *lf = memchr(buffer, '\n', (size_t)n);
        put(1, buffer, lf ? (size_t)(lf - buffer) + 1 : (size_t)n);
        if (lf)
            return;
    }
}

int main(void)
{
    size_t size;
    char *input = read_all(0, &size);
    if (!input)
        return 1;

    char *answers[6], *at = input;
    size_t lengths[6];
    for (int i = 0; i < 6; ++i) {
        put(2, prompts[i], strlen(prompts[i]));
        answers[i] = at;
        at = memchr(at, '\n', size - (size_t)(at - input));
        lengths[i] = (size_t)(at - answers[i]);
        at++;
    }
    int rating = answers[5][0] == 'R';
    const char *flag = answers[4][0] == 'N' ? " true\n" : " false\n";
    struct iovec line[9] = {{rating ? "N" : "M", 1}};
    for (int i = 0; i < 4; ++i) {
        line[1 + 2 * i] = (struct iovec){answers[i], lengths[i]};
        if (i < 3)
            line[2 + 2 * i] = (struct iovec){" ", 1};
    }
    line[8] = (struct iovec){(void *)flag, strlen(flag)};

    /* The addresses are spelled here, as the other side of the wire sees
       them, not taken from the client. */
    struct sockaddr_in server = loopback(8000), listener = loopback(9000);
    int conn = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(conn, (struct sockaddr *)&server, sizeof server) < 0)
        return 1;
    int ln = -1;
    if (rating) {
        int on = 1;
        ln = socket(AF_INET, SOCK_STREAM, 0);
        setsockopt(ln, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(ln, (struct sockaddr *)&listener, sizeof listener) < 0 || listen(ln, 1) < 0)
            return 1;
    }
    struct iovec *pending = line;
    int count = 9;
    while (count > 0) {
        ssize_t n = writev(conn, pending, count);
        if (n <= 0)
            return 1;
        while (count > 0 && (size_t)n >= pending->iov_len) {
            n -= (ssize_t)pending->iov_len;
            pending++;
            count--;
        }
        if (count > 0) {
            pending->iov_base = (char *)pending->iov_base + n;
            pending->iov_len -= (size_t)n;
        }
    }
    close(conn);
    if (!rating)
        return 0;

    int con = accept(ln, NULL, NULL);
    print_reply(con);
    close(con);
    close(ln);
    return 0;
}
