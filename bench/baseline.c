/* The least a client can do for one transaction: read the six answers, print
 * the prompts, send the line, and for a rating print the first reply line.
 * Only for comparison in the benchmark: no checks beyond what the benchmark's
 * inputs need. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static const char *const prompts[] = {
    "Create your transaction: \nID of transaction:\n",
    "Sender:\n",
    "Receiver:\n",
    "Amount:\n",
    "Is it fake?(Y/N):\n",
    "What do you want to do with it? creantTrans or Rate?(C/R):\n",
};

static void put(int fd, const char *text)
{
    write(fd, text, strlen(text));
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

int main(void)
{
    char input[4096], line[4096 + 16], reply[4096 + 32];
    ssize_t size = read(0, input, sizeof input - 1);
    if (size <= 0)
        return 1;
    input[size] = 0;

    char *answers[6], *at = input;
    for (int i = 0; i < 6; ++i) {
        put(2, prompts[i]);
        answers[i] = at;
        at = strchr(at, '\n');
        *at++ = 0;
    }
    int rating = answers[5][0] == 'R';
    size_t length = 0;
    line[length++] = rating ? 'N' : 'M';
    for (int i = 0; i < 4; ++i) {
        size_t n = strlen(answers[i]);
        memcpy(line + length, answers[i], n);
        length += n;
        line[length++] = ' ';
    }
    const char *flag = answers[4][0] == 'N' ? "true\n" : "false\n";
    memcpy(line + length, flag, strlen(flag));
    length += strlen(flag);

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
    send(conn, line, length, MSG_NOSIGNAL);
    close(conn);
    if (!rating)
        return 0;

    int con = accept(ln, NULL, NULL);
    size_t prefix = strlen("Message from server: ");
    memcpy(reply, "Message from server: ", prefix);
    ssize_t n = read(con, reply + prefix, sizeof reply - prefix);
    char *lf = n > 0 ? memchr(reply + prefix, '\n', (size_t)n) : NULL;
    write(1, reply, lf ? (size_t)(lf - reply) + 1 : prefix + (size_t)(n > 0 ? n : 0));
    close(con);
    close(ln);
    return 0;
}
