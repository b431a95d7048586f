#include "client.h"

int main()
{
    client();
}
