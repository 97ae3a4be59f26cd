// Stands in for the transaction-log player until the player itself is linked in: its own
// definition of TranLog_PlayTransactions replaces this weak one, so the editor's command and
// every other caller keep one entry point.
#include "ctree.h"

__attribute__((weak)) int TCtreeTable::TranLog_PlayTransactions(const char*, const char*, int, const char*, bool,
                                                                FILE* output, TCtreeTableFactory, bool, bool,
                                                                TMonitorJob*) {
    const char* text = "ERROR: transaction-log playback is not available in this program\n";
    if (output) {
        fputs(text, output);
        fflush(output);
    } else {
        debug(1, "%s", text);
    }
    return 1;
}
