#include "signal/CpuFeatures.h"

namespace tovel
{

bool instructionSetSupported(InstructionSet set)
{
    switch (set)
    {
    case InstructionSet::portable:
        return true;
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
    // The compiler's runtime checks the OS's saved-register mask (XCR0) as well as the
    // CPUID bits, so a set reported here is one the kernel will not fault on.
    case InstructionSet::avx2:
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case InstructionSet::avx512:
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")
               && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")
               && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
#else
    case InstructionSet::avx2:
    case InstructionSet::avx512:
        return false;
#endif
    }
    return false;
}

InstructionSet widestInstructionSet()
{
    if (instructionSetSupported(InstructionSet::avx512))
        return InstructionSet::avx512;
    if (instructionSetSupported(InstructionSet::avx2))
        return InstructionSet::avx2;
    return InstructionSet::portable;
}

} // namespace tovel
