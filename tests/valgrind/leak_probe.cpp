// Linked into a copy of camsnap only: while QApplication starts, it loses 24 bytes made with
// operator new, from the same Qt start-up frames and of the same size as Qt's own one-time
// allocation that the memcheck suppressions name. The memcheck suite must still report this
// loss, which shows that the suppressions cannot hide a leak of the viewer's own.
#include <QCoreApplication>
#include <array>

namespace {

std::array<char, 24> *volatile lostBlock;

void leakWhileQtStarts()
{
    lostBlock = new std::array<char, 24>;
    lostBlock = nullptr;
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(leakWhileQtStarts)
