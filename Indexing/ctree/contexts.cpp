// Position contexts: a nested scan of a table inside another scan of the same table, and the
// scope guard that returns the table to the outer position.
#include "ctree.h"
#include "ctree/isam_codes.h"

using namespace ctreecodes;

int TCtreeTable::pushContext() {
    TranLog_addTransaction(TranLog_OperationLine_PushContext);
    ZBAutoCritSect lock(&cs, "TCtreeTable::pushContext");
    if (lock.failed()) return lock.getErrCode();
    if (!ifil) {
        debug(1, "pushContext: no ifil\n");
        return -1;
    }
    // The first push keeps the scan in progress in a base context and works in a second one.
    for (int opened = contextDepth == 0 ? 2 : 1; opened > 0; --opened) {
        COUNT id = OPNICON(datno(), -1, -1);
        if (id == -1) {
            short error = isamErr();
            debug(1, "pushContext: OPNICON failed (level %d, code %hd '%s' sysiocod=%d)\n", contextDepth, error,
                  errToString(error), sysioCod());
            return -1;
        }
        ++contextDepth;
        contextStack.push(id);
    }
    setId += 250;
    return 0;
}

int TCtreeTable::popContext() {
    TranLog_addTransaction(TranLog_OperationLine_PopContext);
    ZBAutoCritSect lock(&cs, "TCtreeTable::popContext");
    if (lock.failed()) return lock.getErrCode();
    if (!ifil) {
        debug(1, "popContext: no ifil\n");
        return -1;
    }
    if (contextDepth == 0 || contextStack.empty()) {
        debug(1, "popContext: nothing to pop\n");
        return -1;
    }
    COUNT id = contextStack.top();
    contextStack.pop();
    --contextDepth;
    int code = CLSICON(id);
    if (code != 0) {
        debug(1, "popContext: 1st CLSICON failed (level %d, code %hd '%s')\n", contextDepth, static_cast<short>(code),
              errToString(code));
        return -1;
    }
    // Only after a push that failed at its second open is nothing left to switch to; that push
    // never raised the set number.
    if (contextStack.empty()) return 0;
    code = CHGICON(contextStack.top());
    if (code != 0) {
        debug(1, "popContext: CHGICON failed (level %d, code %hd '%s')\n", contextDepth, static_cast<short>(code),
              errToString(code));
        return -1;
    }
    if (contextDepth == 1) {
        id = contextStack.top();
        contextStack.pop();
        contextDepth = 0;
        code = CLSICON(id);
        if (code != 0) {
            debug(1, "popContext: 2nd CLSICON failed (code %hd '%s')\n", static_cast<short>(code), errToString(code));
            return -1;
        }
    }
    setId -= 250;
    return 0;
}

int CTreeContextGuardian::push() {
    if (pushed || !table) return 0;
    pushed = true;
    return table->pushContext();
}

int CTreeContextGuardian::pop() {
    if (!pushed || !table) return 0;
    pushed = false;
    return table->popContext();
}
