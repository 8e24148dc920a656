// A unit that reads Asio before any standard header, as some of ours do. Left
// to itself, Asio would configure such a unit differently from the others (it
// would free its coroutine frames with operator delete where the rest use
// free()), so the build sets the configuration for every unit
// (cmake/ToyBuild.cmake). This unit fails to build when it does not.
#include <asio/detail/config.hpp>

#if !defined(ASIO_STANDALONE) || !defined(ASIO_HAS_STD_ALIGNED_ALLOC)
#error "Asio's configuration must come from the build, the same for every unit"
#endif
