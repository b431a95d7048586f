// Closing a descriptor, for the owner in descriptor.h.
#include "descriptor.h"

#include <unistd.h>

void close_descriptor(int fd)
{
    close(fd);
}
