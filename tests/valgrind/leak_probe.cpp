// Linked into a copy of camsnap only: it loses 24 bytes at start-up, the size and moment of
// Qt's own one-time allocations that the memcheck suppressions name. The memcheck suite must
// still report this loss, which shows that the suppressions cannot hide the viewer's own.
#include <cstdlib>

namespace {

void *volatile lostBlock;

struct LeakAtStartUp {
    LeakAtStartUp()
    {
        lostBlock = std::malloc(24);
        lostBlock = nullptr;
    }
} leakAtStartUp;

} // namespace
