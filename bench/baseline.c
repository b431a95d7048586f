/* The least a client can do for one transaction: read the six answers, print
 * the prompts, send the line, and for a rating print the first reply line.
 * Only for comparison in the benchmark: no checks beyond what the benchmark's
 * inputs need. Input of any length is read with large reads into a buffer
 * grown with realloc, the request goes out in one writev without copying the
 * answers, and the reply is passed on with large reads.
 *
 * A rating keeps txclient's promise about replies at its least: it asks the
 * kernel's socket diagnostics once, before the dial, who owns the server's
 * listener; takes nothing that came before the request was written; and,
 * where the server's owner is a user other than root, asks who sent each
 * reply and closes one of another user unread. Run as "baseline unchecked",
 * it does none of this, to show what the check costs. */
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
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

/* The owner of the TCP socket on loopback whose own end is `local` and whose
 * peer is `remote` (any address and port 0 for a listener): 1 if the kernel
 * told it. */
static int owner_of(int diag, struct sockaddr_in local, struct sockaddr_in remote, uid_t *uid)
{
    struct {
        struct nlmsghdr header;
        struct inet_diag_req_v2 request;
    } query;
    memset(&query, 0, sizeof query);
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0u;
    query.request.id.idiag_sport = local.sin_port;
    query.request.id.idiag_dport = remote.sin_port;
    query.request.id.idiag_src[0] = local.sin_addr.s_addr;
    query.request.id.idiag_dst[0] = remote.sin_addr.s_addr;
    query.request.id.idiag_if = 1;
    query.request.id.idiag_cookie[0] = query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    static char answer[1024] __attribute__((aligned(4)));
    const struct nlmsghdr *header = (const struct nlmsghdr *)answer;
    if (send(diag, &query, sizeof query, 0) != (ssize_t)sizeof query ||
        recv(diag, answer, sizeof answer, 0) <
            (ssize_t)NLMSG_LENGTH(sizeof(struct inet_diag_msg)) ||
        header->nlmsg_type != SOCK_DIAG_BY_FAMILY)
        return 0;
    *uid = ((const struct inet_diag_msg *)NLMSG_DATA(header))->idiag_uid;
    return 1;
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

int main(int argc, char **argv)
{
    int checked = argc < 2 || strcmp(argv[1], "unchecked") != 0;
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
    struct sockaddr_in server = loopback(8000), listener = loopback(9000), anyone;
    memset(&anyone, 0, sizeof anyone);
    int diag = -1;
    uid_t server_uid = 0;
    if (rating && checked) {
        diag = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_SOCK_DIAG);
        if (!owner_of(diag, server, anyone, &server_uid))
            server_uid = 0;
    }
    int conn = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(conn, (struct sockaddr *)&server, sizeof server) < 0)
        return 1;
    int ln = -1;
    if (rating) {
        int on = 1;
        ln = socket(AF_INET, SOCK_STREAM | (checked ? SOCK_NONBLOCK : 0), 0);
        setsockopt(ln, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(ln, (struct sockaddr *)&listener, sizeof listener) < 0 || listen(ln, 1) < 0)
            return 1;
    }
    if (checked && rating) {
        int early;
        while ((early = accept(ln, NULL, NULL)) >= 0)
            close(early);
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

    for (;;) {
        struct pollfd ready = {ln, POLLIN, 0};
        if (checked)
            poll(&ready, 1, -1);
        struct sockaddr_in sender;
        socklen_t sender_size = sizeof sender;
        int con = accept(ln, (struct sockaddr *)&sender, &sender_size);
        if (con < 0)
            continue;
        uid_t uid;
        if (server_uid != 0 && owner_of(diag, sender, listener, &uid) && uid != 0 &&
            uid != geteuid() && uid != server_uid) {
            close(con);
            continue;
        }
        print_reply(con);
        close(con);
        break;
    }
    close(ln);
    if (diag >= 0)
        close(diag);
    return 0;
}
