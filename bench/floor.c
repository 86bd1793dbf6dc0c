/* The C floor: the least a C program can do to give the same reply. Built static, once against
   glibc and once against musl. */
#include <unistd.h>

#include "reply.h"

int main(void) {
  return write(1, reply, sizeof reply - 1) == sizeof reply - 1 ? 0 : 1;
}
