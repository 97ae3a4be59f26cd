// The two matchers the library exports: over UTF-8 bytes and over UTF-32 code points.
#include "pnmatch/PatternCompile.h"
#include "pnmatch/MatchEngine.h"

template class TPathMatchTemplate<char>;
template class TPathMatchTemplate<unsigned int>;
