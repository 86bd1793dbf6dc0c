/* Read before every source built against musl. libstdc++'s configuration tests glibc's version
   macro; musl is no glibc, so every such test is false. */
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(major, minor) 0
#endif
