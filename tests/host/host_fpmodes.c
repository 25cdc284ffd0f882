/*
 * A host in plain C that checks the floating-point modes the library sets when it is
 * loaded: flush-to-zero and denormals-are-zero, both on the loading thread.
 *
 *   host_fpmodes <path of libtovel.so>
 *
 * Both MXCSR bits are cleared before the library is loaded, so that only its load-time
 * set-up can have set them. Exit status 0 on success.
 */
#include <dlfcn.h>
#include <stdio.h>

#include <xmmintrin.h>

#define FLUSH_TO_ZERO 0x8000u
#define DENORMALS_ARE_ZERO 0x0040u

int main(int argc, char** argv)
{
    void* library;
    unsigned int csr;
    if (argc != 2)
    {
        fprintf(stderr, "usage: host_fpmodes <library>\n");
        return 2;
    }

    _mm_setcsr(_mm_getcsr() & ~(FLUSH_TO_ZERO | DENORMALS_ARE_ZERO));
    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL)
    {
        fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    csr = _mm_getcsr();
    dlclose(library);

    if ((csr & FLUSH_TO_ZERO) == 0 || (csr & DENORMALS_ARE_ZERO) == 0)
    {
        fprintf(stderr, "after loading, MXCSR is 0x%04x: flush-to-zero %s, denormals-are-zero %s\n", csr,
                (csr & FLUSH_TO_ZERO) != 0 ? "on" : "off", (csr & DENORMALS_ARE_ZERO) != 0 ? "on" : "off");
        return 1;
    }
    return 0;
}
