/* The limit: the same reply with no C library at all, only the write and exit system calls
   (x86-64 Linux). Nothing that starts a process can be faster. */
#include "reply.h"

void _start(void) {
  long written;
  __asm__ volatile("syscall"
                   : "=a"(written)
                   : "a"(1L), "D"(1L), "S"(reply), "d"(sizeof reply - 1)
                   : "rcx", "r11", "memory");
  __asm__ volatile("syscall" ::"a"(231L), "D"(written == sizeof reply - 1 ? 0L : 1L)
                   : "rcx", "r11", "memory");
  __builtin_unreachable();
}
