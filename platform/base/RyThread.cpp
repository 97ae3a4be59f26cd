#include "base/RyThread.h"

#include <sys/syscall.h>
#include <unistd.h>

long long RyThread::getCurrentThreadID() { return static_cast<long long>(::syscall(SYS_gettid)); }
