#include "signal/VectorOps.h"

// Load-time set-up of the vector kit.
//
// The loading thread should compute with flush-to-zero and denormals-are-zero so that
// decaying signals and filter tails do not fall onto the slow denormal path. (The code
// path needs no choice here: the vector operations have one, and the FFT, the layers and
// the spectrum coding choose theirs when they plan, up to the processor's cap.) A host
// loading the library gives us no other hook that runs before its first call, so the
// set-up is the constructor of one namespace-scope object, run once when the library is
// loaded, on the loading thread. It has no state and no failure: the statuses of the
// three calls are ignored, and a processor without the floating-point modes simply runs
// without them.
//
// This file holds nothing else and nothing refers to it: from a static archive the
// linker would drop it, so the shared library must take this object in directly.

namespace tovel
{
namespace
{

struct VectorLibraryInitializer
{
    VectorLibraryInitializer() { initializeVectorLibrary(); }
};

const VectorLibraryInitializer vectorLibraryInitializer;

} // namespace
} // namespace tovel
