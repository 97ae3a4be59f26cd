// The three codes of the engine's current instance block, read after a failing call.
#pragma once

#include "isam/ctree.h"

namespace ctreecodes {

inline short uerrCod() {
    pCTGVAR block = GETCTREE(WCHCTREE());
    return block ? block->uerr_cod : -1;
}
inline short isamErr() {
    pCTGVAR block = GETCTREE(WCHCTREE());
    return block ? block->isam_err : -1;
}
inline short sysioCod() {
    pCTGVAR block = GETCTREE(WCHCTREE());
    return block ? block->sysiocod : -1;
}

} // namespace ctreecodes
