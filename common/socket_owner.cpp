// Who owns a socket, asked of the kernel's socket diagnostics; see socket_owner.h.
#include "socket_owner.h"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/types.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The kernel numbers the loopback device 1 in every network namespace. A
// lookup that names it finds sockets bound to it as well as unbound ones.
constexpr __u32 loopback_device = 1;

// Where this process's user namespace says which users it maps, and how
// many a map that maps them all holds; where the kernel keeps the user it
// shows for those that a namespace does not map.
constexpr const char *uid_map_path = "/proc/self/uid_map";
constexpr unsigned long every_uid = 4294967295UL;
constexpr const char *overflow_uid_path = "/proc/sys/kernel/overflowuid";

struct Query {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

// Whether the record's address `words` is `address`, as IPv4 or in the
// v4-mapped IPv6 form that an IPv6 socket shows.
bool same_address(const __be32 *words, __u8 family, in_addr address)
{
    if (family == AF_INET)
        return words[0] == address.s_addr;
    return family == AF_INET6 && words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff) &&
           words[3] == address.s_addr;
}

// The kernel's answer to the question numbered `sequence`, skipping any
// answer left over from an earlier question. Gives its size, or -1.
ssize_t receive_answer(int fd, __u32 sequence, char (&answer)[1024])
{
    for (;;) {
        ssize_t n = recv(fd, answer, sizeof answer, MSG_DONTWAIT);
        const auto *header = reinterpret_cast<const nlmsghdr *>(answer);
        if (n < 0 || !NLMSG_OK(header, static_cast<size_t>(n)))
            return -1;
        if (header->nlmsg_seq == sequence)
            return n;
    }
}

// Asks the kernel for the one TCP socket whose own end is `local` and whose
// peer is `remote` (any address and port 0 for a listener). Without
// NLM_F_DUMP the kernel looks up that socket alone and answers at once, with
// it or with an error. Gives whether it found one; `kind` says why not.
bool look_up(OwnerLookup &lookup, sockaddr_in local, sockaddr_in remote, inet_diag_msg &found,
             Owner::Kind &kind)
{
    kind = Owner::unknown;
    if (lookup.fd < 0)
        return false;
    Query query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.header.nlmsg_seq = ++lookup.sequence;
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0U;
    query.request.id.idiag_sport = local.sin_port;
    query.request.id.idiag_dport = remote.sin_port;
    query.request.id.idiag_src[0] = local.sin_addr.s_addr;
    query.request.id.idiag_dst[0] = remote.sin_addr.s_addr;
    query.request.id.idiag_if = loopback_device;
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (send(lookup.fd, &query, sizeof query, 0) != static_cast<ssize_t>(sizeof query))
        return false;
    alignas(nlmsghdr) char answer[1024];
    if (receive_answer(lookup.fd, query.header.nlmsg_seq, answer) < 0)
        return false;
    const auto *header = reinterpret_cast<const nlmsghdr *>(answer);
    if (header->nlmsg_type == NLMSG_ERROR && header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        const auto *error = static_cast<const nlmsgerr *>(NLMSG_DATA(header));
        if (error->error == -ENOENT)
            kind = Owner::gone;
        return false;
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return false;
    std::memcpy(&found, NLMSG_DATA(header), sizeof found);
    return true;
}

// Reads the start of a small file of the kernel's into `text`, as a
// terminated string; false if it cannot.
bool read_start(const char *path, char (&text)[64])
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n < 0)
        return false;
    text[n] = '\0';
    return true;
}

// Whether `uid`, as the kernel shows it to this process, may stand for any
// user that this process's user namespace does not map. Where the namespace
// maps every user, as outside user namespaces, no uid is such a stand-in.
bool may_be_unmapped(uid_t uid)
{
    char text[64];
    if (!read_start(uid_map_path, text))
        return false;
    // Its one line of fields, padded with blanks: the first uid inside, the
    // first outside and how many.
    char *next = text;
    unsigned long inside = std::strtoul(next, &next, 10);
    unsigned long outside = std::strtoul(next, &next, 10);
    unsigned long count = std::strtoul(next, &next, 10);
    if (inside == 0 && outside == 0 && count == every_uid)
        return false;
    uid_t overflow = 65534; // the kernel's own default
    if (read_start(overflow_uid_path, text))
        overflow = static_cast<uid_t>(std::strtoul(text, nullptr, 10));
    return uid == overflow;
}

SocketCookie cookie_of(const inet_diag_msg &found)
{
    return found.id.idiag_cookie[0] | SocketCookie{found.id.idiag_cookie[1]} << 32;
}

// The owner of a socket that the kernel shows as `uid`.
Owner owner_of(uid_t uid)
{
    if (uid != 0 && uid != geteuid() && may_be_unmapped(uid))
        return Owner{Owner::unmapped};
    return Owner{Owner::user, uid};
}

} // namespace

OwnerLookup open_owner_lookup()
{
    return {socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG), 0};
}

Owner listener_owner(OwnerLookup &lookup, sockaddr_in local, SocketCookie *cookie)
{
    sockaddr_in anyone{};
    inet_diag_msg found{};
    Owner::Kind kind = Owner::unknown;
    if (cookie)
        *cookie = 0;
    if (!look_up(lookup, local, anyone, found, kind))
        return Owner{kind};
    if (found.idiag_state != TCP_LISTEN)
        return Owner{Owner::gone};
    if (cookie)
        *cookie = cookie_of(found);
    return owner_of(found.idiag_uid);
}

Owner socket_owner(OwnerLookup &lookup, sockaddr_in local, sockaddr_in remote, SocketCookie *cookie)
{
    inet_diag_msg found{};
    Owner::Kind kind = Owner::unknown;
    if (cookie)
        *cookie = 0;
    if (!look_up(lookup, local, remote, found, kind))
        return Owner{kind};
    // Where no connected socket matches, the kernel gives a listener on the
    // same local address instead: that is not the socket asked for.
    if (found.idiag_state == TCP_LISTEN || found.id.idiag_dport != remote.sin_port ||
        !same_address(found.id.idiag_dst, found.idiag_family, remote.sin_addr))
        return Owner{Owner::gone};
    if (cookie)
        *cookie = cookie_of(found);
    // A socket in TIME_WAIT has left its program and shows neither inode nor
    // owner, and so does a closing one on kernels that keep no owner for it:
    // uid 0 there means nobody, not root. A socket not yet accepted shows no
    // inode but, on newer kernels, the owner of its listener.
    if (found.idiag_inode == 0 && found.idiag_uid == 0)
        return Owner{Owner::gone};
    return owner_of(found.idiag_uid);
}
