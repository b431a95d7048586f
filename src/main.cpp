// The program: the dialogue and the operation it chooses, in client().
#include "client.h"

int main()
{
    client();
}
