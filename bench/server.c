/* A fast transaction server for the benchmark. Serves connections on
 * 127.0.0.1:8000 one after another; a rating request is answered on
 * 127.0.0.1:9000, as soon as its line feed arrives, with a reply of the size
 * given as the argument (bytes of 'r' ending in a line feed), closing the
 * connection at once, with a reset if the second argument is "reset". For every
 * request it prints its length and CRC-32 on standard output when a line on
 * standard input asks for them, so that the benchmark can check the bytes. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static struct sockaddr_in loopback(int port)
{
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

/* CRC-32 eight bytes at a time: crc_table[k][b] is the CRC of byte b
 * followed by k zero bytes. */
static uint32_t crc_table[8][256];

static void make_crc_table(void)
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
        crc_table[0][i] = c;
    }
    for (int k = 1; k < 8; ++k)
        for (int i = 0; i < 256; ++i)
            crc_table[k][i] = crc_table[0][crc_table[k - 1][i] & 0xff] ^ (crc_table[k - 1][i] >> 8);
}

static uint32_t crc32_of(const unsigned char *bytes, size_t size)
{
    uint32_t crc = 0xffffffffu;
    for (; size >= 8; bytes += 8, size -= 8) {
        uint32_t low = crc ^ ((uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 |
                              (uint32_t)bytes[2] << 16 | (uint32_t)bytes[3] << 24);
        crc = crc_table[7][low & 0xff] ^ crc_table[6][(low >> 8) & 0xff] ^
              crc_table[5][(low >> 16) & 0xff] ^ crc_table[4][low >> 24] ^ crc_table[3][bytes[4]] ^
              crc_table[2][bytes[5]] ^ crc_table[1][bytes[6]] ^ crc_table[0][bytes[7]];
    }
    for (; size > 0; ++bytes, --size)
        crc = crc_table[0][(crc ^ *bytes) & 0xff] ^ (crc >> 8);
    return crc ^ 0xffffffffu;
}

/* Whether the reply connection is closed with a reset, as a server that
 * sets SO_LINGER to 0 closes it. */
static int reset_reply;

static void send_reply(const char *reply, size_t size)
{
    struct sockaddr_in address = loopback(9000);
    int con = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(con, (struct sockaddr *)&address, sizeof address) == 0) {
        for (size_t sent = 0; sent < size;) {
            ssize_t n = send(con, reply + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += (size_t)n;
        }
        struct linger at_once = {1, 0};
        if (reset_reply)
            setsockopt(con, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
    }
    close(con);
}

static void fail(const char *what)
{
    perror(what);
    exit(1);
}

int main(int argc, char **argv)
{
    make_crc_table();
    /* A reply of size 0 is a connection closed without a byte. */
    size_t reply_size = argc > 1 ? strtoull(argv[1], NULL, 10) : 3;
    reset_reply = argc > 2 && strcmp(argv[2], "reset") == 0;
    char *reply = malloc(reply_size ? reply_size : 1);
    size_t capacity = 1 << 16;
    unsigned char *request = malloc(capacity);
    if (!reply || !request)
        fail("bench server: malloc");
    memset(reply, 'r', reply_size);
    if (reply_size)
        reply[reply_size - 1] = '\n';

    int on = 1;
    /* The addresses are spelled here, as the other side of the wire sees
       them, not taken from the client. */
    struct sockaddr_in address = loopback(8000);
    int ln = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(ln, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(ln, (struct sockaddr *)&address, sizeof address) < 0 || listen(ln, 16) < 0)
        fail("bench server: 127.0.0.1:8000");
    printf("ready\n");
    fflush(stdout);

    for (;;) {
        int conn = accept(ln, NULL, NULL);
        if (conn < 0)
            continue;
        /* The checksum waits until the benchmark asks for it, after the
         * client has ended, so that it never takes the client's time. */
        size_t length = 0;
        int replied = 0;
        for (;;) {
            if (length == capacity) {
                unsigned char *larger = realloc(request, capacity * 2);
                if (!larger)
                    fail("bench server: realloc");
                request = larger;
                capacity *= 2;
            }
            ssize_t n = read(conn, request + length, capacity - length);
            if (n <= 0)
                break;
            if (!replied && request[0] == 'N' && memchr(request + length, '\n', (size_t)n)) {
                replied = 1;
                send_reply(reply, reply_size);
            }
            length += (size_t)n;
        }
        close(conn);
        char asked[1];
        if (read(STDIN_FILENO, asked, 1) != 1)
            return 0;
        printf("%zu %08x\n", length, crc32_of(request, length));
        fflush(stdout);
    }
}
