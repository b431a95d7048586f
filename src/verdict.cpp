// Whether a rating may take a reply; see verdict.h.
#include "verdict.h"

bool server_owner_told(Owner server)
{
    return server.kind == Owner::user && server.uid != 0;
}

Verdict judge_reply(Owner sender, Owner server, uid_t self)
{
    if (!server_owner_told(server))
        return Verdict::cannot_tell;
    if (sender.kind == Owner::gone)
        return Verdict::sender_gone;
    if (sender.kind != Owner::user)
        return Verdict::cannot_tell;
    if (sender.uid == 0 || sender.uid == self || sender.uid == server.uid)
        return Verdict::trusted;
    return Verdict::other_user;
}
