// A test program's clone() under ThreadSanitizer: QProcess starts a child the way vfork
// does (CLONE_VM | CLONE_VFORK), the child sharing the parent's memory until it execs.
// The sanitizer's own clone() takes every child for a fork and does its after-fork
// bookkeeping in the child, which here is the parent's memory: the parent then believes
// it forked while running threads, ignores its main thread from there on and dies at its
// next new thread. Such children go straight to the C library's clone(), as they did
// before the sanitizer looked at clone(); any other clone() goes on to the sanitizer's.
// It costs one symbol lookup of each, at the first clone() that needs it.
// Linked into the test programs of a ThreadSanitizer build only, and built without the
// sanitizer: the child runs it too, where the sanitizer must not look.

#include <cstdarg>
#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

namespace {

using CloneFunction = int (*)(int (*)(void *), void *, int, void *, ...);

CloneFunction libcClone()
{
    // The C library is loaded in every program; looked up there, not in the order of
    // the loaded objects, where the sanitizer's clone() comes first.
    static const auto function =
        reinterpret_cast<CloneFunction>(dlsym(dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD), "clone"));
    return function;
}

CloneFunction sanitizerClone()
{
    static const auto function = reinterpret_cast<CloneFunction>(dlsym(RTLD_NEXT, "clone"));
    return function;
}

} // namespace

extern "C" int clone(int (*function)(void *), void *stack, int flags, void *argument, ...)
{
    va_list more;
    va_start(more, argument);
    pid_t *parentTid = va_arg(more, pid_t *);
    void *tls = va_arg(more, void *);
    pid_t *childTid = va_arg(more, pid_t *);
    va_end(more);
    constexpr int kVforkChild = CLONE_VM | CLONE_VFORK;
    const CloneFunction next = (flags & kVforkChild) == kVforkChild ? libcClone() : sanitizerClone();
    return next(function, stack, flags, argument, parentTid, tls, childTid);
}
